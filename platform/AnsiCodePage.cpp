#include "AnsiCodePage.h"

#include <iconv.h>
#include <langinfo.h>

#include <cerrno>

namespace cvb {
namespace {

bool IsUtf8(const std::string& name) { return name == "UTF-8" || name == "utf8" || name == "UTF8"; }

// Converts with iconv; `replacement` stands in for each input sequence that cannot be converted.
std::string Convert(std::string_view input, const char* to, const char* from,
                    std::string_view replacement, size_t badInputStep) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return std::string(input);
    std::string out;
    out.reserve(input.size());
    char* in = const_cast<char*>(input.data());
    size_t inLeft = input.size();
    char buffer[1024];
    while (inLeft > 0) {
        char* outPtr = buffer;
        size_t outLeft = sizeof buffer;
        size_t rc = iconv(cd, &in, &inLeft, &outPtr, &outLeft);
        out.append(buffer, outPtr - buffer);
        if (rc != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: skip one input character and put the replacement in its place.
        size_t step = badInputStep;
        if (badInputStep == 0) {  // a UTF-8 sequence: skip the lead byte and its continuations
            step = 1;
            while (step < inLeft && (static_cast<unsigned char>(in[step]) & 0xC0) == 0x80) ++step;
        }
        if (step > inLeft) step = inLeft;
        in += step;
        inLeft -= step;
        out.append(replacement);
    }
    iconv_close(cd);
    return out;
}

}  // namespace

std::string AnsiCodePageName() {
    const char* name = nl_langinfo(CODESET);
    return name && *name ? name : "ANSI_X3.4-1968";
}

std::string ToAnsi(std::string_view utf8) {
    std::string page = AnsiCodePageName();
    if (IsUtf8(page)) return std::string(utf8);
    return Convert(utf8, page.c_str(), "UTF-8", "?", 0);
}

std::string FromAnsi(std::string_view ansi) {
    std::string page = AnsiCodePageName();
    if (IsUtf8(page)) return std::string(ansi);
    return Convert(ansi, "UTF-8", page.c_str(), "\xEF\xBF\xBD", 1);
}

}  // namespace cvb
