/*
 * Decides whether a delivery is new or a repeat, and keeps the table records that decision rests
 * on. Before() looks up the key or the digest and leaves the key, digest and claim token in
 * members. Record() later uses them inside the submission row's transaction, and Finish() clears
 * the token and gives up a claim that led to no row. The calls therefore have to come in that
 * order, one delivery at a time. PruneSome() uses none of this state and only removes old records.
 */
#include "intake/DeliveryKeys.h"

#include <algorithm>
#include <memory>
#include <random>
#include <thread>
#include <utility>

#include "intake/TableUse.h"
#include "platform/Failure.h"
#include "storage/CVConnection.h"
#include "storage/Schema.h"

namespace {

constexpr const char* kSource = "DeliveryKeys";

// A record is in one of three states: answered (number set, claim empty), claimed (number empty,
// claim set) or given up (both empty).
struct KeyRecord {
    bool exists = false;
    std::string digest, number, claim;
    int64_t recorded = 0;
};

// A record that names a number, written within `within` of `now` (seconds).
bool AnsweredWithin(const KeyRecord& record, std::chrono::seconds within, int64_t now) {
    // The limit is inclusive: with `now` 1000 and `within` 60, a record of 940 still counts and
    // one of 939 does not. A claim never counts, as its number is empty.
    return record.exists && !record.number.empty() && record.recorded >= now - within.count();
}

// The whole text has to be a number: "120x" stops after 3 of 4 characters and gives 0, not 120.
int64_t ReadSeconds(const std::string& text) {
    try {
        size_t used = 0;
        const long long value = std::stoll(text, &used);
        return used == text.size() ? value : 0;
    } catch (const std::exception&) {
        return 0;  // unreadable: as old as can be
    }
}

// Reads by position what Write() sets by name, so the two must stay in step with the table's
// column order.
KeyRecord Read(CVTable& table) {
    KeyRecord record;
    record.exists = table.RecordExists();
    if (!record.exists) return record;
    record.digest = table.GetField(1);
    record.number = table.GetField(2);
    record.claim = table.GetField(3);
    record.recorded = ReadSeconds(table.GetField(4));
    return record;
}

void Write(CVTable& table, const std::string& digest, const std::string& number,
           const std::string& claim, int64_t recorded) {
    table.SetFieldByName("Digest", digest);
    table.SetFieldByName("SAPID", number);
    table.SetFieldByName("Claim", claim);
    table.SetFieldByName("Recorded", std::to_string(recorded));
}

// Two 64-bit draws give 16 hex digits each, 32 in all, lowest four bits first. The generator is
// seeded once per thread, so it needs no lock.
std::string NewToken() {
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    static constexpr char kHex[] = "0123456789abcdef";
    std::string token;
    for (int part = 0; part < 2; ++part) {
        uint64_t bits = generator();
        for (int i = 0; i < 16; ++i, bits >>= 4) token += kHex[bits & 0xf];
    }
    return token;
}

}  // namespace

DeliveryKeys::DeliveryKeys(CVConnection& connection, RedeliverySettings settings, cvb::Clock clock)
    : m_connection(connection), m_settings(settings), m_clock(std::move(clock)) {}

int64_t DeliveryKeys::Now() const {
    return std::chrono::duration_cast<std::chrono::seconds>(m_clock().time_since_epoch()).count();
}

bool DeliveryKeys::Matches(int64_t recorded, std::chrono::seconds within, int64_t now) const {
    return recorded >= now - within.count();
}

DeliveryKeys::Decision DeliveryKeys::Before(const std::string& key, const std::string& digest) {
    // The prefix keeps client keys apart from digest records: a key "bytes:ab" is stored as
    // "key:bytes:ab".
    m_key = key.empty() ? std::string() : "key:" + key;
    m_digest = digest;
    m_token.clear();
    const bool window = m_settings.window.count() > 0 && !digest.empty();
    if (m_key.empty() && !window) return {};

    // The wait is measured on the steady clock, so setting the system time cannot stretch or cut
    // it. Record ages use m_clock instead, since they are compared with stored times.
    const auto giveUp = std::chrono::steady_clock::now() + m_settings.wait;
    for (;;) {
        // Read again each round, so a claim can go stale during the wait: with staleAfter 60, one
        // recorded at 1000 holds through 1060 and is free at 1061.
        const int64_t now = Now();
        Decision decision;
        TableUse keys{m_connection.OpenTable(kDeliveryKeyTable, "", 0)};
        // Without a key nothing is claimed: m_token stays empty and Finish() has nothing to give
        // up.
        if (m_key.empty()) {
            keys->OpenRecord("bytes:" + digest, 0, "");
            const KeyRecord last = Read(*keys.table);
            if (AnsweredWithin(last, m_settings.window, now)) {
                decision.verdict = Verdict::Replay;
                decision.number = last.number;
            }
        } else {
            keys->OpenRecord(m_key, 0, "");
            const KeyRecord found = Read(*keys.table);
            const bool answered = AnsweredWithin(found, m_settings.retention, now);
            bool ownLeft = false;
            for (const auto& left : m_leftClaims) {
                const auto at = left.find(m_key);
                // The token is compared as well as the key, because another delivery may have
                // claimed the key since; that claim is live and must be waited for.
                ownLeft = ownLeft || (at != left.end() && at->second == found.claim);
            }
            const bool claimed = found.exists && found.number.empty() && !found.claim.empty() &&
                                 !ownLeft && Matches(found.recorded, m_settings.staleAfter, now);
            // Tested before waiting, so other bytes under a live claim are refused at once. The
            // digest of an expired or given-up record is ignored.
            if ((answered || claimed) && found.digest != digest) {
                decision.verdict = Verdict::Conflict;
            } else if (answered) {
                decision.verdict = Verdict::Replay;
                decision.number = found.number;
            } else if (claimed) {
                keys->Close();
                // Checked after the lookup, so even a wait of 0 looks once before giving Busy.
                if (std::chrono::steady_clock::now() >= giveUp) {
                    decision.verdict = Verdict::Busy;
                    return decision;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            } else {
                // Free: never used, given up, forgotten or left by a host that stopped. The same
                // bytes accepted within the window answer for the key too.
                KeyRecord last;
                TableUse bytes{m_connection.OpenTable(kDeliveryKeyTable, "", 0)};
                if (window) {
                    bytes->OpenRecord("bytes:" + digest, kJoinTransaction, "");
                    last = Read(*bytes.table);
                }
                if (AnsweredWithin(last, m_settings.window, now)) {
                    decision.verdict = Verdict::Replay;
                    decision.number = last.number;
                    // Ties the key to the earlier number, so it goes on replaying for the
                    // retention even after the window has passed.
                    Write(*keys.table, digest, last.number, "", now);
                } else {
                    m_token = NewToken();
                    Write(*keys.table, digest, "", m_token, now);
                }
                bytes.table.reset();
                // If the save fails, the token moves out of m_token, so Finish() will not try to
                // give the claim up. For a replay it is empty and LeaveClaim() does nothing.
                try {
                    keys->Save("");
                } catch (const std::exception&) {
                    // A commit whose answer was lost may have stored the claim all the same.
                    LeaveClaim(std::exchange(m_token, std::string()));
                    throw;
                }
            }
        }
        keys->Close();
        if (!m_key.empty())
            for (auto& left : m_leftClaims) left.erase(m_key);
        if (decision.verdict == Verdict::Replay)
            decision.document = StoredDocument(decision.number);
        return decision;
    }
}

std::string DeliveryKeys::StoredDocument(const std::string& number) {
    TableUse submissions{m_connection.OpenTable(kSubmissionTable, "", 0)};
    submissions->OpenRecord(number, 0, "");
    if (!submissions->RecordExists())
        throw Failure(kFailureInvalidArgument, kSource,
                      "the submission " + number +
                          " that answered this delivery before is not stored any more");
    return submissions->GetField(2);
}

void DeliveryKeys::Record(const std::string& number) {
    const int64_t now = Now();
    if (!m_key.empty()) {
        TableUse keys{m_connection.OpenTable(kDeliveryKeyTable, "", 0)};
        keys->OpenRecord(m_key, kJoinTransaction, "");
        const KeyRecord found = Read(*keys.table);
        // The test for an empty token is needed: an answered or given-up record has an empty
        // claim, which would otherwise equal it.
        if (m_token.empty() || !found.exists || found.claim != m_token)
            throw Failure(kFailureClaimLost, kSource,
                          "another delivery with the same Idempotency-Key took it over");
        Write(*keys.table, m_digest, number, "", now);
        keys->Save("");
    }
    // Done for deliveries with a key too, so the same bytes sent later without one, or under a new
    // key, find this number.
    if (m_settings.window.count() > 0 && !m_digest.empty()) {
        TableUse bytes{m_connection.OpenTable(kDeliveryKeyTable, "", 0)};
        bytes->OpenRecord("bytes:" + m_digest, kJoinTransaction, "");
        Write(*bytes.table, m_digest, number, "", now);
        bytes->Save("");
    }
}

int64_t DeliveryKeys::PruneSome(int64_t limit) {
    // A record is never older than the retention while a delivery still needs it: a claim is
    // taken over long before, and a window is at most as long (the settings see to it).
    const int64_t below = Now() - std::max(m_settings.retention, m_settings.window).count();
    return m_connection.DeleteBelow(kDeliveryKeyTable, "Recorded", below, limit);
}

// Taking the token out first makes a second call do nothing.
void DeliveryKeys::Finish(bool stored) noexcept {
    const std::string token = std::exchange(m_token, std::string());
    // A row committed without its flush (group commit) may yet be lost with the server: its
    // claim is then back, and this host's answer was 1.
    if (stored) LeaveClaim(token);
    if (stored || token.empty()) return;
    try {
        TableUse keys{m_connection.OpenTable(kDeliveryKeyTable, "", 0)};
        keys->OpenRecord(m_key, 0, "");
        const KeyRecord found = Read(*keys.table);
        // Read afresh and compared, so a claim that another delivery has taken over is not wiped.
        if (found.exists && found.claim == token) {
            // With number and claim empty, Before() treats the key as free, even for other bytes.
            // Keeping the old time lets PruneSome() remove the record no later than before.
            Write(*keys.table, found.digest, "", "", found.recorded);
            keys->Save("");
        }
    } catch (const std::exception&) {
        LeaveClaim(token);
    }
}

void DeliveryKeys::LeaveClaim(const std::string& token) noexcept {
    // Left for this host's next delivery of the key to take over, another's once stale. The
    // last few thousand are kept: two generations, the older one dropped when the newer is full.
    constexpr size_t kGeneration = 4096;
    if (token.empty() || m_key.empty()) return;
    try {
        // The newer map turns over at 4096 entries, so at most 8192 claims are remembered.
        if (m_leftClaims[0].size() >= kGeneration) {
            m_leftClaims[1] = std::move(m_leftClaims[0]);
            m_leftClaims[0].clear();
        }
        // If memory runs out the claim is simply not remembered, and the key's next delivery has
        // to wait until it is stale.
        m_leftClaims[0][m_key] = token;
    } catch (const std::bad_alloc&) {
    }
}
