/*
 * Converts between counter texts, application numbers and 64-bit values, purely by string work.
 * Each reader first strips what its own form allows, then hands the rest to one strict digit
 * parser, so sign, blank and prefix rules stay outside that parser.
 */
#include "storage/ApplicationNumber.h"

#include <charconv>

namespace cvb {
namespace {

constexpr std::string_view kPrefix = "BCUID-";
constexpr std::string_view kBlanks = " \t";

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

// `digits` as a number, when it is one or more decimal digits and nothing else and fits.
std::optional<int64_t> Digits(std::string_view digits) {
    // The first character must be a digit because from_chars would itself accept a minus sign and
    // read "-5" as -5.
    if (digits.empty() || !IsDigit(digits.front())) return std::nullopt;
    int64_t value = 0;
    const char* end = digits.data() + digits.size();
    const auto [stop, error] = std::from_chars(digits.data(), end, value);
    // from_chars stops quietly at the first non-digit, so "12a" is caught by the end check and an
    // overflow by the error code.
    if (error != std::errc() || stop != end) return std::nullopt;
    return value;
}

}  // namespace

std::optional<int64_t> CounterValue(std::string_view text) {
    if (text.empty()) return 0;
    const size_t first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
    // Only one plus goes: " +41 " gives 41, while "++41" leaves "+41", which Digits refuses.
    if (text.front() == '+') text.remove_prefix(1);
    return Digits(text);
}

std::string CounterText(int64_t value) {
    return std::to_string(value);
}

std::string PrefixedApplicationNumber(int64_t value) {
    return std::string(kPrefix) + std::to_string(value);
}

std::optional<int64_t> ApplicationNumberValue(std::string_view number) {
    if (number == kFirstApplicationNumber) return 1;
    if (!number.starts_with(kPrefix)) return std::nullopt;
    number.remove_prefix(kPrefix.size());
    if (number.starts_with('0')) return std::nullopt;
    return Digits(number);
}

std::string ApplicationNumberOf(int64_t value) {
    // "1" and "BCUID-1" both read as 1, so going back from the value gives "1" for either.
    return value == 1 ? std::string(kFirstApplicationNumber) : PrefixedApplicationNumber(value);
}

}  // namespace cvb
