// QtOwnerThread: runs the gate's events on the Qt event loop of the thread that made it (the
// user-interface thread), one at a time and in order. Close() makes later posts fail, so the
// transport answers them 503; tasks still queued are destroyed with `context` or run later.
//
// The tasks wait in a queue of this object's, and one Qt event runs all that have come by the
// time it runs (a delivery does not need an event, nor a wake-up of the loop, of its own). When
// the queue is empty the thread waits awake for the next task a little while (about the time the
// next delivery of a client takes to come) before it goes back to the loop, so a steady stream of
// deliveries costs it no sleep and no wake-up. A task that opens a loop of its own (a modal box)
// lets tasks posted meanwhile run in that loop, as the queue asks for an event whenever none is
// pending; and the loop gets its turn at least every kMostInTurn tasks.
//
// Standard output is flushed after each task, not inside it: a line a task writes (the window's
// status line of each delivery, see InTask()) leaves once the task has handed its answer back,
// so its write is not on the delivery's way.
#pragma once

#include <QObject>
#include <QPointer>
#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>

#include "gate/CVaneHttpTransport.h"
#include "platform/SpinWait.h"

class QtOwnerThread : public CVaneOwnerThread {
public:
    static constexpr std::chrono::microseconds kAwakeWait{300};
    static constexpr int kMostInTurn = 64;

    explicit QtOwnerThread(QObject* context) : m_state(std::make_shared<State>(context)) {}

    bool Post(std::function<void()> task) override {
        State& s = *m_state;
        {
            std::lock_guard lock(s.mutex);
            if (s.closed) return false;
            s.tasks.push_back(std::move(task));
            s.count.fetch_add(1);
            if (s.awake || s.pending) return true;
            s.pending = true;
        }
        if (s.context && QMetaObject::invokeMethod(
                             s.context, [state = m_state] { Run(state); }, Qt::QueuedConnection))
            return true;
        // No loop to run them: the tasks are let go (a dropped task answers its request 503).
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(s.mutex);
            s.pending = false;
            dropped.swap(s.tasks);
            s.count.store(0);
        }
        return false;
    }

    // True on the loop's thread while it runs a task: a line written to standard output then may
    // be left unflushed, as the task's end flushes it.
    static bool InTask() { return t_inTask; }

    void Close() {
        std::lock_guard lock(m_state->mutex);
        m_state->closed = true;
    }

private:
    struct State {
        explicit State(QObject* c) : context(c) {}
        QPointer<QObject> context;
        std::mutex mutex;
        std::deque<std::function<void()>> tasks;
        std::atomic<size_t> count{0};  // tasks.size(), for the awake wait
        bool pending = false;          // a Qt event that runs the queue is posted and not begun
        bool awake = false;            // the thread waits awake for tasks (no event needed)
        bool closed = false;
    };

    // On the loop's thread: the queued tasks, in order, then the awake wait for more.
    static void Run(const std::shared_ptr<State>& state) {
        State& s = *state;
        std::unique_lock lock(s.mutex);
        s.pending = false;
        for (int ran = 0;;) {
            if (s.tasks.empty()) {
                if (ran == 0) return;  // its tasks were run by the event before it
                s.awake = true;
                lock.unlock();
                const auto end = std::chrono::steady_clock::now() + kAwakeWait;
                cvb::SpinUntil([&] { return s.count.load() != 0; }, end);
                lock.lock();
                s.awake = false;
                if (s.tasks.empty()) return;
            }
            if (ran == kMostInTurn) {
                // The loop's own events get their turn; the rest run in the next event.
                if (!s.pending && s.context) {
                    s.pending = true;
                    lock.unlock();
                    QMetaObject::invokeMethod(
                        s.context, [state] { Run(state); }, Qt::QueuedConnection);
                }
                return;
            }
            std::function<void()> task = std::move(s.tasks.front());
            s.tasks.pop_front();
            s.count.fetch_sub(1);
            lock.unlock();
            {
                TaskScope scope;
                task();
                task = nullptr;
            }
            ++ran;
            lock.lock();
        }
    }

    // Flushes standard output after the task, whether it returns or throws.
    // (A task run inside another's own loop leaves the outer one in its task.)
    struct TaskScope {
        const bool outer = t_inTask;
        TaskScope() { t_inTask = true; }
        ~TaskScope() {
            t_inTask = outer;
            std::cout.flush();
        }
    };

    static inline thread_local bool t_inTask = false;
    std::shared_ptr<State> m_state;
};
