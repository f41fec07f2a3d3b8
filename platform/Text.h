// Small text helpers that several layers need: ASCII case-insensitive comparison, a strict
// 32-bit number parser and one iconv conversion loop. Pure functions of their arguments (the
// conversion reads nothing but iconv's tables); safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvb {

// True when `a` and `b` hold the same bytes but for the case of the ASCII letters. Bytes of 0x80
// and above compare as they are, so the answer never depends on the locale.
bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b);

// True when `text` begins with `prefix`, compared as EqualsIgnoringAsciiCase does.
bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix);

// `text` with the ASCII letters a-z made upper case; every other byte unchanged.
std::string UpperAscii(std::string_view text);

// The whole of `text` as a decimal 32-bit number: an optional '-' and one or more digits, nothing
// else (no blanks, no '+', no base prefix). Nothing when the text is not one or is out of range.
std::optional<int32_t> ParseInt32(std::string_view text);

// What a conversion puts in place of an input sequence that the target cannot hold or that does
// not decode: `text`, after skipping `skip` input bytes (0: one UTF-8 sequence, the lead byte
// and its continuation bytes).
struct ConversionFallback {
    std::string_view text;
    size_t skip;
};

// `input` converted by iconv from the character set `from` to `to`. Without a fallback the first
// sequence that does not convert ends the conversion with nothing; with one, each such sequence is
// replaced and the conversion goes on. Nothing, too, when iconv knows either character set not.
std::optional<std::string> ConvertCharset(std::string_view input, const char* to, const char* from,
                                          const ConversionFallback* fallback = nullptr);

}  // namespace cvb
