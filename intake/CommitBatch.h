// CommitBatch: group commit for the DataRead handler, on either engine (CVConnection.h).
//
// The handler hands it the gate's queue with each delivery (Begin) and opens every table of that
// delivery with the durability it gives (Durability). A delivery with more deliveries queued
// behind it is deferred: its row commits without a flush of its own (CoveredByNext, its counter
// JoinsNextCovered) and its answer of -1 is held back (End). The first delivery with none waiting
// behind it ends the batch: its row's durable commit makes every earlier row durable too when the
// engine says it covered them (CVConnection::DurableCommitCoveredAll), else one Flush() does, as
// it does when that delivery stored no row; only then are the held answers released. A task
// queued behind the waiting deliveries (DeliveryQueue::Later) ends a batch that no later delivery
// ends, and so does Settle(). A lone delivery pays what it always did: one durable commit. When
// the last flush fails, the held deliveries are answered 1, not -1, and the status line names
// their numbers and says they may be stored: a -1 is never given for a row that may not survive,
// while a 1 for a stored row at worst makes the middleware deliver it again under a new number.
//
// A replayed delivery (answered from the record of delivery keys) names a row that may be another
// host's, committed without its flush yet: its -1 joins the held answers, or waits for a Flush()
// of its own.
//
// Used on the thread of the events, with the handler's connection. The task it leaves queued
// keeps the batch alive, not the connection: once settled the batch touches nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "intake/DeliveryQueue.h"
#include "storage/CVConnection.h"

class CommitBatch : public std::enable_shared_from_this<CommitBatch> {
public:
    using StatusLine = std::function<void(const std::string& text)>;

    static std::shared_ptr<CommitBatch> Make(CVConnection& connection, StatusLine showStatus);
    CommitBatch(const CommitBatch&) = delete;
    CommitBatch& operator=(const CommitBatch&) = delete;

    // Starts one delivery's turn with the queue of its event (null: nothing is grouped).
    void Begin(DeliveryQueue* queue);
    // How `table` commits in this turn (outside a turn: as for a lone delivery); `joined` for the
    // counter of a delivery whose row shares its commit.
    CommitDurability Durability(const std::string& table, bool joined) const;
    // Ends the turn. `stored`: the number whose row the delivery committed, or the row a replay
    // named (empty: none). Holds or releases answers as above; may set `result` to 1 (the flush
    // for this delivery failed). Returns the status text for a failed flush, else "".
    std::string End(const std::string& stored, bool replayed, int32_t& result);
    // Makes the rows of the held answers durable and releases them (1 when the flush fails);
    // returns the status text for a failed flush, else "".
    std::string Settle();

private:
    CommitBatch(CVConnection& connection, StatusLine showStatus);
    // Releases the held answers: -1 when `covered` (a durable commit just covered them) or one
    // Flush() succeeds, else 1.
    std::string Release(bool covered);
    void SettleLater(DeliveryQueue& queue);

    struct Held {
        std::string number;
        std::unique_ptr<DeliveryQueue::Hold> hold;  // null: the delivery being handled
    };

    CVConnection& m_connection;
    StatusLine m_showStatus;
    DeliveryQueue* m_queue = nullptr;  // of the turn under way
    bool m_deferred = false;           // the turn's rows leave their flush to a later commit
    std::vector<Held> m_held;          // rows committed without a flush yet, their answers held
    bool m_settleQueued = false;       // a SettleLater() task is pending
};
