#include "SubmissionArchive.h"

#include "Failure.h"
#include "SqliteSubmissionArchive.h"
#include "Text.h"

namespace {

constexpr const char* kDefaultDatabaseName = "cvbhost.db";
constexpr int32_t kFailureNoBackend = 3151;

bool IsEmbedded(const std::string& server) {
    return server.empty() || cvb::EqualsIgnoringAsciiCase(server, "embedded");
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
