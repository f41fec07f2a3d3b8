/*
 * Compares and upper-cases text by ASCII rules, parses decimal numbers and runs iconv over a whole
 * input. Both case-insensitive comparisons fold bytes through one function, the prefix test being
 * an equality test on a cut of the text. The conversion opens its own iconv descriptor for each
 * call, so nothing is shared between calls.
 */
#include "platform/Text.h"

#include <iconv.h>

#include <cerrno>
#include <charconv>

namespace cvb {
namespace {

char LowerAscii(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    return true;
}

bool StartsWithIgnoringAsciiCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           EqualsIgnoringAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string UpperAscii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return out;
}

std::optional<int32_t> ParseInt32(std::string_view text) {
    const std::string_view digits = text.starts_with('-') ? text.substr(1) : text;
    // A lone "-" ends here, as does an empty text.
    if (digits.empty()) return std::nullopt;
    for (char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    int32_t value = 0;
    // Takes the text with its sign, so "-2147483648" still fits while "2147483648" gives a range
    // error.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<std::string> ConvertCharset(std::string_view input, const char* to, const char* from,
                                          const ConversionFallback* fallback) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
    std::string out;
    out.reserve(input.size());
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[1024];
    bool converted = true;
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        const size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, static_cast<size_t>(outPtr - buffer));
        // E2BIG only means the buffer is full: iconv has already moved the input position on, and
        // the next round starts with an empty buffer.
        if (rc != static_cast<size_t>(-1) || errno == E2BIG) continue;
        // EILSEQ or EINVAL: a sequence that does not convert, or one cut off at the end.
        if (!fallback) {
            converted = false;
            break;
        }
        size_t step = fallback->skip;
        if (step == 0) {
            // Counts the lead byte and its continuation bytes: for E2 82 AC the step grows to 3,
            // so one fallback text replaces the whole character.
            step = 1;
            while (step < inLeft && (static_cast<unsigned char>(in[step]) & 0xC0) == 0x80) ++step;
        }
        // Without this limit a skip longer than the rest would wrap the unsigned count.
        if (step > inLeft) step = inLeft;
        in += step;
        inLeft -= step;
        out.append(fallback->text);
    }
    iconv_close(cd);
    if (!converted) return std::nullopt;
    return out;
}

}  // namespace cvb
