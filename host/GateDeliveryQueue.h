// GateDeliveryQueue: the DeliveryQueue of the host's gate transport (CVaneHttpTransport), whose
// events run on the Qt event loop of `context`'s thread. It answers for the DataRead being handled
// through that event's CVaneEventContext, which the window's handler hands it for the length of
// the event (Handling). Later() posts to that loop behind the events of every document the
// transport has received so far.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "intake/DeliveryQueue.h"
#include "middleware/CVane.h"

class GateDeliveryQueue : public DeliveryQueue {
public:
    explicit GateDeliveryQueue(QObject* context) : m_context(context) {}

    // The event being handled, for as long as the scope lives.
    class Handling {
    public:
        Handling(GateDeliveryQueue& queue, CVaneEventContext& event)
            : m_queue(queue), m_outer(queue.m_event) {
            queue.m_event = &event;
        }
        ~Handling() { m_queue.m_event = m_outer; }
        Handling(const Handling&) = delete;
        Handling& operator=(const Handling&) = delete;

    private:
        GateDeliveryQueue& m_queue;
        CVaneEventContext* m_outer;
    };

    // What the delivery being handled carries beside its document; null outside an event.
    CVaneDelivery* Delivery() const { return m_event ? &m_event->Delivery() : nullptr; }

    bool MoreWaiting() override { return m_event && m_event->DeliveriesWaiting() > 0; }
    bool NextReady() override { return m_event && m_event->DeliveriesReady() > 0; }

    std::unique_ptr<Hold> HoldAnswer() override {
        if (!m_event) return nullptr;
        CVaneHeldAnswer held = m_event->HoldAnswer();
        if (!held) return nullptr;
        return std::make_unique<GateHold>(std::move(held));
    }

    // Behind the documents still being parsed too; outside an event, behind what is queued.
    void Later(std::function<void()> task) override {
        if (m_event && m_event->AfterWaiting(task)) return;
        if (m_context) QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
    }

private:
    class GateHold : public Hold {
    public:
        explicit GateHold(CVaneHeldAnswer held) : m_held(std::move(held)) {}
        void Release(std::optional<int32_t> result) override {
            if (result)
                m_held.Release(*result);
            else
                m_held.Release();
        }

    private:
        CVaneHeldAnswer m_held;
    };

    QPointer<QObject> m_context;
    CVaneEventContext* m_event = nullptr;
};
