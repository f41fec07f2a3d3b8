// CVConnection: the host's one connection to the department database.
//
// The four logon settings are set, then Connect() logs on. An empty ServerName (or "embedded")
// selects the embedded SQLite database whose file is DatabaseName, relative to DataFolder() when
// not absolute; any other ServerName names a database server (host[:port]) of a backend that is
// plugged in through CVDatabase. Connect() creates the tables the host uses when they are
// missing. OpenTable() gives a table of that database. Failures are thrown as Failure with a
// description that never carries the password. Used from one thread at a time.
//
// The embedded engine (SqliteDatabase.h) acknowledges a Save() only once it is durable: every
// table's commit runs with synchronous=FULL except the counter's, whose commit is made durable
// by the fsync of the submission row's commit that follows it in the same WAL, so an accepted
// submission costs one fsync. Another server name fails to connect until that backend is built.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "CVTable.h"

// The tables the host uses.
inline constexpr const char* kCounterTable = "BuildControl_SAPCounter";
inline constexpr const char* kSubmissionTable = "BuildControl_Submitaplan";

// A database engine behind CVConnection (SQLite now; others slot in here).
class CVDatabase {
public:
    virtual ~CVDatabase() = default;
    // A table by its exact name; throws Failure when no such table exists.
    virtual std::unique_ptr<CVTable> OpenTable(const std::string& name) = 0;
    // What the host prints at start: engine and place, never a secret.
    virtual std::string Describe() const = 0;
};

class CVConnection {
public:
    CVConnection();
    ~CVConnection();

    void UserName(const std::string& value) { m_strUserName = value; }
    const std::string& UserName() const { return m_strUserName; }
    void Password(const std::string& value) { m_strPassword = value; }
    void ServerName(const std::string& value) { m_strServerName = value; }
    const std::string& ServerName() const { return m_strServerName; }
    void DatabaseName(const std::string& value) { m_strDatabaseName = value; }
    const std::string& DatabaseName() const { return m_strDatabaseName; }

    // Folder against which a relative embedded DatabaseName is resolved (default: current folder).
    void DataFolder(const std::filesystem::path& folder) { m_pathDataFolder = folder; }
    // How long a writer waits for another writer's lock before failing (default 5000 ms).
    void BusyTimeoutMs(int milliseconds) { m_intBusyTimeoutMs = milliseconds; }

    // Logs on with the settings above and creates missing tables. Returns 0. `flags` and
    // `options` are reserved (0 and ""). Throws Failure when the database cannot be reached or
    // the settings name no usable database.
    int32_t Connect(int32_t flags, const std::string& options);

    // A table of the connected database. `options` and `flags` are reserved ("" and 0).
    // Throws Failure before Connect() or for a name that is no table of the database.
    std::unique_ptr<CVTable> OpenTable(const std::string& name, const std::string& options,
                                       int32_t flags);

    // Engine and place of the connected database for the start-up line; empty before Connect().
    std::string Describe() const;

    // The connected engine, which may be put aside and replaced (for example by a wrapper that
    // injects faults and forwards to the engine TakeDatabase() handed over, leaving none).
    void UseDatabase(std::unique_ptr<CVDatabase> database);
    CVDatabase* Database() { return m_database.get(); }
    std::unique_ptr<CVDatabase> TakeDatabase() { return std::move(m_database); }

private:
    std::string m_strUserName;
    std::string m_strPassword;
    std::string m_strServerName;
    std::string m_strDatabaseName;
    std::filesystem::path m_pathDataFolder;
    int m_intBusyTimeoutMs = 5000;
    std::unique_ptr<CVDatabase> m_database;
};
