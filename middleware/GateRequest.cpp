#include "middleware/GateRequest.h"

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

bool ValidIdempotencyKey(std::string_view key) {
    if (key.empty() || key.size() > kMaxIdempotencyKeyBytes) return false;
    for (const char c : key)
        if (c < 0x20 || c > 0x7e) return false;
    return true;
}

}  // namespace cvb::gate
