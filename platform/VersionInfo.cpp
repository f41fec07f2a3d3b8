/*
 * Hands out the version values compiled in through macros, and derives the executable's folder and
 * name from one read of the /proc/self/exe link per call.
 */
#include "platform/VersionInfo.h"

#include <system_error>

namespace cvb {

const VersionInfo& AppVersion() {
    static const VersionInfo info{CVB_PRODUCT_NAME, CVB_COMPANY_NAME, CVB_VERSION_MAJOR,
                                  CVB_VERSION_MINOR, CVB_VERSION_PATCH};
    return info;
}

std::string VersionText(const VersionInfo& version) {
    return std::to_string(version.Major) + "." + std::to_string(version.Minor) + "." +
           std::to_string(version.Revision);
}

std::filesystem::path ExecutablePath() {
    // With an error code a failed read does not throw; the empty path then yields an empty folder
    // and name.
    std::error_code ec;
    auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : path;
}

std::filesystem::path ExecutableFolder() {
    return ExecutablePath().parent_path();
}

std::string ExecutableName() {
    return ExecutablePath().stem().string();
}

}  // namespace cvb
