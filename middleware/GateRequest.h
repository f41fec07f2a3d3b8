// GateRequest: what the gate's transport decides from a request's head alone, before any of its
// body is read.
//
// ScreenRequest() maps the method, path, query and the few headers that matter to either a route
// and its arguments or the HTTP status that refuses the request. It is a pure function of its
// arguments, so the rules of the wire contract are table-tested on plain texts, with no socket.
// The transport calls it on its own threads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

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
bool ValidIdempotencyKey(std::string_view key);

// The rules, in order: a token is asked for and missing or wrong, 401; an unknown path 404; a
// known path with another method 405; a chunked body 411; a malformed Content-Length 400; for
// /dataread: no Content-Length 411, a length over `maxDocumentBytes` 413, a compressed body 415,
// a bad query 400, more than one Idempotency-Key or one that is no key 400.
GateScreen ScreenRequest(const GateRequestHead& head, std::string_view token,
                         size_t maxDocumentBytes);

}  // namespace cvb::gate
