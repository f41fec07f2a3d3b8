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
// Group commit (the queue of each event, or GroupCommits' for every event): a CommitBatch
// (CommitBatch.h) is handed the queue with each delivery and gives the durability with which each
// of its tables is opened. A delivery with more deliveries queued behind it stores its row without
// a flush of its own and its answer of -1 is held back until the batch's last durable commit (or
// one Flush()) has made its row durable; Settle() or the end of the handler ends a batch no later
// delivery ends. When that last flush fails, the held deliveries are answered 1, not -1. An
// accepted delivery's counter and row share one commit (joined commits, CVConnection.h).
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

#include "intake/CommitBatch.h"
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

    // The DataRead handler, with GroupCommits' queue.
    void m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult);
    // The same with the queue of this delivery's event (null: its commit is not grouped).
    void m_objCVane_DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                             DeliveryQueue* queue);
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
    // NextUniqueID() and RecordApplication() with the durability of the tables' commits.
    std::string DrawNumber(CommitDurability durability);
    void StoreRow(const std::string& v_strUniqueID, const std::string& v_strAppType,
                  CVXML& r_objCVXML, CommitDurability durability);
    // Queues the deletion of old delivery keys, at most once an hour, behind the deliveries
    // waiting: one short transaction per task, each queued behind the deliveries then waiting.
    void PruneLater();
    void PruneSome();
    void QueuePrune();

    CVConnection& m_objConnection;
    StatusLine ShowStatus;
    cvb::Clock m_clock;
    std::shared_ptr<DeliveryQueue> m_queue;
    std::unique_ptr<DeliveryKeys> m_keys;  // null: every delivery is numbered
    DeliverySource m_delivery;
    std::shared_ptr<CommitBatch> m_batch;
    bool m_storedLast = false;
    std::chrono::steady_clock::time_point m_nextPrune{};      // of the delivery keys
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);  // seen by that task
};
