// DeliveryQueue: what SubmissionHandler needs of the gate that raises its DataRead events to
// group the flushes of several waiting deliveries into one (group commit). All calls are made on
// the thread of the events, from inside a DataRead handler except Later()'s task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class DeliveryQueue {
public:
    virtual ~DeliveryQueue() = default;

    // The answer to one delivery, held back until Release(): with a result, that result code
    // replaces the one the handler left. Destroying an unreleased hold releases it unchanged.
    class Hold {
    public:
        virtual ~Hold() = default;
        virtual void Release(std::optional<int32_t> result) = 0;
    };

    // True when more deliveries are queued behind the one being handled.
    virtual bool MoreWaiting() = 0;
    // True when one of them is ready to be handled right after this one (parsed already), so
    // that work begun for it now is taken up at once, not after a large document's parse.
    virtual bool NextReady() { return MoreWaiting(); }
    // Holds back the answer to the delivery being handled (null when it cannot be held).
    virtual std::unique_ptr<Hold> HoldAnswer() = 0;
    // Runs `task` on this thread once the events queued so far have been handled.
    virtual void Later(std::function<void()> task) = 0;
};
