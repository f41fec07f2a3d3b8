// DeliveryArrival: when the delivery being handled on this thread arrived at the gate.
//
// The transport sets it (a scope object) around each DataRead event it raises on the owner
// thread; an engine that waits on a database server measures the delivery's bound from it, so a
// delivery that queued behind others is not given a whole bound of its own again, and every
// delivery is answered within about one bound of its arrival. Outside such a scope (tools, tests,
// other threads) there is none. Thread-local: each thread sees only its own.
#pragma once

#include <chrono>
#include <optional>

class DeliveryArrival {
public:
    using Clock = std::chrono::steady_clock;

    explicit DeliveryArrival(Clock::time_point arrived) : m_outer(Slot()) { Slot() = arrived; }
    ~DeliveryArrival() { Slot() = m_outer; }
    DeliveryArrival(const DeliveryArrival&) = delete;
    DeliveryArrival& operator=(const DeliveryArrival&) = delete;

    // The arrival of the delivery this thread handles now; nullopt outside a delivery.
    static std::optional<Clock::time_point> Current() { return Slot(); }

private:
    static std::optional<Clock::time_point>& Slot() {
        thread_local std::optional<Clock::time_point> arrived;
        return arrived;
    }
    std::optional<Clock::time_point> m_outer;
};
