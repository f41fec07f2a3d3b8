#include "middleware/CVaneHttpTransport.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <linux/tcp.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstring>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "middleware/CVXML.h"
#include "middleware/DeliveryArrival.h"
#include "middleware/DeliveryDigest.h"
#include "middleware/GateRequest.h"
#include "platform/Failure.h"
#include "platform/Text.h"

namespace {

using cvb::gate::GateRoute;
using cvb::gate::GateScreen;
using Clock = std::chrono::steady_clock;

constexpr const char* kSource = "CVaneHttpTransport";
// How long Stop() lets answers already given (and the 503s it gives) go out before it closes
// every connection.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// The memory pool of a connection holds its header and its read buffer; this much beyond the
// header limit leaves room to read a body in large pieces.
constexpr size_t kReadRoom = size_t{64} << 10;
// A document up to this size is parsed on the transport thread and its answer's text made on the
// owner thread, which saves two hand-offs to the worker; both take well under a millisecond at
// this size. A larger one is parsed, and its text made, on the worker, so neither the event loop
// nor the owner thread stops for it.
constexpr size_t kInlineDocumentBytes = size_t{64} << 10;

// "address:port", an IPv6 address in brackets.
std::string HostPort(const std::string& address, uint16_t port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

const char* ReasonOf(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 401:
            return "authorisation required";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 411:
            return "length required";
        case 413:
            return "document larger than the gate accepts";
        case 415:
            return "unsupported content encoding";
        case 422:
            return "unprocessable";
        case 431:
            return "request header too large";
        case 503:
            return "gate not available";
        default:
            return status >= 500 ? "internal error" : "refused";
    }
}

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

Reply Refusal(int status) {
    Reply reply;
    reply.status = status;
    reply.refusal = true;
    return reply;
}

// One event handed to the owner thread; the transport thread finds its request by it.
struct Call {
    std::mutex mutex;
    bool answered = false;  // an answer has gone to the transport thread (or it gave 503)
};

// The parts that tasks on the owner thread and the worker share with the transport; they outlive
// the transport as long as a task holds them.
struct Hub {
    // The current gate: set on the owner thread, read there and on the side thread.
    std::shared_ptr<CVane> Gate() {
        std::lock_guard lock(gateMutex);
        return gate.lock();
    }
    void Gate(const std::shared_ptr<CVane>& current) {
        std::lock_guard lock(gateMutex);
        gate = current;
    }

    std::mutex mutex;
    std::condition_variable workChanged;
    bool open = true;
    int wakeFd = -1;
    std::deque<std::function<void()>> work;  // for the worker thread
    std::condition_variable sideChanged;
    std::deque<std::function<void()>> side;  // for the side thread
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> done;
    // Documents handed off whose DataRead has not run yet (being parsed or posted to the owner).
    std::atomic<size_t> deliveriesWaiting{0};
    CVaneOwnerThread* owner = nullptr;
    // Held from counting a document parsed on the transport thread until it is posted, and by a
    // task posted behind the waiting ones: a task sees every document it counted posted before it.
    std::mutex postOrder;

    // Queues a job for the side thread, which answers what needs no owner thread; false once
    // the transport has stopped.
    bool Side(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (!open) return false;
            side.push_back(std::move(job));
        }
        sideChanged.notify_one();
        return true;
    }

    // Queues work for the worker thread; false once the transport has stopped.
    bool Work(std::function<void()> job) {
        {
            std::lock_guard lock(mutex);
            if (!open) return false;
            work.push_back(std::move(job));
        }
        workChanged.notify_one();
        return true;
    }

    // The answer goes to the transport thread, once.
    void Deliver(const std::shared_ptr<Call>& call, Reply reply) {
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
            // Once stopped, the transport has answered 503 itself.
            auto shared = std::make_shared<Reply>(std::move(reply));
            Work([this, call, shared] {
                shared->body = shared->document->XMLText();
                shared->document.reset();
                Post(call, std::move(*shared));
            });
            return;
        }
        Post(call, std::move(reply));
    }

private:
    std::mutex gateMutex;
    std::weak_ptr<CVane> gate;

    void Post(const std::shared_ptr<Call>& call, Reply reply) {
        std::lock_guard lock(mutex);
        if (!open) return;
        done.emplace_back(call, std::move(reply));
        const uint64_t one = 1;
        ssize_t ignored = ::write(wakeFd, &one, sizeof one);
        (void)ignored;
    }
};

}  // namespace

struct CVaneHeldAnswer::State {
    std::shared_ptr<Hub> hub;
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
        hub->Deliver(call, std::move(out));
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

namespace {

// One document counted in Hub::deliveriesWaiting from its hand-off until its event runs or is
// dropped (whichever holder of the token lets go last).
struct WaitingDelivery {
    explicit WaitingDelivery(std::shared_ptr<Hub> h) : hub(std::move(h)) {
        hub->deliveriesWaiting.fetch_add(1);
    }
    ~WaitingDelivery() { hub->deliveriesWaiting.fetch_sub(1); }
    WaitingDelivery(const WaitingDelivery&) = delete;
    WaitingDelivery& operator=(const WaitingDelivery&) = delete;
    std::shared_ptr<Hub> hub;
};

// The call whose handler the owner thread is running, and the hold asked for by that handler.
struct Running {
    std::shared_ptr<Hub> hub;
    std::shared_ptr<Call> call;
    std::shared_ptr<CVaneHeldAnswer::State> hold;
};
thread_local Running* t_running = nullptr;
thread_local CVaneDelivery* t_delivery = nullptr;  // of the DataRead being raised

// The posted task's payload. When the owner thread drops the task without running it, the
// destructor answers the waiting request, so no request waits for a task that no longer exists.
class Ticket {
public:
    // A DataRead's `waiting` token is let go when it runs (or is dropped).
    Ticket(std::shared_ptr<Hub> hub, std::shared_ptr<Call> call, std::function<Reply(CVane*)> work,
           std::shared_ptr<WaitingDelivery> waiting = nullptr)
        : m_hub(std::move(hub)),
          m_call(std::move(call)),
          m_work(std::move(work)),
          m_waiting(std::move(waiting)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        m_waiting.reset();
        if (!m_ran) m_hub->Deliver(m_call, Refusal(503));
    }

    void Run() {
        m_ran = true;
        m_waiting.reset();
        {
            std::lock_guard lock(m_call->mutex);
            // Already answered (the transport stopped): its event is not raised late.
            if (m_call->answered) return;
        }
        Reply reply = Refusal(503);
        Running running{m_hub, m_call, nullptr};
        Running* const outer = t_running;
        t_running = &running;
        try {
            // No live gate, or none subscribed: the gate's events answer 503.
            auto gate = m_hub->Gate();
            reply = m_work(gate && gate->Sink() ? gate.get() : nullptr);
        } catch (...) {
            reply = Refusal(500);
        }
        t_running = outer;
        if (running.hold) {
            std::unique_lock lock(running.hold->mutex);
            running.hold->reply = std::move(reply);
            running.hold->Send(lock);
            return;
        }
        m_hub->Deliver(m_call, std::move(reply));
    }

private:
    std::shared_ptr<Hub> m_hub;
    std::shared_ptr<Call> m_call;
    std::function<Reply(CVane*)> m_work;
    std::shared_ptr<WaitingDelivery> m_waiting;
    bool m_ran = false;
};

enum class Phase { Header, Body, Waiting, Sending, Idle };

// One client connection (libmicrohttpd's socket context). Transport thread only.
struct Request;

struct Connection {
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    uint64_t id = 0;      // names it in the transport's own epoll set
    std::string address;  // the client's address bytes; empty when not counted
    Phase phase = Phase::Header;
    Clock::time_point since = Clock::now();
    bool cut = false;            // shut down (deadline, refused, answered by the transport itself)
    Request* request = nullptr;  // the request whose body is being read
    bool admitted = false;       // counted against the limits
    // Since its accept or its last complete request head: the connection that has gone longest
    // without one gives its place to a new connection when the gate is full.
    Clock::time_point lastHead = Clock::now();
    bool tls = false;

    // Plain HTTP: the raw bytes screened before the library reads them (RawStreams()). `screenedTo`
    // is the offset in the client's byte stream up to which the screen has followed it; a refusal
    // that it found is answered once `completed` requests before it have been answered.
    std::optional<cvb::gate::RequestStreamScreen> stream;
    uint64_t screenedTo = 0;
    size_t completed = 0;
    int ownRefusal = 0;
    size_t ownRefusalAt = 0;
};

// One request (libmicrohttpd's request context), made when its request line has arrived.
// Transport thread only.
struct Request {
    Connection* connection = nullptr;
    std::string target;  // as sent: path and query, still percent-encoded
    bool screened = false;
    GateScreen screen;
    bool operation = false;
    bool closeAfter = false;  // the connection cannot be reused (body left unread)
    int refusal = 0;          // answer once the body has been read away
    bool draining = false;
    uint64_t length = 0;
    uint64_t received = 0;
    std::string body;
    std::shared_ptr<Call> call;  // while handed off
    std::optional<Reply> reply;  // ready to be sent once resumed
    std::string idempotencyKey;
};

struct HeadFields {
    cvb::gate::GateRequestHead head;
    bool expectsContinue = false;
};

MHD_Result CollectHeader(void* cls, MHD_ValueKind, const char* key, const char* value) {
    auto& fields = *static_cast<HeadFields*>(cls);
    auto& head = fields.head;
    const std::string_view text = value ? value : "";
    if (cvb::EqualsIgnoringAsciiCase(key, "Content-Length")) {
        if (head.contentLengthCount++ == 0) head.contentLength = text;
    } else if (cvb::EqualsIgnoringAsciiCase(key, "Transfer-Encoding")) {
        head.hasTransferEncoding = true;
    } else if (cvb::EqualsIgnoringAsciiCase(key, "Content-Encoding")) {
        if (head.contentEncoding.empty()) head.contentEncoding = text;
    } else if (cvb::EqualsIgnoringAsciiCase(key, "Authorization")) {
        if (!head.hasAuthorization) head.authorization = text;
        head.hasAuthorization = true;
    } else if (cvb::EqualsIgnoringAsciiCase(key, "Idempotency-Key")) {
        // The library skips the blanks before a value; those after it are no part of it either.
        std::string_view trimmed = text;
        while (!trimmed.empty() && (trimmed.back() == ' ' || trimmed.back() == '\t'))
            trimmed.remove_suffix(1);
        if (head.idempotencyKeyCount++ == 0) head.idempotencyKey = trimmed;
    } else if (cvb::EqualsIgnoringAsciiCase(key, "Expect")) {
        fields.expectsContinue = true;
    }
    return MHD_YES;
}

// Over TLS the raw screen cannot see the head; the library keeps a value's bytes past a NUL.
MHD_Result FindForbiddenByte(void* cls, MHD_ValueKind, const char*, size_t, const char* value,
                             size_t size) {
    if (value && cvb::gate::HasForbiddenByte(std::string_view(value, size)))
        *static_cast<bool*>(cls) = true;
    return MHD_YES;
}

void FreeString(void* text) {
    delete static_cast<std::string*>(text);
}

}  // namespace

struct CVaneHttpTransport::Impl {
    Impl(CVaneTransportOptions options, CVaneOwnerThread& owner)
        : options(std::move(options)), hub(std::make_shared<Hub>()) {
        hub->owner = &owner;
    }

    const CVaneTransportOptions options;
    const std::shared_ptr<Hub> hub;

    std::mutex startStop;
    bool started = false;
    bool stopped = false;
    uint16_t boundPort = 0;
    bool tls = false;  // HTTPS only

    MHD_Daemon* daemon = nullptr;
    int listenFd = -1;
    int wakeFd = -1;
    int pollFd = -1;
    std::thread loop;
    std::thread worker;
    std::thread sideWorker;  // the identity and the operations routes
    std::atomic<bool> stopping{false};

    // Transport thread only.
    // Every open connection by its id; ids 0 and 1 name the wake and library fds.
    std::unordered_map<uint64_t, Connection*> byId;
    uint64_t nextId = 2;
    std::unordered_map<std::string, unsigned> perAddress;
    unsigned admitted = 0;         // connections within the limits
    std::vector<uint64_t> hungUp;  // peers that half-closed, looked at around each library run
    void ShortBodies();
    std::vector<uint64_t> unscreened;  // connections with bytes the raw screen has not followed
    std::string peekBuffer;
    void RawStreams();
    bool FollowStream(Connection& c);
    void RefuseIfDue(Connection& c);
    void AnswerOnSocket(Connection& c, int status);
    bool MakeRoom();
    void Release(Connection& c);
    std::unordered_map<Call*, Request*> waiting;

    // A refused POST whose body is at most this long is read and discarded, so the client, which
    // is usually still sending, gets to read the answer; a longer one closes the connection.
    uint64_t DrainLimit() const { return options.maxDocumentBytes + (uint64_t{1} << 20); }

    void Bind();
    void Loop();
    void Work();
    void SideWork();
    std::optional<Clock::time_point> Sweep(Clock::time_point now);
    std::optional<Clock::time_point> Deadline(const Connection& c) const;
    void TakeAnswers();
    void AnswerWaiting(int status);

    MHD_Result OnRequest(MHD_Connection* mhd, Request& r, const char* method,
                         const char* uploadData, size_t* uploadSize);
    MHD_Result Screen(MHD_Connection* mhd, Request& r, const char* method);
    MHD_Result Send(MHD_Connection* mhd, Request& r, Reply reply);
    MHD_Result HandOff(MHD_Connection* mhd, Request& r);
    std::function<Reply(CVane*)> EventOf(const Request& r) const;

    // libmicrohttpd's callbacks, all on the transport thread; `cls` is the Impl.
    static MHD_Result OnAccess(void* cls, MHD_Connection* mhd, const char* url, const char* method,
                               const char* version, const char* uploadData, size_t* uploadSize,
                               void** requestContext);
    static void* OnUri(void* cls, const char* uri, MHD_Connection* mhd);
    static void OnCompleted(void* cls, MHD_Connection* mhd, void** requestContext,
                            MHD_RequestTerminationCode code);
    static void OnConnection(void* cls, MHD_Connection* mhd, void** socketContext,
                             MHD_ConnectionNotificationCode code);

    static Connection* ConnectionOf(MHD_Connection* mhd) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
        return info ? static_cast<Connection*>(info->socket_context) : nullptr;
    }
};

namespace {

Reply DataReadEvent(CVane* gate, const std::shared_ptr<CVXML>& document,
                    cvb::gate::DataReadQuery query, bool small,
                    const std::shared_ptr<CVaneDelivery>& delivery) {
    if (!gate) return Refusal(503);
    int32_t result = query.result;
    CVaneDelivery* const outer = t_delivery;
    t_delivery = delivery.get();
    try {
        gate->RaiseDataRead(*document, query.request, result);
    } catch (...) {
        t_delivery = outer;
        throw;
    }
    t_delivery = outer;
    Reply reply;
    if (delivery->refusal != 0) {
        reply.status = delivery->refusal;
        reply.body = delivery->refusalText.empty() ? std::string() : delivery->refusalText + "\n";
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

// On the side thread: the identity as the owner thread last set it.
Reply IdentityEvent(CVane* gate) {
    if (!gate) return Refusal(503);
    const CVane::Identity values = gate->IdentityNow();
    const nlohmann::json identity = {
        {"CompanyName", values.companyName},
        {"ProductName", values.productName},
        {"ProgramName", values.programName},
        {"ProgramVersion", std::to_string(values.major) + "." + std::to_string(values.minor) + "." +
                               std::to_string(values.build)},
        {"ProgramVersionMajor", values.major},
        {"ProgramVersionMinor", values.minor},
        {"ProgramVersionBuild", values.build},
    };
    Reply reply;
    reply.status = 200;
    reply.contentType = "application/json";
    // Names typed by an operator may hold bytes that are not UTF-8; they are replaced rather
    // than failing the answer.
    reply.body = identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

}  // namespace

std::function<Reply(CVane*)> CVaneHttpTransport::Impl::EventOf(const Request& r) const {
    if (r.operation) {
        const std::string path = r.target.substr(0, r.target.find('?'));
        return [operations = options.operations, path](CVane*) {
            const auto answer = operations(path);
            if (!answer) return Refusal(404);
            Reply reply;
            reply.status = answer->status;
            reply.contentType = answer->contentType;
            reply.body = answer->body;
            return reply;
        };
    }
    if (r.screen.route == GateRoute::LogOff) return LogOffEvent;
    return IdentityEvent;
}

// The one hand-off to the owner thread. The connection is suspended until the event's answer
// comes back through the hub (TakeAnswers resumes it); a large document is parsed on the worker
// first, and its text taken out there after the handler (Hub::Deliver); a small one is parsed
// here and its text taken out on the owner thread.
MHD_Result CVaneHttpTransport::Impl::HandOff(MHD_Connection* mhd, Request& r) {
    if (stopping) {
        r.closeAfter = true;
        return Send(mhd, r, Refusal(503));
    }
    r.call = std::make_shared<Call>();
    waiting.emplace(r.call.get(), &r);
    r.connection->phase = Phase::Waiting;
    MHD_suspend_connection(mhd);

    auto post = [hub = hub, owner = hub->owner, call = r.call](
                    std::function<Reply(CVane*)> event,
                    std::shared_ptr<WaitingDelivery> waiting = nullptr) {
        auto ticket = std::make_shared<Ticket>(hub, call, std::move(event), std::move(waiting));
        try {
            // The task holds the only reference: a task refused or dropped unrun ends the
            // ticket, which answers 503.
            owner->Post([ticket = std::move(ticket)] { ticket->Run(); });
        } catch (...) {
        }
    };
    if (r.screen.route == GateRoute::LogOff) {
        post(EventOf(r));
        return MHD_YES;
    }
    if (r.screen.route != GateRoute::DataRead) {
        // The identity and the operations routes need nothing of the owner thread, so they
        // answer while a delivery keeps it waiting on the database.
        auto side = [hub = hub, call = r.call, event = EventOf(r)] {
            Reply reply = Refusal(500);
            try {
                auto gate = hub->Gate();
                reply = event(gate && gate->Sink() ? gate.get() : nullptr);
            } catch (...) {
            }
            hub->Deliver(call, std::move(reply));
        };
        if (!hub->Side(std::move(side))) hub->Deliver(r.call, Refusal(503));
        return MHD_YES;
    }
    const auto query = r.screen.query;
    // The delivery's bound (DeliveryArrival) counts from here, its wait for the owner included.
    const auto arrived = DeliveryArrival::Clock::now();
    // The digest is made where the document is parsed, from the bytes as they came.
    auto delivery = std::make_shared<CVaneDelivery>();
    delivery->idempotencyKey = std::move(r.idempotencyKey);
    const bool digest = options.digestDocuments || !delivery->idempotencyKey.empty();
    if (r.body.size() <= kInlineDocumentBytes) {
        if (digest) delivery->digest = cvb::DeliveryDigest(r.body);
        // The document takes the body as its text; a body it refuses is let go at once.
        auto document = std::make_shared<CVXML>();
        document->LoadXML(std::move(r.body));
        std::string().swap(r.body);
        std::lock_guard order(hub->postOrder);
        post(
            [document, query, delivery, arrived](CVane* gate) {
                DeliveryArrival bound(arrived);
                return DataReadEvent(gate, document, query, true, delivery);
            },
            std::make_shared<WaitingDelivery>(hub));
        return MHD_YES;
    }
    auto waiting = std::make_shared<WaitingDelivery>(hub);
    auto body = std::make_shared<std::string>(std::move(r.body));
    std::string().swap(r.body);
    const bool queued = hub->Work([post, body, query, waiting, delivery, digest, arrived] {
        if (digest) delivery->digest = cvb::DeliveryDigest(*body);
        auto document = std::make_shared<CVXML>();
        document->LoadXML(std::move(*body));
        std::string().swap(*body);
        post(
            [document, query, delivery, arrived](CVane* gate) {
                DeliveryArrival bound(arrived);
                return DataReadEvent(gate, document, query, false, delivery);
            },
            waiting);
    });
    if (!queued) hub->Deliver(r.call, Refusal(503));
    return MHD_YES;
}

MHD_Result CVaneHttpTransport::Impl::Send(MHD_Connection* mhd, Request& r, Reply reply) {
    if (reply.refusal && options.refused) options.refused(reply.status);
    auto* text = new std::string(std::move(reply.body));
    if (reply.status != 200 && text->empty()) *text = std::string(ReasonOf(reply.status)) + "\n";
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        text->size(), text->data(), FreeString, text);
    if (!response) {
        delete text;
        return MHD_NO;
    }
    MHD_add_response_header(response, "Content-Type", reply.contentType.c_str());
    if (reply.result) {
        MHD_add_response_header(response, "CVane-Result", std::to_string(*reply.result).c_str());
    }
    if (reply.status == 405 && r.screen.allow) {
        MHD_add_response_header(response, "Allow", r.screen.allow);
    }
    if (reply.status == 401) MHD_add_response_header(response, "WWW-Authenticate", "Bearer");
    // Part of the body is still unread on the socket and must not be taken for the next request.
    if (r.closeAfter || stopping) MHD_add_response_header(response, "Connection", "close");
    const MHD_Result queued =
        MHD_queue_response(mhd, static_cast<unsigned>(reply.status), response);
    MHD_destroy_response(response);
    r.connection->phase = Phase::Sending;
    r.connection->since = Clock::now();
    return queued;
}

MHD_Result CVaneHttpTransport::Impl::Screen(MHD_Connection* mhd, Request& r, const char* method) {
    r.screened = true;
    r.connection->request = &r;
    r.connection->phase = Phase::Body;
    r.connection->since = Clock::now();
    r.connection->lastHead = r.connection->since;

    // A request line over the limit gets 414, as the library answers one longer than its room.
    if (std::strlen(method) + r.target.size() + std::strlen(" HTTP/1.1") + 1 >
        options.maxHeaderBytes) {
        r.closeAfter = true;
        return Send(mhd, r, Refusal(414));
    }
    // The library's memory limit cuts off a flood of header lines; this holds the exact limit.
    const MHD_ConnectionInfo* size =
        MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (size && size->header_size > options.maxHeaderBytes) {
        r.closeAfter = true;
        return Send(mhd, r, Refusal(431));
    }

    HeadFields fields;
    MHD_get_connection_values(mhd, MHD_HEADER_KIND, CollectHeader, &fields);
    cvb::gate::GateRequestHead& head = fields.head;
    MHD_get_connection_values_n(mhd, MHD_HEADER_KIND, FindForbiddenByte, &head.forbiddenByte);
    const std::string_view target = r.target;
    const size_t mark = target.find('?');
    head.method = method;
    head.path = target.substr(0, mark);
    if (mark != std::string_view::npos) head.query = target.substr(mark + 1);

    GateScreen screen = cvb::gate::ScreenRequest(head, options.token, options.maxDocumentBytes);
    if (screen.status == 0 && head.idempotencyKeyCount == 1)
        r.idempotencyKey = std::string(head.idempotencyKey);
    if (screen.status == 404 && options.operations && head.method == "GET") {
        screen.status = 0;
        r.operation = true;
    }
    r.screen = screen;
    const auto length = head.contentLengthCount == 1
                            ? cvb::gate::ParseContentLength(head.contentLength)
                            : std::nullopt;
    // value_or rather than *length: g++ 12 at -O2 wrongly warns that the latter may be unset.
    const uint64_t lengthValue = length.value_or(0);
    // A POST without any length may still be followed by a body that the client means to end
    // with the connection; what follows is not trusted as a next request.
    const bool bodyPending = head.hasTransferEncoding || head.contentLengthCount > 1 ||
                             (head.contentLengthCount == 1 && (!length || lengthValue > 0)) ||
                             (head.contentLengthCount == 0 && head.method == "POST");
    // A client that waits for "100 Continue" is answered at once instead, before it sends.
    const bool drainable = !head.hasTransferEncoding && length.has_value() &&
                           lengthValue <= DrainLimit() && head.method == "POST" &&
                           !fields.expectsContinue;
    r.length = lengthValue;

    if (screen.status == 0 && stopping) screen.status = 503;
    if (screen.status != 0) {
        if (!bodyPending) return Send(mhd, r, Refusal(screen.status));
        if (drainable) {
            r.refusal = screen.status;
            r.draining = true;
            return MHD_YES;
        }
        r.closeAfter = true;
        return Send(mhd, r, Refusal(screen.status));
    }
    if (screen.route == GateRoute::DataRead) {
        r.body.reserve(lengthValue);  // at most maxDocumentBytes, by the screen
        return MHD_YES;
    }
    if (!bodyPending) return MHD_YES;
    if (drainable) {
        r.draining = true;
        return MHD_YES;
    }
    r.closeAfter = true;
    return HandOff(mhd, r);
}

MHD_Result CVaneHttpTransport::Impl::OnRequest(MHD_Connection* mhd, Request& r, const char* method,
                                               const char* uploadData, size_t* uploadSize) {
    if (r.reply) {
        Reply reply = std::move(*r.reply);
        r.reply.reset();
        return Send(mhd, r, std::move(reply));
    }
    if (!r.screened) return Screen(mhd, r, method);
    if (*uploadSize > 0) {
        const size_t n = *uploadSize;
        *uploadSize = 0;
        r.received += n;
        if (!r.draining) {
            if (n > r.length - r.body.size()) return MHD_NO;
            r.body.append(uploadData, n);
        }
        return MHD_YES;
    }
    if (r.call) return MHD_YES;  // handed off already, the body left unread
    if (r.refusal != 0) return Send(mhd, r, Refusal(r.refusal));
    return HandOff(mhd, r);
}

void CVaneHttpTransport::Impl::TakeAnswers() {
    uint64_t count = 0;
    ssize_t ignored = ::read(wakeFd, &count, sizeof count);
    (void)ignored;
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> done;
    {
        std::lock_guard lock(hub->mutex);
        done.swap(hub->done);
    }
    for (auto& [call, reply] : done) {
        const auto it = waiting.find(call.get());
        if (it == waiting.end()) continue;
        Request* r = it->second;
        waiting.erase(it);
        r->reply = std::move(reply);
        MHD_resume_connection(r->connection->mhd);
    }
}

// A call whose handler has answered already keeps waiting for that answer (its text may still be
// in the making on the worker): what the handler did, a row stored, say, is what the client hears.
void CVaneHttpTransport::Impl::AnswerWaiting(int status) {
    for (auto it = waiting.begin(); it != waiting.end();) {
        auto& [call, r] = *it;
        {
            std::lock_guard lock(call->mutex);
            if (call->answered) {
                ++it;
                continue;
            }
            call->answered = true;
        }
        r->reply = Refusal(status);
        MHD_resume_connection(r->connection->mhd);
        it = waiting.erase(it);
    }
}

std::optional<Clock::time_point> CVaneHttpTransport::Impl::Deadline(const Connection& c) const {
    if (c.cut) return std::nullopt;
    switch (c.phase) {
        case Phase::Header:
            return c.since + options.headerTimeout;
        case Phase::Body:
        case Phase::Sending:
            return c.since + options.bodyTimeout;
        case Phase::Idle:
            return c.since + options.idleTimeout;
        case Phase::Waiting:
            break;
    }
    return std::nullopt;
}

// Milliseconds from `now` to `next` for epoll_wait; -1 without a deadline.
static int TimeoutMs(std::optional<Clock::time_point> next, Clock::time_point now) {
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 3'600'000));
}

// A connection past its deadline is shut down; the library sees the end of its socket and closes
// it. Done on the transport thread, between runs of the library, so the socket is still its own.
// Returns the earliest deadline left, which holds until the library runs again.
std::optional<Clock::time_point> CVaneHttpTransport::Impl::Sweep(Clock::time_point now) {
    std::optional<Clock::time_point> next;
    for (const auto& [id, c] : byId) {
        const auto deadline = Deadline(*c);
        if (!deadline) continue;
        if (*deadline <= now) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->cut = true;
        } else if (!next || *deadline < *next) {
            next = deadline;
        }
    }
    return next;
}

// A client that half-closes before the whole body has come gets 400. The library would wait for
// the rest until the body's deadline, or close the connection without an answer once it reads
// the end of the stream, so the transport answers on the socket itself and shuts it down; the
// library then closes the connection. Looked at before and after each run of the library: once
// the peer has half-closed, what the handler has received plus what is still unread in the
// socket is all that will ever come (the library hands each piece it reads to the handler in the
// same run). A peer still in its header is kept until the library has read the header.
void CVaneHttpTransport::Impl::ShortBodies() {
    std::vector<uint64_t> pending;
    for (const uint64_t id : hungUp) {
        const auto it = byId.find(id);
        if (it == byId.end()) continue;
        Connection& c = *it->second;
        if (c.cut) continue;
        if (c.phase == Phase::Header) {
            pending.push_back(id);
            continue;
        }
        int unread = 0;
        if (c.phase != Phase::Body || !c.request || c.request->call ||
            ::ioctl(c.fd, FIONREAD, &unread) != 0 || unread < 0 ||
            c.request->received + static_cast<uint64_t>(unread) >= c.request->length) {
            continue;
        }
        AnswerOnSocket(c, 400);
    }
    hungUp = std::move(pending);
}

// The transport's own answer, written on the connection past the library, which then only sees
// the connection end: for what the library would answer wrongly or not at all. Over TLS it goes
// through the connection's session, between two runs of the library, when it is not writing.
void CVaneHttpTransport::Impl::AnswerOnSocket(Connection& c, int status) {
    const std::string reason = std::string(ReasonOf(status)) + "\n";
    const char* phrase = MHD_get_reason_phrase_for(static_cast<unsigned>(status));
    const std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + phrase +
                               "\r\nConnection: close\r\nContent-Type: text/plain\r\n"
                               "Content-Length: " +
                               std::to_string(reason.size()) + "\r\n\r\n" + reason;
    if (c.tls) {
        const MHD_ConnectionInfo* info =
            MHD_get_connection_info(c.mhd, MHD_CONNECTION_INFO_GNUTLS_SESSION);
        if (info && info->tls_session) {
            gnutls_record_send(static_cast<gnutls_session_t>(info->tls_session), answer.data(),
                               answer.size());
        }
    } else {
        ssize_t ignored = ::send(c.fd, answer.data(), answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        (void)ignored;
    }
    if (options.refused) options.refused(status);
    ::shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
}

namespace {

// Where the library stands in the bytes a client sent: the offset of the first byte it has not
// read yet, and how many have arrived after it. The kernel counts every byte received; those not
// yet read wait in the socket. False when it does not tell.
bool StreamPosition(int fd, uint64_t& consumed, uint64_t& unread) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int before = 0;
        int after = 0;
        tcp_info info{};
        socklen_t size = sizeof info;
        if (::ioctl(fd, FIONREAD, &before) != 0 ||
            ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) != 0 ||
            ::ioctl(fd, FIONREAD, &after) != 0 ||
            size < offsetof(tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received ||
            before < 0 || info.tcpi_bytes_received < static_cast<uint64_t>(after)) {
            return false;
        }
        // Bytes that arrived between the calls would be counted on one side only.
        if (before == after) {
            unread = static_cast<uint64_t>(after);
            consumed = info.tcpi_bytes_received - unread;
            return true;
        }
    }
    return false;
}

// How much is peeked at once for a head; what lies beyond the library's read room cannot be
// read by it in one run, so it is looked at on a later one.
constexpr size_t kPeekBytes = size_t{16} << 10;

}  // namespace

// A plain connection's bytes are followed by the raw screen before the library reads them, so a
// head that the library would answer with a broken answer (or read short) is refused by the
// transport in one well-framed answer of its own, in its turn after the answers of the requests
// before it. Runs before each run of the library, on the connections that received bytes.
void CVaneHttpTransport::Impl::RawStreams() {
    std::vector<uint64_t> again;
    for (const uint64_t id : unscreened) {
        const auto it = byId.find(id);
        if (it == byId.end()) continue;
        if (FollowStream(*it->second)) again.push_back(id);
    }
    std::sort(again.begin(), again.end());
    again.erase(std::unique(again.begin(), again.end()), again.end());
    unscreened = std::move(again);
}

// True when bytes are left that the screen could not follow yet.
bool CVaneHttpTransport::Impl::FollowStream(Connection& c) {
    if (c.cut || !c.stream || c.stream->Settled()) return false;
    uint64_t consumed = 0;
    uint64_t unread = 0;
    // Bytes that the library read before the screen saw them leave it nothing to follow: it
    // cannot tell where the next head starts.
    if (!StreamPosition(c.fd, consumed, unread) || consumed > c.screenedTo) {
        c.stream.reset();
        return false;
    }
    const uint64_t end = consumed + unread;
    const size_t room = options.maxHeaderBytes + kReadRoom;
    while (c.screenedTo < end && !c.stream->Settled()) {
        if (const uint64_t body = c.stream->BodyLeft()) {
            const uint64_t pass = std::min(body, end - c.screenedTo);
            c.stream->Skip(pass);
            c.screenedTo += pass;
            continue;
        }
        const uint64_t before = c.screenedTo - consumed;  // read by the library on a later run
        if (before > room) return true;
        const size_t want = static_cast<size_t>(std::min<uint64_t>(end - c.screenedTo, kPeekBytes));
        peekBuffer.resize(static_cast<size_t>(before) + want);
        const ssize_t n =
            ::recv(c.fd, peekBuffer.data(), peekBuffer.size(), MSG_PEEK | MSG_DONTWAIT);
        if (n <= static_cast<ssize_t>(before)) break;
        c.screenedTo +=
            c.stream->Feed(std::string_view(peekBuffer)
                               .substr(static_cast<size_t>(before),
                                       static_cast<size_t>(n) - static_cast<size_t>(before)));
    }
    if (c.stream->Refusal() != 0) {
        c.ownRefusal = c.stream->Refusal();
        c.ownRefusalAt = c.stream->RequestsBefore();
        RefuseIfDue(c);
    }
    return c.screenedTo < end && !c.stream->Settled();
}

void CVaneHttpTransport::Impl::RefuseIfDue(Connection& c) {
    if (c.ownRefusal != 0 && !c.cut && c.completed == c.ownRefusalAt) {
        AnswerOnSocket(c, c.ownRefusal);
    }
}

// A connection no longer counted against the limits.
void CVaneHttpTransport::Impl::Release(Connection& c) {
    if (!c.admitted) return;
    c.admitted = false;
    --admitted;
    if (!c.address.empty()) {
        auto it = perAddress.find(c.address);
        if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
        c.address.clear();
    }
}

// A full gate lets a new connection in by closing the one that has gone longest without a
// complete request head (waiting for its first, or idle between requests); one whose request has
// come or is being read, handled or answered is never closed for it. False when every place is
// busy so.
bool CVaneHttpTransport::Impl::MakeRoom() {
    Connection* stalest = nullptr;
    for (const auto& [id, c] : byId) {
        if (!c->admitted || c->cut || (c->phase != Phase::Header && c->phase != Phase::Idle))
            continue;
        // A complete head that the raw screen has seen is a request the library has yet to read.
        if (c->stream && c->stream->RequestsBefore() > c->completed) continue;
        if (!stalest || c->lastHead < stalest->lastHead) stalest = c;
    }
    if (!stalest) return false;
    ::shutdown(stalest->fd, SHUT_RDWR);
    stalest->cut = true;
    Release(*stalest);
    return true;
}

void CVaneHttpTransport::Impl::Loop() {
    bool draining = false;
    Clock::time_point drainEnd;
    epoll_event events[64];
    std::optional<Clock::time_point> nextDeadline;  // no connection yet
    for (;;) {
        const auto now = Clock::now();
        bool resumed = false;
        if (stopping && !draining) {
            draining = true;
            drainEnd = now + kStopGrace;
            resumed = !waiting.empty();
            AnswerWaiting(503);
        }
        if (draining) {
            bool answering = false;
            for (const auto& [id, c] : byId) {
                answering = answering || c->phase == Phase::Waiting || c->phase == Phase::Sending;
            }
            if (!answering || now >= drainEnd) break;
        }
        int timeout = TimeoutMs(nextDeadline, now);
        MHD_UNSIGNED_LONG_LONG libraryTimeout = 0;
        if (MHD_get_timeout(daemon, &libraryTimeout) == MHD_YES &&
            (timeout < 0 || libraryTimeout < static_cast<MHD_UNSIGNED_LONG_LONG>(timeout))) {
            timeout = static_cast<int>(libraryTimeout);
        }
        if (draining) {
            const int left = static_cast<int>(
                std::chrono::ceil<std::chrono::milliseconds>(drainEnd - now).count());
            timeout = timeout < 0 ? left : std::min(timeout, left);
        }
        // The library takes up resumed connections only when it runs, which nothing else may
        // bring about soon.
        if (resumed) timeout = 0;
        const int n = ::epoll_wait(pollFd, events, 64, timeout);
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                TakeAnswers();
            } else if (events[i].data.u64 > 1) {
                if (events[i].events & EPOLLIN) unscreened.push_back(events[i].data.u64);
                if (events[i].events & (EPOLLRDHUP | EPOLLHUP))
                    hungUp.push_back(events[i].data.u64);
            }
        }
        RawStreams();
        ShortBodies();
        MHD_run(daemon);
        ShortBodies();
        nextDeadline = Sweep(Clock::now());
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
}

void CVaneHttpTransport::Impl::Work() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(hub->mutex);
            hub->workChanged.wait(lock, [&] { return !hub->open || !hub->work.empty(); });
            if (!hub->open) return;
            job = std::move(hub->work.front());
            hub->work.pop_front();
        }
        job();
    }
}

void CVaneHttpTransport::Impl::SideWork() {
    for (;;) {
        std::function<void()> job;
        {
            std::unique_lock lock(hub->mutex);
            hub->sideChanged.wait(lock, [&] { return !hub->open || !hub->side.empty(); });
            if (!hub->open) return;
            job = std::move(hub->side.front());
            hub->side.pop_front();
        }
        job();
    }
}

void CVaneHttpTransport::Impl::Bind() {
    const std::string where = HostPort(options.address, options.port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string port = std::to_string(options.port);
    const int looked = ::getaddrinfo(options.address.empty() ? nullptr : options.address.c_str(),
                                     port.c_str(), &hints, &found);
    if (looked != 0 || !found) {
        throw Failure(kFailureInvalidArgument, kSource,
                      "The gate cannot listen on " + where + ": " + ::gai_strerror(looked));
    }
    int error = 0;
    const int fd = ::socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        error = errno;
    } else {
        // SO_REUSEADDR only, never SO_REUSEPORT, which would let a second host bind the same
        // port and silently share the deliveries.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, found->ai_addr, found->ai_addrlen) != 0 || ::listen(fd, 64) != 0) {
            error = errno;
            ::close(fd);
        }
    }
    ::freeaddrinfo(found);
    if (error != 0) {
        throw Failure(error, kSource,
                      "The gate cannot listen on " + where + ": " + std::strerror(error));
    }
    sockaddr_storage bound{};
    socklen_t boundLength = sizeof bound;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLength);
    boundPort =
        ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                          : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
    listenFd = fd;
}

void CVaneHttpTransport::Impl::OnConnection(void* cls, MHD_Connection* mhd, void** socketContext,
                                            MHD_ConnectionNotificationCode code) {
    Impl& impl = *static_cast<Impl*>(cls);
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto* c = new Connection;
        c->mhd = mhd;
        c->id = impl.nextId++;
        const MHD_ConnectionInfo* fd =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CONNECTION_FD);
        c->fd = fd ? fd->connect_fd : -1;
        impl.byId.emplace(c->id, c);
        *socketContext = c;
        // Past the limits a connection is closed at once (the library would leave it waiting in
        // the listen queue). One address may hold only so many; a full gate makes room
        // (MakeRoom()) before it refuses anyone.
        const MHD_ConnectionInfo* client =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        if (impl.options.maxConnectionsPerAddress > 0 && client && client->client_addr) {
            const sockaddr* addr = client->client_addr;
            std::string key;
            if (addr->sa_family == AF_INET) {
                const auto& in = reinterpret_cast<const sockaddr_in&>(*addr);
                key.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
            } else if (addr->sa_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*addr);
                key.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
            }
            const auto counted = impl.perAddress.find(key);
            if (counted != impl.perAddress.end() &&
                counted->second >= impl.options.maxConnectionsPerAddress) {
                ::shutdown(c->fd, SHUT_RDWR);
                c->cut = true;
                return;
            }
            c->address = std::move(key);
        }
        if (impl.admitted >= impl.options.maxConnections && !impl.MakeRoom()) {
            ::shutdown(c->fd, SHUT_RDWR);
            c->cut = true;
            c->address.clear();
            return;
        }
        if (!c->address.empty()) ++impl.perAddress[c->address];
        c->admitted = true;
        ++impl.admitted;
        c->tls = impl.tls;
        if (!c->tls) c->stream.emplace(impl.options.maxHeaderBytes + kReadRoom);
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
        event.data.u64 = c->id;
        ::epoll_ctl(impl.pollFd, EPOLL_CTL_ADD, c->fd, &event);
        // What came with the connection is screened before the library first reads it.
        if (impl.FollowStream(*c)) impl.unscreened.push_back(c->id);
        return;
    }
    auto* c = static_cast<Connection*>(*socketContext);
    if (!c) return;
    impl.Release(*c);
    ::epoll_ctl(impl.pollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    impl.byId.erase(c->id);
    delete c;
    *socketContext = nullptr;
}

void* CVaneHttpTransport::Impl::OnUri(void*, const char* uri, MHD_Connection* mhd) {
    auto* r = new Request;
    r->target = uri ? uri : "";
    r->connection = ConnectionOf(mhd);
    // The header's time counts from its first line; a fresh connection's from its accept.
    if (r->connection && r->connection->phase == Phase::Idle) {
        r->connection->phase = Phase::Header;
        r->connection->since = Clock::now();
    }
    return r;
}

MHD_Result CVaneHttpTransport::Impl::OnAccess(void* cls, MHD_Connection* mhd, const char* url,
                                              const char* method, const char*,
                                              const char* uploadData, size_t* uploadSize,
                                              void** requestContext) {
    auto* r = static_cast<Request*>(*requestContext);
    if (!r) {
        r = static_cast<Request*>(OnUri(cls, url, mhd));
        *requestContext = r;
    }
    if (!r->connection) return MHD_NO;
    return static_cast<Impl*>(cls)->OnRequest(mhd, *r, method, uploadData, uploadSize);
}

void CVaneHttpTransport::Impl::OnCompleted(void* cls, MHD_Connection* mhd, void** requestContext,
                                           MHD_RequestTerminationCode) {
    Impl& impl = *static_cast<Impl*>(cls);
    auto* r = static_cast<Request*>(*requestContext);
    *requestContext = nullptr;
    Connection* c = r ? r->connection : ConnectionOf(mhd);
    if (r) {
        if (r->call) impl.waiting.erase(r->call.get());
        delete r;
    }
    if (c) {
        c->phase = Phase::Idle;
        c->since = Clock::now();
        c->request = nullptr;
        // A refusal of the raw screen waits for the answers of the requests before it.
        ++c->completed;
        impl.RefuseIfDue(*c);
    }
}

CVaneHttpTransport::CVaneHttpTransport(CVaneTransportOptions options, CVaneOwnerThread& owner)
    : m_impl(std::make_unique<Impl>(std::move(options), owner)) {}

CVaneHttpTransport::~CVaneHttpTransport() {
    Stop();
}

std::shared_ptr<CVane> CVaneHttpTransport::CreateGate() {
    auto gate = std::make_shared<CVane>();
    m_impl->hub->Gate(gate);
    return gate;
}

uint16_t CVaneHttpTransport::Start() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.startStop);
    if (impl.started) return impl.boundPort;
    if (impl.stopped)
        throw Failure(kFailureInvalidArgument, kSource, "The gate's transport has been stopped");

    impl.Bind();
    impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl.hub->wakeFd = impl.wakeFd;
    const size_t memoryLimit = impl.options.maxHeaderBytes + kReadRoom;
    impl.tls = !impl.options.tlsCertificate.empty() || !impl.options.tlsKey.empty();
    unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME;
    std::vector<MHD_OptionItem> settings = {
        {MHD_OPTION_LISTEN_SOCKET, impl.listenFd, nullptr},
        {MHD_OPTION_CONNECTION_MEMORY_LIMIT, static_cast<intptr_t>(memoryLimit), nullptr},
        // The transport's own count holds the limit; this only bounds the connections that the
        // transport closes at once.
        {MHD_OPTION_CONNECTION_LIMIT, static_cast<intptr_t>(impl.options.maxConnections + 64u),
         nullptr},
        {MHD_OPTION_CONNECTION_TIMEOUT, 0, nullptr},
        {MHD_OPTION_URI_LOG_CALLBACK, reinterpret_cast<intptr_t>(&Impl::OnUri), &impl},
        {MHD_OPTION_NOTIFY_COMPLETED, reinterpret_cast<intptr_t>(&Impl::OnCompleted), &impl},
        {MHD_OPTION_NOTIFY_CONNECTION, reinterpret_cast<intptr_t>(&Impl::OnConnection), &impl},
    };
    if (impl.tls) {
        if (MHD_is_feature_supported(MHD_FEATURE_TLS) != MHD_YES) {
            ::close(impl.listenFd);
            impl.listenFd = -1;
            throw Failure(kFailureInvalidArgument, kSource,
                          "The gate cannot speak HTTPS: this libmicrohttpd was built without TLS");
        }
        flags |= MHD_USE_TLS;
        settings.push_back(
            {MHD_OPTION_HTTPS_MEM_CERT, 0, const_cast<char*>(impl.options.tlsCertificate.c_str())});
        settings.push_back(
            {MHD_OPTION_HTTPS_MEM_KEY, 0, const_cast<char*>(impl.options.tlsKey.c_str())});
    }
    settings.push_back({MHD_OPTION_END, 0, nullptr});
    impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnAccess, &impl,
                                   MHD_OPTION_ARRAY, settings.data(), MHD_OPTION_END);
    const MHD_DaemonInfo* epoll =
        impl.daemon ? MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    impl.pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ready = epoll && impl.wakeFd >= 0 && impl.pollFd >= 0;
    for (const int fd : {epoll ? epoll->epoll_fd : -1, impl.wakeFd}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = fd == impl.wakeFd ? 0 : 1;
        ready = ready && ::epoll_ctl(impl.pollFd, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (!ready) {
        const int error = errno;
        if (impl.daemon) MHD_stop_daemon(impl.daemon);
        impl.daemon = nullptr;
        for (int* fd : {&impl.listenFd, &impl.wakeFd, &impl.pollFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        // The library checks the certificate and key as it starts.
        const std::string why = impl.tls && !impl.daemon
                                    ? " (are its TLS certificate and key PEM files that belong "
                                      "together?)"
                                    : "";
        throw Failure(error != 0 ? error : kFailureInvalidArgument, kSource,
                      "The gate's HTTP server cannot start on " + ListenAddress() + why);
    }
    impl.loop = std::thread([&impl] { impl.Loop(); });
    impl.worker = std::thread([&impl] { impl.Work(); });
    impl.sideWorker = std::thread([&impl] { impl.SideWork(); });
    impl.started = true;
    return impl.boundPort;
}

void CVaneHttpTransport::Stop() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.startStop);
    if (impl.stopped) return;
    impl.stopped = true;
    impl.stopping = true;
    if (impl.started) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(impl.wakeFd, &one, sizeof one);
        (void)ignored;
        impl.loop.join();
    }
    std::deque<std::function<void()>> work, side;
    std::vector<std::pair<std::shared_ptr<Call>, Reply>> done;
    {
        std::lock_guard hubLock(impl.hub->mutex);
        impl.hub->open = false;
        work.swap(impl.hub->work);
        side.swap(impl.hub->side);
        done.swap(impl.hub->done);
    }
    impl.hub->workChanged.notify_all();
    impl.hub->sideChanged.notify_all();
    if (impl.worker.joinable()) impl.worker.join();
    if (impl.sideWorker.joinable()) impl.sideWorker.join();
    for (int* fd : {&impl.listenFd, &impl.wakeFd, &impl.pollFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

std::string CVaneHttpTransport::ListenAddress() const {
    return HostPort(m_impl->options.address, m_impl->boundPort);
}

CVaneHeldAnswer CVaneHttpTransport::HoldAnswer() {
    if (!t_running || t_running->hold) return {};
    auto hold = std::make_shared<CVaneHeldAnswer::State>();
    hold->hub = t_running->hub;
    hold->call = t_running->call;
    t_running->hold = hold;
    return CVaneHeldAnswer(std::move(hold));
}

size_t CVaneHttpTransport::DeliveriesWaiting() {
    return t_running ? t_running->hub->deliveriesWaiting.load() : 0;
}

CVaneDelivery* CVaneHttpTransport::CurrentDelivery() {
    return t_delivery;
}

bool CVaneHttpTransport::AfterWaiting(std::function<void()> task) {
    if (!t_running) return false;
    const std::shared_ptr<Hub>& hub = t_running->hub;
    // Through the worker, whose queue holds the documents being parsed in the order handed off:
    // each is posted to the owner thread before this task is.
    // The job runs on the worker, which the hub outlives.
    return hub->Work([hub = hub.get(), owner = hub->owner, task = std::move(task)]() mutable {
        std::lock_guard order(hub->postOrder);
        try {
            owner->Post(std::move(task));
        } catch (...) {
        }
    });
}
