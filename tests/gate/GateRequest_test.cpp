/*
 * Runs the gate's request checks and answer framing over tables of inputs with their expected
 * outcomes, working on plain strings and structs. The small parsers for the query, length, token
 * and key are tried alone first, then together through ScreenRequest, which turns one parsed head
 * into a status, a route and the parsed values. RequestStreamScreen is driven a step earlier, on
 * raw bytes cut into pieces, where Skip, Feed and Held must be used in step. The last test goes
 * the other way, from a GateAnswer through PlanAnswer to the exact bytes. Each test builds its own
 * inputs, so their order does not matter.
 */
#include "gate/GateRequest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

namespace {

using cvb::gate::GateRequestHead;
using cvb::gate::GateRoute;

// A name left out of the query takes its default, request 1 and result 0, so "result=-1" gives 1
// and -1. Values are decimal, cover the whole int32 range, may have leading zeros and are
// percent-decoded first: "%2D5" reads as -5.
TEST(GateRequest, DataReadQueryValues) {
    static const struct {
        const char* query;
        int32_t request;
        int32_t result;
    } good[] = {
        {"", 1, 0},
        {"request=1", 1, 0},
        {"request=2", 2, 0},
        {"result=-1", 1, -1},
        {"result=-1&request=0", 0, -1},
        {"request=007&result=6", 7, 6},
        {"request=2147483647&result=-2147483648", 2147483647, -2147483648},
        {"request=%2D5", -5, 0},
    };
    for (const auto& c : good) {
        SCOPED_TRACE(c.query);
        const auto parsed = cvb::gate::ParseDataReadQuery(c.query);
        // ASSERT rather than EXPECT, because the lines below dereference the optional and must not
        // run when it is empty.
        ASSERT_TRUE(parsed.has_value());
        EXPECT_EQ(parsed->request, c.request);
        EXPECT_EQ(parsed->result, c.result);
    }

    // One fault anywhere refuses the whole query; nothing falls back to a default. A repeated name
    // is refused even with equal values, and so is an empty pair, as in "request=1&", although a
    // wholly empty query is accepted. The two long numbers are one step outside the int32 range at
    // either end.
    static const char* const bad[] = {
        "request=",
        "request",
        "request=abc",
        "request=1x",
        "request= 1",
        "request=+1",
        "request=1.0",
        "request=0x10",
        "request=2147483648",
        "result=-2147483649",
        "request=1&request=2",
        "result=1&result=1",
        "reqest=2",
        "request=1&",
        "&request=1",
        "request=1&&result=0",
        "request=%",
        "request=%2",
        "request=%zz",
        "request=-",
        "=1",
        "request=1;result=0",
    };
    for (const char* query : bad) {
        SCOPED_TRACE(query);
        EXPECT_FALSE(cvb::gate::ParseDataReadQuery(query).has_value());
    }
}

// Only bare digits count as a length: no sign, no blank, no list. The largest uint64 value is
// still a valid result, so it cannot double as a failure mark; failure is the empty optional. One
// more, 18446744073709551616, would wrap to 0 in unchecked arithmetic and must be refused instead.
TEST(GateRequest, ContentLengthValues) {
    EXPECT_EQ(cvb::gate::ParseContentLength("0"), 0u);
    EXPECT_EQ(cvb::gate::ParseContentLength("67108864"), 67108864u);
    EXPECT_EQ(cvb::gate::ParseContentLength("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "-1", "+1", " 1", "1 ", "1,2", "18446744073709551616", "ten"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(cvb::gate::ParseContentLength(bad).has_value());
    }
}

TEST(GateRequest, BearerToken) {
    EXPECT_TRUE(cvb::gate::BearerTokenMatches("Bearer s3cret", "s3cret"));
    EXPECT_TRUE(cvb::gate::BearerTokenMatches("bearer s3cret", "s3cret"));
    // The scheme word may differ in case but the token may not, and exactly one blank separates
    // them. The near misses cover a token cut short, one with a byte added, and the right token
    // followed by all or part of itself, which a comparison that stopped early or wrapped round
    // would let through.
    for (const char* wrong :
         {"", "Bearer", "Bearer ", "Bearer s3cre", "Bearer s3cretX", "Bearer S3CRET",
          "Basic s3cret", "s3cret", "Bearer  s3cret", "Bearer s3crets3cret", "Bearer s3crets"}) {
        SCOPED_TRACE(wrong);
        EXPECT_FALSE(cvb::gate::BearerTokenMatches(wrong, "s3cret"));
    }
    // An empty token is never matched: it means no token is asked for, not an empty one.
    EXPECT_FALSE(cvb::gate::BearerTokenMatches("Bearer ", ""));
}

// Builds a POST head with only the fields a case needs. The length is kept as raw text, so a case
// can pass a malformed one such as "12abc".
GateRequestHead Post(const char* path, const char* length) {
    GateRequestHead head;
    head.method = "POST";
    head.path = path;
    // A null length leaves the header count as it was, standing for a request without
    // Content-Length; "0" is a header that is present. /dataread tells them apart: 411 for the
    // first, accepted for the second.
    if (length) {
        head.contentLengthCount = 1;
        head.contentLength = length;
    }
    return head;
}

TEST(GateRequest, IdempotencyKeys) {
    // A key is 1 to 255 bytes of printable ASCII, blank included; " !~" touches both ends of that
    // range and the 255 and 256 byte strings both sides of the length limit. The bad key with a
    // NUL is built with an explicit size of 4, since the constructor would otherwise stop before
    // that byte.
    for (const std::string& good : {std::string("k"), std::string("order 77/2026-12-18"),
                                    std::string(" !~"), std::string(255, 'x')})
        EXPECT_TRUE(cvb::gate::ValidIdempotencyKey(good)) << good;
    for (const std::string& bad :
         {std::string(), std::string(256, 'x'), std::string("tab\there"), std::string("nul\0", 4),
          std::string("del\x7f"), std::string("caf\xc3\xa9"), std::string("line\n")})
        EXPECT_FALSE(cvb::gate::ValidIdempotencyKey(bad)) << bad;
}

// Status 0 lets the request through; any other value is the HTTP status to answer with. The rows
// also fix which check wins when several would fail: a GET on /dataread without a length is 405,
// not 411, and a transfer coding is 411 even beside a sound length. The route stays None when the
// refusal comes before the path is looked at, as with 401.
TEST(GateRequest, ScreenRules) {
    const size_t max = 1000;
    struct Case {
        const char* name;
        GateRequestHead head;
        const char* token;
        int status;
        GateRoute route;
    };
    GateRequestHead getIdentity;
    getIdentity.method = "GET";
    getIdentity.path = "/identity";

    // Takes the head by value, so the change is made to a copy and each row stays independent of
    // the others.
    auto with = [](GateRequestHead head, auto change) {
        change(head);
        return head;
    };
    // Sets count and value together, so key("") means a header that is present but empty: refused
    // on /dataread, ignored on /logoff. The inner lambda keeps only a view, which holds here
    // because the callers pass string literals.
    auto key = [](std::string_view value) {
        return [value](GateRequestHead& h) {
            h.idempotencyKeyCount = 1;
            h.idempotencyKey = value;
        };
    };
    const Case cases[] = {
        {"dataread", Post("/dataread", "10"), "", 0, GateRoute::DataRead},
        {"dataread at the limit", Post("/dataread", "1000"), "", 0, GateRoute::DataRead},
        {"empty dataread", Post("/dataread", "0"), "", 0, GateRoute::DataRead},
        {"logoff without body", Post("/logoff", nullptr), "", 0, GateRoute::LogOff},
        {"identity", getIdentity, "", 0, GateRoute::Identity},
        {"over the limit", Post("/dataread", "1001"), "", 413, GateRoute::DataRead},
        {"no length", Post("/dataread", nullptr), "", 411, GateRoute::DataRead},
        {"chunked", with(Post("/dataread", nullptr), [](auto& h) { h.hasTransferEncoding = true; }),
         "", 411, GateRoute::DataRead},
        {"chunked with a length",
         with(Post("/dataread", "10"), [](auto& h) { h.hasTransferEncoding = true; }), "", 411,
         GateRoute::DataRead},
        {"chunked logoff",
         with(Post("/logoff", nullptr), [](auto& h) { h.hasTransferEncoding = true; }), "", 411,
         GateRoute::LogOff},
        {"bad length", Post("/dataread", "12abc"), "", 400, GateRoute::DataRead},
        {"two lengths", with(Post("/dataread", "10"), [](auto& h) { h.contentLengthCount = 2; }),
         "", 400, GateRoute::DataRead},
        {"gzip body", with(Post("/dataread", "10"), [](auto& h) { h.contentEncoding = "gzip"; }),
         "", 415, GateRoute::DataRead},
        {"bad query", with(Post("/dataread", "10"), [](auto& h) { h.query = "request=x"; }), "",
         400, GateRoute::DataRead},
        {"unknown path", Post("/submit", "10"), "", 404, GateRoute::None},
        {"path with a trailing slash", Post("/dataread/", "10"), "", 404, GateRoute::None},
        {"get dataread", with(Post("/dataread", nullptr), [](auto& h) { h.method = "GET"; }), "",
         405, GateRoute::DataRead},
        {"post identity", Post("/identity", "0"), "", 405, GateRoute::Identity},
        {"token missing", Post("/dataread", "10"), "tok", 401, GateRoute::None},
        {"token wrong",
         with(Post("/dataread", "10"),
              [](auto& h) {
                  // "tak" has the same length as "tok", so comparing lengths alone would not catch
                  // it.
                  h.hasAuthorization = true;
                  h.authorization = "Bearer tak";
              }),
         "tok", 401, GateRoute::None},
        {"token right",
         with(Post("/dataread", "10"),
              [](auto& h) {
                  h.hasAuthorization = true;
                  h.authorization = "Bearer tok";
              }),
         "tok", 0, GateRoute::DataRead},
        {"token asked before the path is told", Post("/nowhere", "10"), "tok", 401,
         GateRoute::None},
        {"a NUL or CR in a value, whatever the token",
         with(Post("/dataread", "5"),
              [](auto& h) {
                  // The token is right here, so the 400 can only come from the forbidden byte, and
                  // the route of None shows that it is decided before the path is resolved.
                  h.hasAuthorization = true;
                  h.authorization = "Bearer tok";
                  h.forbiddenByte = true;
              }),
         "tok", 400, GateRoute::None},
        {"a key", with(Post("/dataread", "10"), key("order 1/x")), "", 0, GateRoute::DataRead},
        {"two keys",
         with(Post("/dataread", "10"),
              [](auto& h) {
                  // The single stored value "a" would be valid alone; the count of 2 is what gets
                  // the request refused.
                  h.idempotencyKeyCount = 2;
                  h.idempotencyKey = "a";
              }),
         "", 400, GateRoute::DataRead},
        {"an empty key", with(Post("/dataread", "10"), key("")), "", 400, GateRoute::DataRead},
        {"a key on another route", with(Post("/logoff", nullptr), key("")), "", 0,
         GateRoute::LogOff},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto screen = cvb::gate::ScreenRequest(c.head, c.token, max);
        EXPECT_EQ(screen.status, c.status);
        EXPECT_EQ(screen.route, c.route);
    }

    // An accepted request must also carry its parsed values out: the query gives 3 and -1, and the
    // length text "5" becomes the number 5.
    const auto screen = cvb::gate::ScreenRequest(
        with(Post("/dataread", "5"), [](auto& h) { h.query = "request=3&result=-1"; }), "", max);
    EXPECT_EQ(screen.query.request, 3);
    EXPECT_EQ(screen.query.result, -1);
    EXPECT_EQ(screen.contentLength, 5u);
    // The condition holds, since the method was set to GET above, so a POST to /identity is what
    // gets screened, and its 405 must name GET as the allowed method.
    EXPECT_STREQ(
        cvb::gate::ScreenRequest(
            getIdentity.method == "GET" ? Post("/identity", nullptr) : getIdentity, "", max)
            .allow,
        "GET");
}

// The raw bytes of a connection: the first head that the library would answer with a broken
// answer, or read short, is found however the bytes are split, with the requests before it.
TEST(GateRequest, RequestStreamFindsTheHeadsToRefuseFirst) {
    using namespace std::string_literals;
    const std::string get = "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n";
    // The length goes into the header as it stands, so a case can break the line itself:
    // "5\r\nContent-Length: 5" yields two length headers. The body need not match the stated
    // length either.
    auto post = [](const std::string& length, const std::string& body = "") {
        return "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: " + length + "\r\n\r\n" +
               body;
    };
    static const size_t kMaxHead = 256;
    static const size_t kAll = std::string::npos;
    const struct {
        const char* name;
        std::string stream;
        int refusal;
        // A request counts once its head has passed, not when its body ends: the row with "<do", 3
        // bytes of a stated 9, still expects 1.
        size_t before;  // complete requests before the settling head
        // True once the screen has nothing more to decide. With refusal 0 that means the rest is
        // left to the library or the transport, which is why the faulty "+1" head after the
        // chunked request is not refused here.
        bool settled;
        // How many of the bytes the library may be handed (kAll: every byte of the stream); the
        // head in progress, or a refused one, is held back.
        size_t handed = kAll;
    } cases[] = {
        {"sound requests", get + post("5", "<doc>") + get, 0, 3, false},
        {"a plus sign", post("+5", "<doc>"), 400, 0, true, 0},
        {"hexadecimal", post("0x10"), 400, 0, true, 0},
        {"negative", post("-1"), 400, 0, true, 0},
        {"a list", post("5, 5", "<doc>"), 400, 0, true, 0},
        {"empty", post(""), 400, 0, true, 0},
        {"thirty digits", post(std::string(30, '1')), 413, 0, true, 0},
        {"the library's unknown size", post("18446744073709551615"), 413, 0, true, 0},
        {"blanks before digits are fine", post(" \t5", "<doc>"), 0, 1, false},
        // The library skips blanks before the value only: one after it is its broken answer.
        {"a blank after the digits", post("5 ", "<doc>"), 400, 0, true, 0},
        {"a tab after the digits", post("5\t", "<doc>"), 400, 0, true, 0},
        {"folded onto a second line", post("5\r\n 5", "<doc>"), 400, 0, true, 0},
        {"behind a sound request", post("2", "ab") + get + post("1x"), 400, 2, true,
         post("2", "ab").size() + get.size()},
        {"a body that looks like a head is passed over",
         post("35", "POST / HTTP/1.1\r\nContent-Length: +1") + get, 0, 2, false},
        {"a NUL in a value", "GET /identity HTTP/1.1\r\nAuthorization: Bearer t\0x\r\n\r\n"s, 400,
         0, true, 0},
        {"a bare CR in a value", "GET /identity HTTP/1.1\r\nX-A: a\rb\r\n\r\n", 400, 0, true, 0},
        {"a NUL in the request line", "GET /iden\0tity HTTP/1.1\r\n\r\n"s, 400, 0, true, 0},
        {"bare line ends", "GET /identity HTTP/1.1\nHost: x\n\n" + get, 0, 2, false},
        {"empty lines before a request", "\r\n\r\n" + get, 0, 1, false},
        {"chunked is the transport's to refuse",
         "POST /dataread HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n+5\r\n" + post("+1"), 0,
         0, true},
        {"two lengths are the transport's", post("5\r\nContent-Length: 5", "<doc>") + post("x"), 0,
         0, true},
        {"a POST without length", "POST /logoff HTTP/1.1\r\n\r\n" + post("x"), 0, 0, true},
        {"a head over the limit is the library's",
         "GET /identity HTTP/1.1\r\nX-Pad: " + std::string(300, 'p') + "\r\nContent-Length: +1", 0,
         0, true},
        {"a head still coming is held back", get + "POST /dataread HTTP/1.1\r\nContent-Le", 0, 1,
         false, get.size()},
        {"a body is handed on as it comes", post("9", "<do"), 0, 1, false},
        // A request line the library would close the connection on without a word.
        {"one word", get + "HELLO\r\n\r\n", 400, 1, true, get.size()},
        {"a blank before the method", " GET /identity HTTP/1.1\r\n\r\n", 400, 0, true, 0},
        {"tabs for blanks", "GET\t/identity\tHTTP/1.1\r\n\r\n", 400, 0, true, 0},
        {"a TLS hello, before any line end", "\x16\x03\x01\x02", 400, 0, true, 0},
        {"bytes that are no text", "\x80\x81\x82\r\n\r\n", 400, 0, true, 0},
        // The library answers these itself, in one framed answer.
        {"two words", "HELLO WORLD\r\n\r\n", 0, 1, false},
        {"another version", "GET /identity HTTP/2.0\r\n\r\n", 0, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The whole stream at once, single bytes and sevens must all give the same outcome, so a
        // line end or header name split between two pieces cannot change it.
        for (const size_t piece : {c.stream.size(), size_t{1}, size_t{7}}) {
            SCOPED_TRACE(piece);
            cvb::gate::RequestStreamScreen screen(kMaxHead);
            size_t fed = 0;
            // The position moves on by a full piece whatever Feed took. That loses nothing,
            // because Feed may take less than it was given only when it settles, which ends the
            // loop.
            for (size_t at = 0; at < c.stream.size() && !screen.Settled(); at += piece) {
                std::string_view next = std::string_view(c.stream).substr(at, piece);
                // A body is passed over without being fed, as the transport does.
                const uint64_t skip = std::min<uint64_t>(screen.BodyLeft(), next.size());
                // This matters when a body runs over into a later piece. With single bytes and a
                // body of "<doc>", five rounds skip one byte each and feed an empty view; with the
                // whole stream in one piece nothing is skipped here and Feed itself passes the
                // body.
                screen.Skip(skip);
                next.remove_prefix(static_cast<size_t>(skip));
                const size_t taken = screen.Feed(next);
                EXPECT_TRUE(taken == next.size() || screen.Settled());
                fed += static_cast<size_t>(skip) + taken;
            }
            EXPECT_EQ(screen.Refusal(), c.refusal);
            EXPECT_EQ(screen.RequestsBefore(), c.before);
            EXPECT_EQ(screen.Settled(), c.settled);
            // Once settled without a refusal, what follows goes to the library unscreened.
            const size_t handed =
                screen.Settled() && screen.Refusal() == 0 ? c.stream.size() : fed - screen.Held();
            // Skipped and fed bytes count as handed on, less those still held. For the bad head
            // behind two sound requests, that leaves exactly the size of the two.
            EXPECT_EQ(handed, c.handed == kAll ? c.stream.size() : c.handed);
        }
    }
}

TEST(GateRequest, ForbiddenBytesInAHeaderValue) {
    using namespace std::string_literals;
    EXPECT_FALSE(cvb::gate::HasForbiddenByte("Bearer tok"));
    EXPECT_FALSE(cvb::gate::HasForbiddenByte(""));
    // The s suffix keeps the bytes from the NUL onwards; as a plain C string the value would end
    // at "tok" and look like the accepted one above.
    EXPECT_TRUE(cvb::gate::HasForbiddenByte("Bearer tok\0en"s));
    EXPECT_TRUE(cvb::gate::HasForbiddenByte("a\rb"));
}

}  // namespace

// Tests defined below this function run too, because TEST registers them during static
// initialisation, before main starts.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Non-zero when a test failed, which makes the process exit status report it.
    return RUN_ALL_TESTS();
}

namespace {

// Every answer the gate gives is framed by the one plan: the raw bytes say it all.
TEST(GateAnswer, FramedBytes) {
    using cvb::gate::GateAnswer;
    GateAnswer document;
    document.contentType = "application/xml";
    document.body = "<doc/>";
    // A result that is set becomes a header line of its own, even when negative; the answers that
    // leave it unset have no such line.
    document.result = -1;
    GateAnswer notAllowed;
    notAllowed.status = 405;
    notAllowed.allow = "POST";
    // Sets the allowed method on a 404 to show that the status decides: the header must not appear
    // in the bytes.
    GateAnswer allowOnlyFor405;
    allowOnlyFor405.status = 404;
    allowOnlyFor405.allow = "POST";
    GateAnswer unauthorised;
    unauthorised.status = 401;
    GateAnswer cutShort;
    cutShort.status = 400;
    cutShort.close = true;
    GateAnswer tooLarge;
    tooLarge.status = 413;
    tooLarge.close = true;
    // A refusal with its own body keeps that text, while the ones above with an empty body get a
    // standard text for their status.
    GateAnswer handlerRefusal;
    handlerRefusal.status = 422;
    handlerRefusal.body = "the key came with other bytes\n";
    // Left at its defaults: status 200, text/plain and no body. Unlike a refusal it gets no
    // standard text, so its length must be 0.
    GateAnswer emptyOk;
    const struct {
        const char* what;
        GateAnswer answer;
        std::string bytes;
    } cases[] = {
        {"a document with its result", document,
         "HTTP/1.1 200 OK\r\nContent-Type: application/xml\r\nCVane-Result: -1\r\n"
         "Content-Length: 6\r\n\r\n<doc/>"},
        {"an empty 200 keeps its empty body", emptyOk,
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 0\r\n\r\n"},
        {"405 names the method", notAllowed,
         "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain\r\nAllow: POST\r\n"
         "Content-Length: 19\r\n\r\nmethod not allowed\n"},
        {"Allow only on a 405", allowOnlyFor405,
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n"
         "not found\n"},
        {"401 names the scheme", unauthorised,
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nWWW-Authenticate: Bearer\r\n"
         "Content-Length: 23\r\n\r\nauthorisation required\n"},
        {"a body cut short, the connection ending", cutShort,
         "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain\r\nConnection: close\r\n"
         "Content-Length: 12\r\n\r\nbad request\n"},
        {"an unsound length too large", tooLarge,
         "HTTP/1.1 413 Content Too Large\r\nContent-Type: text/plain\r\nConnection: close\r\n"
         "Content-Length: 38\r\n\r\ndocument larger than the gate accepts\n"},
        {"a handler's own refusal text", handlerRefusal,
         "HTTP/1.1 422 Unprocessable Content\r\nContent-Type: text/plain\r\n"
         "Content-Length: 30\r\n\r\nthe key came with other bytes\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole answer is compared as one string, so header order, line ends and the computed
        // length are all fixed. "method not allowed" and its newline make the 19 stated in the 405
        // row.
        EXPECT_EQ(cvb::gate::AnswerBytes(cvb::gate::PlanAnswer(c.answer)), c.bytes);
    }
}

}  // namespace
