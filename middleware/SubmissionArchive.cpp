#include "SubmissionArchive.h"

#include "Failure.h"
#include "SqliteSubmissionArchive.h"

namespace {

constexpr const char* kDefaultDatabaseName = "cvbhost.db";
constexpr int32_t kFailureNoBackend = 3151;

bool IsEmbedded(const std::string& server) {
    if (server.empty()) return true;
    if (server.size() != 8) return false;
    std::string lower = server;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lower == "embedded";
}

}  // namespace

std::unique_ptr<SubmissionArchive> OpenSubmissionArchive(const ArchiveLocation& location) {
    if (!IsEmbedded(location.server))
        // A database server's engine implements SubmissionArchive and is opened here.
        throw Failure(kFailureNoBackend, "SubmissionArchive",
                      "Cannot read the database server " + location.server +
                          ": this build reads only the embedded database");
    std::filesystem::path file(location.name.empty() ? kDefaultDatabaseName : location.name);
    if (file.is_relative()) {
        std::filesystem::path folder = location.dataFolder;
        if (folder.empty()) {
            std::error_code error;
            folder = std::filesystem::current_path(error);
        }
        file = folder / file;
    }
    return SqliteSubmissionArchive::Open(file, location.busyTimeoutMs);
}
