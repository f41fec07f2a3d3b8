// The program's version information and where it runs from.
//
// Product name, company name and version numbers are set when the program is built (CMake cache
// variables CVB_PRODUCT_NAME, CVB_COMPANY_NAME and the project version) and compiled in. The
// program name is the running executable's file name without its extension.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cvb {

struct VersionInfo {
    std::string ProductName;
    std::string CompanyName;
    int16_t Major;
    int16_t Minor;
    int16_t Revision;
};

// The compiled-in version information.
const VersionInfo& AppVersion();

// "Major.Minor.Revision", as the programs show it.
std::string VersionText(const VersionInfo& version);

// The running executable's full path, from /proc/self/exe; empty when it cannot be read.
std::filesystem::path ExecutablePath();

// The folder of the running executable (no trailing separator except for "/"); empty on failure.
std::filesystem::path ExecutableFolder();

// The running executable's file name without its extension ("cvbhost").
std::string ExecutableName();

}  // namespace cvb
