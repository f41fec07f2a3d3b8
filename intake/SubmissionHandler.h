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
// its clock (the system's unless one is given), keeps no state between events but the answers it
// holds (below) and runs on the gate's owner thread. It never throws: a failure of the database
// or the document answers 1 with "Submission not recorded: " and the failure's description, and
// nothing is stored.
//
// Group commit (GroupCommits, on an engine that groups commits: CVConnection::GroupsCommits).
// A delivery with more deliveries queued behind it stores its row without a flush of its own
// (CVConnection::DeferFlush) and its answer of -1 is held back. The first delivery with none
// waiting behind it ends the batch: its row's durable commit makes every earlier row durable too
// (one log, flushed in order), or, when it stored no row, one Flush() does; only then are the held
// answers released. A task queued behind the waiting deliveries (DeliveryQueue::Later) ends a
// batch that no later delivery ends, and so does Settle() or the end of the handler. A lone
// delivery pays what it always did: one durable commit. When that last flush fails, the held
// deliveries are answered 1, not -1, and the status line names their numbers and says they may
// be stored: a -1 is never given for a row that may not survive, while a 1 for a stored row at
// worst makes the middleware deliver it again under a new number.
//
// Redelivery (Redelivery(), off by default). A delivery that carries an Idempotency-Key, or whose
// bytes equal those of one accepted within the redelivery window, is looked up in the record of
// delivery keys (DeliveryKeys.h) before a number is drawn: one answered before is answered again
// the same way (-1, its number, the stored document) and nothing is drawn or stored; a key that
// came with other bytes is answered 422 through the delivery (CVaneDelivery::refusal). A new one
// is handled as always, its record written in its row's transaction. A replayed -1 is given only
// once the row it names is durable: on the embedded engine it joins the batch of held answers or
// flushes the log first, since the row may be another host's, committed without its flush yet.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "intake/DeliveryKeys.h"
#include "intake/DeliveryQueue.h"
#include "platform/Clock.h"

class CVConnection;
class CVXML;
struct CVaneDelivery;

class SubmissionHandler {
public:
    using StatusLine = std::function<void(const std::string& text)>;

    SubmissionHandler(CVConnection& connection, StatusLine showStatus,
                      cvb::Clock clock = cvb::SystemClock());
    // Settles the held answers (Settle()).
    ~SubmissionHandler();
    SubmissionHandler(const SubmissionHandler&) = delete;
    SubmissionHandler& operator=(const SubmissionHandler&) = delete;

    // Groups the flushes of deliveries waiting in `queue` (see above); null (the default): every
    // accepted submission is flushed on its own before its answer.
    void GroupCommits(std::shared_ptr<DeliveryQueue> queue) { m_queue = std::move(queue); }

    // Recognises deliveries sent again (see above). `delivery` gives what the delivery being
    // handled carries beside its document (null: nothing, as for a delivery without a key).
    using DeliverySource = std::function<CVaneDelivery*()>;
    void Redelivery(RedeliverySettings settings, DeliverySource delivery);

    // Makes the rows of the held answers durable and releases them (1 when the flush fails,
    // with a status line). For a host that stops while answers are held.
    void Settle();

    // The DataRead handler.
    void m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult);
    // Whether the last delivery stored a row of its own: not one answered -1 as already handled,
    // nor a delivery sent again that was answered from the record.
    bool StoredLast() const { return m_storedLast; }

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
    // The DataRead without group commit: the status line text (none for a skipped event) and,
    // in `stored`, the number whose row was committed.
    std::optional<std::string> Handle(CVXML& r_objCVXML, int32_t v_lngRequest,
                                      int32_t& r_lngCVaneResult, std::string& stored,
                                      bool& replayed);
    // Looks a delivery to be numbered up in the record of keys: true when it is answered from
    // there (a replay, 422 or 1), with the status line in `status`.
    bool Redelivered(CVXML& r_objCVXML, int32_t& r_lngCVaneResult, std::string& number,
                     std::string& status);
    // Releases the held answers: -1 when `covered` (a durable commit just covered them) or one
    // Flush() succeeds, else 1. Returns the status line text for a failed flush, else "".
    std::string EndBatch(bool covered);
    // Makes sure a task ends the batch if no later delivery does.
    void EndBatchLater();
    // Queues the deletion of old delivery keys, at most once an hour, behind the deliveries
    // waiting: one short transaction per task, each queued behind the deliveries then waiting.
    void PruneLater();
    void PruneSome();
    void QueuePrune();

    struct Held {
        std::string number;
        std::unique_ptr<DeliveryQueue::Hold> hold;  // null: the delivery being handled
    };

    CVConnection& m_objConnection;
    StatusLine ShowStatus;
    cvb::Clock m_clock;
    std::shared_ptr<DeliveryQueue> m_queue;
    std::unique_ptr<DeliveryKeys> m_keys;  // null: every delivery is numbered
    DeliverySource m_delivery;
    std::vector<Held> m_batch;  // rows committed without a flush yet, their answers held
    bool m_storedLast = false;
    bool m_endQueued = false;                                 // an EndBatchLater() task is pending
    std::chrono::steady_clock::time_point m_nextPrune{};      // of the delivery keys
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // seen by that task
};
