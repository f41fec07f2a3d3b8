// SubmissionHandler: the host's answer to the gate's DataRead event.
//
// For each delivered document it decides whether it is a submission for this host, draws the
// next application number from BuildControl_SAPCounter, writes it into the document's APPNO
// element, stores the submission in BuildControl_Submitaplan and leaves the result code in the
// event's by-reference argument: -1 accepted, 1 no number (or the submission could not be
// recorded), 6 unknown submission type, 7 no document; unchanged for documents and requests that
// are not for this host. Every event it does not skip ends with exactly one status line update.
//
// It borrows the main window's connection and status line routine, reads the accepted date from
// its clock (the system's unless one is given), keeps no state between events and runs on the
// gate's owner thread. It never throws: a failure of the database or the document
// answers 1 with "Submission not recorded: " and the failure's description, and nothing is
// stored.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "Clock.h"

class CVConnection;
class CVXML;

class SubmissionHandler {
public:
    using StatusLine = std::function<void(const std::string& text)>;

    SubmissionHandler(CVConnection& connection, StatusLine showStatus,
                      cvb::Clock clock = cvb::SystemClock());

    // The DataRead handler.
    void m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult);

    // True exactly when `v_strTypeName` begins with "CVSAP" (case-sensitive).
    static bool IsSAPDocument(const std::string& v_strTypeName);

    // The next application number ("1", then "BCUID-2", ...), the counter advanced and saved.
    // Throws Failure when the counter cannot be read, advanced or saved.
    std::string NextUniqueID();

    // Stores the accepted submission under `v_strUniqueID`. Throws Failure when it cannot, and
    // when a submission with that number is already stored (which it leaves untouched).
    void RecordApplication(const std::string& v_strUniqueID, const std::string& v_strAppType,
                           CVXML& r_objCVXML);

private:
    CVConnection& m_objConnection;
    StatusLine ShowStatus;
    cvb::Clock m_clock;
};
