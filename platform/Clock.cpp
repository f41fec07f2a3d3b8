/*
 * Supplies the real clocks as callables and formats instants as local text through one fixed
 * buffer.
 */
#include "platform/Clock.h"

#include <ctime>

namespace cvb {

Clock SystemClock() {
    return [] { return std::chrono::system_clock::now(); };
}

SteadyClock MonotonicClock() {
    return [] { return std::chrono::steady_clock::now(); };
}

std::string LocalTimeText(std::chrono::system_clock::time_point when, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    if (!localtime_r(&seconds, &local)) return std::string();
    char text[256];
    // strftime returns 0 when text and terminator exceed 256 bytes, leaving the buffer
    // unspecified, so the string is built from the length.
    const size_t length = std::strftime(text, sizeof text, format, &local);
    return std::string(text, length);
}

std::string ShortDate(std::chrono::system_clock::time_point when) {
    return LocalTimeText(when, "%x");
}

}  // namespace cvb
