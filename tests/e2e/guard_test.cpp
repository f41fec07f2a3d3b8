// The real cvbhost against what a careless administrator and a hostile client do: documents that
// are not well formed, a database deleted under the running host or missing at start, and a
// secret file of another user.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "HostProcess.h"
#include "TempFolder.h"

namespace {

using e2e::HostProcess;
using e2e::TempHome;

std::string Result(const HostProcess& host, const std::string& body) {
    httplib::Client client(host.Url());
    client.set_read_timeout(30, 0);
    auto response = client.Post("/dataread", body, "application/xml");
    return response ? response->get_header_value("CVane-Result") : "<no answer>";
}

std::string Sample() {
    return e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
}

// The numbers stored, in order; "-" when the file does not open.
std::string Stored(const std::filesystem::path& file) {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return "-";
    }
    std::string out;
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT SAPID FROM BuildControl_Submitaplan ORDER BY rowid", -1,
                       &statement, nullptr);
    while (statement && sqlite3_step(statement) == SQLITE_ROW)
        out += std::string(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0))) + ",";
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return out;
}

// A database that numbered one submission, the host stopped normally: the file and its marker.
void NumberOne(TempHome& home) {
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    ASSERT_EQ(Result(host, Sample()), "-1");
    ASSERT_EQ(host.Stop(SIGTERM), 0);
}

// The database file and the files SQLite keeps beside it.
void RemoveDatabase(const std::filesystem::path& db) {
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
}

TEST(GuardDocuments, NotWellFormedDocumentsGetSevenAndNothingIsStored) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const std::string root = "CVSAPApplication1_0";
    const std::string cases[] = {
        "<" + root + "><APPNO/>a & b</" + root + ">",
        "<" + root + "><APPNO/>&nosuch;</" + root + ">",
        "<" + root + " a='x<y'><APPNO/></" + root + ">",
        "<" + root + " a='1' a='1'><APPNO/></" + root + ">",
        "<" + root + "><APPNO/>]]></" + root + ">",
        "<?xml encoding='UTF-8'?><" + root + "><APPNO/></" + root + ">",
        "<?xml />junk<x/>y=\"1\"?><" + root + "><APPNO/></" + root + ">",
    };
    for (const std::string& document : cases) {
        SCOPED_TRACE(document);
        EXPECT_EQ(Result(host, document), "7");
        EXPECT_EQ(host.NextStatus(), "CVXML data not set");
    }
    EXPECT_EQ(Stored(home.database()), "");
    EXPECT_EQ(Result(host, Sample()), "-1");
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(Stored(home.database()), "1,");
}

// The database file, its write-ahead log or the log's index deleted under the running host (a link
// elsewhere keeps the file to put back): nothing is numbered or stored while it is gone. The log
// holds every commit until a checkpoint copies it into the file, so an answer -1 written into a
// deleted log or index would be lost when the host is killed, and its number issued again: what
// was answered -1 must be in the files at their paths after a normal stop and after a kill.
TEST(GuardDatabase, DeletedWhileRunningAnswersOneUntilItIsBack) {
    for (const char* suffix : {"", "-wal", "-shm"}) {
        for (const int stop : {SIGTERM, SIGKILL}) {
            SCOPED_TRACE(std::string("file \"") + suffix + "\", " + strsignal(stop));
            TempHome home;
            HostProcess host(home);
            ASSERT_TRUE(host.Start()) << host.Errors();
            ASSERT_EQ(Result(host, Sample()), "-1");
            host.NextStatus();
            const std::filesystem::path db = home.database();
            const std::filesystem::path file = db.string() + suffix;
            const std::filesystem::path kept = home.root / "kept";
            ASSERT_EQ(::link(file.c_str(), kept.c_str()), 0);
            ASSERT_EQ(::unlink(file.c_str()), 0);
            for (int i = 0; i < 2; ++i) {
                EXPECT_EQ(Result(host, Sample()), "1");
                const std::string status = host.NextStatus();
                EXPECT_NE(status.find("the database file " + file.string() + " is gone"),
                          std::string::npos)
                    << status;
            }
            ASSERT_EQ(::link(kept.c_str(), file.c_str()), 0);
            EXPECT_EQ(Result(host, Sample()), "-1");
            EXPECT_EQ(host.NextStatus(), "");
            if (stop == SIGTERM)
                EXPECT_EQ(host.Stop(SIGTERM), 0);
            else
                host.Stop(SIGKILL);
            EXPECT_EQ(Stored(db), "1,BCUID-2,");
        }
    }
}

TEST(GuardDatabase, MissingAtStartEndsTheStartAndCreatesNothing) {
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(NumberOne(home));
    const std::filesystem::path db = home.database();
    RemoveDatabase(db);
    e2e::RunResult run =
        e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, home.environment());
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_NE(run.err.find("the database " + db.string() + " is missing; restore it, or remove " +
                           db.string() + ".numbering to start a new numbering"),
              std::string::npos)
        << run.err;
    EXPECT_FALSE(std::filesystem::exists(db));

    // A new numbering, made on purpose: the marker removed, the host starts at "1" again.
    std::filesystem::remove(db.string() + ".numbering");
    HostProcess fresh(home);
    ASSERT_TRUE(fresh.Start()) << fresh.Errors();
    EXPECT_EQ(Result(fresh, Sample()), "-1");
    EXPECT_EQ(fresh.Stop(SIGTERM), 0);
    EXPECT_EQ(Stored(db), "1,");
    EXPECT_TRUE(std::filesystem::exists(db.string() + ".numbering"));
}

// An emptied file (`> cvbhost.db`) or a database without the host's tables in the numbered
// database's place would start the numbering again at "1", as a missing one would.
TEST(GuardDatabase, EmptiedOrTablelessAtStartEndsTheStart) {
    TempHome home;
    ASSERT_NO_FATAL_FAILURE(NumberOne(home));
    const std::filesystem::path db = home.database();
    const std::filesystem::path kept = home.root / "kept.db";
    std::filesystem::copy_file(db, kept);
    for (const bool empty : {true, false}) {
        SCOPED_TRACE(empty ? "emptied" : "without tables");
        RemoveDatabase(db);
        if (empty) {
            std::ofstream(db).close();
        } else {
            sqlite3* other = nullptr;
            ASSERT_EQ(sqlite3_open(db.c_str(), &other), SQLITE_OK);
            ASSERT_EQ(sqlite3_exec(other, "CREATE TABLE t(x)", nullptr, nullptr, nullptr),
                      SQLITE_OK);
            sqlite3_close(other);
        }
        HostProcess host(home);
        if (host.Start()) host.Stop(SIGTERM);
        EXPECT_EQ(host.Wait(), 1);
        const std::string errors = host.Errors();
        EXPECT_NE(errors.find("the database " + db.string() + " does not hold the numbering"),
                  std::string::npos)
            << errors;
        EXPECT_NE(errors.find("restore it, or remove " + db.string() + ".numbering"),
                  std::string::npos)
            << errors;
        EXPECT_EQ(Stored(db), "");
    }
    RemoveDatabase(db);
    std::filesystem::copy_file(kept, db);
    HostProcess restored(home);
    ASSERT_TRUE(restored.Start()) << restored.Errors();
    EXPECT_EQ(Result(restored, Sample()), "-1");
    EXPECT_EQ(restored.Stop(SIGTERM), 0);
    EXPECT_EQ(Stored(db), "1,BCUID-2,");
}

TEST(GuardSecrets, ASecretFileOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
    TempHome home;
    const std::filesystem::path token = home.root / "token";
    e2e::WriteTextFile(token, "s3cret-token\n", 0600);
    ASSERT_EQ(::chown(token.c_str(), 65534, 65534), 0);
    e2e::RunResult run = e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, [&] {
        e2e::Environment environment = home.environment();
        environment.emplace_back("CVBHOST_GATE_TOKEN_FILE", token.string());
        return environment;
    }());
    EXPECT_NE(run.exitCode, 0);
    EXPECT_NE(run.err.find("The secret file " + token.string() + " belongs to another user"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(run.err.find("s3cret"), std::string::npos);
}

// Without XDG_RUNTIME_DIR the socket's folder lies in the shared temporary folder, where another
// user may be first: with the folder, or with a socket of their own at the host's path.
TEST(GuardSocket, AnotherUsersFolderOrSocketIsNeverUsed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user (runuser -u nobody)";
    TempHome home;
    TempFolder shared("cvbhost-tmp-");
    ASSERT_EQ(::chmod(shared.path().c_str(), 01777), 0);
    e2e::Environment environment = {{"TMPDIR", shared.path().string()}, {"XDG_RUNTIME_DIR", ""}};
    const std::filesystem::path folder = shared.path() / ("cvbhost-" + std::to_string(::geteuid()));
    e2e::Environment full = home.environment();
    full.insert(full.end(), environment.begin(), environment.end());

    // The folder made first by another user.
    ASSERT_EQ(std::system(("runuser -u nobody -- mkdir -m 0700 " + folder.string()).c_str()), 0);
    {
        HostProcess host(home, {}, environment);
        ASSERT_TRUE(host.Start()) << host.Errors();
        e2e::RunResult show = e2e::Run(e2e::HostBinary(), {"--show"}, full);
        EXPECT_EQ(show.exitCode, 1);
        EXPECT_NE(show.err.find("(another user may have made it)"), std::string::npos) << show.err;
        EXPECT_EQ(host.Stop(SIGTERM), 0);
        EXPECT_NE(host.Errors().find("--show and --menu will not reach this host"),
                  std::string::npos)
            << host.Errors();
    }
    std::filesystem::remove_all(folder);

    // The host's own folder, and in it a socket of another user at the host's path.
    std::string socketPath;
    {
        HostProcess host(home, {}, environment);
        ASSERT_TRUE(host.Start()) << host.Errors();
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            if (entry.is_socket()) socketPath = entry.path().string();
        struct stat info {};
        ASSERT_EQ(::stat(folder.c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0700u);
        EXPECT_EQ(host.Stop(SIGTERM), 0);
    }
    ASSERT_FALSE(socketPath.empty());
    const int squatter = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    ASSERT_EQ(::bind(squatter, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter, 4), 0);
    ASSERT_EQ(::chown(socketPath.c_str(), 65534, 65534), 0);
    {
        HostProcess host(home, {}, environment);
        ASSERT_TRUE(host.Start()) << host.Errors();
        e2e::RunResult show = e2e::Run(e2e::HostBinary(), {"--show"}, full);
        EXPECT_EQ(show.exitCode, 1);
        EXPECT_NE(show.err.find("belongs to another user"), std::string::npos) << show.err;
        EXPECT_EQ(host.Stop(SIGTERM), 0);
    }
    // Never talked to: the squatter saw no connection, and its socket is still there.
    sockaddr_un peer{};
    socklen_t length = sizeof peer;
    ASSERT_EQ(::fcntl(squatter, F_SETFL, O_NONBLOCK), 0);
    EXPECT_LT(::accept(squatter, reinterpret_cast<sockaddr*>(&peer), &length), 0);
    EXPECT_TRUE(std::filesystem::exists(socketPath));
    ::close(squatter);
}

}  // namespace
