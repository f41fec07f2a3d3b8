// Conversion between the program's Unicode texts (UTF-8 in std::string) and the system's ANSI
// code page, which on this system is the character set of the current locale
// (nl_langinfo(CODESET)). Only the registry, the notification area and the error log file see
// ANSI text. Characters the code page cannot hold become '?', as the classic conversion does.
// Thread-safe; the code page is read at each call, so a program should call setlocale() first.
#pragma once

#include <string>
#include <string_view>

namespace cvb {

// The name of the ANSI code page in force ("UTF-8", "ISO-8859-1", "ANSI_X3.4-1968", ...).
std::string AnsiCodePageName();

// Unicode (UTF-8) to the ANSI code page.
std::string ToAnsi(std::string_view utf8);

// ANSI code page to Unicode (UTF-8). Bytes that do not decode become U+FFFD.
std::string FromAnsi(std::string_view ansi);

}  // namespace cvb
