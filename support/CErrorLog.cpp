#include "support/CErrorLog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/AnsiCodePage.h"
#include "platform/VersionInfo.h"

namespace {

// Writes all of `bytes`, going on after a partial write or a signal; false on a failed write.
bool WriteAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

}  // namespace

CErrorLog::CErrorLog() : m_folder(&cvb::ExecutableFolder) {}

CErrorLog::CErrorLog(FolderSource folder) : m_folder(std::move(folder)) {}

std::string CErrorLog::LogFilePath() const noexcept {
    try {
        std::string folder = m_folder ? m_folder().string() : std::string();
        if (folder.empty()) return std::string();
        // The separator goes in even after a folder that ends with one (the root folder).
        return folder + "/" + "Error.log";
    } catch (...) {
        return std::string();
    }
}

int16_t CErrorLog::WriteError(std::string vstrErrorDate, std::string vstrErrorTime,
                              std::string vstrErrorValue, std::string vstrErrorDescription,
                              std::string vstrErrorProcedure) noexcept {
    int fd = -1;
    try {
        std::string path = LogFilePath();
        if (path.empty()) return 0;
        // O_APPEND puts every line at the end, also when another program appends meanwhile.
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) return 0;
        const std::pair<const char*, const std::string*> lines[] = {
            {"Error Date =", &vstrErrorDate},
            {"Error Time =", &vstrErrorTime},
            {"Error Value =", &vstrErrorValue},
            {"Error Description =", &vstrErrorDescription},
            {"Error Procedure =", &vstrErrorProcedure},
        };
        for (const auto& [label, text] : lines) {
            if (!WriteAll(fd, std::string(label) + cvb::ToAnsi(*text) + "\r\n")) {
                ::close(fd);
                return 0;
            }
        }
        if (!WriteAll(fd, "\r\n")) {
            ::close(fd);
            return 0;
        }
        int closed = ::close(fd);
        fd = -1;
        return closed == 0 ? -1 : 0;
    } catch (...) {
        if (fd >= 0) ::close(fd);
        return 0;
    }
}

int16_t CErrorLog::Delete() noexcept {
    try {
        std::string path = LogFilePath();
        if (path.empty()) return 0;
        // unlink, unlike a general remove, never takes a folder that happens to bear the name.
        return ::unlink(path.c_str()) == 0 ? -1 : 0;
    } catch (...) {
        return 0;
    }
}
