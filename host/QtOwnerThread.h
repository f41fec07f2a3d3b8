// QtOwnerThread: runs the gate's events on the Qt event loop of the thread that made it (the
// user-interface thread), one at a time and in order. Close() makes later posts fail, so the
// transport answers them 503; tasks still queued are destroyed with `context` or run later.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <functional>

#include "middleware/CVaneHttpTransport.h"

class QtOwnerThread : public CVaneOwnerThread {
public:
    explicit QtOwnerThread(QObject* context) : m_context(context) {}

    bool Post(std::function<void()> task) override {
        if (m_closed.load()) return false;
        return QMetaObject::invokeMethod(m_context, std::move(task), Qt::QueuedConnection);
    }

    void Close() { m_closed.store(true); }

private:
    QObject* m_context;
    std::atomic<bool> m_closed{false};
};
