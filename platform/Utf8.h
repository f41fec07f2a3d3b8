// UTF-8 code points, one at a time: the program's texts are UTF-8 in std::string, and the few
// places that compare letters without regard to case need the characters behind the bytes.
// No checks beyond the byte pattern (overlong forms and surrogates pass). Pure functions.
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

}  // namespace cvb::utf8
