// Clock: where the program reads the time. Routines that stamp what they record (the date a
// submission was accepted, the date and time of a reported failure) take a Clock, so that tests
// give them a fixed instant; the program passes SystemClock(). A Clock is called from the thread
// of the routine that holds it and must not throw.
//
// The texts are the C library's: the instant in the local time zone (TZ), formatted by strftime
// in the LC_TIME locale in force, so a program calls setlocale() first.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace cvb {

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The system's clock (std::chrono::system_clock::now).
Clock SystemClock();

// Where deadlines read the time: a clock that never goes back. Tests give a routine that takes one
// a clock they move by hand, so its deadlines pass without waiting.
using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

// std::chrono::steady_clock::now.
SteadyClock MonotonicClock();

// `when` in local time, formatted by strftime with `format`; empty when the text would be longer
// than 255 bytes or `when` has no local time.
std::string LocalTimeText(std::chrono::system_clock::time_point when, const char* format);

// The short date of `when` ("%x": "03/04/26" in the C locale, "04.03.2026" in de_DE).
std::string ShortDate(std::chrono::system_clock::time_point when);

}  // namespace cvb
