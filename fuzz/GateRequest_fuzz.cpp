// Feeds arbitrary request heads to the gate's screening: the fields of a GateRequestHead are cut
// out of the input at NUL bytes, so the fuzzer can steer each. The screen must never crash, and
// what it accepts must hold the wire contract's rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "gate/GateRequest.h"
#include "platform/Text.h"

namespace {

std::string_view Next(std::string_view& input) {
    const size_t end = input.find('\0');
    const std::string_view field = input.substr(0, end);
    input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
    return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const uint8_t flags = size > 0 ? data[0] : 0;
    if (!input.empty()) input.remove_prefix(1);
    cvb::gate::GateRequestHead head;
    head.method = Next(input);
    head.path = Next(input);
    head.query = Next(input);
    head.contentLength = Next(input);
    head.contentEncoding = Next(input);
    head.authorization = Next(input);
    const std::string_view token = Next(input);
    head.idempotencyKey = Next(input);
    head.idempotencyKeyCount = (flags >> 5) & 3;
    head.contentLengthCount = flags & 3;
    head.hasTransferEncoding = (flags & 4) != 0;
    head.hasAuthorization = (flags & 8) != 0;
    const size_t limit = (flags & 16) ? 4096 : size_t{64} << 20;

    const cvb::gate::GateScreen screen = cvb::gate::ScreenRequest(head, token, limit);
    if (screen.status == 0) {
        // Accepted: a token asked for was given, and a document's length is known and allowed.
        if (!token.empty() && !cvb::gate::BearerTokenMatches(head.authorization, token)) abort();
        if (screen.route == cvb::gate::GateRoute::None) abort();
        if (screen.route == cvb::gate::GateRoute::DataRead &&
            (!screen.contentLength || *screen.contentLength > limit || head.hasTransferEncoding))
            abort();
        // A delivery goes on with at most one key, and only with a key that is one.
        if (screen.route == cvb::gate::GateRoute::DataRead &&
            (head.idempotencyKeyCount > 1 ||
             (head.idempotencyKeyCount == 1 &&
              !cvb::gate::ValidIdempotencyKey(head.idempotencyKey))))
            abort();
    }
    cvb::gate::ParseDataReadQuery(head.query);
    cvb::gate::ParseContentLength(head.contentLength);
    cvb::ParseInt32(head.query);
    return 0;
}
