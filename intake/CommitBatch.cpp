#include "intake/CommitBatch.h"

#include <exception>
#include <optional>
#include <utility>

namespace {
constexpr int32_t kNoNumber = 1;
}  // namespace

std::shared_ptr<CommitBatch> CommitBatch::Make(CVConnection& connection, StatusLine showStatus) {
    return std::shared_ptr<CommitBatch>(new CommitBatch(connection, std::move(showStatus)));
}

CommitBatch::CommitBatch(CVConnection& connection, StatusLine showStatus)
    : m_connection(connection), m_showStatus(std::move(showStatus)) {}

void CommitBatch::Begin(DeliveryQueue* queue) {
    m_queue = queue;
    // With more deliveries waiting behind it, this one's row leaves its flush to the last of them.
    m_deferred = queue && m_connection.GroupsCommits() && queue->MoreWaiting();
    // The next delivery's transaction is begun ahead only for one that comes at once: one still
    // being parsed would leave it holding the counter meanwhile.
    m_connection.NextDeliveryReady(m_deferred && queue->NextReady());
}

CommitDurability CommitBatch::Durability(const std::string& table, bool joined) const {
    return CommitDurabilityOf(table, m_deferred, joined);
}

std::string CommitBatch::End(const std::string& stored, bool replayed, int32_t& result) {
    DeliveryQueue* queue = m_queue;
    const bool deferred = m_deferred;
    m_queue = nullptr;
    m_deferred = false;
    std::string unconfirmed;
    if (deferred && !stored.empty()) {
        auto hold = queue->HoldAnswer();
        const bool held = hold != nullptr;
        m_held.push_back({stored, std::move(hold)});
        if (held) {
            SettleLater(*queue);
        } else {
            // The answer cannot wait: the flush happens now, for it and the batch.
            unconfirmed = Release(false);
            if (!unconfirmed.empty()) result = kNoNumber;
        }
    } else if (!deferred) {
        // A row committed here was committed durably, and that commit covered the batch, as far
        // as the engine says. A replay stored nothing: the row it names is made durable by a
        // flush of its own.
        if (replayed && m_connection.GroupsCommits()) m_held.push_back({stored, nullptr});
        unconfirmed = Release(!stored.empty() && !replayed);
        if (!unconfirmed.empty() && replayed) result = kNoNumber;
    }
    return unconfirmed;
}

std::string CommitBatch::Settle() {
    return Release(false);
}

std::string CommitBatch::Release(bool covered) {
    if (m_held.empty()) return {};
    std::string failure;
    if (!covered || !m_connection.DurableCommitCoveredAll()) {
        try {
            m_connection.Flush();
        } catch (const std::exception& error) {  // a Failure's what() is its description
            failure = error.what();
        }
    }
    std::string numbers;
    for (Held& held : m_held) {
        // No hold: the delivery being handled, whose answer the caller sets.
        if (held.hold)
            held.hold->Release(failure.empty() ? std::nullopt : std::optional<int32_t>(kNoNumber));
        if (!failure.empty()) numbers += (numbers.empty() ? "" : ", ") + held.number;
    }
    m_held.clear();
    if (failure.empty()) return {};
    return "Submissions not confirmed, answered 1 (" + numbers +
           "; they may be stored, look for them before they are delivered again): " + failure;
}

void CommitBatch::SettleLater(DeliveryQueue& queue) {
    if (m_settleQueued) return;
    m_settleQueued = true;
    queue.Later([batch = shared_from_this()] {
        batch->m_settleQueued = false;
        const std::string unconfirmed = batch->Settle();
        if (!unconfirmed.empty() && batch->m_showStatus) batch->m_showStatus(unconfirmed);
    });
}
