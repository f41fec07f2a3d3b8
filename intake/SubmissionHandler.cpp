#include "SubmissionHandler.h"
