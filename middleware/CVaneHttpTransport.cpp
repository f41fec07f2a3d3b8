#include "CVaneHttpTransport.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "CVXML.h"
#include "Failure.h"
#include "GateRequest.h"

namespace {

using cvb::gate::GateRoute;
using cvb::gate::GateScreen;
using HandlerResponse = httplib::Server::HandlerResponse;

constexpr const char* kSource = "CVaneHttpTransport";
constexpr size_t kHttpThreads = 8;
constexpr time_t kReadWriteTimeoutSeconds = 10;
// Short, so that an idle keep-alive connection holds up Stop() only briefly.
constexpr time_t kKeepAliveSeconds = 2;
// How often a request waiting for the owner thread looks at the stopping flag.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

struct Call;
// The call whose handler the owner thread is running: Stop() called there cannot wait for that
// call's request to be answered.
thread_local const Call* t_runningCall = nullptr;

// The gate the transport serves. Only the owner thread reads or writes it; tasks hold the slot
// itself, so a task that runs after the transport is gone still finds it.
struct GateSlot {
    std::weak_ptr<CVane> gate;
};

// One request handed to the owner thread. The owner thread writes the outcome, then marks the
// call done under the mutex; the request's thread reads the outcome only after that.
struct Call {
    enum class State { Queued, Running, Done, Abandoned };
    std::mutex mutex;
    std::condition_variable changed;
    State state = State::Queued;
    int status = 503;
    int32_t result = 0;
    std::string body;
};

// The posted task's payload. When the owner thread drops the task without running it, the
// destructor answers the waiting request, so no request waits for a task that no longer exists.
class Ticket {
public:
    Ticket(std::shared_ptr<Call> call, std::function<void(Call&)> work)
        : m_call(std::move(call)), m_work(std::move(work)) {}
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    ~Ticket() {
        if (!m_ran) Finish(503);
    }

    void Run() {
        m_ran = true;
        {
            std::lock_guard lock(m_call->mutex);
            // The request gave up (the transport is stopping): its event is not raised late.
            if (m_call->state != Call::State::Queued) return;
            m_call->state = Call::State::Running;
        }
        const Call* const outer = t_runningCall;
        t_runningCall = m_call.get();
        try {
            m_work(*m_call);
        } catch (...) {
            m_call->status = 500;
        }
        t_runningCall = outer;
        {
            std::lock_guard lock(m_call->mutex);
            m_call->state = Call::State::Done;
        }
        m_call->changed.notify_all();
    }

private:
    void Finish(int status) {
        {
            std::lock_guard lock(m_call->mutex);
            if (m_call->state != Call::State::Queued) return;
            m_call->status = status;
            m_call->state = Call::State::Done;
        }
        m_call->changed.notify_all();
    }

    std::shared_ptr<Call> m_call;
    std::function<void(Call&)> m_work;
    bool m_ran = false;
};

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
        case 503:
            return "gate not available";
        default:
            return status >= 500 ? "internal error" : "refused";
    }
}

void Answer(httplib::Response& res, int status) {
    res.status = status;
    res.set_content(std::string(ReasonOf(status)) + "\n", "text/plain");
}

// Answers and then closes the connection: the request's body, or part of it, is still unread
// on the socket and must not be taken for the next request. cpp-httplib closes a connection when
// writing the response fails, so the body is sent by a provider that reports failure after
// writing it all.
void AnswerAndClose(httplib::Response& res, int status, std::string body = {},
                    const std::string& contentType = "text/plain") {
    if (body.empty()) body = std::string(ReasonOf(status)) + "\n";
    res.status = status;
    res.set_header("Connection", "close");
    auto text = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(text->size(), contentType,
                             [text](size_t offset, size_t length, httplib::DataSink& sink) {
                                 sink.write(text->data() + offset, length);
                                 return false;
                             });
}

// The answer to a request that the owner thread has handled: `body` on success, the reason of
// `status` otherwise; closing the connection when its body was not read to the end.
void Reply(httplib::Response& res, int status, bool closeAfter, std::string body,
           const std::string& contentType) {
    if (status != 200) {
        closeAfter ? AnswerAndClose(res, status) : Answer(res, status);
    } else if (closeAfter) {
        AnswerAndClose(res, 200, std::move(body), contentType);
    } else {
        res.status = 200;
        res.set_content(body, contentType);
    }
}

void AddAllow(httplib::Response& res, const GateScreen& screen) {
    if (screen.allow) res.set_header("Allow", screen.allow);
    if (screen.status == 401) res.set_header("WWW-Authenticate", "Bearer");
}

}  // namespace

struct CVaneHttpTransport::Impl {
    Impl(CVaneTransportOptions options, CVaneOwnerThread& owner)
        : options(std::move(options)), owner(owner), slot(std::make_shared<GateSlot>()) {}

    const CVaneTransportOptions options;
    CVaneOwnerThread& owner;
    const std::shared_ptr<GateSlot> slot;

    httplib::Server server;
    std::thread listener;
    std::atomic<bool> listenerEnded{false};
    std::atomic<bool> stopping{false};
    // The call whose handler called Stop(): its request must not wait for that handler.
    std::atomic<const Call*> stoppedBy{nullptr};
    std::mutex startStop;
    bool started = false;
    bool stopped = false;
    uint16_t boundPort = 0;

    // A refused POST whose body is at most this long is read and discarded, so the client, which
    // is usually still sending, gets to read the answer; a longer one closes the connection.
    size_t DrainLimit() const { return options.maxDocumentBytes + (size_t{1} << 20); }

    GateScreen Screen(const httplib::Request& req, bool& bodyPending, bool& drainable) const;
    HandlerResponse PreRouting(const httplib::Request& req, httplib::Response& res);
    void PostWithBody(const httplib::Request& req, httplib::Response& res,
                      const httplib::ContentReader& reader);
    int Dispatch(std::function<void(Call&)> work, const std::shared_ptr<Call>& call);
    void DataRead(const GateScreen& screen, std::string body, httplib::Response& res,
                  bool closeAfter);
    void LogOff(httplib::Response& res, bool closeAfter);
    void Identity(httplib::Response& res, bool closeAfter);
    void Configure();
};

GateScreen CVaneHttpTransport::Impl::Screen(const httplib::Request& req, bool& bodyPending,
                                            bool& drainable) const {
    cvb::gate::GateRequestHead head;
    head.method = req.method;
    head.path = req.path;
    const size_t mark = req.target.find('?');
    if (mark != std::string::npos) head.query = std::string_view(req.target).substr(mark + 1);
    // The texts live in `req`, which outlives the screen's use of them.
    auto header = [&req](const char* name) -> std::string_view {
        auto it = req.headers.find(name);
        return it == req.headers.end() ? std::string_view() : std::string_view(it->second);
    };
    head.contentLengthCount = req.get_header_value_count("Content-Length");
    head.contentLength = header("Content-Length");
    head.hasTransferEncoding = req.has_header("Transfer-Encoding");
    head.contentEncoding = header("Content-Encoding");
    head.hasAuthorization = req.has_header("Authorization");
    head.authorization = header("Authorization");

    GateScreen screen = cvb::gate::ScreenRequest(head, options.token, options.maxDocumentBytes);
    const auto length = head.contentLengthCount == 1
                            ? cvb::gate::ParseContentLength(head.contentLength)
                            : std::nullopt;
    // A POST without any length may still be followed by a body that the client means to end
    // with the connection; what follows is not trusted as a next request.
    // value_or rather than *length: g++ 12 at -O2 wrongly warns that the latter may be unset.
    const size_t lengthValue = length.value_or(0);
    bodyPending = head.hasTransferEncoding || head.contentLengthCount > 1 ||
                  (head.contentLengthCount == 1 && (!length || lengthValue > 0)) ||
                  (head.contentLengthCount == 0 && req.method == "POST");
    drainable = !head.hasTransferEncoding && length.has_value() && lengthValue <= DrainLimit() &&
                req.method == "POST";
    return screen;
}

HandlerResponse CVaneHttpTransport::Impl::PreRouting(const httplib::Request& req,
                                                     httplib::Response& res) {
    bool bodyPending = false;
    bool drainable = false;
    const GateScreen screen = Screen(req, bodyPending, drainable);
    if (screen.status == 0 && stopping) {
        AnswerAndClose(res, 503);
        return HandlerResponse::Handled;
    }
    if (screen.status != 0) {
        AddAllow(res, screen);
        if (!bodyPending) {
            Answer(res, screen.status);
        } else if (drainable) {
            return HandlerResponse::Unhandled;  // PostWithBody reads the body away first
        } else {
            AnswerAndClose(res, screen.status);
        }
        return HandlerResponse::Handled;
    }
    switch (screen.route) {
        case GateRoute::DataRead:
            return HandlerResponse::Unhandled;
        case GateRoute::LogOff:
            if (bodyPending && drainable) return HandlerResponse::Unhandled;
            LogOff(res, bodyPending);
            return HandlerResponse::Handled;
        case GateRoute::Identity:
            Identity(res, bodyPending);
            return HandlerResponse::Handled;
        case GateRoute::None:
            break;
    }
    AnswerAndClose(res, 404);
    return HandlerResponse::Handled;
}

void CVaneHttpTransport::Impl::PostWithBody(const httplib::Request& req, httplib::Response& res,
                                            const httplib::ContentReader& reader) {
    bool bodyPending = false;
    bool drainable = false;
    const GateScreen screen = Screen(req, bodyPending, drainable);
    const size_t length = static_cast<size_t>(screen.contentLength.value_or(0));

    if (screen.status != 0 || screen.route != GateRoute::DataRead) {
        // Read the body away so the connection stays usable and the client sees the answer.
        size_t seen = 0;
        const bool drained = length == 0 || reader([&seen, length](const char*, size_t n) {
                                 seen += n;
                                 return seen <= length;
                             });
        if (screen.status != 0) {
            AddAllow(res, screen);
            if (drained) {
                Answer(res, screen.status);
            } else {
                AnswerAndClose(res, screen.status);
            }
        } else if (screen.route == GateRoute::LogOff) {
            LogOff(res, !drained);
        } else {
            AnswerAndClose(res, 404);
        }
        return;
    }

    std::string body;
    body.reserve(length);
    const bool complete = length == 0 || reader([&body, length](const char* data, size_t n) {
                              if (n > length - body.size()) return false;
                              body.append(data, n);
                              return true;
                          });
    if (!complete || body.size() != length) {
        AnswerAndClose(res, 400);
        return;
    }
    DataRead(screen, std::move(body), res, false);
}

int CVaneHttpTransport::Impl::Dispatch(std::function<void(Call&)> work,
                                       const std::shared_ptr<Call>& call) {
    if (stopping) return 503;
    auto ticket = std::make_shared<Ticket>(call, std::move(work));
    try {
        // The request keeps no reference to the ticket, so a task dropped unrun ends it.
        if (!owner.Post([ticket = std::move(ticket)] { ticket->Run(); })) return 503;
    } catch (...) {
        return 503;
    }
    std::unique_lock lock(call->mutex);
    while (call->state != Call::State::Done) {
        if (call->state == Call::State::Queued && stopping) {
            call->state = Call::State::Abandoned;
            return 503;
        }
        // The running handler is the one that stops the transport: it ends only after Stop(),
        // which waits for this thread. Its outcome is never read, so the call it still writes
        // to (kept alive by its task) is not shared.
        if (call->state == Call::State::Running && stoppedBy == call.get()) return 503;
        call->changed.wait_for(lock, kWaitSlice);
    }
    return call->status;
}

void CVaneHttpTransport::Impl::DataRead(const GateScreen& screen, std::string body,
                                        httplib::Response& res, bool closeAfter) {
    // Parsing is done here, not on the owner thread. The document takes the body as its text;
    // a body it refuses is let go at once.
    auto document = std::make_shared<CVXML>();
    document->LoadXML(std::move(body));
    std::string().swap(body);

    auto call = std::make_shared<Call>();
    const int status = Dispatch(
        [slot = slot, document, query = screen.query](Call& c) {
            auto gate = slot->gate.lock();
            if (!gate || !gate->Sink()) return;  // 503
            int32_t result = query.result;
            gate->RaiseDataRead(*document, query.request, result);
            c.result = result;
            c.status = 200;
        },
        call);
    if (status != 200) {
        closeAfter ? AnswerAndClose(res, status) : Answer(res, status);
        return;
    }
    // The handler is done with the document, so its text is taken here, off the owner thread.
    std::string text = document->XMLText();
    document.reset();
    res.status = 200;
    res.set_header("CVane-Result", std::to_string(call->result));
    if (closeAfter) {
        AnswerAndClose(res, 200, std::move(text), "application/xml");
    } else {
        res.body = std::move(text);
        res.set_header("Content-Type", "application/xml");
    }
}

void CVaneHttpTransport::Impl::LogOff(httplib::Response& res, bool closeAfter) {
    auto call = std::make_shared<Call>();
    const int status = Dispatch(
        [slot = slot](Call& c) {
            auto gate = slot->gate.lock();
            if (!gate || !gate->Sink()) return;
            int16_t cancel = 0;
            gate->RaiseLogOff(cancel);
            c.body = std::to_string(cancel);
            c.status = 200;
        },
        call);
    Reply(res, status, closeAfter, std::move(call->body), "text/plain");
}

void CVaneHttpTransport::Impl::Identity(httplib::Response& res, bool closeAfter) {
    auto call = std::make_shared<Call>();
    const int status = Dispatch(
        [slot = slot](Call& c) {
            auto gate = slot->gate.lock();
            if (!gate || !gate->Sink()) return;
            const nlohmann::json identity = {
                {"CompanyName", gate->CompanyName()},
                {"ProductName", gate->ProductName()},
                {"ProgramName", gate->ProgramName()},
                {"ProgramVersion", gate->ProgramVersion()},
                {"ProgramVersionMajor", gate->ProgramVersionMajor()},
                {"ProgramVersionMinor", gate->ProgramVersionMinor()},
                {"ProgramVersionBuild", gate->ProgramVersionBuild()},
            };
            // Names typed by an operator may hold bytes that are not UTF-8; they are replaced
            // rather than failing the answer.
            c.body = identity.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
            c.status = 200;
        },
        call);
    Reply(res, status, closeAfter, std::move(call->body), "application/json");
}

void CVaneHttpTransport::Impl::Configure() {
    server.new_task_queue = [] { return new httplib::ThreadPool(kHttpThreads); };
    // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second host bind the
    // same port and silently share the deliveries.
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    // Answers go out as header and body writes; without this Nagle holds the second write
    // until the client's delayed ACK, some 40 ms per delivery.
    server.set_tcp_nodelay(true);
    server.set_read_timeout(kReadWriteTimeoutSeconds, 0);
    server.set_write_timeout(kReadWriteTimeoutSeconds, 0);
    server.set_keep_alive_timeout(kKeepAliveSeconds);
    // A middleware delivers over one connection; the library's default of five requests per
    // connection would cost a reconnect every fifth delivery.
    server.set_keep_alive_max_count(1000);
    // The screen refuses long bodies first; this keeps the library from buffering one if ever
    // it is asked to.
    server.set_payload_max_length(DrainLimit());

    // Sees the head before any of the body is read.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        return PreRouting(req, res);
    });
    server.Post(".*",
                [this](const httplib::Request& req, httplib::Response& res,
                       const httplib::ContentReader& reader) { PostWithBody(req, res, reader); });
    // A client that asks before sending its body is refused before it sends it.
    server.set_expect_100_continue_handler(
        [this](const httplib::Request& req, httplib::Response& res) {
            bool bodyPending = false;
            bool drainable = false;
            const GateScreen screen = Screen(req, bodyPending, drainable);
            const int status = screen.status != 0 ? screen.status : (stopping ? 503 : 0);
            if (status == 0) return 100;
            AddAllow(res, screen);
            AnswerAndClose(res, status);
            return status;
        });
    // Answers the library makes itself (a malformed request line, say) say no more than these.
    server.set_error_handler(
        httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
            if (!res.body.empty() || res.content_provider_) return HandlerResponse::Unhandled;
            Answer(res, res.status);
            return HandlerResponse::Handled;
        }));
    server.set_exception_handler(
        [](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
            res.headers.clear();
            AnswerAndClose(res, 500);
        });
}

CVaneHttpTransport::CVaneHttpTransport(CVaneTransportOptions options, CVaneOwnerThread& owner)
    : m_impl(std::make_unique<Impl>(std::move(options), owner)) {
    m_impl->Configure();
}

CVaneHttpTransport::~CVaneHttpTransport() {
    Stop();
}

std::shared_ptr<CVane> CVaneHttpTransport::CreateGate() {
    auto gate = std::make_shared<CVane>();
    m_impl->slot->gate = gate;
    return gate;
}

uint16_t CVaneHttpTransport::Start() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.startStop);
    if (impl.started) return impl.boundPort;
    if (impl.stopped) throw Failure(5, kSource, "The gate's transport has been stopped");

    errno = 0;
    int port = -1;
    if (impl.options.port == 0) {
        port = impl.server.bind_to_any_port(impl.options.address);
    } else if (impl.server.bind_to_port(impl.options.address, impl.options.port)) {
        port = impl.options.port;
    }
    if (port <= 0) {
        const int error = errno;
        std::string description = "The gate cannot listen on " + impl.options.address + ":" +
                                  std::to_string(impl.options.port);
        if (error != 0) description += ": " + std::string(std::strerror(error));
        throw Failure(error != 0 ? error : 5, kSource, description);
    }
    impl.boundPort = static_cast<uint16_t>(port);
    impl.listener = std::thread([&impl] {
        impl.server.listen_after_bind();
        impl.listenerEnded = true;
    });
    // stop() does nothing until the loop runs, so Stop() must not come before that.
    while (!impl.server.is_running() && !impl.listenerEnded) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    impl.started = true;
    return impl.boundPort;
}

void CVaneHttpTransport::Stop() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.startStop);
    if (impl.stopped) return;
    impl.stopped = true;
    // Waiting requests see this within one wait slice and are answered 503, so the HTTP threads
    // end even when the caller is the owner thread and their tasks can never run.
    impl.stoppedBy = t_runningCall;
    impl.stopping = true;
    if (impl.started) {
        impl.server.stop();
        if (impl.listener.joinable()) impl.listener.join();
    }
}

std::string CVaneHttpTransport::ListenAddress() const {
    const std::string& address = m_impl->options.address;
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(m_impl->boundPort);
}
