// The settings as the programs take them: each INI key and option reaches the one value that the
// connection, the archive, the gate's transport and the redelivery record are handed.
#include "host/HostSettings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "TempFolder.h"

namespace {

// Gives each test a folder of its own and an environment that points into it, so that neither the
// settings of the user who runs the tests nor an earlier test's file can reach the values checked.
class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_CONFIG_HOME", (folder.path() / "config").c_str(), 1);
        setenv("XDG_DATA_HOME", (folder.path() / "data").c_str(), 1);
        // Credentials may also come from the environment, and a shell or service that runs the
        // tests could have these set. They are removed for the whole process and not put back.
        for (const char* name :
             {"CVBHOST_DB_PASSWORD", "CVBHOST_DB_PASSWORD_FILE", "CVBHOST_GATE_TOKEN",
              "CVBHOST_GATE_TOKEN_FILE", "CREDENTIALS_DIRECTORY"})
            unsetenv(name);
    }

    // Loads the settings from an INI file holding `ini`, with `args` after --config.
    HostSettings Load(const std::string& ini, std::vector<std::string> args = {}) {
        const std::filesystem::path file = folder.path() / "cvbhost.ini";
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the settings are read from it. Opening it also empties it, which lets
        // one test call Load repeatedly.
        std::ofstream(file) << ini;
        args.insert(args.begin(), {"--config", file.string()});
        return LoadHostSettings(args);
    }

    TempFolder folder{"cvbhost-settings-"};
};

TEST_F(Settings, EveryKeyReachesTheValueItsUserIsHanded) {
    // Nearly every number is different, so a key that lands in its neighbour's field shows up: the
    // three timeouts, for example, are 11, 12 and 13. The quotes around the two servers belong to
    // the INI syntax and are not part of the value.
    const HostSettings settings = Load(
        "[database]\n"
        "user = clerk\n"
        "server = \"db1:5432,db2:5433\"\n"
        "name = dept\n"
        "busy_timeout_ms = 1234\n"
        "sslmode = verify-full\n"
        "sslrootcert = /etc/ca.pem\n"
        "connect_timeout_s = 7\n"
        "[gate]\n"
        "address = 127.0.0.9\n"
        "port = 9001\n"
        "max_document_bytes = 4096\n"
        "max_header_bytes = 2048\n"
        "header_timeout_ms = 11\n"
        "body_timeout_ms = 12\n"
        "idle_timeout_ms = 13\n"
        "max_connections = 14\n"
        "max_connections_per_address = 0\n"
        "redelivery_window_s = 15\n"
        "idempotency_retention_days = 2\n");
    const DatabaseLocation& database = settings.database;
    EXPECT_EQ(database.user, "clerk");
    EXPECT_EQ(database.server, "db1:5432,db2:5433");
    EXPECT_FALSE(database.Embedded());
    EXPECT_EQ(database.database, "dept");
    // busy_timeout_ms is the one key here with two users: it becomes the lock timeout and also the
    // redelivery wait checked at the end.
    EXPECT_EQ(database.lockTimeoutMs, 1234);
    EXPECT_EQ(database.sslMode, "verify-full");
    EXPECT_EQ(database.sslRootCert, "/etc/ca.pem");
    EXPECT_EQ(database.connectTimeoutS, 7);
    // No key sets this one: it is XDG_DATA_HOME from SetUp with the program's own folder name
    // below it.
    EXPECT_EQ(database.dataFolder, folder.path() / "data" / "cvbhost");

    const CVaneTransportOptions& gate = settings.gate;
    EXPECT_EQ(gate.address, "127.0.0.9");
    EXPECT_EQ(gate.port, 9001);
    EXPECT_EQ(gate.maxDocumentBytes, 4096u);
    EXPECT_EQ(gate.maxHeaderBytes, 2048u);
    EXPECT_EQ(gate.headerTimeout, std::chrono::milliseconds(11));
    EXPECT_EQ(gate.bodyTimeout, std::chrono::milliseconds(12));
    EXPECT_EQ(gate.idleTimeout, std::chrono::milliseconds(13));
    EXPECT_EQ(gate.maxConnections, 14u);
    // Zero is a value like the others and has to arrive as zero, not be taken for "not set" and
    // replaced by the default.
    EXPECT_EQ(gate.maxConnectionsPerAddress, 0u);
    // A window needs the digest of every document, not only of those with a key.
    EXPECT_TRUE(gate.digestDocuments);

    EXPECT_EQ(settings.redelivery.window, std::chrono::seconds(15));
    // The key counts days and the field is a duration: 2 days are 48 hours.
    EXPECT_EQ(settings.redelivery.retention, std::chrono::hours(48));
    // Another delivery's claim of the same key is waited for as long as a lock.
    EXPECT_EQ(settings.redelivery.wait, std::chrono::milliseconds(1234));
}

TEST_F(Settings, OptionsWinOverTheFileAndDefaultsFillTheRest) {
    // Each row gives an INI text, the options and the values expected from both. The last two rows
    // share the same INI text, so whatever differs between them comes from the options alone.
    // Those options also cover both spellings, "--db-name=b" and "--db-user v", and an IPv6
    // address: "[::1]:0" splits into address ::1, without its brackets, and port 0.
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> args;
        std::string server, database, user, address;
        uint16_t port;
        size_t maxDocumentBytes;
    } cases[] = {
        {"an empty file", "", {}, "", "cvbhost.db", "", "127.0.0.1", 8740, size_t{64} << 20},
        {"the file",
         "[database]\nserver = embedded\nname = a.db\nuser = u\n[gate]\naddress = 127.0.0.2\n"
         "port = 1\nmax_document_bytes = 10\n",
         {},
         "embedded",
         "a.db",
         "u",
         "127.0.0.2",
         1,
         10},
        {"options over the file",
         "[database]\nserver = embedded\nname = a.db\nuser = u\n[gate]\naddress = 127.0.0.2\n"
         "port = 1\nmax_document_bytes = 10\n",
         {"--db-server", "db:5432", "--db-name=b", "--db-user", "v", "--listen", "[::1]:0",
          "--max-document-bytes", "20"},
         "db:5432",
         "b",
         "v",
         "::1",
         0,
         20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const HostSettings settings = Load(c.ini, c.args);
        EXPECT_EQ(settings.database.server, c.server);
        EXPECT_EQ(settings.database.database, c.database);
        EXPECT_EQ(settings.database.user, c.user);
        EXPECT_EQ(settings.gate.address, c.address);
        EXPECT_EQ(settings.gate.port, c.port);
        EXPECT_EQ(settings.gate.maxDocumentBytes, c.maxDocumentBytes);
        // No row sets a redelivery window or a busy timeout, so these two defaults must hold in
        // all of them: no digest of every document, and a wait of 5000 ms.
        EXPECT_EQ(settings.gate.digestDocuments, false);
        EXPECT_EQ(settings.redelivery.wait, std::chrono::milliseconds(5000));
    }
}

// The engine and the embedded file are chosen in one place, for the host and its tools alike.
TEST(DatabaseLocationTest, ChoosesTheEngineAndTheEmbeddedFile) {
    // `file` carries both expectations: a path means the embedded engine with that file, nullopt
    // means a database server. An empty server name or "embedded" in either letter case chooses
    // the embedded engine, but only as the whole word, so "embeddedx" is a server. So is a name
    // that is a path, such as /run/postgresql. A relative database name is put below the data
    // folder, x.db becoming /data/x.db, while an absolute one such as /elsewhere/y.db ignores that
    // folder.
    struct Case {
        const char* server;
        const char* database;
        const char* folder;
        std::optional<std::filesystem::path> file;
    } cases[] = {
        {"", "", "/data", std::filesystem::path("/data/cvbhost.db")},
        {"embedded", "x.db", "/data", std::filesystem::path("/data/x.db")},
        {"EMBEDDED", "/elsewhere/y.db", "/data", std::filesystem::path("/elsewhere/y.db")},
        {"db:5432", "dept", "/data", std::nullopt},
        {"/run/postgresql", "dept", "/data", std::nullopt},
        {"embeddedx", "dept", "/data", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.server) + "/" + c.database);
        // The fields are filled in directly, without LoadHostSettings, so this needs neither the
        // fixture's folder nor its environment.
        DatabaseLocation location;
        location.server = c.server;
        location.database = c.database;
        location.dataFolder = c.folder;
        EXPECT_EQ(location.Embedded(), c.file.has_value());
        // Two empty optionals compare equal, so for a server this checks that no file is named,
        // even though a data folder is set.
        EXPECT_EQ(location.EmbeddedFile(), c.file);
    }
}

}  // namespace
