#include "gate/GateDispatcher.h"

#include <unistd.h>

#include "gate/DeliveryDigest.h"
#include "middleware/CVXML.h"
#include "middleware/DeliveryArrival.h"
#include "platform/SpinWait.h"

namespace cvb::gate {

Reply Refusal(int status) {
    Reply reply;
    reply.status = status;
    reply.refusal = true;
    return reply;
}

}  // namespace cvb::gate

using cvb::gate::Call;
using cvb::gate::GateDispatcher;
using cvb::gate::Refusal;
using cvb::gate::Reply;

struct CVaneHeldAnswer::State {
    std::shared_ptr<GateDispatcher> dispatcher;
    std::shared_ptr<Call> call;
    std::optional<Reply> reply;  // set when the handler has returned
    bool released = false;
    std::optional<int32_t> result;  // replaces the handler's result code
    std::mutex mutex;

    // Sends the answer when both the handler has returned and the hold is released.
    void Send(std::unique_lock<std::mutex>& lock) {
        if (!released || !reply) return;
        Reply out = std::move(*reply);
        reply.reset();
        if (result && out.result) out.result = result;
        lock.unlock();
        dispatcher->Deliver(call, std::move(out));
    }
};

CVaneHeldAnswer& CVaneHeldAnswer::operator=(CVaneHeldAnswer&& other) noexcept {
    if (this != &other) {
        Release();
        m_state = std::move(other.m_state);
    }
    return *this;
}

void CVaneHeldAnswer::Release() {
    if (!m_state) return;
    auto state = std::move(m_state);
    std::unique_lock lock(state->mutex);
    state->released = true;
    state->Send(lock);
}

void CVaneHeldAnswer::Release(int32_t result) {
    if (m_state) {
        std::lock_guard lock(m_state->mutex);
        m_state->result = result;
    }
    Release();
}

namespace cvb::gate {

// One document counted in m_waiting from its hand-off (or in m_ready from its post to the
// owner) until its event runs or is dropped (whichever holder of the token lets go last).
struct GateDispatcher::Waiting {
    explicit Waiting(std::shared_ptr<GateDispatcher> d, bool posted = false)
        : dispatcher(std::move(d)), count(posted ? dispatcher->m_ready : dispatcher->m_waiting) {
        count.fetch_add(1);
    }
    ~Waiting() { count.fetch_sub(1); }
    Waiting(const Waiting&) = delete;
    Waiting& operator=(const Waiting&) = delete;
    std::shared_ptr<GateDispatcher> dispatcher;
    std::atomic<size_t>& count;
};

// What the handler of one event is handed; it lives while the event runs on the owner thread.
class GateDispatcher::EventContext final : public CVaneEventContext {
public:
    EventContext(std::shared_ptr<GateDispatcher> dispatcher, std::shared_ptr<Call> call,
                 CVaneDelivery& delivery)
        : m_dispatcher(std::move(dispatcher)), m_call(std::move(call)), m_delivery(delivery) {}

    CVaneDelivery& Delivery() override { return m_delivery; }

    CVaneHeldAnswer HoldAnswer() override {
        if (hold) return {};
        hold = std::make_shared<CVaneHeldAnswer::State>();
        hold->dispatcher = m_dispatcher;
        hold->call = m_call;
        return CVaneHeldAnswer(hold);
    }

    size_t DeliveriesWaiting() const override { return m_dispatcher->m_waiting.load(); }
    size_t DeliveriesReady() const override { return m_dispatcher->m_ready.load(); }

    bool AfterWaiting(std::function<void()> task) override {
        return m_dispatcher->AfterWaiting(std::move(task));
    }

    std::shared_ptr<CVaneHeldAnswer::State> hold;  // asked for by the handler

private:
    std::shared_ptr<GateDispatcher> m_dispatcher;
    std::shared_ptr<Call> m_call;
    CVaneDelivery& m_delivery;
};

// The posted task's payload. When the owner thread drops the task without running it, the
// destructor answers the waiting request, so no request waits for a task that no longer exists.
class GateDispatcher::Ticket {
public:
    // A DataRead's `waiting` token is let go when it runs (or is dropped).
    Ticket(std::shared_ptr<GateDispatcher> dispatcher, std::shared_ptr<Call> call, Event event,
           std::shared_ptr<CVaneDelivery> delivery, std::shared_ptr<Waiting> waiting)
        : m_dispatcher(std::move(dispatcher)),
          m_call(std::move(call)),
          m_event(std::move(event)),
          m_delivery(delivery ? std::move(delivery) : std::make_shared<CVaneDelivery>()),
          m_waiting(std::move(waiting)),
          m_ready(m_waiting ? std::make_shared<Waiting>(m_dispatcher, true) : nullptr) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        m_waiting.reset();
        m_ready.reset();
        if (!m_ran) m_dispatcher->Deliver(m_call, Refusal(503));
    }

    void Run() {
        m_ran = true;
        m_waiting.reset();
        m_ready.reset();
        {
            std::lock_guard lock(m_call->mutex);
            // Already answered (the transport stopped): its event is not raised late.
            if (m_call->answered) return;
        }
        Reply reply = Refusal(503);
        EventContext context(m_dispatcher, m_call, *m_delivery);
        try {
            // No live gate, or none subscribed: the gate's events answer 503.
            auto gate = m_dispatcher->Gate();
            reply = m_event(gate && gate->Sink() ? gate.get() : nullptr, context);
        } catch (...) {
            reply = Refusal(500);
        }
        if (context.hold) {
            std::unique_lock lock(context.hold->mutex);
            context.hold->reply = std::move(reply);
            context.hold->Send(lock);
            return;
        }
        m_dispatcher->Deliver(m_call, std::move(reply));
    }

private:
    std::shared_ptr<GateDispatcher> m_dispatcher;
    std::shared_ptr<Call> m_call;
    Event m_event;
    std::shared_ptr<CVaneDelivery> m_delivery;  // what the event's context carries
    std::shared_ptr<Waiting> m_waiting;
    std::shared_ptr<Waiting> m_ready;  // a DataRead's, from its post to the owner
    bool m_ran = false;
};

std::shared_ptr<CVane> GateDispatcher::Gate() {
    std::lock_guard lock(m_gateMutex);
    return m_gate.lock();
}

void GateDispatcher::Gate(const std::shared_ptr<CVane>& current) {
    std::lock_guard lock(m_gateMutex);
    m_gate = current;
}

bool GateDispatcher::Queue(std::deque<std::function<void()>>& queue,
                           std::condition_variable& changed, std::function<void()> job) {
    {
        std::lock_guard lock(m_mutex);
        if (!m_open) return false;
        queue.push_back(std::move(job));
    }
    changed.notify_one();
    return true;
}

void GateDispatcher::Run(std::deque<std::function<void()>>& queue,
                         std::condition_variable& changed) {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(m_mutex);
            changed.wait(lock, [&] { return !m_open || !queue.empty(); });
            if (!m_open) return;
            job = std::move(queue.front());
            queue.pop_front();
        }
        job();
    }
}

void GateDispatcher::Close() {
    std::deque<std::function<void()>> work, side;
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> done;
    {
        std::lock_guard lock(m_mutex);
        m_open = false;
        work.swap(m_work);
        side.swap(m_side);
        done.swap(m_done);
    }
    m_workChanged.notify_all();
    m_sideChanged.notify_all();
}

std::vector<std::pair<std::shared_ptr<Call>, Reply>> GateDispatcher::TakeDone() {
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> done;
    std::lock_guard lock(m_mutex);
    done.swap(m_done);
    m_answered = false;
    return done;
}

bool GateDispatcher::AwaitAnswers(std::chrono::microseconds budget) {
    const auto end = std::chrono::steady_clock::now() + budget;
    m_awake = true;
    // Done() stores m_answered before it reads m_awake, and this thread clears m_awake before it
    // reads m_answered for the last time: of an answer given as the wait ends, either Done()
    // writes the wake fd or this thread sees it here.
    cvb::SpinUntil([&] { return m_answered.load(std::memory_order_relaxed); }, end);
    m_awake = false;
    return m_answered.load();
}

void GateDispatcher::Deliver(const std::shared_ptr<Call>& call, Reply reply) {
    {
        std::lock_guard lock(call->mutex);
        if (call->answered) return;
        call->answered = true;
    }
    if (reply.document && reply.smallDocument) {
        reply.body = reply.document->XMLText();
        reply.document.reset();
    } else if (reply.document) {
        // The handler is done with the document; its text is made here, off both threads.
        // Once closed, the transport has answered 503 itself.
        auto shared = std::make_shared<Reply>(std::move(reply));
        Work([this, call, shared] {
            shared->body = shared->document->XMLText();
            shared->document.reset();
            Done(call, std::move(*shared));
        });
        return;
    }
    Done(call, std::move(reply));
}

void GateDispatcher::Done(const std::shared_ptr<Call>& call, Reply reply) {
    std::lock_guard lock(m_mutex);
    if (!m_open) return;
    m_done.emplace_back(call, std::move(reply));
    m_answered = true;
    if (m_awake) return;  // the transport thread is waiting for it awake (AwaitAnswers)
    const uint64_t one = 1;
    ssize_t ignored = ::write(m_wakeFd, &one, sizeof one);
    (void)ignored;
}

void GateDispatcher::Post(const std::shared_ptr<Call>& call, Event event,
                          std::shared_ptr<CVaneDelivery> delivery,
                          std::shared_ptr<Waiting> waiting) {
    auto ticket = std::make_shared<Ticket>(shared_from_this(), call, std::move(event),
                                           std::move(delivery), std::move(waiting));
    try {
        // The task holds the only reference: a task refused or dropped unrun ends the ticket,
        // which answers 503.
        m_owner.Post([ticket = std::move(ticket)] { ticket->Run(); });
    } catch (...) {
    }
}

namespace {

Reply DataReadEvent(CVane* gate, CVaneEventContext& context, const std::shared_ptr<CVXML>& document,
                    DataReadQuery query, bool small) {
    if (!gate) return Refusal(503);
    int32_t result = query.result;
    gate->RaiseDataRead(*document, query.request, result, context);
    const CVaneDelivery& delivery = context.Delivery();
    Reply reply;
    if (delivery.refusal != 0) {
        reply.status = delivery.refusal;
        reply.body = delivery.refusalText.empty() ? std::string() : delivery.refusalText + "\n";
        return reply;
    }
    reply.status = 200;
    reply.contentType = "application/xml";
    reply.result = result;
    reply.document = document;
    reply.smallDocument = small;
    return reply;
}

Reply LogOffEvent(CVane* gate) {
    if (!gate) return Refusal(503);
    int16_t cancel = 0;
    gate->RaiseLogOff(cancel);
    Reply reply;
    reply.status = 200;
    reply.body = std::to_string(cancel);
    return reply;
}

}  // namespace

void GateDispatcher::PostDataRead(const std::shared_ptr<Call>& call, std::string body,
                                  DataReadQuery query, std::string idempotencyKey, bool digest) {
    // The delivery's bound (DeliveryArrival) counts from here, its wait for the owner included.
    const auto arrived = DeliveryArrival::Clock::now();
    auto delivery = std::make_shared<CVaneDelivery>();
    delivery->idempotencyKey = std::move(idempotencyKey);
    auto eventOf = [query, arrived](std::shared_ptr<CVXML> document, bool small) -> Event {
        return [query, arrived, document = std::move(document), small](CVane* gate,
                                                                       CVaneEventContext& context) {
            DeliveryArrival bound(arrived);
            return DataReadEvent(gate, context, document, query, small);
        };
    };
    // The digest is made where the document is parsed, from the bytes as they came.
    if (body.size() <= kInlineDocumentBytes) {
        if (digest) delivery->digest = cvb::DeliveryDigest(body);
        // The document takes the body as its text; a body it refuses is let go at once.
        auto document = std::make_shared<CVXML>();
        document->LoadXML(std::move(body));
        std::lock_guard order(m_postOrder);
        Post(call, eventOf(std::move(document), true), std::move(delivery),
             std::make_shared<Waiting>(shared_from_this()));
        return;
    }
    auto waiting = std::make_shared<Waiting>(shared_from_this());
    auto text = std::make_shared<std::string>(std::move(body));
    const bool queued =
        Work([self = shared_from_this(), call, text, digest, delivery, waiting, eventOf] {
            if (digest) delivery->digest = cvb::DeliveryDigest(*text);
            auto document = std::make_shared<CVXML>();
            document->LoadXML(std::move(*text));
            std::string().swap(*text);
            self->Post(call, eventOf(std::move(document), false), delivery, waiting);
        });
    if (!queued) Deliver(call, Refusal(503));
}

void GateDispatcher::PostLogOff(const std::shared_ptr<Call>& call) {
    Post(
        call, [](CVane* gate, CVaneEventContext&) { return LogOffEvent(gate); }, nullptr, nullptr);
}

void GateDispatcher::AnswerAside(const std::shared_ptr<Call>& call,
                                 std::function<Reply(CVane*)> event) {
    // The identity and the operations routes need nothing of the owner thread, so they answer
    // while a delivery keeps it waiting on the database.
    auto side = [self = shared_from_this(), call, event = std::move(event)] {
        Reply reply = Refusal(500);
        try {
            auto gate = self->Gate();
            reply = event(gate && gate->Sink() ? gate.get() : nullptr);
        } catch (...) {
        }
        self->Deliver(call, std::move(reply));
    };
    if (!Queue(m_side, m_sideChanged, std::move(side))) Deliver(call, Refusal(503));
}

bool GateDispatcher::AfterWaiting(std::function<void()> task) {
    // Through the worker, whose queue holds the documents being parsed in the order handed off:
    // each is posted to the owner thread before this task is. The job runs on the worker, which
    // the dispatcher outlives.
    return Work([this, task = std::move(task)]() mutable {
        std::lock_guard order(m_postOrder);
        try {
            m_owner.Post(std::move(task));
        } catch (...) {
        }
    });
}

}  // namespace cvb::gate
