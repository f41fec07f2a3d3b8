#include "platform/Utf8.h"

#include <gtest/gtest.h>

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
        char32_t code;
        EXPECT_EQ(cvb::utf8::Decode(bad, 0, code), 0u) << bad;
    }
    char32_t code;
    EXPECT_EQ(cvb::utf8::Decode("ab", 2, code), 0u);  // past the end
}

}  // namespace
