#include "platform/Utf8.h"

#include <cstdint>
#include <cstring>

namespace cvb::utf8 {

size_t Decode(std::string_view text, size_t pos, char32_t& code) {
    if (pos >= text.size()) return 0;
    const unsigned char lead = static_cast<unsigned char>(text[pos]);
    const size_t length = lead < 0x80           ? 1
                          : (lead >> 5) == 0x6  ? 2
                          : (lead >> 4) == 0xE  ? 3
                          : (lead >> 3) == 0x1E ? 4
                                                : 0;
    if (length == 0 || pos + length > text.size()) return 0;
    code = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
        const unsigned char next = static_cast<unsigned char>(text[pos + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    return length;
}

void Append(char32_t code, std::string& out) {
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

namespace {

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighBits = 0x8080808080808080ull;

// True when all eight bytes of `word` are ASCII from U+0020 on, the bulk of any document. A byte
// below 0x20 borrows in the subtraction and sets its own high bit, which a byte at or above 0x80
// would have set already.
bool PlainAscii(uint64_t word) {
    return ((word | (word - 0x20 * kOnes)) & kHighBits) == 0;
}

// The length of the character XML allows that starts at `p` (a byte of 0x80 or more) and ends
// at or before `end`, or 0. The ranges of the second byte are those that leave out overlong
// forms, surrogates and what lies beyond U+10FFFF.
size_t NonAsciiLength(const unsigned char* p, const unsigned char* end) {
    const auto available = static_cast<size_t>(end - p);
    auto tail = [&](size_t from, size_t length) {
        for (size_t k = from; k < length; ++k)
            if ((p[k] & 0xC0) != 0x80) return false;
        return true;
    };
    const unsigned char lead = p[0];
    if (lead >= 0xC2 && lead <= 0xDF) return available >= 2 && tail(1, 2) ? 2 : 0;
    if (lead >= 0xE0 && lead <= 0xEF) {
        if (available < 3) return 0;
        const unsigned char low = lead == 0xE0 ? 0xA0 : 0x80;
        const unsigned char high = lead == 0xED ? 0x9F : 0xBF;
        if (p[1] < low || p[1] > high || !tail(2, 3)) return 0;
        // U+FFFE and U+FFFF are no characters.
        if (lead == 0xEF && p[1] == 0xBF && p[2] >= 0xBE) return 0;
        return 3;
    }
    if (lead >= 0xF0 && lead <= 0xF4) {
        if (available < 4) return 0;
        const unsigned char low = lead == 0xF0 ? 0x90 : 0x80;
        const unsigned char high = lead == 0xF4 ? 0x8F : 0xBF;
        return p[1] >= low && p[1] <= high && tail(2, 4) ? 4 : 0;
    }
    return 0;
}

}  // namespace

size_t FirstNonXmlChar(std::string_view text) {
    const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = begin + text.size();
    const auto* p = begin;
    while (p < end) {
        if (end - p >= 8) {
            uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if (PlainAscii(word)) {
                p += 8;
                continue;
            }
        }
        // At most eight bytes one by one (a line's end, say), then words again.
        const auto* const stop = end - p > 8 ? p + 8 : end;
        while (p < stop) {
            const unsigned char c = *p;
            if (c >= 0x20 && c < 0x80) {
                ++p;
            } else if (c < 0x20) {
                if (c != '\t' && c != '\n' && c != '\r') return static_cast<size_t>(p - begin);
                ++p;
            } else {
                const size_t length = NonAsciiLength(p, end);
                if (length == 0) return static_cast<size_t>(p - begin);
                p += length;
            }
        }
    }
    return std::string_view::npos;
}

}  // namespace cvb::utf8
