/*
 * Answers the host's health and metrics requests, and checks the database on a thread of its own
 * so that a hanging database holds up a caller no longer than the bound. A caller raises `wanted`
 * and waits; the thread takes the newest number, runs the check without the lock, then publishes
 * the outcome and the metrics under it. The state is shared with that detached thread, so it can
 * outlive the probe.
 */
#include "HostHealth.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

#include "Failure.h"

struct DatabaseProbe::State {
    ArchiveLocation location;
    HostMetrics* metrics = nullptr;
    std::chrono::milliseconds bound{1000};

    std::mutex mutex;
    std::condition_variable changed;
    // done <= started <= wanted. If three more checks are asked for while check 1 runs, `wanted`
    // is 4, and the next run takes 4 and answers 2, 3 and 4 together.
    uint64_t wanted = 0;   // the last check asked for
    uint64_t started = 0;  // the last check begun
    uint64_t done = 0;     // the last check finished
    Outcome outcome;       // of check `done`
    bool stopping = false;
    bool ended = false;

    std::optional<std::string> counter;  // as the last check read it

    // Without the lock; touches only `location` (fixed) and `counter`.
    Outcome Run() {
        Outcome result;
        // Cleared first, so a failed check does not report the value of the one before.
        counter.reset();
        try {
            std::unique_ptr<SubmissionArchive> archive = OpenSubmissionArchive(location);
            counter = archive->CounterValue();
            result.healthy = true;
        } catch (const Failure& failure) {
            result.reason = failure.Description();
        } catch (const std::exception& failure) {
            result.reason = failure.what();
        }
        return result;
    }

    static void Loop(std::shared_ptr<State> state) {
        std::unique_lock lock(state->mutex);
        for (;;) {
            state->changed.wait(lock,
                                [&] { return state->stopping || state->wanted > state->started; });
            if (state->stopping) break;
            const uint64_t check = state->wanted;
            state->started = check;
            // Callers can time out, and the destructor can set `stopping`, while the database
            // hangs.
            lock.unlock();
            Outcome outcome = state->Run();
            lock.lock();
            // Under the lock: the probe's owner clears `metrics` before it lets go of them.
            if (state->metrics) {
                state->metrics->DatabaseUp(outcome.healthy);
                if (state->counter) state->metrics->CounterSeen(*state->counter);
            }
            state->outcome = std::move(outcome);
            // Set under the same lock as `outcome`, so a waiter that sees its number reached reads
            // a check begun after it asked.
            state->done = check;
            state->changed.notify_all();
        }
        state->ended = true;
        state->changed.notify_all();
    }
};

DatabaseProbe::DatabaseProbe(ArchiveLocation location, HostMetrics* metrics,
                             std::chrono::milliseconds bound)
    : m_state(std::make_shared<State>()) {
    m_state->location = std::move(location);
    // A server statement, and an SQLite file in another connection's write, wait no longer.
    m_state->location.statementTimeoutMs = static_cast<int>(bound.count());
    m_state->location.busyTimeoutMs = static_cast<int>(bound.count());
    m_state->location.connectTimeoutS = 2;  // libpq's shortest
    m_state->metrics = metrics;
    m_state->bound = bound;
    std::thread(State::Loop, m_state).detach();
}

DatabaseProbe::~DatabaseProbe() {
    std::unique_lock lock(m_state->mutex);
    m_state->stopping = true;
    // Cleared under the lock, so a check that finishes after the probe is gone leaves the metrics
    // alone.
    m_state->metrics = nullptr;
    m_state->changed.notify_all();
    // An idle thread ends at once; one inside a hanging check is not waited for.
    m_state->changed.wait_for(lock, m_state->bound, [&] { return m_state->ended; });
}

// Asks for a check without waiting; its result still reaches the metrics.
void DatabaseProbe::Kick() {
    std::lock_guard lock(m_state->mutex);
    ++m_state->wanted;
    m_state->changed.notify_all();
}

DatabaseProbe::Outcome DatabaseProbe::Check() {
    std::unique_lock lock(m_state->mutex);
    const uint64_t check = ++m_state->wanted;
    m_state->changed.notify_all();
    if (m_state->changed.wait_for(lock, m_state->bound, [&] { return m_state->done >= check; }))
        return m_state->outcome;
    // Only the wait is given up here: the check runs on and publishes when it ends.
    Outcome late;
    late.reason = "the database did not answer within " +
                  std::to_string(m_state->bound.count()) + " ms";
    return late;
}

// Any other path gives nullopt. /healthz may block for the probe's bound; /metrics starts no
// check.
std::optional<CVaneOperationAnswer> AnswerOperation(const std::string& path, HostMetrics& metrics,
                                                    DatabaseProbe& probe) {
    CVaneOperationAnswer answer;
    if (path == "/healthz") {
        const DatabaseProbe::Outcome outcome = probe.Check();
        answer.status = outcome.healthy ? 200 : 503;
        answer.body = outcome.healthy ? "ok\n" : "database unavailable: " + outcome.reason + "\n";
        return answer;
    }
    if (path == "/metrics") {
        answer.contentType = HostMetrics::kContentType;
        answer.body = metrics.Text();
        return answer;
    }
    return std::nullopt;
}
