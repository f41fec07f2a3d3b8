#include "operations/HostHealth.h"

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/Failure.h"

namespace {

// A check thread and what it shares with the probe. A thread stuck in a check (a file that
// blocks its reader, a server that never answers) is let go and replaced by a fresh one, so that
// the database's return is noticed; it ends once its check returns.
struct Worker {
    DatabaseLocation location;
    ArchiveReading reading;
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t wanted = 0;   // the last check asked for
    uint64_t started = 0;  // the last check begun
    uint64_t done = 0;     // the last check finished
    std::chrono::steady_clock::time_point startedAt;
    DatabaseProbe::Outcome outcome;      // of check `done`
    std::optional<std::string> counter;  // as check `done` read it
    bool stopping = false;
    bool ended = false;
    // Joined by the probe when it ends, so that the thread's own end (the libraries' thread
    // cleanup) is over before the program's; detached only when let go while stuck.
    std::thread thread;

    // Without the lock; reads only `location` and `reading`, which never change.
    DatabaseProbe::Outcome Run(std::optional<std::string>& value) const {
        DatabaseProbe::Outcome result;
        try {
            std::unique_ptr<SubmissionArchive> archive = OpenSubmissionArchive(location, reading);
            value = archive->CounterValue();
            result.healthy = true;
        } catch (const Failure& failure) {
            result.reason = failure.Description();
        } catch (const std::exception& failure) {
            result.reason = failure.what();
        }
        return result;
    }

    static void Loop(std::shared_ptr<Worker> worker) {
        std::unique_lock lock(worker->mutex);
        for (;;) {
            worker->changed.wait(
                lock, [&] { return worker->stopping || worker->wanted > worker->started; });
            if (worker->stopping) break;
            const uint64_t check = worker->wanted;
            worker->started = check;
            worker->startedAt = std::chrono::steady_clock::now();
            lock.unlock();
            std::optional<std::string> value;
            DatabaseProbe::Outcome outcome = worker->Run(value);
            lock.lock();
            worker->outcome = std::move(outcome);
            worker->counter = std::move(value);
            worker->done = check;
            worker->changed.notify_all();
        }
        worker->ended = true;
        worker->changed.notify_all();
    }

    static std::shared_ptr<Worker> Start(const DatabaseLocation& location,
                                         const ArchiveReading& reading) {
        auto worker = std::make_shared<Worker>();
        worker->location = location;
        worker->reading = reading;
        worker->thread = std::thread(Loop, worker);
        return worker;
    }
};

// Threads let go while stuck, which still hold their check open; past this many, no new one.
constexpr int kMostStuck = 4;

}  // namespace

struct DatabaseProbe::State {
    DatabaseLocation location;
    ArchiveReading reading;
    HostMetrics* metrics = nullptr;
    std::chrono::milliseconds bound{1000};
    std::mutex mutex;  // one Check() at a time
    std::shared_ptr<Worker> worker;
    std::vector<std::shared_ptr<Worker>> stuck;

    // The worker to ask: the current one, or a new one when it has been stuck for the bound.
    std::shared_ptr<Worker> Current() {
        std::erase_if(stuck, [](const std::shared_ptr<Worker>& w) {
            std::lock_guard lock(w->mutex);
            return w->ended || w->done >= w->started;
        });
        bool replace = false;
        {
            std::lock_guard lock(worker->mutex);
            replace = worker->started > worker->done &&
                      std::chrono::steady_clock::now() - worker->startedAt >= bound &&
                      stuck.size() < static_cast<size_t>(kMostStuck);
            if (replace) worker->stopping = true;  // it ends once its check returns
        }
        if (replace) {
            worker->thread.detach();
            stuck.push_back(worker);
            worker = Worker::Start(location, reading);
        }
        return worker;
    }
};

DatabaseProbe::DatabaseProbe(DatabaseLocation location, HostMetrics* metrics,
                             std::chrono::milliseconds bound)
    : m_state(std::make_shared<State>()) {
    m_state->location = std::move(location);
    // A server statement, and an SQLite file in another connection's write, wait no longer.
    m_state->reading.statementTimeoutMs = static_cast<int>(bound.count());
    m_state->location.lockTimeoutMs = static_cast<int>(bound.count());
    m_state->location.connectTimeoutS = 2;  // libpq's shortest
    m_state->reading.application = "cvbhost health check";
    m_state->metrics = metrics;
    m_state->bound = bound;
    m_state->worker = Worker::Start(m_state->location, m_state->reading);
}

DatabaseProbe::~DatabaseProbe() {
    std::shared_ptr<Worker> worker = m_state->worker;
    std::unique_lock lock(worker->mutex);
    worker->stopping = true;
    worker->changed.notify_all();
    // An idle thread ends at once; one inside a hanging check is not waited for.
    const bool ended =
        worker->changed.wait_for(lock, m_state->bound, [&] { return worker->ended; });
    lock.unlock();
    if (ended)
        worker->thread.join();
    else
        worker->thread.detach();
}

DatabaseProbe::Outcome DatabaseProbe::Check() {
    std::lock_guard state(m_state->mutex);
    std::shared_ptr<Worker> worker = m_state->Current();
    std::unique_lock lock(worker->mutex);
    const uint64_t check = ++worker->wanted;
    worker->changed.notify_all();
    Outcome outcome;
    if (worker->changed.wait_for(lock, m_state->bound, [&] { return worker->done >= check; })) {
        outcome = worker->outcome;
        if (m_state->metrics && worker->counter) m_state->metrics->CounterSeen(*worker->counter);
    } else {
        outcome.reason =
            "the database did not answer within " + std::to_string(m_state->bound.count()) + " ms";
    }
    if (m_state->metrics) m_state->metrics->DatabaseUp(outcome.healthy);
    return outcome;
}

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
        // Each scrape checks the database first, so that cvbhost_database_up (and the counter)
        // are as of the scrape, not of whenever someone last asked for /healthz.
        probe.Check();
        answer.contentType = HostMetrics::kContentType;
        answer.body = metrics.Text();
        return answer;
    }
    return std::nullopt;
}
