/*
 * Exercises the text helpers of cvb: comparison and upper-casing that touch ASCII letters alone,
 * strict parsing of 32-bit decimals, and charset conversion. Most checks run a table of inputs
 * beside expected results. Parsing and conversion answer an optional, so std::nullopt marks
 * refused input and stays distinct from a valid zero or an empty text. The tests share no state
 * and can run in any order.
 */
#include "platform/Text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Text, ComparesIgnoringTheCaseOfAsciiLettersOnly) {
    const struct {
        const char* a;
        const char* b;
        bool equal;
    } cases[] = {
        {"Embedded", "eMBEDDED", true},
        {"UTF-8", "utf-8", true},
        {"", "", true},
        {"abc", "abcd", false},
        {"a-z", "A-Z", true},
        {"@[`{", "`{@[", false},          // the neighbours of the letters are no letters
        {"\xC3\xA9", "\xC3\x89", false},  // é and É: not ASCII, compared as bytes
        {"\xC9", "\xE9", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cvb::EqualsIgnoringAsciiCase(c.a, c.b), c.equal) << c.a << " / " << c.b;
        // The swapped call catches a comparison that stops at the end of its first argument: "abc"
        // must differ from "abcd" from either side.
        EXPECT_EQ(cvb::EqualsIgnoringAsciiCase(c.b, c.a), c.equal) << c.b << " / " << c.a;
    }
    EXPECT_TRUE(cvb::StartsWithIgnoringAsciiCase("<?XML version", "<?xml"));
    EXPECT_TRUE(cvb::StartsWithIgnoringAsciiCase("abc", ""));
    EXPECT_FALSE(cvb::StartsWithIgnoringAsciiCase("<?xm", "<?xml"));
    EXPECT_EQ(cvb::UpperAscii("Software\\caf\xC3\xA9 z{"), "SOFTWARE\\CAF\xC3\xA9 Z{");
}

TEST(Text, ParsesWholeDecimal32BitNumbersOnly) {
    const struct {
        const char* text;
        std::optional<int32_t> value;
    } cases[] = {
        {"0", 0},
        {"-1", -1},
        {"007", 7},
        {"2147483647", 2147483647},
        {"-2147483648", INT32_MIN},
        {"2147483648", std::nullopt},
        {"-2147483649", std::nullopt},
        {"", std::nullopt},
        {"-", std::nullopt},
        {"+5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"--5", std::nullopt},
        {"-+5", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
    };
    // One step beyond either limit, such as 2147483648, has to give std::nullopt; a parser that
    // wraps or clamps would give a number and fail here.
    for (const auto& c : cases) EXPECT_EQ(cvb::ParseInt32(c.text), c.value) << c.text;
}

TEST(Text, ConvertsCharsetsStrictlyOrWithAFallback) {
    EXPECT_EQ(cvb::ConvertCharset("caf\xE9", "UTF-8", "ISO-8859-1"), "caf\xC3\xA9");
    EXPECT_EQ(cvb::ConvertCharset("", "UTF-8", "ISO-8859-1"), "");
    // More than one buffer's worth comes out whole.
    const std::string latin(5000, '\xE9');
    std::string utf8;
    // One Latin-1 byte E9 becomes the two bytes C3 A9, so 5000 bytes in must give 10000 out.
    for (size_t i = 0; i < latin.size(); ++i) utf8 += "\xC3\xA9";
    EXPECT_EQ(cvb::ConvertCharset(latin, "UTF-8", "ISO-8859-1"), utf8);

    // A character the target cannot hold, and a cut-off sequence at the end.
    EXPECT_EQ(cvb::ConvertCharset("a\xE2\x82\xAC"
                                  "b",
                                  "ISO-8859-1", "UTF-8"),
              std::nullopt);
    EXPECT_EQ(cvb::ConvertCharset("ab\xC3", "ISO-8859-1", "UTF-8"), std::nullopt);
    const cvb::ConversionFallback question{"?", 0};
    // The three bytes of the euro sign yield a single question mark, and the cut-off C3 yields the
    // second. The literal is split before b because b is a hex digit and would otherwise join the
    // escape.
    EXPECT_EQ(cvb::ConvertCharset("a\xE2\x82\xAC"
                                  "b\xC3",
                                  "ISO-8859-1", "UTF-8", &question),
              "a?b?");
    const cvb::ConversionFallback replacement{"\xEF\xBF\xBD", 1};
    // FF and FE are replaced one by one, so two bad bytes give two replacement characters.
    EXPECT_EQ(cvb::ConvertCharset("a\xFF\xFE"
                                  "b",
                                  "UTF-8", "UTF-8", &replacement),
              "a\xEF\xBF\xBD\xEF\xBF\xBD"
              "b");

    EXPECT_EQ(cvb::ConvertCharset("x", "UTF-8", "NO-SUCH-CHARSET"), std::nullopt);
    // A fallback covers characters that cannot be converted; it does not rescue an unknown charset
    // name.
    EXPECT_EQ(cvb::ConvertCharset("x", "UTF-8", "NO-SUCH-CHARSET", &question), std::nullopt);
}

}  // namespace
