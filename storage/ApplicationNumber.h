// ApplicationNumber: the one reading and writing of the department's numbering.
//
// The counter (field 1 of the record "Counter" in BuildControl_SAPCounter) holds, as decimal
// text, the numeric part of the last application number issued; it is empty before the first.
// An application number has one of two forms: "1", the very first one drawn from an empty
// counter, and "BCUID-" followed by the counter's value in plain decimal digits for every later
// one (a counter that holds "0" gives "BCUID-1").
//
// The DataRead handler reads the counter to draw a number, cvbadmin reads the counter and the
// stored numbers to check them, and the metrics read the counter to show it; all three read them
// here, so that a text the handler numbers from is never a breach for cvbadmin. It lives in
// storage/, beside the schema that names the counter: the lowest layer that the handler, cvbadmin
// and the metrics all include.
//
// Pure functions of their arguments; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvb {

// The form of the very first application number.
inline constexpr std::string_view kFirstApplicationNumber = "1";

// The value of a counter text. The empty text is 0: no number has been issued yet. Any other text
// must read as a whole number from 0 to the largest 64-bit value: decimal digits (leading zeros
// allowed), at most one '+' directly before them, and blanks (spaces and tabs) around. A '+' is
// accepted because the handler has always numbered from such a counter, so a database whose
// counter was edited by hand to "+41" keeps working. Nothing for every other text: blanks only,
// any '-' (also "-0": a counter is a count), a fraction, an exponent, a base prefix, letters,
// digits split by a blank, a value beyond 64 bits.
std::optional<int64_t> CounterValue(std::string_view text);

// The counter text for `value`: plain decimal digits, as the handler writes it.
std::string CounterText(int64_t value);

// "BCUID-" and `value` in plain decimal digits: the form of every number but the very first.
std::string PrefixedApplicationNumber(int64_t value);

// The numeric value of an application number of either form: 1 for "1", n for "BCUID-" and the
// digits of n (n from 1, no sign, no leading zeros, no blanks); nothing for any other text, such
// as "BCUID-07", "bcuid-7", "BCUID-0" or "01". So a number the handler issues always reads, and a
// hand-edited one that it would never issue does not.
std::optional<int64_t> ApplicationNumberValue(std::string_view number);

// The name of the numbers whose value is `value` (1 or more): "1" for 1, the form the first
// number takes, else PrefixedApplicationNumber.
std::string ApplicationNumberOf(int64_t value);

}  // namespace cvb
