// TempFolder: a fresh, owner-only (0700) folder under the system's temporary folder, named by a
// prefix and made by mkdtemp, so tests never share or reuse one. The object owns the folder and
// everything in it: the destructor removes it all, ignoring errors, since a test that already
// failed must not also fail its clean-up. The constructor throws std::runtime_error, with the
// system's reason, when no folder can be made. Not copyable; one thread at a time. A forked child
// must leave by _exit so that its copy does not remove the parent's folder.
#pragma once

#include <stdlib.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

class TempFolder {
public:
    // `prefix` starts the folder's name, as in "cvtable-"; six random characters follow.
    explicit TempFolder(std::string_view prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (std::string(prefix) + "XXXXXX")).string();
        if (!mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
        m_path = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(m_path, ignored);
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};
