// What an accepted submission costs in the database, beside the disk's own limit.
//
// BM_DurableCommit: one durable SQLite commit (WAL, synchronous=FULL) of a 20 KB row, straight
// through the C API: the most a disk allows when each acknowledged row must be on it.
// BM_CounterAndRow: what the request handler does through CVTable for one accepted submission:
// the counter's read-increment-save, then the 20 KB row's save. Target: its rate at least
// 0.85 x BM_DurableCommit's.
//
// Both run in a fresh folder under $TMPDIR (else /var/tmp, which is on disk where /tmp may be
// in memory) and report real time: the time goes into fsync, not the CPU.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/SqliteHandle.h"
#include "storage/CVConnection.h"

namespace fs = std::filesystem;

namespace {

class BenchFolder {
public:
    BenchFolder() {
        const char* base = getenv("TMPDIR");
        std::string pattern =
            (fs::path(base && *base ? base : "/var/tmp") / "cvbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
        m_path = pattern;
    }
    ~BenchFolder() {
        std::error_code error;
        fs::remove_all(m_path, error);
    }
    const fs::path& path() const { return m_path; }

private:
    fs::path m_path;
};

std::string Row() {
    std::string xml = "<?xml version=\"1.0\"?><CVSAPApplication1_0><APPNO>BCUID-1</APPNO>";
    while (xml.size() < 20 * 1024) xml += "<Line>Proposed single storey rear extension</Line>";
    return xml + "</CVSAPApplication1_0>";
}

void Exec(sqlite3* db, const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "?";
        sqlite3_free(error);
        throw std::runtime_error(message);
    }
}

void BM_DurableCommit(benchmark::State& state) {
    BenchFolder folder;
    std::string file = (folder.path() / "raw.db").string();
    sqlite3* raw = nullptr;
    sqlite3_open(file.c_str(), &raw);
    SqliteHandle db(raw);
    Exec(raw, "PRAGMA journal_mode=WAL");
    Exec(raw, "PRAGMA synchronous=FULL");
    Exec(raw,
         "CREATE TABLE BuildControl_Submitaplan(SAPID TEXT PRIMARY KEY, MISRef TEXT, "
         "SAPXML TEXT, DateAccepted TEXT, AppType TEXT)");
    {
        SqliteStatement begin(raw, "BEGIN IMMEDIATE", "bench", "begin");
        SqliteStatement insert(raw, "INSERT INTO BuildControl_Submitaplan VALUES (?1,?2,?3,?4,?5)",
                               "bench", "insert");
        SqliteStatement commit(raw, "COMMIT", "bench", "commit");
        const std::string xml = Row();
        long n = 0;
        for (auto _ : state) {
            std::string key = "BCUID-" + std::to_string(++n);
            begin.Run("bench", "begin");
            insert.BindText(1, key);
            insert.BindText(2, "");
            insert.BindText(3, xml);
            insert.BindText(4, "18/12/26");
            insert.BindText(5, "CVSAPApplication1_0");
            insert.Run("bench", "insert");
            commit.Run("bench", "commit");
        }
        state.SetItemsProcessed(state.iterations());
    }
}
BENCHMARK(BM_DurableCommit)->UseRealTime()->MinTime(2.0);

void BM_CounterAndRow(benchmark::State& state) {
    BenchFolder folder;
    CVConnection connection;
    connection.DataFolder(folder.path());
    connection.Connect(0, "");
    const std::string xml = Row();
    for (auto _ : state) {
        auto counter = connection.OpenTable(kCounterTable, "", 0);
        counter->OpenRecord("Counter", 0, "");
        std::string value = counter->GetField(1);
        std::string next = std::to_string((value.empty() ? 0 : std::stoll(value)) + 1);
        counter->SetField(1, next);
        counter->Save("");
        counter->Close();

        std::string key = "BCUID-" + next;
        auto row = connection.OpenTable(kSubmissionTable, "", 0);
        row->OpenRecord(key, 0, "");
        row->SetFieldByName("SAPID", key);
        row->SetFieldByName("MISRef", "");
        row->SetFieldByName("SAPXML", xml);
        row->SetFieldByName("DateAccepted", "18/12/26");
        row->SetFieldByName("AppType", "CVSAPApplication1_0");
        row->Save("");
        row->Close();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CounterAndRow)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
