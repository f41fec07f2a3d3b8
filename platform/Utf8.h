// UTF-8 code points, one at a time: the program's texts are UTF-8 in std::string, and the few
// places that compare letters without regard to case need the characters behind the bytes.
// Decode checks no more than the byte pattern (overlong forms and surrogates pass);
// FirstNonXmlChar is the strict check a stored document's text must pass. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvb::utf8 {

// Reads the code point that starts at text[pos] into `code`. Returns its length in bytes, or 0
// when the bytes there are no well-formed UTF-8 sequence (then `code` is unspecified).
size_t Decode(std::string_view text, size_t pos, char32_t& code);

// Appends `code` to `out` in UTF-8.
void Append(char32_t code, std::string& out);

// The offset of the first byte of `text` that does not begin a character XML 1.0 allows (tab,
// line feed, carriage return, U+0020 to U+D7FF, U+E000 to U+FFFD, U+10000 to U+10FFFF) written in
// well-formed UTF-8, that is in its shortest form; npos when every byte belongs to one. A bad
// sequence is reported at its first byte. One pass over the bytes, which it does not copy.
size_t FirstNonXmlChar(std::string_view text);

}  // namespace cvb::utf8
