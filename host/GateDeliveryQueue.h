// GateDeliveryQueue: the DeliveryQueue of the host's gate transport (CVaneHttpTransport), whose
// events run on the Qt event loop of `context`'s thread. Later() posts to that loop behind the
// events of every document the transport has received so far.
#pragma once

#include <QObject>
#include <QPointer>
#include <memory>

#include "intake/DeliveryQueue.h"
#include "middleware/CVaneHttpTransport.h"

class GateDeliveryQueue : public DeliveryQueue {
public:
    explicit GateDeliveryQueue(QObject* context) : m_context(context) {}

    bool MoreWaiting() override { return CVaneHttpTransport::DeliveriesWaiting() > 0; }

    std::unique_ptr<Hold> HoldAnswer() override {
        CVaneHeldAnswer held = CVaneHttpTransport::HoldAnswer();
        if (!held) return nullptr;
        return std::make_unique<GateHold>(std::move(held));
    }

    // Behind the documents still being parsed too; outside a handler, behind what is queued.
    void Later(std::function<void()> task) override {
        if (CVaneHttpTransport::AfterWaiting(task)) return;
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
};
