// GateDispatcher: the gate transport's hand-off of events to the owner thread and of their answers
// back to the transport thread.
//
// The transport thread hands each event off once (PostDataRead, PostLogOff, AnswerAside) with the
// Call that names its suspended request, and takes the answers from TakeDone() when the wake fd
// says there are some, or when AwaitAnswers() saw them come while it waited awake (no wake fd is
// written for those). A DataRead runs on the owner thread with its own CVaneEventContext, which
// holds the delivery, the count of documents waiting behind it, the hold its handler may ask for
// and the way to queue a task behind the waiting documents: nothing of an event is kept anywhere
// but in the context handed to its handler. A document up to kInlineDocumentBytes is parsed on the
// transport thread and its text taken back out on the owner thread; a larger one is parsed, and
// its text taken out, on the worker thread, so it costs neither thread any time. The identity and
// the operations routes are answered on the side thread. A task the owner thread drops unrun
// answers its request 503.
//
// A dispatcher is shared by the tasks it hands out, which may outlive the transport; once Close()d
// it takes no more work and sends no more answers. Internal to the transport.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gate/CVaneHttpTransport.h"
#include "gate/GateRequest.h"

class CVXML;

namespace cvb::gate {

// What a request is answered with.
struct Reply {
    int status = 503;
    std::string contentType = "text/plain";
    std::string body;               // empty for a refusal: the reason is sent
    std::optional<int32_t> result;  // CVane-Result
    // The document the handler left: its text becomes the body, taken off the owner thread.
    std::shared_ptr<CVXML> document;
    bool smallDocument = false;  // its text is made where the answer is given, not on the worker
    bool refusal = false;        // the transport's own
};

Reply Refusal(int status);

// One event handed to the owner thread; the transport thread finds its request by it.
struct Call {
    std::mutex mutex;
    bool answered = false;  // an answer has gone to the transport thread (or it gave 503)
};

// A document up to this size is parsed on the transport thread and its answer's text made on the
// owner thread, which saves two hand-offs to the worker; both take well under a millisecond at
// this size. A larger one is parsed, and its text made, on the worker, so neither the event loop
// nor the owner thread stops for it.
inline constexpr size_t kInlineDocumentBytes = size_t{64} << 10;

class GateDispatcher : public std::enable_shared_from_this<GateDispatcher> {
public:
    explicit GateDispatcher(CVaneOwnerThread& owner) : m_owner(owner) {}
    // The eventfd written once for answers to take; set before any hand-off.
    void WakeOn(int fd) {
        std::lock_guard lock(m_mutex);
        m_wakeFd = fd;
    }

    // The current gate: set on the owner thread, read there and on the side thread.
    std::shared_ptr<CVane> Gate();
    void Gate(const std::shared_ptr<CVane>& current);

    // Transport thread: the hand-offs. Each call is answered once, through TakeDone().
    void PostDataRead(const std::shared_ptr<Call>& call, std::string body, DataReadQuery query,
                      std::string idempotencyKey, bool digest);
    void PostLogOff(const std::shared_ptr<Call>& call);
    // On the side thread, with the current gate (null: none live or subscribed).
    void AnswerAside(const std::shared_ptr<Call>& call, std::function<Reply(CVane*)> event);
    // The answers given since the last call.
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> TakeDone();
    // Transport thread, with events handed off and nothing else to do: waits awake for an answer,
    // up to `budget`, and says whether one has come. An answer given meanwhile does not write the
    // wake fd, so it costs this thread neither a sleep nor a wake-up; once the wait is over,
    // answers write it again.
    bool AwaitAnswers(std::chrono::microseconds budget);

    // The answer goes to the transport thread, once; any thread.
    void Deliver(const std::shared_ptr<Call>& call, Reply reply);

    // The worker's and the side thread's loops, until Close().
    void RunWorker() { Run(m_work, m_workChanged); }
    void RunSide() { Run(m_side, m_sideChanged); }
    // Takes no more work and sends no more answers; the work queued and not run is let go here.
    void Close();

private:
    class EventContext;
    using Event = std::function<Reply(CVane*, CVaneEventContext&)>;
    class Ticket;
    struct Waiting;

    void Post(const std::shared_ptr<Call>& call, Event event,
              std::shared_ptr<CVaneDelivery> delivery, std::shared_ptr<Waiting> waiting);
    bool Queue(std::deque<std::function<void()>>& queue, std::condition_variable& changed,
               std::function<void()> job);
    bool Work(std::function<void()> job) { return Queue(m_work, m_workChanged, std::move(job)); }
    void Run(std::deque<std::function<void()>>& queue, std::condition_variable& changed);
    void Done(const std::shared_ptr<Call>& call, Reply reply);
    bool AfterWaiting(std::function<void()> task);

    CVaneOwnerThread& m_owner;

    std::mutex m_gateMutex;
    std::weak_ptr<CVane> m_gate;

    std::mutex m_mutex;
    bool m_open = true;
    int m_wakeFd = -1;
    std::condition_variable m_workChanged;
    std::deque<std::function<void()>> m_work;  // for the worker thread
    std::condition_variable m_sideChanged;
    std::deque<std::function<void()>> m_side;  // for the side thread
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> m_done;
    std::atomic<bool> m_answered{false};  // m_done holds answers
    std::atomic<bool> m_awake{false};     // the transport thread waits for them awake
    // Documents handed off whose DataRead has not run yet (being parsed or posted to the owner).
    std::atomic<size_t> m_waiting{0};
    // Those of them parsed and posted to the owner.
    std::atomic<size_t> m_ready{0};
    // Held from counting a document parsed on the transport thread until it is posted, and by a
    // task posted behind the waiting ones: a task sees every document it counted posted before it.
    std::mutex m_postOrder;
};

}  // namespace cvb::gate
