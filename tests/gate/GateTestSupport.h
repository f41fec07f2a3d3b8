// Test stand-ins around the gate: the owner thread and an event sink that checks its callers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "gate/CVaneHttpTransport.h"
#include "middleware/CVXML.h"

// The host's user-interface thread in miniature: one thread running posted tasks in order.
class TestOwnerThread : public CVaneOwnerThread {
public:
    TestOwnerThread() : m_thread([this] { Loop(); }) {}
    ~TestOwnerThread() override {
        {
            std::lock_guard lock(m_mutex);
            m_quit = true;
            m_accepting = false;
        }
        m_changed.notify_all();
        m_thread.join();
    }

    bool Post(std::function<void()> task) override {
        {
            std::lock_guard lock(m_mutex);
            if (!m_accepting) return false;
            m_queue.push_back(std::move(task));
        }
        m_changed.notify_all();
        return true;
    }

    // Runs `fn` on the owner thread and waits for it.
    void RunSync(const std::function<void()>& fn) {
        std::promise<void> done;
        Post([&] {
            fn();
            done.set_value();
        });
        done.get_future().get();
    }

    // Called from a task: waits until `count` more tasks are queued behind it.
    // False when fewer than `count` tasks were queued within `within`: a request that was answered
    // without its event (e.g. at a deadline of a machine under load) fails its test, never hangs
    // it.
    bool WaitForQueued(size_t count, std::chrono::seconds within = std::chrono::seconds(20)) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, within, [&] { return m_queue.size() >= count; });
    }

    // Destroys the queued tasks unrun.
    void DropQueued() {
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(m_mutex);
            dropped.swap(m_queue);
        }
    }

    void AcceptTasks(bool accept) {
        std::lock_guard lock(m_mutex);
        m_accepting = accept;
    }

    std::thread::id Id() const { return m_thread.get_id(); }

private:
    void Loop() {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(m_mutex);
                m_changed.wait(lock, [&] { return m_quit || !m_queue.empty(); });
                if (m_queue.empty()) return;
                task = std::move(m_queue.front());
                m_queue.pop_front();
            }
            m_changed.notify_all();
            task();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::function<void()>> m_queue;
    bool m_accepting = true;
    bool m_quit = false;
    std::thread m_thread;
};

// Records what the gate raised; checks that every handler runs on the owner thread, alone.
class TestSink : public CVaneEvents {
public:
    explicit TestSink(std::thread::id owner) : m_owner(owner) {}

    void DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                  CVaneEventContext& context) override {
        Enter();
        this->context = &context;
        dataReads++;
        lastRequest = v_lngRequest;
        lastResultIn = r_lngCVaneResult;
        lastStatus = r_objCVXML.Status();
        lastType = r_objCVXML.TypeName();
        if (onDataRead) onDataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult);
        this->context = nullptr;
        Leave();
    }
    void LogOff(int16_t& r_blnCancel) override {
        Enter();
        logOffs++;
        lastCancelIn = r_blnCancel;
        if (onLogOff) onLogOff(r_blnCancel);
        Leave();
    }

    std::function<void(CVXML&, int32_t, int32_t&)> onDataRead;
    // The context of the DataRead being handled, for onDataRead; null outside it.
    CVaneEventContext* context = nullptr;
    std::function<void(int16_t&)> onLogOff;
    std::atomic<int> dataReads{0};
    std::atomic<int> logOffs{0};
    std::atomic<int> wrongThread{0};
    std::atomic<int> overlaps{0};
    int32_t lastRequest = 0;
    int32_t lastResultIn = 0;
    int32_t lastStatus = -99;
    std::string lastType;
    int16_t lastCancelIn = 99;

private:
    void Enter() {
        if (std::this_thread::get_id() != m_owner) wrongThread++;
        if (m_inside.fetch_add(1) != 0) overlaps++;
    }
    void Leave() { m_inside.fetch_sub(1); }

    std::thread::id m_owner;
    std::atomic<int> m_inside{0};
};
