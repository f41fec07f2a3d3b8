#include "gate/GateConnections.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

namespace {

using cvb::gate::ConnectionLimits;
using cvb::gate::ConnectionPhase;
using cvb::gate::GateConnections;
using Admission = GateConnections::Admission;
using namespace std::chrono_literals;

// A table whose clock the test moves by hand.
struct Table {
    explicit Table(ConnectionLimits limits) : connections(limits, [this] { return now; }) {}

    Admission Admit(uint64_t id, const std::string& address = "a") {
        std::optional<uint64_t> evicted;
        const Admission admission = connections.Admit(id, address, evicted);
        lastEvicted = evicted;
        return admission;
    }

    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
    GateConnections connections;
    std::optional<uint64_t> lastEvicted;
};

ConnectionLimits Timeouts() {
    ConnectionLimits limits;
    limits.headerTimeout = 600ms;
    limits.bodyTimeout = 900ms;
    limits.idleTimeout = 700ms;
    return limits;
}

// Each phase is held to its own deadline, counted from when the connection entered it; a
// connection whose request is with the handler has none, and one cut is not cut again.
TEST(GateConnections, EachPhaseIsCutAtItsDeadline) {
    const struct {
        const char* what;
        ConnectionPhase phase;
        std::optional<std::chrono::milliseconds> deadline;
    } cases[] = {
        {"header", ConnectionPhase::Header, 600ms},
        {"body", ConnectionPhase::Body, 900ms},
        {"answer being read", ConnectionPhase::Sending, 900ms},
        {"idle", ConnectionPhase::Idle, 700ms},
        {"with the handler", ConnectionPhase::Waiting, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Table table(Timeouts());
        ASSERT_EQ(table.Admit(1), Admission::Admitted);
        table.now += 5s;  // time spent in an earlier phase does not count
        table.connections.Enter(1, c.phase);
        std::optional<GateConnections::TimePoint> next;
        EXPECT_TRUE(table.connections.Expired(next).empty());
        if (!c.deadline) {
            EXPECT_FALSE(next.has_value());
            table.now += 1h;
            EXPECT_TRUE(table.connections.Expired(next).empty());
            continue;
        }
        EXPECT_EQ(next, table.now + *c.deadline);
        table.now += *c.deadline - 1ms;
        EXPECT_TRUE(table.connections.Expired(next).empty());
        table.now += 1ms;
        EXPECT_EQ(table.connections.Expired(next), std::vector<uint64_t>{1});
        EXPECT_TRUE(table.connections.IsCut(1));
        EXPECT_FALSE(next.has_value());
        table.now += 1h;
        EXPECT_TRUE(table.connections.Expired(next).empty());
    }
}

TEST(GateConnections, TheEarliestDeadlineLeftIsTheNextWakeUp) {
    Table table(Timeouts());
    table.Admit(1);
    table.Admit(2);
    table.connections.Enter(2, ConnectionPhase::Idle);
    table.now += 100ms;
    table.connections.HeadComplete(1);
    std::optional<GateConnections::TimePoint> next;
    EXPECT_TRUE(table.connections.Expired(next).empty());
    EXPECT_EQ(next, table.now - 100ms + 700ms);  // the idle one's, before the body's
    table.now += 600ms;
    EXPECT_EQ(table.connections.Expired(next), std::vector<uint64_t>{2});
    EXPECT_EQ(next, table.now - 600ms + 900ms);
}

TEST(GateConnections, OneAddressHoldsOnlyItsShare) {
    ConnectionLimits limits;
    limits.maxConnectionsPerAddress = 2;
    Table table(limits);
    EXPECT_EQ(table.Admit(1, "x"), Admission::Admitted);
    EXPECT_EQ(table.Admit(2, "x"), Admission::Admitted);
    EXPECT_TRUE(table.connections.AddressFull("x"));
    EXPECT_FALSE(table.connections.AddressFull("y"));
    EXPECT_EQ(table.Admit(3, "x"), Admission::AddressFull);
    EXPECT_TRUE(table.connections.IsCut(3));
    EXPECT_EQ(table.Admit(4, "y"), Admission::Admitted);
    EXPECT_EQ(table.Admit(5, ""), Admission::Admitted);  // no address: not counted
    // A refused connection frees nothing when it closes; an admitted one frees its place.
    table.connections.Leave(3);
    EXPECT_EQ(table.Admit(6, "x"), Admission::AddressFull);
    table.connections.Leave(1);
    EXPECT_FALSE(table.connections.AddressFull("x"));
    EXPECT_EQ(table.Admit(7, "x"), Admission::Admitted);

    limits.maxConnectionsPerAddress = 0;  // no limit per address
    Table unlimited(limits);
    for (uint64_t id = 1; id <= 40; ++id) EXPECT_EQ(unlimited.Admit(id, "x"), Admission::Admitted);
    EXPECT_FALSE(unlimited.connections.AddressFull("x"));
}

// A full table makes room by cutting the connection that has gone longest without a complete
// request head, among those waiting for one; one whose request is being read, handled or answered
// keeps its place, and with none to cut the newcomer is refused.
TEST(GateConnections, AFullTableEvictsTheStalestWaitingForAHead) {
    ConnectionLimits limits;
    limits.maxConnections = 3;
    Table table(limits);
    for (uint64_t id = 1; id <= 3; ++id) {
        table.Admit(id, "a" + std::to_string(id));
        table.now += 1s;
    }
    // 1 completes a head and goes idle: 2 is now the stalest.
    table.connections.HeadComplete(1);
    table.connections.Enter(1, ConnectionPhase::Idle);
    table.now += 1s;
    EXPECT_EQ(table.Admit(4, "a4"), Admission::Admitted);
    EXPECT_EQ(table.lastEvicted, 2u);
    EXPECT_TRUE(table.connections.IsCut(2));
    // Its place is free at once, before it closes, and its address's count with it.
    table.connections.Leave(2);

    // 3 in Header, 1 idle, 4 in Header: 3 is the stalest, unless its complete head has come
    // unread, which makes the idle 1 the stalest of the others.
    std::optional<uint64_t> evicted;
    EXPECT_EQ(table.connections.Admit(5, "a5", evicted, [](uint64_t id) { return id == 3; }),
              Admission::Admitted);
    EXPECT_EQ(evicted, 1u);
    table.connections.Leave(1);
    EXPECT_EQ(table.Admit(1, "a1"), Admission::Admitted);
    EXPECT_EQ(table.lastEvicted, 3u);

    // Every place busy with a request: nobody is cut for the newcomer.
    for (const auto& [id, phase] :
         {std::pair{1, ConnectionPhase::Body}, std::pair{4, ConnectionPhase::Waiting},
          std::pair{5, ConnectionPhase::Sending}}) {
        table.connections.Enter(static_cast<uint64_t>(id), phase);
    }
    EXPECT_EQ(table.Admit(6, "a6"), Admission::GateFull);
    EXPECT_FALSE(table.lastEvicted.has_value());
    EXPECT_TRUE(table.connections.IsCut(6));
    for (const uint64_t id : {1u, 4u, 5u}) EXPECT_FALSE(table.connections.IsCut(id));
    EXPECT_TRUE(table.connections.Answering());
}

}  // namespace
