#include "platform/AnsiCodePage.h"

#include <langinfo.h>

#include <optional>
#include <utility>

#include "platform/Text.h"

namespace cvb {
namespace {

bool IsUtf8(const std::string& name) {
    return name == "UTF-8" || name == "utf8" || name == "UTF8";
}

// Converts with iconv; `replacement` stands in for each input sequence that cannot be converted.
// A character set that iconv does not know leaves the text as it is.
std::string Convert(std::string_view input, const char* to, const char* from,
                    std::string_view replacement, size_t badInputStep) {
    const ConversionFallback fallback{replacement, badInputStep};
    std::optional<std::string> out = ConvertCharset(input, to, from, &fallback);
    return out ? std::move(*out) : std::string(input);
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
