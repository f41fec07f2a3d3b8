#include "platform/Clock.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "FixedClock.h"

namespace {

class ClockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(std::setlocale(LC_TIME, "C"), nullptr); }
};

TEST_F(ClockTest, TextsAreTheLocalTimeInTheTimeLocale) {
    const auto instant = LocalInstant(2026, 3, 4, 13, 5, 9);
    EXPECT_EQ(cvb::ShortDate(instant), "03/04/26");
    EXPECT_EQ(cvb::LocalTimeText(instant, "%X"), "13:05:09");
    EXPECT_EQ(cvb::LocalTimeText(instant, "%Y-%m-%d %H:%M:%S"), "2026-03-04 13:05:09");
    // The last second of a day and the first of the next.
    EXPECT_EQ(cvb::ShortDate(LocalInstant(2026, 12, 31, 23, 59, 59)), "12/31/26");
    EXPECT_EQ(cvb::ShortDate(LocalInstant(2026, 12, 31, 23, 59, 59) + std::chrono::seconds(1)),
              "01/01/27");
    // A text beyond what the routine holds comes back empty, not cut.
    EXPECT_EQ(cvb::LocalTimeText(instant, std::string(300, 'x').c_str()), "");
}

TEST_F(ClockTest, SystemClockReadsTheSystemsTime) {
    const cvb::Clock clock = cvb::SystemClock();
    const auto before = std::chrono::system_clock::now();
    const auto read = clock();
    const auto after = std::chrono::system_clock::now();
    EXPECT_LE(before, read);
    EXPECT_LE(read, after);
}

}  // namespace
