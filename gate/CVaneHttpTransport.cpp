#include "gate/CVaneHttpTransport.h"

#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <microhttpd.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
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

#include "gate/GateConnections.h"
#include "gate/GateDispatcher.h"
#include "gate/GateRequest.h"
#include "middleware/CVXML.h"
#include "platform/Failure.h"
#include "platform/Text.h"

namespace {

using cvb::gate::GateRoute;
using cvb::gate::GateScreen;
using Clock = std::chrono::steady_clock;
using Phase = cvb::gate::ConnectionPhase;
using cvb::gate::Call;
using cvb::gate::GateDispatcher;
using cvb::gate::Refusal;
using cvb::gate::Reply;

constexpr const char* kSource = "CVaneHttpTransport";
// How long Stop() lets answers already given (and the 503s it gives) go out before it closes
// every connection.
constexpr auto kStopGrace = std::chrono::milliseconds(300);
// The memory pool of a connection holds its header and its read buffer; this much beyond the
// header limit leaves room to read a body in large pieces.
constexpr size_t kReadRoom = size_t{64} << 10;
// How long the transport thread waits awake for the answers of the handlers when it has nothing
// else to do (about one delivery's database work); after that it sleeps until they come.
constexpr auto kAnswerWait = std::chrono::microseconds(500);
// The answer to a plain HTTP request sent to a gate that speaks HTTPS.
constexpr const char* kHttpsOnly = "this gate speaks HTTPS only: use an https:// address\n";

// "address:port", an IPv6 address in brackets.
std::string HostPort(const std::string& address, uint16_t port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

// One client connection, from its accept until both the client's socket and the library's end of
// its socket pair are closed (libmicrohttpd's socket context while the library holds it).
// Transport thread only.
struct Connection {
    explicit Connection(size_t maxHeadBytes) : stream(maxHeadBytes) {}

    // Names it in the transport's own epoll set and in the table of connections, which holds its
    // phase, its deadline and whether it has been cut (closed: deadline, evicted, an error, or
    // answered by the transport itself).
    uint64_t id = 0;
    int fd = -1;     // the client's socket; -1 once closed
    int relay = -1;  // the transport's end of the pair whose other end the library reads
    MHD_Connection* mhd = nullptr;
    bool libraryOpen = false;  // the library holds its end of the pair

    // Over TLS: the session, the transport's own, and whether its handshake is done.
    gnutls_session_t tls = nullptr;
    bool handshaken = false;
    bool tlsStarted = false;  // bytes of the handshake have been read
    // What came from the client and the library has not been handed yet: [inAt, in.size()), of
    // which the last Held() bytes of the screen are a head in progress (or a refused one).
    cvb::gate::RequestStreamScreen stream;
    std::string in;
    size_t inAt = 0;
    bool clientEnded = false;  // the client has half-closed (or its stream ended)
    bool libraryTold = false;  // ... and the library has been told so
    bool readPaused = false;   // the pair is full: the client is read again once it drains
    // What the library wrote and the client has not taken yet: [outAt, out.size()).
    std::string out;
    size_t outAt = 0;
    bool libraryEnded = false;  // the library closed its end: the client's goes once `out` is out
    // Whether output is asked for now on each socket (input always is).
    bool clientOut = false;
    bool relayOut = false;

    // A refusal of the screen (or of a body cut short) is answered once `completed` requests
    // before it have been answered; after it, only `out` is sent and the client's socket closed.
    size_t completed = 0;
    int ownRefusal = 0;
    size_t ownRefusalAt = 0;
    bool closing = false;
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

void FreeString(void* text) {
    delete static_cast<std::string*>(text);
}

}  // namespace

namespace {

cvb::gate::ConnectionLimits Limits(const CVaneTransportOptions& options) {
    cvb::gate::ConnectionLimits limits;
    limits.headerTimeout = options.headerTimeout;
    limits.bodyTimeout = options.bodyTimeout;
    limits.idleTimeout = options.idleTimeout;
    limits.maxConnections = options.maxConnections;
    limits.maxConnectionsPerAddress = options.maxConnectionsPerAddress;
    return limits;
}

}  // namespace

struct CVaneHttpTransport::Impl {
    Impl(CVaneTransportOptions options, CVaneOwnerThread& owner)
        : options(std::move(options)),
          dispatcher(std::make_shared<GateDispatcher>(owner)),
          connections(Limits(this->options), cvb::MonotonicClock()) {}

    const CVaneTransportOptions options;
    const std::shared_ptr<GateDispatcher> dispatcher;

    std::mutex startStop;
    bool started = false;
    bool stopped = false;
    uint16_t boundPort = 0;
    bool tls = false;  // HTTPS only

    MHD_Daemon* daemon = nullptr;
    gnutls_certificate_credentials_t credentials = nullptr;
    int listenFd = -1;
    int wakeFd = -1;
    int pollFd = -1;
    std::thread loop;
    std::thread worker;
    std::thread sideWorker;  // the identity and the operations routes
    std::atomic<bool> stopping{false};

    // Transport thread only.
    // Every open connection by its id. In the epoll set a connection's client socket is 2 * id and
    // its end of the pair 2 * id + 1; 0, 1 and 2 name the wake fd, the library's and the listener.
    std::unordered_map<uint64_t, Connection*> byId;
    uint64_t nextId = 2;
    cvb::gate::GateConnections connections;
    Connection* adding = nullptr;  // the connection MHD_add_connection is taking
    // Connections resumed with their answer in this turn of the loop: the library writes it as it
    // runs, and it is handed on to the client at once, not a turn later.
    std::vector<uint64_t> answered;
    std::string scratch;  // one read's bytes, either way
    void Accept();
    // Out of descriptors (or memory) the backlog cannot be taken, and the listener, which stays
    // readable, would wake the loop at once every turn: it leaves the epoll set until this time.
    std::optional<Clock::time_point> acceptResume;
    void PauseAccepting();
    void ReadClient(Connection& c, bool hungUp = false);
    void TakeIn(Connection& c, std::string_view fresh);
    void WriteLibrary(Connection& c);
    void ClientEnded(Connection& c);
    void PullLibrary(Connection& c, bool hungUp = false);
    bool FlushOut(Connection& c);
    void ClientWritable(Connection& c);
    ssize_t Receive(Connection& c, char* into, size_t size);
    ssize_t Transmit(Connection& c, const char* from, size_t size);
    void Want(Connection& c, bool clientOut, bool relayOut);
    void RefuseIfDue(Connection& c);
    // `body`: empty for the status's reason.
    void AnswerOnSocket(Connection& c, int status, std::string body = {});
    void CloseClient(Connection& c, bool afterLastAnswer = false);
    // Client sockets whose last answer has gone while the client may still be sending, by fd:
    // their write side is shut and what comes in is read and dropped until the client ends or
    // the time given has passed. Closed on unread bytes, the socket would be reset, and a reset
    // throws away what the kernel has not yet sent of the answer.
    std::unordered_map<int, Clock::time_point> lingering;
    void Linger(int fd);
    // Connections whose two sides are closed, forgotten at the end of the loop's turn, so no
    // routine of the turn finds its connection gone under it.
    std::vector<uint64_t> dead;
    void Reap();
    // Lets the library finish what it has written (it closes a connection whose last answer is
    // written a run later), reads the end of every connection it has closed whose answers have
    // all gone out, and forgets those now closed: for Accept, never inside a routine that holds
    // a connection.
    void Settle();
    bool RelayBusy() const;
    std::unordered_map<Call*, Request*> waiting;

    // A refused POST whose body is at most this long is read and discarded, so the client, which
    // is usually still sending, gets to read the answer; a longer one closes the connection.
    uint64_t DrainLimit() const { return options.maxDocumentBytes + (uint64_t{1} << 20); }

    void Bind();
    void Loop();
    std::optional<Clock::time_point> Sweep();
    void TakeAnswers(bool woken);  // `woken`: the wake fd said so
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

// On the side thread: the identity as the owner thread last set it.
Reply IdentityEvent(CVane* gate) {
    if (!gate) return Refusal(503);
    const CVane::Identity values = gate->IdentityNow();
    const nlohmann::json identity = {
        {"CompanyName", values.companyName},   {"ProductName", values.productName},
        {"ProgramName", values.programName},   {"ProgramVersion", values.Version()},
        {"ProgramVersionMajor", values.major}, {"ProgramVersionMinor", values.minor},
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
    return IdentityEvent;
}

// The one hand-off of a request's event (GateDispatcher). The connection is suspended until the
// event's answer comes back (TakeAnswers resumes it).
MHD_Result CVaneHttpTransport::Impl::HandOff(MHD_Connection* mhd, Request& r) {
    if (stopping) {
        r.closeAfter = true;
        return Send(mhd, r, Refusal(503));
    }
    r.call = std::make_shared<Call>();
    waiting.emplace(r.call.get(), &r);
    connections.Enter(r.connection->id, Phase::Waiting);
    MHD_suspend_connection(mhd);

    if (r.screen.route == GateRoute::LogOff) {
        dispatcher->PostLogOff(r.call);
    } else if (r.screen.route == GateRoute::DataRead) {
        std::string body = std::move(r.body);
        std::string().swap(r.body);
        const bool digest = options.digestDocuments || !r.idempotencyKey.empty();
        dispatcher->PostDataRead(r.call, std::move(body), r.screen.query,
                                 std::move(r.idempotencyKey), digest);
    } else {
        dispatcher->AnswerAside(r.call, EventOf(r));
    }
    return MHD_YES;
}

MHD_Result CVaneHttpTransport::Impl::Send(MHD_Connection* mhd, Request& r, Reply reply) {
    if (reply.refusal && options.refused) options.refused(reply.status);
    cvb::gate::GateAnswer answer;
    answer.status = reply.status;
    answer.contentType = std::move(reply.contentType);
    answer.body = std::move(reply.body);
    answer.result = reply.result;
    answer.allow = r.screen.allow;
    // Part of the body is still unread on the socket and must not be taken for the next request.
    answer.close = r.closeAfter || stopping;
    cvb::gate::AnswerPlan plan = cvb::gate::PlanAnswer(std::move(answer));
    auto* text = new std::string(std::move(plan.body));
    MHD_Response* response = MHD_create_response_from_buffer_with_free_callback_cls(
        text->size(), text->data(), FreeString, text);
    if (!response) {
        delete text;
        return MHD_NO;
    }
    // The library writes the Content-Length of the body it is given.
    for (const auto& [name, value] : plan.headers) {
        if (name != "Content-Length")
            MHD_add_response_header(response, name.c_str(), value.c_str());
    }
    const MHD_Result queued = MHD_queue_response(mhd, static_cast<unsigned>(plan.status), response);
    MHD_destroy_response(response);
    connections.Enter(r.connection->id, Phase::Sending);
    return queued;
}

MHD_Result CVaneHttpTransport::Impl::Screen(MHD_Connection* mhd, Request& r, const char* method) {
    r.screened = true;
    connections.HeadComplete(r.connection->id);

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

    // A NUL or CR in a header value never gets this far: the screen refuses the head before the
    // library sees it.
    HeadFields fields;
    MHD_get_connection_values(mhd, MHD_HEADER_KIND, CollectHeader, &fields);
    cvb::gate::GateRequestHead& head = fields.head;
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

void CVaneHttpTransport::Impl::TakeAnswers(bool woken) {
    uint64_t count = 0;
    if (woken) {
        ssize_t ignored = ::read(wakeFd, &count, sizeof count);
        (void)ignored;
    }
    for (auto& [call, reply] : dispatcher->TakeDone()) {
        const auto it = waiting.find(call.get());
        if (it == waiting.end()) continue;
        Request* r = it->second;
        waiting.erase(it);
        r->reply = std::move(reply);
        MHD_resume_connection(r->connection->mhd);
        answered.push_back(r->connection->id);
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

// Milliseconds from `now` to `next` for epoll_wait; -1 without a deadline.
static int TimeoutMs(std::optional<Clock::time_point> next, Clock::time_point now) {
    if (!next) return -1;
    if (*next <= now) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(*next - now).count();
    return static_cast<int>(std::min<int64_t>(ms, 3'600'000));
}

namespace {

// Tags of the epoll set (see Impl::byId).
constexpr uint64_t kWakeTag = 0;
constexpr uint64_t kLibraryTag = 1;
constexpr uint64_t kListenTag = 2;
constexpr uint64_t kLingerTag = uint64_t{1} << 63;  // | the socket's fd
// How long a socket closed after its last answer is still read (see Impl::lingering).
constexpr auto kLinger = std::chrono::seconds(2);
// How long the listener rests after an accept has failed for want of descriptors or memory.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// How much one read takes, from the client or from the library.
constexpr size_t kScratchBytes = size_t{64} << 10;
// Connections accepted in one turn of the loop, so a burst does not hold up the others.
constexpr int kAcceptsPerTurn = 64;
// What Receive and Transmit return besides a count.
constexpr ssize_t kAgain = -1;
constexpr ssize_t kEnd = -2;
constexpr ssize_t kBroken = -3;

}  // namespace

// A connection past its deadline is closed; the library sees the end of its pair and closes its
// side. Returns the earliest deadline left, which holds until the library runs again.
std::optional<Clock::time_point> CVaneHttpTransport::Impl::Sweep() {
    std::optional<Clock::time_point> next;
    for (const uint64_t id : connections.Expired(next)) {
        const auto it = byId.find(id);
        if (it != byId.end()) CloseClient(*it->second);
    }
    const auto now = connections.Now();
    if (acceptResume && !stopping && *acceptResume <= now) {
        acceptResume.reset();
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = kListenTag;
        if (::epoll_ctl(pollFd, EPOLL_CTL_ADD, listenFd, &event) != 0) PauseAccepting();
    }
    if (acceptResume && !stopping && (!next || *acceptResume < *next)) next = acceptResume;
    for (auto it = lingering.begin(); it != lingering.end();) {
        if (it->second <= now) {
            ::close(it->first);
            it = lingering.erase(it);
            continue;
        }
        if (!next || it->second < *next) next = it->second;
        ++it;
    }
    return next;
}

void CVaneHttpTransport::Impl::PauseAccepting() {
    if (acceptResume) return;
    ::epoll_ctl(pollFd, EPOLL_CTL_DEL, listenFd, nullptr);
    acceptResume = connections.Now() + kAcceptPause;
}

void CVaneHttpTransport::Impl::Linger(int fd) {
    for (;;) {
        const ssize_t n = ::recv(fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        break;
    }
    ::close(fd);
    lingering.erase(fd);
}

// The epoll events asked for on the client's socket and on the pair: always input (edge
// triggered), output only while a write is waiting for room, since every read of the peer would
// wake the loop otherwise.
void CVaneHttpTransport::Impl::Want(Connection& c, bool clientOut, bool relayOut) {
    if (c.fd >= 0 && clientOut != c.clientOut) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (clientOut ? EPOLLOUT : 0u);
        event.data.u64 = 2 * c.id;
        ::epoll_ctl(pollFd, EPOLL_CTL_MOD, c.fd, &event);
        c.clientOut = clientOut;
    }
    if (c.relay >= 0 && relayOut != c.relayOut) {
        epoll_event event{};
        event.events = EPOLLIN | EPOLLRDHUP | EPOLLET | (relayOut ? EPOLLOUT : 0u);
        event.data.u64 = 2 * c.id + 1;
        ::epoll_ctl(pollFd, EPOLL_CTL_MOD, c.relay, &event);
        c.relayOut = relayOut;
    }
}

// Every connection is accepted here, not by the library: its bytes go through the screen (and,
// over TLS, the transport's own session) before the library is handed any of them.
void CVaneHttpTransport::Impl::Accept() {
    bool settled = false;
    for (int turn = 0; turn < kAcceptsPerTurn; ++turn) {
        sockaddr_storage peer{};
        socklen_t peerLength = sizeof peer;
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &peerLength,
                                 SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                PauseAccepting();
            return;
        }
        std::string key;
        if (peer.ss_family == AF_INET) {
            const auto& in = reinterpret_cast<const sockaddr_in&>(peer);
            key.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
        } else if (peer.ss_family == AF_INET6) {
            const auto& in6 = reinterpret_cast<const sockaddr_in6&>(peer);
            key.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
        }
        // Past the limits a connection is closed at once. One address may hold only so many; a
        // full gate makes room before it refuses anyone. A complete head that the screen has
        // passed is a request the library has yet to answer: that connection is not stale. Nor
        // is one whose answer the client is still reading: the library is done with it, but the
        // end of it waits in `out` (PullLibrary reads the pair only once `out` is empty).
        // A client that reconnects as soon as its answer has come is often taken before its old
        // connection has been closed on both sides, which still counts then: connections that
        // are done are settled before a newcomer is refused (once a turn: a flood costs little).
        if (!settled && connections.AddressFull(key)) {
            settled = true;
            Settle();
        }
        const uint64_t id = nextId++;
        std::optional<uint64_t> evicted;
        const auto admission =
            connections.Admit(id, std::move(key), evicted, [this](uint64_t other) {
                const auto it = byId.find(other);
                if (it == byId.end()) return false;
                const Connection& held = *it->second;
                return held.stream.RequestsBefore() > held.completed ||
                       held.outAt < held.out.size();
            });
        if (evicted) {
            const auto it = byId.find(*evicted);
            if (it != byId.end()) CloseClient(*it->second);
        }
        if (admission != cvb::gate::GateConnections::Admission::Admitted) {
            connections.Leave(id);
            ::close(fd);
            continue;
        }
        int pair[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            connections.Leave(id);
            ::close(fd);
            PauseAccepting();
            return;
        }
        // Each answer goes out whole as soon as it is written, as the library would send it on a
        // socket of its own; the close after a refusal does not strand it behind an unanswered
        // segment either.
        const int yes = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
        auto* c = new Connection(options.maxHeaderBytes + kReadRoom);
        c->id = id;
        c->fd = fd;
        c->relay = pair[0];
        byId.emplace(id, c);
        for (const auto& [socket, tag] : {std::pair{fd, 2 * id}, std::pair{pair[0], 2 * id + 1}}) {
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.u64 = tag;
            ::epoll_ctl(pollFd, EPOLL_CTL_ADD, socket, &event);
        }
        if (tls && (gnutls_init(&c->tls, GNUTLS_SERVER | GNUTLS_NONBLOCK | GNUTLS_NO_SIGNAL) != 0 ||
                    gnutls_set_default_priority(c->tls) != 0 ||
                    gnutls_credentials_set(c->tls, GNUTLS_CRD_CERTIFICATE, credentials) != 0)) {
            ::close(pair[1]);
            CloseClient(*c);
            continue;
        }
        if (c->tls) gnutls_transport_set_int(c->tls, fd);
        // The library's end is a local socket, so it tries none of its TCP settings on it.
        sockaddr_un local{};
        local.sun_family = AF_UNIX;
        adding = c;
        const MHD_Result added = MHD_add_connection(
            daemon, pair[1], reinterpret_cast<const sockaddr*>(&local), sizeof local.sun_family);
        adding = nullptr;
        // Refused, the library has closed its end already.
        if (added != MHD_YES) {
            c->libraryOpen = false;
            CloseClient(*c);
            continue;
        }
        // What came with the connection is screened at once: a complete request in it keeps the
        // connection from being taken for stale by the next newcomers.
        ReadClient(*c);
    }
}

ssize_t CVaneHttpTransport::Impl::Receive(Connection& c, char* into, size_t size) {
    if (!c.tls) {
        const ssize_t n = ::recv(c.fd, into, size, MSG_DONTWAIT);
        if (n > 0) return n;
        if (n == 0) return kEnd;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kAgain : kBroken;
    }
    for (;;) {
        const ssize_t n = gnutls_record_recv(c.tls, into, size);
        if (n > 0) return n;
        // The end with the closing alert or without it (a client that just closes its socket).
        if (n == 0 || n == GNUTLS_E_PREMATURE_TERMINATION) return kEnd;
        if (n == GNUTLS_E_AGAIN) return kAgain;
        if (n == GNUTLS_E_INTERRUPTED || !gnutls_error_is_fatal(static_cast<int>(n))) {
            // A warning alert, or a renegotiation the gate does not take up.
            if (n == GNUTLS_E_REHANDSHAKE) return kBroken;
            continue;
        }
        return kBroken;
    }
}

ssize_t CVaneHttpTransport::Impl::Transmit(Connection& c, const char* from, size_t size) {
    if (!c.tls) {
        const ssize_t n = ::send(c.fd, from, size, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return n;
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? kAgain : kBroken;
    }
    // After GNUTLS_E_AGAIN the session holds the record it made and sends that, whatever it is
    // given, so the same bytes stay first in `out` until it has gone.
    const ssize_t n = gnutls_record_send(c.tls, from, size);
    if (n >= 0) return n;
    return n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED ? kAgain : kBroken;
}

// Reads what the client sent, screens it and hands the library what the screen has passed,
// until the socket has nothing more or the library's end of the pair is full. `hungUp`: the event
// told of the end of the stream too, which no later event tells again.
void CVaneHttpTransport::Impl::ReadClient(Connection& c, bool hungUp) {
    if (c.fd < 0) return;
    if (c.tls && !c.handshaken) {
        // A TLS client's first byte opens a handshake record (22); a letter opens a plain HTTP
        // request line, sent to this gate by a client given an http:// address. It is answered in
        // plain HTTP, which it can read, rather than cut off, which it could take for a delivery
        // whose answer was lost.
        // Nothing is decided before that byte has come (the first read follows the accept at
        // once, usually before it): the handshake, once started, would take the request's bytes.
        if (!c.tlsStarted) {
            char first = 0;
            const ssize_t peeked = ::recv(c.fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
            if (peeked < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
            if (peeked == 1 && first >= 'A' && first <= 'Z') {
                gnutls_deinit(c.tls);
                c.tls = nullptr;
                return AnswerOnSocket(c, 400, kHttpsOnly);
            }
        }
        c.tlsStarted = true;
        const int shaken = gnutls_handshake(c.tls);
        if (shaken == GNUTLS_E_AGAIN || shaken == GNUTLS_E_INTERRUPTED) {
            Want(c, gnutls_record_get_direction(c.tls) == 1, c.relayOut);
            return;
        }
        // A client that does not speak TLS gets no answer: it could not read one.
        if (shaken != 0) return CloseClient(c);
        c.handshaken = true;
        Want(c, false, c.relayOut);
    }
    c.readPaused = false;
    while (c.fd >= 0 && !c.clientEnded && !c.closing && c.ownRefusal == 0) {
        // Bytes the library has not taken yet wait where they are: in the client's socket.
        if (c.in.size() - c.inAt > c.stream.Held()) {
            c.readPaused = true;
            return;
        }
        const ssize_t n = Receive(c, scratch.data(), scratch.size());
        if (n == kAgain) return;
        if (n == kEnd) return ClientEnded(c);
        if (n == kBroken) return CloseClient(c);
        TakeIn(c, std::string_view(scratch.data(), static_cast<size_t>(n)));
        // A short read has emptied the socket; the next bytes bring a new edge. A TLS session may
        // hold more that it has decrypted.
        if (!c.tls && !hungUp && static_cast<size_t>(n) < scratch.size()) return;
    }
}

// Screens `fresh`, which follows what came before, and hands the library the bytes up to the head
// in progress. The bytes from a refused head on are never handed: its answer is the transport's.
void CVaneHttpTransport::Impl::TakeIn(Connection& c, std::string_view fresh) {
    cvb::gate::RequestStreamScreen& screen = c.stream;
    size_t keep = fresh.size();
    if (!screen.Settled()) {
        size_t taken = 0;
        while (taken < fresh.size() && !screen.Settled()) {
            const uint64_t body = std::min<uint64_t>(screen.BodyLeft(), fresh.size() - taken);
            screen.Skip(body);
            taken += static_cast<size_t>(body);
            if (taken < fresh.size()) taken += screen.Feed(fresh.substr(taken));
        }
        if (screen.Refusal() != 0) {
            keep = taken;
            c.ownRefusal = screen.Refusal();
            c.ownRefusalAt = screen.RequestsBefore();
        }
        // The header's time counts from the first byte of a request.
        if (screen.Held() > 0 && connections.Phase(c.id) == Phase::Idle)
            connections.Enter(c.id, Phase::Header);
    }
    const size_t held = screen.Refusal() != 0 || !screen.Settled() ? screen.Held() : 0;
    if (c.inAt == c.in.size() && keep > held) {
        // The usual case: nothing waits, so the screened bytes go straight to the library.
        const ssize_t sent =
            ::send(c.relay, fresh.data(), keep - held, MSG_NOSIGNAL | MSG_DONTWAIT);
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        c.in.assign(fresh.data() + done, keep - done);
        c.inAt = 0;
        if (done < keep - held) WriteLibrary(c);
    } else {
        c.in.append(fresh.data(), keep);
        WriteLibrary(c);
    }
    if (c.ownRefusal != 0) RefuseIfDue(c);
}

// Hands the library the screened bytes that wait; with none left and the client's stream ended,
// tells it the end.
void CVaneHttpTransport::Impl::WriteLibrary(Connection& c) {
    if (c.relay < 0 || !c.libraryOpen) return;
    const size_t held = c.stream.Refusal() != 0 || !c.stream.Settled() ? c.stream.Held() : 0;
    while (c.in.size() - c.inAt > held) {
        const ssize_t n = ::send(c.relay, c.in.data() + c.inAt, c.in.size() - c.inAt - held,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            c.inAt += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
            Want(c, c.clientOut, true);
            return;
        }
        // The library has closed its end: nothing more is read.
        c.in.clear();
        c.inAt = 0;
        return;
    }
    if (c.inAt >= kScratchBytes || c.inAt == c.in.size()) {
        c.in.erase(0, c.inAt);
        c.inAt = 0;
    }
    Want(c, c.clientOut, false);
    // A partial head at the end of the stream never completes; what ends without a refusal
    // or a short body ends for the library too.
    if (c.clientEnded && !c.libraryTold && c.ownRefusal == 0) {
        c.libraryTold = true;
        ::shutdown(c.relay, SHUT_WR);
    }
}

// The client will send nothing more. A body it cut short gets 400 in its turn, as soon as the
// requests before it are answered: the library would wait for the rest until the body's deadline.
void CVaneHttpTransport::Impl::ClientEnded(Connection& c) {
    c.clientEnded = true;
    if (c.ownRefusal == 0 && !c.stream.Settled() && c.stream.BodyLeft() > 0) {
        c.ownRefusal = 400;
        c.ownRefusalAt = c.stream.RequestsBefore() - 1;
        RefuseIfDue(c);
        return;
    }
    WriteLibrary(c);
}

// Takes what the library wrote and sends it to the client, until the pair is empty or the client
// takes no more (then the library's writes wait in the pair). `hungUp` as for ReadClient().
void CVaneHttpTransport::Impl::PullLibrary(Connection& c, bool hungUp) {
    while (c.fd >= 0 && c.relay >= 0 && !c.libraryEnded && c.outAt == c.out.size()) {
        const ssize_t n = ::recv(c.relay, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            c.libraryEnded = true;
            break;
        }
        const size_t size = static_cast<size_t>(n);
        // The usual case: the client takes it all at once, with no copy kept.
        const ssize_t sent = c.closing ? 0 : Transmit(c, scratch.data(), size);
        if (sent == kBroken) return CloseClient(c);
        const size_t done = sent > 0 ? static_cast<size_t>(sent) : 0;
        c.out.assign(scratch.data() + done, size - done);
        c.outAt = 0;
        if (done < size && !FlushOut(c)) return;
        if (!hungUp && size < scratch.size()) return;
    }
    if (c.libraryEnded && c.outAt == c.out.size()) CloseClient(c, true);
}

// Sends what waits in `out`; true once it has all gone. The client's socket is closed once the
// library's end or the transport's own refusal has gone out.
bool CVaneHttpTransport::Impl::FlushOut(Connection& c) {
    while (c.fd >= 0 && c.outAt < c.out.size()) {
        const ssize_t n = Transmit(c, c.out.data() + c.outAt, c.out.size() - c.outAt);
        if (n == kAgain) {
            Want(c, true, c.relayOut);
            return false;
        }
        if (n < 0) {
            CloseClient(c);
            return false;
        }
        c.outAt += static_cast<size_t>(n);
    }
    if (c.fd < 0) return false;
    c.out.clear();
    c.outAt = 0;
    Want(c, false, c.relayOut);
    if (c.closing || c.libraryEnded) {
        CloseClient(c, true);
        return false;
    }
    return true;
}

void CVaneHttpTransport::Impl::ClientWritable(Connection& c) {
    if (c.tls && !c.handshaken) return ReadClient(c);
    if (FlushOut(c)) PullLibrary(c);
}

// The transport's own answer, after what the library has written for the requests before it, and
// then the end of the connection: for what the library would answer wrongly or not at all. It goes
// through the one framing of every answer (PlanAnswer) and, over TLS, the connection's session.
void CVaneHttpTransport::Impl::AnswerOnSocket(Connection& c, int status, std::string body) {
    // The library has written its answers whole before it counts a request complete, so the pair
    // holds all of them.
    for (;;) {
        const ssize_t n = c.relay >= 0 && !c.libraryEnded
                              ? ::recv(c.relay, scratch.data(), scratch.size(), MSG_DONTWAIT)
                              : -1;
        if (n <= 0) break;
        c.out.append(scratch.data(), static_cast<size_t>(n));
    }
    cvb::gate::GateAnswer refusal;
    refusal.status = status;
    refusal.close = true;
    refusal.body = std::move(body);
    c.out += cvb::gate::AnswerBytes(cvb::gate::PlanAnswer(std::move(refusal)));
    if (options.refused) options.refused(status);
    c.closing = true;
    // The library sees the end of its pair and lets its half-read request go.
    if (c.relay >= 0) ::shutdown(c.relay, SHUT_RDWR);
    // A client that does not read its answer is held to the answer's deadline.
    connections.Enter(c.id, Phase::Sending);
    FlushOut(c);
}

void CVaneHttpTransport::Impl::RefuseIfDue(Connection& c) {
    if (c.ownRefusal == 0 || c.closing || c.fd < 0 || c.completed != c.ownRefusalAt) return;
    // A request whose answer is on its way (its body left unread) ends the connection itself.
    const Phase phase = connections.Phase(c.id);
    if (phase == Phase::Waiting || phase == Phase::Sending) return;
    AnswerOnSocket(c, c.ownRefusal);
}

// Closes the client's socket (after the closing alert, over TLS) and ends the library's side.
// After its last answer (`afterLastAnswer`), a client that may still be sending is lingered on
// (Impl::lingering); a connection cut for a deadline, an error or to make room is closed at once.
void CVaneHttpTransport::Impl::CloseClient(Connection& c, bool afterLastAnswer) {
    if (c.fd >= 0) {
        if (c.tls) {
            if (c.handshaken) gnutls_bye(c.tls, GNUTLS_SHUT_WR);
            gnutls_deinit(c.tls);
            c.tls = nullptr;
        }
        if (afterLastAnswer && !c.clientEnded && lingering.size() < options.maxConnections) {
            ::shutdown(c.fd, SHUT_WR);
            epoll_event event{};
            event.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
            event.data.u64 = kLingerTag | static_cast<uint64_t>(c.fd);
            ::epoll_ctl(pollFd, EPOLL_CTL_MOD, c.fd, &event);
            lingering.emplace(c.fd, connections.Now() + kLinger);
        } else {
            ::epoll_ctl(pollFd, EPOLL_CTL_DEL, c.fd, nullptr);
            ::close(c.fd);
        }
        c.fd = -1;
        connections.Cut(c.id);
        std::string().swap(c.in);
        std::string().swap(c.out);
        c.inAt = c.outAt = 0;
    }
    if (c.relay >= 0) ::shutdown(c.relay, SHUT_RDWR);
    if (!c.libraryOpen) dead.push_back(c.id);
}

void CVaneHttpTransport::Impl::Reap() {
    for (const uint64_t id : dead) {
        const auto it = byId.find(id);
        if (it == byId.end()) continue;
        Connection* c = it->second;
        if (c->fd >= 0 || c->libraryOpen) continue;
        connections.Leave(id);
        if (c->relay >= 0) {
            ::epoll_ctl(pollFd, EPOLL_CTL_DEL, c->relay, nullptr);
            ::close(c->relay);
        }
        byId.erase(it);
        delete c;
    }
    dead.clear();
}

void CVaneHttpTransport::Impl::Settle() {
    MHD_run(daemon);
    std::vector<Connection*> done;
    for (const auto& [id, c] : byId) {
        if (!c->libraryOpen && c->fd >= 0 && c->outAt == c->out.size()) done.push_back(c);
    }
    for (Connection* c : done) PullLibrary(*c, true);
    Reap();
}

// True while an answer is on its way to a client.
bool CVaneHttpTransport::Impl::RelayBusy() const {
    for (const auto& [id, c] : byId) {
        if (c->fd >= 0 && c->outAt < c->out.size()) return true;
    }
    return false;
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
            // No new connections once stopping.
            ::epoll_ctl(pollFd, EPOLL_CTL_DEL, listenFd, nullptr);
        }
        if (draining && ((!connections.Answering() && !RelayBusy()) || now >= drainEnd)) break;
        int timeout = TimeoutMs(nextDeadline, connections.Now());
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
        // Every connection waits for its handler, whose answer comes within a fraction of a
        // millisecond: it is waited for awake, which spares this thread a sleep and a wake-up.
        if (timeout != 0 && !draining && !waiting.empty() && waiting.size() == byId.size() &&
            dispatcher->AwaitAnswers(kAnswerWait)) {
            TakeAnswers(false);
            timeout = 0;
        }
        const int n = ::epoll_wait(pollFd, events, 64, timeout);
        // New connections are taken after the bytes that came on the others, so a request that
        // has come counts before a burst of newcomers looks for the stalest connection.
        bool accepting = false;
        for (int i = 0; i < n; ++i) {
            const uint64_t tag = events[i].data.u64;
            const uint32_t what = events[i].events;
            if (tag == kWakeTag) {
                TakeAnswers(true);
                continue;
            }
            if (tag == kLibraryTag) continue;  // MHD_run below
            if (tag == kListenTag) {
                accepting = !draining;
                continue;
            }
            if (tag & kLingerTag) {
                Linger(static_cast<int>(tag & ~kLingerTag));
                continue;
            }
            const auto it = byId.find(tag / 2);
            if (it == byId.end()) continue;
            Connection& c = *it->second;
            if (tag % 2 == 0) {
                if (what & EPOLLOUT) ClientWritable(c);
                if (byId.count(tag / 2) && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                    ReadClient(c, what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
            } else {
                if (what & EPOLLOUT) {
                    WriteLibrary(c);
                    if (byId.count(tag / 2) && c.readPaused) ReadClient(c);
                }
                if (byId.count(tag / 2) && (what & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)))
                    PullLibrary(c, what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR));
            }
        }
        if (accepting) Accept();
        MHD_run(daemon);
        // While stopping, every answer the library has just written goes out before the end.
        if (draining) {
            answered.clear();
            for (const auto& [id, c] : byId) answered.push_back(id);
        }
        for (const uint64_t id : answered) {
            const auto it = byId.find(id);
            if (it != byId.end()) PullLibrary(*it->second, draining);
        }
        answered.clear();
        nextDeadline = Sweep();
        Reap();
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
    std::vector<Connection*> left;
    for (const auto& [id, c] : byId) left.push_back(c);
    for (Connection* c : left) {
        c->libraryOpen = false;
        CloseClient(*c);
    }
    Reap();
    for (const auto& [fd, until] : lingering) ::close(fd);
    lingering.clear();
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
        // Within MHD_add_connection, from Accept().
        Connection* c = impl.adding;
        *socketContext = c;
        if (!c) return;
        c->mhd = mhd;
        c->libraryOpen = true;
        return;
    }
    auto* c = static_cast<Connection*>(*socketContext);
    *socketContext = nullptr;
    if (!c) return;
    c->mhd = nullptr;
    c->libraryOpen = false;
    // With the client's socket open, the end of the pair is read first: what the library wrote
    // before it closed goes out, then the client's socket closes.
    if (c->fd < 0) impl.dead.push_back(c->id);
}

void* CVaneHttpTransport::Impl::OnUri(void* cls, const char* uri, MHD_Connection* mhd) {
    Impl& impl = *static_cast<Impl*>(cls);
    auto* r = new Request;
    r->target = uri ? uri : "";
    r->connection = ConnectionOf(mhd);
    // The header's time counts from its first line; a fresh connection's from its accept.
    if (r->connection && impl.connections.Phase(r->connection->id) == Phase::Idle)
        impl.connections.Enter(r->connection->id, Phase::Header);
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
        impl.connections.Enter(c->id, Phase::Idle);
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
    m_impl->dispatcher->Gate(gate);
    return gate;
}

uint16_t CVaneHttpTransport::Start() {
    Impl& impl = *m_impl;
    std::lock_guard lock(impl.startStop);
    if (impl.started) return impl.boundPort;
    if (impl.stopped)
        throw Failure(kFailureInvalidArgument, kSource, "The gate's transport has been stopped");

    // Each connection holds three descriptors (the client's socket and both ends of its pair),
    // and for 2 s after its last answer one more (lingering); the soft limit, often 1024, would
    // refuse connections well inside maxConnections. It is raised as far as the hard limit lets.
    rlimit files{};
    const rlim_t wanted = rlim_t{4} * impl.options.maxConnections + 256;
    if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < wanted &&
        files.rlim_cur < files.rlim_max) {
        files.rlim_cur = std::min(wanted, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    impl.Bind();
    impl.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    impl.dispatcher->WakeOn(impl.wakeFd);
    const size_t memoryLimit = impl.options.maxHeaderBytes + kReadRoom;
    impl.tls = !impl.options.tlsCertificate.empty() || !impl.options.tlsKey.empty();
    impl.scratch.resize(kScratchBytes);
    // The library is handed each connection by the transport (Accept) and speaks plain HTTP on
    // it; TLS is the transport's.
    const unsigned flags = MHD_USE_EPOLL | MHD_ALLOW_SUSPEND_RESUME | MHD_USE_NO_LISTEN_SOCKET;
    std::vector<MHD_OptionItem> settings = {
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
    // GnuTLS checks that the key belongs to the certificate.
    bool credentialsMade = true;
    if (impl.tls) {
        const gnutls_datum_t certificate{
            reinterpret_cast<unsigned char*>(const_cast<char*>(impl.options.tlsCertificate.data())),
            static_cast<unsigned>(impl.options.tlsCertificate.size())};
        const gnutls_datum_t key{
            reinterpret_cast<unsigned char*>(const_cast<char*>(impl.options.tlsKey.data())),
            static_cast<unsigned>(impl.options.tlsKey.size())};
        credentialsMade = gnutls_certificate_allocate_credentials(&impl.credentials) == 0 &&
                          gnutls_certificate_set_x509_key_mem(impl.credentials, &certificate, &key,
                                                              GNUTLS_X509_FMT_PEM) == 0;
    }
    settings.push_back({MHD_OPTION_END, 0, nullptr});
    if (credentialsMade) {
        impl.daemon = MHD_start_daemon(flags, 0, nullptr, nullptr, &Impl::OnAccess, &impl,
                                       MHD_OPTION_ARRAY, settings.data(), MHD_OPTION_END);
    }
    const MHD_DaemonInfo* epoll =
        impl.daemon ? MHD_get_daemon_info(impl.daemon, MHD_DAEMON_INFO_EPOLL_FD) : nullptr;
    impl.pollFd = ::epoll_create1(EPOLL_CLOEXEC);
    bool ready = epoll && impl.wakeFd >= 0 && impl.pollFd >= 0;
    const std::pair<int, uint64_t> watched[] = {{impl.wakeFd, kWakeTag},
                                                {epoll ? epoll->epoll_fd : -1, kLibraryTag},
                                                {impl.listenFd, kListenTag}};
    for (const auto& [fd, tag] : watched) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = tag;
        ready = ready && ::epoll_ctl(impl.pollFd, EPOLL_CTL_ADD, fd, &event) == 0;
    }
    if (!ready) {
        const int error = credentialsMade ? errno : 0;
        if (impl.daemon) MHD_stop_daemon(impl.daemon);
        impl.daemon = nullptr;
        if (impl.credentials) gnutls_certificate_free_credentials(impl.credentials);
        impl.credentials = nullptr;
        for (int* fd : {&impl.listenFd, &impl.wakeFd, &impl.pollFd}) {
            if (*fd >= 0) ::close(*fd);
            *fd = -1;
        }
        const std::string why = !credentialsMade
                                    ? " (are its TLS certificate and key PEM files that belong "
                                      "together?)"
                                    : "";
        throw Failure(error != 0 ? error : kFailureInvalidArgument, kSource,
                      "The gate's HTTP server cannot start on " + ListenAddress() + why);
    }
    impl.loop = std::thread([&impl] { impl.Loop(); });
    impl.worker = std::thread([&impl] { impl.dispatcher->RunWorker(); });
    impl.sideWorker = std::thread([&impl] { impl.dispatcher->RunSide(); });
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
    impl.dispatcher->Close();
    if (impl.worker.joinable()) impl.worker.join();
    if (impl.sideWorker.joinable()) impl.sideWorker.join();
    for (int* fd : {&impl.listenFd, &impl.wakeFd, &impl.pollFd}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (impl.credentials) gnutls_certificate_free_credentials(impl.credentials);
    impl.credentials = nullptr;
}

std::string CVaneHttpTransport::ListenAddress() const {
    return HostPort(m_impl->options.address, m_impl->boundPort);
}
