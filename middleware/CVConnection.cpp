/*
 * Turns the logon settings into one open database engine and hands out its tables. Connect() must
 * succeed, or UseDatabase() supply an engine, before OpenTable() does anything but throw. They
 * share m_database, where null means not connected.
 */
#include "CVConnection.h"

#include <utility>

#include "Failure.h"
#include "SqliteDatabase.h"

namespace {

constexpr const char* kSource = "CVConnection";
constexpr const char* kDefaultDatabaseName = "cvbhost.db";
constexpr int32_t kFailureNotConnected = 91;
constexpr int32_t kFailureNoBackend = 3151;

// Only A-Z is folded, whatever the locale: "EMBEDDED" matches, while "embedded:1" already fails on
// its length.
bool IsEmbedded(const std::string& serverName) {
    if (serverName.empty()) return true;
    static const std::string embedded = "embedded";
    if (serverName.size() != embedded.size()) return false;
    for (size_t i = 0; i < embedded.size(); ++i) {
        char c = serverName[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != embedded[i]) return false;
    }
    return true;
}

}  // namespace

CVConnection::CVConnection() = default;
CVConnection::~CVConnection() = default;

int32_t CVConnection::Connect(int32_t, const std::string&) {
    // Dropped before any check, so a Connect() that throws leaves no connection rather than the
    // former database.
    m_database.reset();
    if (!IsEmbedded(m_strServerName))
        throw Failure(kFailureNoBackend, kSource,
                      "Cannot connect to the database server " + m_strServerName +
                          ": the PostgreSQL backend is not available in this build");

    std::filesystem::path file(m_strDatabaseName.empty() ? kDefaultDatabaseName
                                                         : m_strDatabaseName);
    if (file.is_relative()) {
        std::filesystem::path folder = m_pathDataFolder;
        if (folder.empty()) {
            // With an error code current_path() does not throw; on failure the folder is empty and
            // the path stays relative.
            std::error_code error;
            folder = std::filesystem::current_path(error);
        }
        file = folder / file;
    }
    m_database = SqliteDatabase::Open(file, m_intBusyTimeoutMs);
    return 0;
}

std::unique_ptr<CVTable> CVConnection::OpenTable(const std::string& name, const std::string&,
                                                 int32_t) {
    if (!m_database)
        throw Failure(kFailureNotConnected, kSource,
                      "Cannot open the table \"" + name + "\": the database is not connected");
    return m_database->OpenTable(name);
}

std::string CVConnection::Describe() const {
    return m_database ? m_database->Describe() : std::string();
}

// Takes ownership and destroys the engine held until now, unless TakeDatabase() moved it out
// first; null disconnects.
void CVConnection::UseDatabase(std::unique_ptr<CVDatabase> database) {
    m_database = std::move(database);
}
