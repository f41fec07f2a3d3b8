// Today's date as the tests expect the host to store it: the short date (strftime "%x") of the
// LC_TIME locale in force. Worked out here, apart from the code under test.
#pragma once

#include <ctime>
#include <string>

inline std::string Today() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char text[64];
    return std::string(text, std::strftime(text, sizeof text, "%x", &local));
}
