// DeliveryKeys: the record by which the host answers a delivery sent again as it answered the
// first, instead of numbering the document a second time (table CVBHost_DeliveryKeys, Schema.h).
//
// Two kinds of record share the table. "key:K" is the client's Idempotency-Key K: the digest of
// the bytes first delivered with it and the number they were answered with. "bytes:D" is the last
// accepted delivery of the bytes with digest D, kept only while a redelivery window is set. Both
// are written in the transaction that stores the submission row (Record(), which joins it), so a
// record names a stored row, and a row stored for a key always has its record.
//
// A delivery with a key first claims it (Before()): in a short transaction of its own it finds
// the record and either answers from it (Replay: the same bytes; Conflict: other bytes) or writes
// its claim, a random token, before any number is drawn. A second delivery of the same key, on
// this host or another one on the same database, that finds the claim waits for it to end (up to
// the wait setting, then Busy) and never draws a number. The claim ends with the row's commit
// (the record then holds the number) or with Release() (the delivery was not accepted: the key is
// free again and a delivery sent again is handled afresh). A claim left by a host that stopped
// in between is taken over once it is `staleAfter` old, and one this host could not give up (its
// connection was lost) by its next delivery of the key; the row's transaction stores nothing
// unless it still finds its own token, so a taken-over claim can never give a second row.
//
// Retention: a record older than the retention is treated as missing and written over, and
// PruneSome() deletes such records a few at a time, in short transactions between deliveries.
//
// Used on the gate's owner thread with the handler's connection; one delivery at a time.
// Failures of the database are thrown as Failure (the handler answers 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "platform/Clock.h"

class CVConnection;

struct RedeliverySettings {
    std::chrono::seconds window{0};  // 0: off
    std::chrono::seconds retention{std::chrono::hours(24 * 7)};
    std::chrono::milliseconds wait{5000};  // for another delivery's claim of the same key
    std::chrono::seconds staleAfter{60};   // a claim this old is taken over
};

class DeliveryKeys {
public:
    DeliveryKeys(CVConnection& connection, RedeliverySettings settings,
                 cvb::Clock clock = cvb::SystemClock());

    enum class Verdict {
        Fresh,     // handle the delivery; a key is claimed until Record() or Release()
        Replay,    // answer -1 with `number` and `document`, store nothing
        Conflict,  // the key came with other bytes: 422
        Busy       // another delivery of the key is still being handled: answer 1
    };
    struct Decision {
        Verdict verdict = Verdict::Fresh;
        std::string number;
        std::string document;  // the stored submission's text, for a replay
    };

    // Looks the delivery up by its key (empty: none) and the digest of its bytes (empty: not
    // made), and claims the key for a Fresh delivery with one. Throws Failure when the database
    // fails (no claim is then held).
    Decision Before(const std::string& key, const std::string& digest);

    // Inside the transaction of the submission row `number`, held open by another table of the
    // connection: writes the records of the delivery claimed by Before(). Throws Failure when the
    // claim was taken over (the row must then not be stored) or the database fails.
    void Record(const std::string& number);

    // Ends the delivery: after its row's commit (`stored`) the claim has become the record;
    // otherwise the claim is given up, so the key is free again. Never throws: a claim that cannot
    // be given up now is taken over once stale.
    void Finish(bool stored) noexcept;

    // Deletes up to `limit` records older than the retention in one short transaction of their
    // own; returns how many. Throws Failure. Outside a delivery.
    int64_t PruneSome(int64_t limit);

private:
    int64_t Now() const;
    std::string StoredDocument(const std::string& number);
    bool Matches(int64_t recorded, std::chrono::seconds within, int64_t now) const;
    void LeaveClaim(const std::string& token) noexcept;

    CVConnection& m_connection;
    RedeliverySettings m_settings;
    cvb::Clock m_clock;
    // The delivery being handled.
    std::string m_key;     // "key:K", empty with no key
    std::string m_digest;  // empty when not made
    std::string m_token;   // the claim held on m_key, empty when none
    // Claims of this host's deliveries that ended without giving them up (the connection was
    // lost, or the row's commit may be lost with the server): key -> token, newest generation
    // first. No delivery of this host holds them any more, so its next delivery of the key takes
    // such a claim, still there, over at once instead of waiting for it to be stale.
    std::map<std::string, std::string> m_leftClaims[2];
};
