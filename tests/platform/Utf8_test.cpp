/*
 * Checks decoding and encoding of single UTF-8 sequences and the search for the first byte that
 * starts no character XML allows. Two tables carry the search tests: one of valid characters at
 * the edges of the ranges, one of malformed or forbidden sequences by class. Decode answers the
 * number of bytes it read, with 0 for a refusal, while FirstNonXmlChar answers a byte offset, or
 * npos when the whole text passes.
 */
#include "platform/Utf8.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

TEST(Utf8, DecodesAndAppendsEveryLength) {
    const struct {
        const char* bytes;
        char32_t code;
    } cases[] = {
        {"A", U'A'},
        {"\xC3\xA9", U'\u00E9'},
        {"\xE2\x82\xAC", U'\u20AC'},
        {"\xF0\x9F\x8F\xA0", U'\U0001F3E0'},
    };
    for (const auto& c : cases) {
        const std::string text = c.bytes;
        char32_t code = 0;
        // Each row is one character, so the length read must equal the size of the text, from 1
        // byte for A to 4 for the last row. Appending the decoded code must then restore the same
        // bytes.
        EXPECT_EQ(cvb::utf8::Decode(text, 0, code), text.size()) << text;
        EXPECT_EQ(code, c.code);
        std::string out;
        cvb::utf8::Append(code, out);
        EXPECT_EQ(out, text);
    }
}

TEST(Utf8, RefusesBytesThatAreNoSequence) {
    for (const char* bad :
         {"\x80", "\xC3", "\xE2\x82", "\xC3\x41", "\xFF", "\xF8\x80\x80\x80\x80"}) {
        // Left unset because a refusal is judged by the returned 0 alone; nothing is expected of
        // the code itself.
        char32_t code;
        EXPECT_EQ(cvb::utf8::Decode(bad, 0, code), 0u) << bad;
    }
    char32_t code;
    EXPECT_EQ(cvb::utf8::Decode("ab", 2, code), 0u);  // past the end
}

// The characters XML allows, at the edges of each range and each length of sequence.
const std::string kXmlChars[] = {
    "\t",
    "\n",
    "\r",
    " ",
    "~",
    "\x7F",
    "\xC2\x80",
    "\xDF\xBF",  // U+0080, U+07FF
    "\xE0\xA0\x80",
    "\xED\x9F\xBF",  // U+0800, U+D7FF
    "\xEE\x80\x80",
    "\xEF\xBF\xBD",  // U+E000, U+FFFD
    "\xF0\x90\x80\x80",
    "\xF4\x8F\xBF\xBF",  // U+10000, U+10FFFF
};

// Bytes that begin no such character, by class.
const struct {
    const char* what;
    // A std::string rather than a char pointer, because the NUL row holds a zero byte that would
    // end a C string and leave empty text to test.
    std::string bytes;
} kNotXmlChars[] = {
    {"NUL", "\0"s},
    {"control character", "\x01"},
    {"escape", "\x1B"},
    {"lone continuation byte", "\x80"},
    {"continuation byte at the top", "\xBF"},
    {"overlong two-byte NUL", "\xC0\x80"},
    {"overlong two-byte '<'", "\xC0\xBC"},
    {"overlong two-byte U+007F", "\xC1\xBF"},
    {"overlong three-byte 'A'", "\xE0\x81\x81"},
    {"overlong three-byte U+07FF", "\xE0\x9F\xBF"},
    {"overlong four-byte 'A'", "\xF0\x80\x81\x81"},
    {"overlong four-byte U+FFFD", "\xF0\x8F\xBF\xBD"},
    {"first surrogate", "\xED\xA0\x80"},
    {"last surrogate", "\xED\xBF\xBF"},
    {"U+FFFE", "\xEF\xBF\xBE"},
    {"U+FFFF", "\xEF\xBF\xBF"},
    {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
    {"lead byte F5", "\xF5\x80\x80\x80"},
    {"five-byte form", "\xF8\x88\x80\x80\x80"},
    {"byte FE", "\xFE"},
    {"byte FF", "\xFF"},
    {"two-byte form cut short", "\xC3"},
    {"three-byte form cut short", "\xE2\x82"},
    {"four-byte form cut short", "\xF0\x9F\x8F"},
    {"lead byte before ASCII", "\xC3("},
    {"lead byte before a lead byte", "\xE2\xE2\x82\xAC"},
};

TEST(Utf8, EveryCharacterXmlAllowsPasses) {
    std::string all;
    for (const std::string& c : kXmlChars) {
        EXPECT_EQ(cvb::utf8::FirstNonXmlChar(c), std::string::npos) << c;
        // Joining the characters puts sequences of different lengths next to each other, so a
        // wrong step after one of them shows up in the search over the whole.
        all += c;
    }
    EXPECT_EQ(cvb::utf8::FirstNonXmlChar(all), std::string::npos);
    EXPECT_EQ(cvb::utf8::FirstNonXmlChar(""), std::string::npos);
}

// Each bad sequence is found at its first byte wherever it stands: alone, behind ASCII that the
// check reads eight bytes at a time, behind other characters, and at the very end.
TEST(Utf8, FirstNonXmlCharFindsEachClassAtItsFirstByte) {
    for (const auto& c : kNotXmlChars) {
        SCOPED_TRACE(c.what);
        // Lengths 0 to 19 put the bad byte at each offset within an eight-byte block, behind none,
        // one or two complete blocks.
        for (size_t before = 0; before < 20; ++before) {
            const std::string lead = std::string(before, 'a');
            // With a tail, a sequence cut short meets an ordinary letter where a continuation byte
            // is due; without one, in the next check, it meets the end of the text.
            EXPECT_EQ(cvb::utf8::FirstNonXmlChar(lead + c.bytes + "tail of the text"), before);
            EXPECT_EQ(cvb::utf8::FirstNonXmlChar(lead + c.bytes), before);
        }
        const std::string mixed = "line\n\tCaf\xC3\xA9 \xE2\x82\xAC\xF0\x9F\x8F\xA0\r\n";
        // The result counts bytes, not characters: the mixed text is 21 bytes long, so the bad
        // sequence is reported at 21.
        EXPECT_EQ(cvb::utf8::FirstNonXmlChar(mixed + c.bytes + mixed), mixed.size());
    }
}

}  // namespace
