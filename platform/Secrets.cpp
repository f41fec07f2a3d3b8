#include "platform/Secrets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/Failure.h"

namespace cvb {

namespace {

constexpr const char* kSource = "ReadSecret";
// A password or token is short; a large file named by mistake is not read into memory.
constexpr off_t kMaxSecretBytes = 64 * 1024;

// Closes the descriptor on every way out.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor() {
        if (m_fd >= 0) ::close(m_fd);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return m_fd; }

private:
    int m_fd;
};

const char* NonEmptyEnv(const char* name) {
    if (!name) return nullptr;
    const char* value = std::getenv(name);
    return (value && *value) ? value : nullptr;
}

// A systemd credential (LoadCredential=) is a copy systemd made, owned by root, mode 0400, in a
// read-only folder of the service's own; the service's user reads it through an access-list
// entry, whose mask shows as the group's read bit. Such a file is as private as one of the
// user's own 0600 files: it is accepted when root owns it and only that mask may read it.
std::string ReadSecretFileAs(const std::string& path, bool credential) {
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) {
        const int error = errno;
        throw Failure(error == ENOENT ? kFailureFileNotFound : kFailureFileAccess, kSource,
                      "The secret file " + path + " cannot be opened: " + std::strerror(error));
    }
    // The descriptor's own status, so the file checked is the file read.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0) {
        throw Failure(kFailureFileAccess, kSource,
                      "The secret file " + path + " cannot be examined: " + std::strerror(errno));
    }
    if (!S_ISREG(info.st_mode)) {
        throw Failure(kFailureFileAccess, kSource,
                      "The secret file " + path + " is not a regular file");
    }
    // Another user's file is that user's to change or read, however private its mode.
    const bool systemCopy = credential && info.st_uid == 0;
    if (info.st_uid != ::geteuid() && !systemCopy) {
        throw Failure(kFailurePermissionDenied, kSource,
                      "The secret file " + path + " belongs to another user (uid " +
                          std::to_string(info.st_uid) +
                          "); it must be owned by the user running the program (uid " +
                          std::to_string(::geteuid()) + ": chown " + std::to_string(::geteuid()) +
                          " " + path + "; chmod 600 " + path + ")");
    }
    if ((info.st_mode & (systemCopy ? 037 : 077)) != 0) {
        throw Failure(kFailurePermissionDenied, kSource,
                      "The secret file " + path +
                          " may be read or written by other users; it must be readable by its "
                          "owner only (chmod 600 " +
                          path + ")");
    }
    if (info.st_size > kMaxSecretBytes) {
        throw Failure(kFailureFileAccess, kSource,
                      "The secret file " + path + " is too large to hold a secret");
    }

    std::string content;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw Failure(kFailureFileAccess, kSource,
                          "The secret file " + path + " cannot be read: " + std::strerror(errno));
        }
        if (n == 0) break;
        content.append(buffer, static_cast<size_t>(n));
        if (content.size() > static_cast<size_t>(kMaxSecretBytes)) {
            throw Failure(kFailureFileAccess, kSource,
                          "The secret file " + path + " is too large to hold a secret");
        }
    }
    // Editors end the file with a line end that is no part of the secret.
    if (content.ends_with("\r\n")) {
        content.resize(content.size() - 2);
    } else if (content.ends_with('\n')) {
        content.pop_back();
    }
    return content;
}

}  // namespace

std::string ReadSecretFile(const std::string& path) {
    return ReadSecretFileAs(path, false);
}

std::string CredentialFile(const char* name) {
    const char* folder = NonEmptyEnv("CREDENTIALS_DIRECTORY");
    if (!name || !folder || *folder != '/') return {};
    const std::string path = std::string(folder) + "/" + name;
    struct stat info {};
    return ::lstat(path.c_str(), &info) == 0 ? path : std::string();
}

std::string ReadSecret(const char* envVar, const char* fileEnvVar,
                       const std::string& fileFromSettings, const char* credential) {
    if (const char* value = NonEmptyEnv(envVar)) return value;
    if (const char* file = NonEmptyEnv(fileEnvVar)) return ReadSecretFile(file);
    if (const std::string file = CredentialFile(credential); !file.empty())
        return ReadSecretFileAs(file, true);
    if (!fileFromSettings.empty()) return ReadSecretFile(fileFromSettings);
    return {};
}

std::string MaskEchoedSecret(std::string message, std::string_view secret) {
    if (secret.empty()) return message;
    if (secret.find('"') != std::string_view::npos) {
        for (size_t at = message.find(secret); at != std::string::npos;
             at = message.find(secret, at + 3))
            message.replace(at, secret.size(), "***");
        return message;
    }
    std::string out;
    out.reserve(message.size());
    size_t pos = 0;
    while (pos < message.size()) {
        const size_t open = message.find('"', pos);
        if (open == std::string::npos) break;
        // A value left open runs to the end of the message.
        const size_t close = std::min(message.find('"', open + 1), message.size());
        out.append(message, pos, open - pos);
        const std::string_view value = std::string_view(message).substr(open + 1, close - open - 1);
        out += '"';
        if (value.find(secret) != std::string_view::npos)
            out += "***";
        else
            out += value;
        if (close < message.size()) out += '"';
        pos = close + 1;
    }
    if (pos < message.size()) out.append(message, pos);
    return out;
}

}  // namespace cvb
