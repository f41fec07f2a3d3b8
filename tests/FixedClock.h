// A fixed instant for the tests of routines that take a cvb::Clock: the tests then know the date
// and time those routines stamp, whatever the day and the time zone they run in.
#pragma once

#include <chrono>
#include <ctime>

#include "platform/Clock.h"

// The instant at which the local clock shows the given date and time.
inline std::chrono::system_clock::time_point LocalInstant(int year, int month, int day, int hour,
                                                          int minute, int second) {
    std::tm local{};
    local.tm_year = year - 1900;
    local.tm_mon = month - 1;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    local.tm_sec = second;
    local.tm_isdst = -1;
    return std::chrono::system_clock::from_time_t(std::mktime(&local));
}

// A clock that always answers `instant`.
inline cvb::Clock FixedClock(std::chrono::system_clock::time_point instant) {
    return [instant] { return instant; };
}
