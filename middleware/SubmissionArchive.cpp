#include "middleware/SubmissionArchive.h"

#include "middleware/PgSubmissionArchive.h"
#include "middleware/SqliteSubmissionArchive.h"
#include "platform/Failure.h"
#include "platform/Text.h"

namespace {

constexpr const char* kDefaultDatabaseName = "cvbhost.db";

bool IsEmbedded(const std::string& server) {
    return server.empty() || cvb::EqualsIgnoringAsciiCase(server, "embedded");
}

}  // namespace

std::optional<std::filesystem::path> EmbeddedDatabaseFile(const ArchiveLocation& location) {
    if (!IsEmbedded(location.server)) return std::nullopt;
    std::filesystem::path file(location.name.empty() ? kDefaultDatabaseName : location.name);
    if (file.is_relative()) {
        std::filesystem::path folder = location.dataFolder;
        if (folder.empty()) {
            std::error_code error;
            folder = std::filesystem::current_path(error);
        }
        file = folder / file;
    }
    return file;
}

std::unique_ptr<SubmissionArchive> OpenSubmissionArchive(const ArchiveLocation& location) {
    if (const std::optional<std::filesystem::path> file = EmbeddedDatabaseFile(location))
        return SqliteSubmissionArchive::Open(*file, location.busyTimeoutMs);
    PgSettings settings;
    settings.server = location.server;
    settings.database = location.name;
    settings.user = location.user;
    settings.password = location.password;
    settings.sslMode = location.sslMode;
    settings.sslRootCert = location.sslRootCert;
    settings.connectTimeoutS = location.connectTimeoutS;
    settings.lockTimeoutMs = location.busyTimeoutMs;
    return PgSubmissionArchive::Open(settings, location.application, location.statementTimeoutMs);
}
