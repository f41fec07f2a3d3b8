// GateRequest: what the gate's transport decides from a request's head alone, before any of its
// body is read, and how it frames what it answers.
//
// ScreenRequest() maps the method, path, query and the few headers that matter to either a route
// and its arguments or the HTTP status that refuses the request. PlanAnswer() turns what an
// answer says into its status, headers and body, the one framing of every answer: the transport
// hands the plan to the library, or writes AnswerBytes() of it on the socket itself where the
// library would answer wrongly. Both are pure functions of their arguments, so the rules of the
// wire contract are table-tested on plain texts and raw bytes, with no socket. The transport calls
// them on its own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cvb::gate {

// The arguments of POST /dataread.
struct DataReadQuery {
    int32_t request = 1;
    int32_t result = 0;
};

// The query of POST /dataread (the part after '?', still percent-encoded): "request" and "result",
// each at most once; no other names. An empty query gives the defaults.
std::optional<DataReadQuery> ParseDataReadQuery(std::string_view query);

// A Content-Length value: digits only, within 64 bits.
std::optional<uint64_t> ParseContentLength(std::string_view text);

// True when `authorization` is "Bearer <token>" (scheme in any letter case). The token is
// compared in time that does not depend on where the texts differ.
bool BearerTokenMatches(std::string_view authorization, std::string_view token);

enum class GateRoute { None, DataRead, LogOff, Identity };

// The head of a request as the transport received it.
struct GateRequestHead {
    std::string_view method;
    std::string_view path;
    std::string_view query;
    size_t contentLengthCount = 0;   // how many Content-Length headers
    std::string_view contentLength;  // the first one
    bool hasTransferEncoding = false;
    std::string_view contentEncoding;
    bool hasAuthorization = false;
    std::string_view authorization;
    bool forbiddenByte = false;       // a header value holds a NUL or a CR (HasForbiddenByte)
    size_t idempotencyKeyCount = 0;   // how many Idempotency-Key headers
    std::string_view idempotencyKey;  // the first one
};

struct GateScreen {
    int status = 0;  // 0: go on to `route`; else the HTTP status that answers the request
    GateRoute route = GateRoute::None;
    const char* allow = nullptr;            // for 405: the one method the path takes
    std::optional<uint64_t> contentLength;  // the body's length, when the head gave a valid one
    DataReadQuery query;
};

// An Idempotency-Key: 1 to 255 printable ASCII characters (space to tilde).
inline constexpr size_t kMaxIdempotencyKeyBytes = 255;
// Inline, so that the delivery client checks a key by the gate's own rule.
inline bool ValidIdempotencyKey(std::string_view key) {
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes) return false;
    for (const char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

// The rules, in order: a header value with a NUL or a CR 400; a token is asked for and missing or
// wrong, 401; an unknown path 404; a known path with another method 405; a chunked body 411; a
// malformed Content-Length 400; for /dataread: no Content-Length 411, a length over
// `maxDocumentBytes` 413, a compressed body 415, a bad query 400, more than one Idempotency-Key or
// one that is no key 400.
GateScreen ScreenRequest(const GateRequestHead& head, std::string_view token,
                         size_t maxDocumentBytes);

// True when a header value holds a NUL or a carriage return: a value compared as a C string
// would end at the NUL, and a bare CR is taken as a line end by some parsers and not by others.
bool HasForbiddenByte(std::string_view value);

// The bytes a client sends on one connection, request by request, as they arrive: finds the first
// head that must be refused before the library parses it, because the library would answer it
// with a broken answer (a Content-Length that is not plain digits, or too large for 64 bits:
// 400 / 413), would take a header value short (a NUL or a bare CR in the head: 400) or would
// close the connection without an answer (a request line that does not open with a method and a
// blank: 400, at the first byte that shows it). It passes over each body by its Content-Length
// without looking at it, and tells how many of the bytes fed belong to a head still in progress
// (Held()): the transport hands the library only the bytes before them, so the library never
// sees a head the screen has not passed whole. Once a head leaves the framing of what follows to
// the transport's own refusals (chunked, several lengths, a POST without a length) or is longer
// than `maxHeadBytes`, the stream is settled without a refusal: the library and ScreenRequest()
// judge the rest. Pure; one instance per connection, used by one thread.
class RequestStreamScreen {
public:
    explicit RequestStreamScreen(size_t maxHeadBytes) : m_maxHeadBytes(maxHeadBytes) {}

    // Feeds the bytes that follow those fed so far. Returns how many it took: all of them, unless
    // it settled on the way.
    size_t Feed(std::string_view bytes);
    // How many of the next bytes belong to a body, which need not be fed: Skip() passes over them.
    uint64_t BodyLeft() const { return m_bodyLeft; }
    void Skip(uint64_t bytes) { m_bodyLeft -= bytes < m_bodyLeft ? bytes : m_bodyLeft; }

    // Of the bytes fed, how many belong to the head in progress (or to the refused head), which the
    // library must not be handed yet (or ever). 0 once settled without a refusal.
    size_t Held() const { return m_held; }

    // Nothing more to look at.
    bool Settled() const { return m_settled; }
    // 0, or the status that refuses the first unsound head.
    int Refusal() const { return m_refusal; }
    // How many complete requests came before that head (or before the point where it settled).
    size_t RequestsBefore() const { return m_requests; }

private:
    void Settle(int refusal) {
        m_settled = true;
        m_refusal = refusal;
        if (refusal == 0) m_held = 0;
    }
    bool MethodByte(char c);
    void EndLine();
    void EndHead();

    const size_t m_maxHeadBytes;
    bool m_settled = false;
    int m_refusal = 0;
    size_t m_requests = 0;
    uint64_t m_bodyLeft = 0;
    size_t m_held = 0;
    // The head being read.
    size_t m_headBytes = 0;
    size_t m_methodBytes = 0;  // of the request line's method, while it is read
    bool m_inMethod = true;
    std::string m_line;
    bool m_post = false;  // the head being read is a POST
    bool m_haveRequestLine = false;
    bool m_lastWasLength = false;  // a folded line continues the Content-Length value
    size_t m_lengthCount = 0;
    std::string m_length;
    bool m_transferEncoding = false;
};

// What an answer says, before it is framed.
struct GateAnswer {
    int status = 200;
    std::string contentType = "text/plain";
    std::string body;               // empty, for a status other than 200: the status's reason
    std::optional<int32_t> result;  // CVane-Result
    const char* allow = nullptr;    // for 405: the one method the path takes
    bool close = false;             // the connection ends after it (part of a body is unread)
};

// An answer as it goes on the wire: the status line's phrase, the headers in order (Content-Length
// last) and the body.
struct AnswerPlan {
    int status = 200;
    const char* phrase = "";
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

// The plan of `answer`: Content-Type, CVane-Result when there is one, Allow for a 405,
// "WWW-Authenticate: Bearer" for a 401, "Connection: close" when asked, Content-Length.
AnswerPlan PlanAnswer(GateAnswer answer);

// The whole answer as HTTP/1.1 bytes: status line, headers, blank line, body.
std::string AnswerBytes(const AnswerPlan& plan);

// The short text that says why a request was refused ("bad request"), without a line end.
const char* RefusalReason(int status);

}  // namespace cvb::gate
