// HostHealth: the gate's operations routes, GET /healthz and GET /metrics, and the database check
// behind /healthz.
//
// DatabaseProbe checks the database on a thread of its own: it opens the database afresh for
// reading (SubmissionArchive: the SQLite file read-only, so a file removed, replaced or made
// unreadable is noticed; on a server a new read-only session whose statements are cut off after
// the bound) and reads the counter. Check() waits for a check begun after the call for at most
// the bound (one second), so the thread that asks (the transport's side thread, which runs the
// operations routes beside the user-interface thread) is never held longer, however long the
// database takes; a check that overruns is answered as a failure and finishes on its own. Reasons
// are the failure's description (file and server names, never a password).
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "gate/CVaneHttpTransport.h"
#include "operations/HostMetrics.h"
#include "storage/SubmissionArchive.h"

class DatabaseProbe {
public:
    struct Outcome {
        bool healthy = false;
        std::string reason;  // why not, for an operator
    };

    // Starts the probe's thread; the outcome of each Check() and the counter's value it read
    // reach `metrics` (null: nowhere).
    DatabaseProbe(DatabaseLocation location, HostMetrics* metrics,
                  std::chrono::milliseconds bound = std::chrono::seconds(1));
    // Does not wait for a check that hangs: its thread is let go and ends once it returns.
    ~DatabaseProbe();
    DatabaseProbe(const DatabaseProbe&) = delete;
    DatabaseProbe& operator=(const DatabaseProbe&) = delete;

    // Checks the database now; returns within the bound.
    Outcome Check();

private:
    struct State;
    std::shared_ptr<State> m_state;
};

// The operations routes: "/healthz" (200 "ok", or 503 with the reason) and "/metrics" (the
// metrics' text, after a database check that updates cvbhost_database_up); nullopt for any
// other path.
std::optional<CVaneOperationAnswer> AnswerOperation(const std::string& path, HostMetrics& metrics,
                                                    DatabaseProbe& probe);
