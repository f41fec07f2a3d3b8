// DatabaseLocation: which database the host numbers into, and how to log on to it; one value,
// made once from the host's settings (HostSettings.h), taken by the connection (CVConnection),
// the read-only archive of the tools and the health check (SubmissionArchive), and the database
// server's engine as it is (PgDatabase.h names it PgSettings).
//
// The engine is chosen here and nowhere else: an empty server (or "embedded", in any case)
// is the embedded SQLite database, whose file is `database` (default kDefaultDatabaseFile),
// relative to `dataFolder` when not absolute; any other server names a PostgreSQL server, or
// several of them comma-separated (a primary and its standbys: the host writes to the one that
// takes writes), `database` the database and `user` the role. The defaults below are the host's
// defaults; nothing else states them again.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

// The embedded database's file when the settings name none.
inline constexpr const char* kDefaultDatabaseFile = "cvbhost.db";

struct DatabaseLocation {
    std::string server;  // empty or "embedded": the embedded database; else one server or
                         // several, comma-separated: "host", "host:port", "[v6]:port" or the
                         // absolute folder of its Unix socket
    std::string database = kDefaultDatabaseFile;  // the database; for the embedded one a file
    std::string user;
    std::string password;  // empty: none (trust, peer, certificate or ~/.pgpass); never shown
    std::filesystem::path dataFolder;  // against which a relative embedded name is resolved
                                       // (empty: the working folder)
    // How long a writer waits for another writer's lock before failing ([database]
    // busy_timeout_ms): SQLite's busy timeout, PostgreSQL's lock_timeout. On a server it also
    // sets the host's server-side bounds (PgDatabase.h).
    int lockTimeoutMs = 5000;
    // Database server only: libpq's sslmode, the file of the certificate authority that signed
    // the server's certificate (empty: libpq's default), and how long one attempt to reach the
    // servers may take.
    std::string sslMode = "prefer";
    std::string sslRootCert;
    int connectTimeoutS = 10;

    // True when the server names the embedded database.
    bool Embedded() const;
    // The embedded database's file (a relative name against the data folder, else the working
    // folder; an empty name the default file); nullopt when a database server is named.
    std::optional<std::filesystem::path> EmbeddedFile() const;
};
