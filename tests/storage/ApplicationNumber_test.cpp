// The counter's text and the two forms of an application number, as the handler, cvbadmin and
// the metrics read them.
#include "storage/ApplicationNumber.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

TEST(ApplicationNumber, CounterTexts) {
    const struct {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {
        {"", 0},  // no number issued yet
        {"0", 0},
        {"41", 41},
        {"010", 10},
        {"+5", 5},  // what the handler has always numbered from
        {"\t7 ", 7},
        {" +17 ", 17},
        {"9223372036854775807", kMax},
        // Refused: the handler answers 1 and cvbadmin verify names a breach.
        {"  ", std::nullopt},
        {"+", std::nullopt},
        {"++5", std::nullopt},
        {"+-5", std::nullopt},
        {"+ 5", std::nullopt},
        {"-5", std::nullopt},
        {"-0", std::nullopt},
        {"4.5", std::nullopt},
        {"1e3", std::nullopt},
        {"0x10", std::nullopt},
        {"5 5", std::nullopt},
        {"12x", std::nullopt},
        {"abc", std::nullopt},
        {"\n5", std::nullopt},
        {"5\r", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cvb::CounterValue(c.text), c.value) << '"' << c.text << '"';
}

TEST(ApplicationNumber, NumberForms) {
    const struct {
        const char* number;
        std::optional<int64_t> value;
    } cases[] = {
        {"1", 1},
        {"BCUID-1", 1},  // drawn from a counter that held "0"
        {"BCUID-2", 2},
        {"BCUID-9223372036854775807", kMax},
        // No number the handler issues.
        {"", std::nullopt},
        {"0", std::nullopt},
        {"01", std::nullopt},
        {"2", std::nullopt},
        {"BCUID-", std::nullopt},
        {"BCUID-0", std::nullopt},
        {"BCUID-07", std::nullopt},
        {"BCUID-+7", std::nullopt},
        {"BCUID--7", std::nullopt},
        {"BCUID-7x", std::nullopt},
        {"BCUID-7 ", std::nullopt},
        {" BCUID-7", std::nullopt},
        {"bcuid-7", std::nullopt},
        {"BCUID 7", std::nullopt},
        {"../x", std::nullopt},
        {"BCUID-99999999999999999999", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cvb::ApplicationNumberValue(c.number), c.value) << '"' << c.number << '"';
}

// What is written reads back as the value it was written for, so a counter the handler saved is
// one it numbers from again, and a number it issued is one cvbadmin accepts.
TEST(ApplicationNumber, WrittenFormsReadBack) {
    EXPECT_EQ(cvb::kFirstApplicationNumber, "1");
    EXPECT_EQ(cvb::CounterText(42), "42");
    EXPECT_EQ(cvb::PrefixedApplicationNumber(42), "BCUID-42");
    EXPECT_EQ(cvb::ApplicationNumberOf(1), "1");
    EXPECT_EQ(cvb::ApplicationNumberOf(2), "BCUID-2");
    for (int64_t value : {int64_t{1}, int64_t{2}, int64_t{10}, int64_t{1000000000000000}, kMax}) {
        SCOPED_TRACE(value);
        EXPECT_EQ(cvb::CounterValue(cvb::CounterText(value)), value);
        EXPECT_EQ(cvb::ApplicationNumberValue(cvb::PrefixedApplicationNumber(value)), value);
        EXPECT_EQ(cvb::ApplicationNumberValue(cvb::ApplicationNumberOf(value)), value);
    }
    EXPECT_EQ(cvb::CounterValue(cvb::CounterText(0)), 0);
}

}  // namespace
