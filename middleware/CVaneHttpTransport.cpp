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
#include "middleware/GateConnections.h"
#include "middleware/GateDispatcher.h"
#include "middleware/GateRequest.h"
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

// "address:port", an IPv6 address in brackets.
std::string HostPort(const std::string& address, uint16_t port) {
    const std::string host = address.find(':') != std::string::npos ? "[" + address + "]" : address;
    return host + ":" + std::to_string(port);
}

// One client connection (libmicrohttpd's socket context). Transport thread only.
struct Request;

struct Connection {
    MHD_Connection* mhd = nullptr;
    int fd = -1;
    // Names it in the transport's own epoll set and in the table of connections, which holds its
    // phase, its deadline and whether it has been cut (shut down: deadline, refused, evicted or
    // answered by the transport itself).
    uint64_t id = 0;
    Request* request = nullptr;  // the request whose body is being read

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
    cvb::gate::GateConnections connections;
    std::vector<uint64_t> hungUp;  // peers that half-closed, looked at around each library run
    void ShortBodies();
    std::vector<uint64_t> unscreened;  // connections with bytes the raw screen has not followed
    std::string peekBuffer;
    void RawStreams();
    bool FollowStream(Connection& c);
    void RefuseIfDue(Connection& c);
    void AnswerOnSocket(Connection& c, int status);
    void Cut(Connection& c) {
        ::shutdown(c.fd, SHUT_RDWR);
        connections.Cut(c.id);
    }
    bool IsCut(const Connection& c) const { return connections.IsCut(c.id); }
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
    r.connection->request = &r;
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

// A connection past its deadline is shut down; the library sees the end of its socket and closes
// it. Done on the transport thread, between runs of the library, so the socket is still its own.
// Returns the earliest deadline left, which holds until the library runs again.
std::optional<Clock::time_point> CVaneHttpTransport::Impl::Sweep() {
    std::optional<Clock::time_point> next;
    for (const uint64_t id : connections.Expired(next)) ::shutdown(byId.at(id)->fd, SHUT_RDWR);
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
        if (IsCut(c)) continue;
        const Phase phase = connections.Phase(c.id);
        if (phase == Phase::Header) {
            pending.push_back(id);
            continue;
        }
        int unread = 0;
        if (phase != Phase::Body || !c.request || c.request->call ||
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
    cvb::gate::GateAnswer refusal;
    refusal.status = status;
    refusal.close = true;
    const std::string answer = cvb::gate::AnswerBytes(cvb::gate::PlanAnswer(std::move(refusal)));
    if (tls) {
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
    Cut(c);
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
    // An id left from the last run may have come again with a new event.
    std::sort(unscreened.begin(), unscreened.end());
    unscreened.erase(std::unique(unscreened.begin(), unscreened.end()), unscreened.end());
    std::vector<uint64_t> again;
    for (const uint64_t id : unscreened) {
        const auto it = byId.find(id);
        if (it == byId.end()) continue;
        if (FollowStream(*it->second)) again.push_back(id);
    }
    unscreened = std::move(again);
}

// True when bytes are left that the screen could not follow yet.
bool CVaneHttpTransport::Impl::FollowStream(Connection& c) {
    if (IsCut(c) || !c.stream || c.stream->Settled()) return false;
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
    if (c.ownRefusal != 0 && !IsCut(c) && c.completed == c.ownRefusalAt) {
        AnswerOnSocket(c, c.ownRefusal);
    }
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
        if (draining && (!connections.Answering() || now >= drainEnd)) break;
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
        for (int i = 0; i < n; ++i) {
            if (events[i].data.u64 == 0) {
                TakeAnswers(true);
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
        nextDeadline = Sweep();
    }
    MHD_stop_daemon(daemon);
    daemon = nullptr;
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
        // the listen queue). One address may hold only so many; a full gate makes room before it
        // refuses anyone.
        const MHD_ConnectionInfo* client =
            MHD_get_connection_info(mhd, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
        std::string key;
        if (client && client->client_addr) {
            const sockaddr* addr = client->client_addr;
            if (addr->sa_family == AF_INET) {
                const auto& in = reinterpret_cast<const sockaddr_in&>(*addr);
                key.assign(reinterpret_cast<const char*>(&in.sin_addr), sizeof in.sin_addr);
            } else if (addr->sa_family == AF_INET6) {
                const auto& in6 = reinterpret_cast<const sockaddr_in6&>(*addr);
                key.assign(reinterpret_cast<const char*>(&in6.sin6_addr), sizeof in6.sin6_addr);
            }
        }
        std::optional<uint64_t> evicted;
        // A complete head that the raw screen has seen is a request the library has yet to read:
        // that connection is not stale.
        const auto admission =
            impl.connections.Admit(c->id, std::move(key), evicted, [&impl](uint64_t id) {
                const Connection& other = *impl.byId.at(id);
                return other.stream && other.stream->RequestsBefore() > other.completed;
            });
        if (evicted) ::shutdown(impl.byId.at(*evicted)->fd, SHUT_RDWR);
        if (admission != cvb::gate::GateConnections::Admission::Admitted) {
            ::shutdown(c->fd, SHUT_RDWR);
            return;
        }
        if (!impl.tls) c->stream.emplace(impl.options.maxHeaderBytes + kReadRoom);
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
    impl.connections.Leave(c->id);
    ::epoll_ctl(impl.pollFd, EPOLL_CTL_DEL, c->fd, nullptr);
    impl.byId.erase(c->id);
    delete c;
    *socketContext = nullptr;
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
    m_impl->dispatcher->Gate(gate);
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
    impl.dispatcher->WakeOn(impl.wakeFd);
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
}

std::string CVaneHttpTransport::ListenAddress() const {
    return HostPort(m_impl->options.address, m_impl->boundPort);
}
