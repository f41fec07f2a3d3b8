/*
 * Decides from the server setting alone whether the database is embedded, and builds its file path
 * without touching the file.
 */
#include "storage/DatabaseLocation.h"

#include <system_error>

#include "platform/Text.h"

bool DatabaseLocation::Embedded() const {
    return server.empty() || cvb::EqualsIgnoringAsciiCase(server, "embedded");
}

std::optional<std::filesystem::path> DatabaseLocation::EmbeddedFile() const {
    if (!Embedded()) return std::nullopt;
    std::filesystem::path file(database.empty() ? kDefaultDatabaseFile : database);
    if (file.is_relative()) {
        std::filesystem::path folder = dataFolder;
        if (folder.empty()) {
            std::error_code error;
            // This overload does not throw: on failure the folder is empty and the name stays
            // relative.
            folder = std::filesystem::current_path(error);
        }
        file = folder / file;
    }
    return file;
}
