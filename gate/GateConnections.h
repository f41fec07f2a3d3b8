// GateConnections: the gate transport's table of client connections, which decides who is let in,
// which deadline each connection is held to and which one gives its place to a newcomer.
//
// Each connection is in one phase: Header (from its accept, or from the first byte of a request,
// until the whole head is in), Body (until the whole body is in), Waiting (its request is with the
// handler: no deadline), Sending (the answer being read by the client) or Idle (between requests).
// Its deadline counts from when it entered that phase: headerTimeout for Header, bodyTimeout for
// Body and Sending, idleTimeout for Idle. Admission: one address may hold at most
// maxConnectionsPerAddress (0: no limit); a table holding maxConnections makes room by cutting the
// connection that has gone longest without a complete request head, never one in Body, Waiting or
// Sending or one whose head has come unread; with none such, the newcomer is refused.
//
// The table only decides; the transport shuts the sockets it names. It reads the time from its
// clock alone, so tests move the clock by hand. Used by one thread (the transport's).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Clock.h"

namespace cvb::gate {

enum class ConnectionPhase { Header, Body, Waiting, Sending, Idle };

struct ConnectionLimits {
    std::chrono::milliseconds headerTimeout{10'000};
    std::chrono::milliseconds bodyTimeout{60'000};
    std::chrono::milliseconds idleTimeout{30'000};
    unsigned maxConnections = 256;
    unsigned maxConnectionsPerAddress = 32;  // 0: no limit
};

class GateConnections {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    GateConnections(ConnectionLimits limits, SteadyClock clock)
        : m_limits(limits), m_clock(std::move(clock)) {}

    enum class Admission { Admitted, AddressFull, GateFull };
    // A new connection `id` from `address` (its address bytes; empty: not counted per address),
    // in Header from now. Unless admitted it is cut at once. A full table that makes room names the
    // connection it cut in `evicted`; `headWaiting` tells of a connection whose complete request
    // head has come though it is not read yet, or whose answer is still going out to its client,
    // which is not stale either.
    using HeadWaiting = std::function<bool(uint64_t id)>;
    Admission Admit(uint64_t id, std::string address, std::optional<uint64_t>& evicted,
                    const HeadWaiting& headWaiting = {});
    // True when `address` holds as many connections as it may: its next one would be refused.
    bool AddressFull(const std::string& address) const;
    // The connection has closed: forgotten, its place free.
    void Leave(uint64_t id);

    // The connection enters `phase` now.
    void Enter(uint64_t id, ConnectionPhase phase);
    // Its request's head is complete: into Body, and it no longer counts as stale.
    void HeadComplete(uint64_t id);
    ConnectionPhase Phase(uint64_t id) const;

    // Shut down by the transport: no deadline any more, and never cut again.
    void Cut(uint64_t id);
    bool IsCut(uint64_t id) const;

    // Cuts every connection past its deadline and returns them; `next` becomes the earliest
    // deadline left (none: nullopt).
    std::vector<uint64_t> Expired(std::optional<TimePoint>& next);
    // True while a connection's request is with the handler or its answer is being sent.
    bool Answering() const;

    TimePoint Now() const { return m_clock(); }

private:
    struct Entry {
        std::string address;  // empty when not counted per address
        ConnectionPhase phase = ConnectionPhase::Header;
        TimePoint since;
        TimePoint lastHead;  // its accept or its last complete request head
        bool admitted = false;
        bool cut = false;
    };
    std::optional<TimePoint> Deadline(const Entry& entry) const;
    void Release(Entry& entry);
    std::optional<uint64_t> MakeRoom(const HeadWaiting& headWaiting);

    const ConnectionLimits m_limits;
    const SteadyClock m_clock;
    std::unordered_map<uint64_t, Entry> m_entries;
    std::unordered_map<std::string, unsigned> m_perAddress;
    unsigned m_admitted = 0;
};

}  // namespace cvb::gate
