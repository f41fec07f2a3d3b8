#include "gate/GateRequest.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <string>

#include "platform/Text.h"

namespace cvb::gate {

namespace {

bool AllDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; a malformed escape is no text at all.
std::optional<std::string> PercentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int high = HexValue(text[i + 1]);
        const int low = HexValue(text[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

}  // namespace

std::optional<DataReadQuery> ParseDataReadQuery(std::string_view query) {
    DataReadQuery parsed;
    if (query.empty()) return parsed;
    bool seenRequest = false;
    bool seenResult = false;
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        const auto name = PercentDecode(pair.substr(0, eq));
        const auto text = PercentDecode(pair.substr(eq + 1));
        if (!name || !text) return std::nullopt;
        const auto value = cvb::ParseInt32(*text);
        if (!value) return std::nullopt;
        if (*name == "request" && !seenRequest) {
            parsed.request = *value;
            seenRequest = true;
        } else if (*name == "result" && !seenResult) {
            parsed.result = *value;
            seenResult = true;
        } else {
            // A repeated or misspelt name would otherwise silently fall back to a default.
            return std::nullopt;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return parsed;
}

std::optional<uint64_t> ParseContentLength(std::string_view text) {
    if (!AllDigits(text)) return std::nullopt;
    uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

bool BearerTokenMatches(std::string_view authorization, std::string_view token) {
    constexpr std::string_view kScheme = "Bearer ";
    if (authorization.size() < kScheme.size() ||
        !cvb::EqualsIgnoringAsciiCase(authorization.substr(0, kScheme.size()), kScheme)) {
        return false;
    }
    const std::string_view given = authorization.substr(kScheme.size());
    if (token.empty()) return false;
    // The loop runs over the given text only, comparing it with the token repeated, so the time
    // depends on neither the token's bytes nor its length.
    unsigned difference = given.size() == token.size() ? 0u : 1u;
    for (size_t i = 0; i < given.size(); ++i) {
        difference |= static_cast<unsigned>(static_cast<unsigned char>(given[i]) ^
                                            static_cast<unsigned char>(token[i % token.size()]));
    }
    return difference == 0;
}

GateScreen ScreenRequest(const GateRequestHead& head, std::string_view token,
                         size_t maxDocumentBytes) {
    GateScreen screen;
    auto refuse = [&screen](int status) {
        screen.status = status;
        return screen;
    };

    // A token compared up to a NUL would count as the token.
    if (head.forbiddenByte) return refuse(400);
    if (!token.empty() &&
        !(head.hasAuthorization && BearerTokenMatches(head.authorization, token))) {
        return refuse(401);
    }

    const char* method = nullptr;
    if (head.path == "/dataread") {
        screen.route = GateRoute::DataRead;
        method = "POST";
    } else if (head.path == "/logoff") {
        screen.route = GateRoute::LogOff;
        method = "POST";
    } else if (head.path == "/identity") {
        screen.route = GateRoute::Identity;
        method = "GET";
    } else {
        return refuse(404);
    }
    if (head.method != method) {
        screen.allow = method;
        return refuse(405);
    }

    // The library reads a chunked body with no limit at all, so it is never read.
    if (head.hasTransferEncoding) return refuse(411);
    if (head.contentLengthCount > 1) return refuse(400);
    if (head.contentLengthCount == 1) {
        screen.contentLength = ParseContentLength(head.contentLength);
        if (!screen.contentLength) return refuse(400);
    }

    if (screen.route == GateRoute::DataRead) {
        // Without a length the body would be read to the end of the connection.
        if (!screen.contentLength) return refuse(411);
        if (*screen.contentLength > maxDocumentBytes) return refuse(413);
        // A compressed body could unpack to any size; documents come as they are.
        if (!head.contentEncoding.empty() &&
            !cvb::EqualsIgnoringAsciiCase(head.contentEncoding, "identity")) {
            return refuse(415);
        }
        const auto query = ParseDataReadQuery(head.query);
        if (!query) return refuse(400);
        screen.query = *query;
        // Two keys, or one that is no key, could not be told apart from a client's mistake.
        if (head.idempotencyKeyCount > 1) return refuse(400);
        if (head.idempotencyKeyCount == 1 && !ValidIdempotencyKey(head.idempotencyKey))
            return refuse(400);
    }
    return screen;
}

bool HasForbiddenByte(std::string_view value) {
    return value.find('\0') != std::string_view::npos || value.find('\r') != std::string_view::npos;
}

size_t RequestStreamScreen::Feed(std::string_view bytes) {
    size_t taken = 0;
    while (taken < bytes.size() && !m_settled) {
        if (m_bodyLeft > 0) {
            const uint64_t pass = std::min<uint64_t>(m_bodyLeft, bytes.size() - taken);
            m_bodyLeft -= pass;
            taken += static_cast<size_t>(pass);
            continue;
        }
        const char c = bytes[taken++];
        ++m_held;
        if (++m_headBytes > m_maxHeadBytes) {
            // The library refuses it as too large, in one answer of its own (414 / 431).
            Settle(0);
            break;
        }
        if (m_inMethod && !MethodByte(c)) {
            Settle(400);
            break;
        }
        if (c == '\n') {
            EndLine();
        } else {
            m_line += c;
        }
    }
    return taken;
}

// The library closes the connection without an answer on a request line that does not open with
// a method (a token) and a blank; empty lines before it are passed over.
bool RequestStreamScreen::MethodByte(char c) {
    static constexpr std::string_view kTokenMarks = "!#$%&'*+-.^_`|~";
    const bool token = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                       kTokenMarks.find(c) != std::string_view::npos;
    if (token) {
        ++m_methodBytes;
        return true;
    }
    if (c == ' ' && m_methodBytes > 0) {
        m_inMethod = false;
        return true;
    }
    return (c == '\r' || c == '\n') && m_methodBytes == 0;
}

void RequestStreamScreen::EndLine() {
    std::string_view line = m_line;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (HasForbiddenByte(line)) return Settle(400);
    if (!m_haveRequestLine) {
        // Empty lines before a request line are passed over, as the library does.
        if (!line.empty()) {
            m_haveRequestLine = true;
            m_post = line.substr(0, line.find(' ')) == "POST";
        } else {
            m_headBytes = 0;
        }
    } else if (line.empty()) {
        EndHead();
    } else if (line.front() == ' ' || line.front() == '\t') {
        // A folded line continues the header before it.
        if (m_lastWasLength && m_lengthCount == 1) {
            m_length += ' ';
            m_length += line;
        }
    } else {
        const size_t colon = line.find(':');
        const std::string_view name = line.substr(0, colon);
        m_lastWasLength = false;
        if (colon != std::string_view::npos &&
            cvb::EqualsIgnoringAsciiCase(name, "Content-Length")) {
            m_lastWasLength = true;
            if (m_lengthCount++ == 0) m_length = line.substr(colon + 1);
        } else if (colon != std::string_view::npos &&
                   cvb::EqualsIgnoringAsciiCase(name, "Transfer-Encoding")) {
            m_transferEncoding = true;
        }
    }
    m_line.clear();
}

void RequestStreamScreen::EndHead() {
    const bool post = m_post;
    const size_t lengthCount = m_lengthCount;
    // The library skips the blanks before a value, not those after it.
    std::string_view length = m_length;
    while (!length.empty() && (length.front() == ' ' || length.front() == '\t'))
        length.remove_prefix(1);
    const std::optional<uint64_t> value = ParseContentLength(length);
    const bool digits = AllDigits(length);
    const bool chunked = m_transferEncoding;

    m_headBytes = 0;
    m_methodBytes = 0;
    m_inMethod = true;
    m_haveRequestLine = false;
    m_post = false;
    m_lastWasLength = false;
    m_lengthCount = 0;
    m_length.clear();
    m_transferEncoding = false;

    // The library takes the first Content-Length; one that is not plain digits within 64 bits
    // (the top value means "unknown" to it) gets its broken answer.
    if (lengthCount > 0 && (!value || *value == std::numeric_limits<uint64_t>::max()))
        return Settle(digits ? 413 : 400);
    // What follows such a head is not read as a next request: the transport answers it and closes.
    if (chunked || lengthCount > 1 || (lengthCount == 0 && post)) return Settle(0);
    ++m_requests;
    m_held = 0;
    m_bodyLeft = value.value_or(0);
}

const char* RefusalReason(int status) {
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

namespace {

// The phrases of the status line, as the library writes them.
const char* PhraseOf(int status) {
    switch (status) {
        case 200:
            return "OK";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 411:
            return "Length Required";
        case 413:
            return "Content Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Content";
        case 431:
            return "Request Header Fields Too Large";
        case 500:
            return "Internal Server Error";
        case 503:
            return "Service Unavailable";
        default:
            return status >= 500 ? "Internal Server Error" : "Bad Request";
    }
}

}  // namespace

AnswerPlan PlanAnswer(GateAnswer answer) {
    AnswerPlan plan;
    plan.status = answer.status;
    plan.phrase = PhraseOf(answer.status);
    plan.body = std::move(answer.body);
    if (answer.status != 200 && plan.body.empty())
        plan.body = std::string(RefusalReason(answer.status)) + "\n";
    plan.headers.emplace_back("Content-Type", std::move(answer.contentType));
    if (answer.result) plan.headers.emplace_back("CVane-Result", std::to_string(*answer.result));
    if (answer.status == 405 && answer.allow) plan.headers.emplace_back("Allow", answer.allow);
    if (answer.status == 401) plan.headers.emplace_back("WWW-Authenticate", "Bearer");
    if (answer.close) plan.headers.emplace_back("Connection", "close");
    plan.headers.emplace_back("Content-Length", std::to_string(plan.body.size()));
    return plan;
}

std::string AnswerBytes(const AnswerPlan& plan) {
    std::string bytes = "HTTP/1.1 " + std::to_string(plan.status) + " " + plan.phrase + "\r\n";
    for (const auto& [name, value] : plan.headers) bytes += name + ": " + value + "\r\n";
    bytes += "\r\n";
    bytes += plan.body;
    return bytes;
}

}  // namespace cvb::gate
