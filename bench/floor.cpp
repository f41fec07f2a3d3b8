// The floor: the least a server can do for the gate's job, as the load drivers' reference. It
// answers POST /dataread over loopback HTTP/1.1 keep-alive connections with exactly what the
// host's answer carries (200, "CVane-Result: -1", the document with its number), and for each
// request makes one durable commit that draws the next number and stores the row:
//
//   floor --sqlite FILE        SQLite in WAL mode, synchronous=FULL; BEGIN IMMEDIATE, UPDATE the
//                              counter RETURNING its value, INSERT the row, COMMIT
//   floor --pg CONNINFO        libpq, synchronous_commit on; one statement that advances the
//                              counter and inserts the row (one round trip, one commit)
//
// One thread and one database connection per client connection, no parsing of the document
// beyond finding its empty APPNO element, no group commit: what a careful minimal C program does.
// It prints "floor: listening on 127.0.0.1:PORT" once it listens (port 0 by default: a free one)
// and runs until killed. Not a test and not part of the product.
#include <arpa/inet.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

// The schema of the host's two tables, so that the rows are the host's rows.
constexpr const char* kSqliteSchema =
    "CREATE TABLE IF NOT EXISTS BuildControl_SAPCounter(CounterKey TEXT PRIMARY KEY, "
    "CounterValue TEXT);"
    "CREATE TABLE IF NOT EXISTS BuildControl_Submitaplan(SAPID TEXT PRIMARY KEY, MISRef TEXT, "
    "SAPXML TEXT, DateAccepted TEXT, AppType TEXT);"
    "INSERT OR IGNORE INTO BuildControl_SAPCounter VALUES('Counter', '0');";
constexpr const char* kPgSchema =
    "CREATE TABLE IF NOT EXISTS \"BuildControl_SAPCounter\"(\"CounterKey\" TEXT PRIMARY KEY, "
    "\"CounterValue\" TEXT);"
    "CREATE TABLE IF NOT EXISTS \"BuildControl_Submitaplan\"(\"SAPID\" TEXT PRIMARY KEY, "
    "\"MISRef\" TEXT, \"SAPXML\" TEXT, \"DateAccepted\" TEXT, \"AppType\" TEXT);"
    "INSERT INTO \"BuildControl_SAPCounter\" VALUES('Counter', '0') ON CONFLICT DO NOTHING;";

// The empty APPNO element of a document ("<sap:APPNO/>"), or an empty text when there is none.
std::string EmptyAppNo(const std::string& document) {
    size_t at = document.find("APPNO/>");
    if (at == std::string::npos) return {};
    size_t open = document.rfind('<', at);
    if (open == std::string::npos) return {};
    return document.substr(open, at + 7 - open);
}

// "<sap:APPNO/>" with `number`: "<sap:APPNO>number</sap:APPNO>".
std::string FilledAppNo(const std::string& empty, const std::string& number) {
    std::string name = empty.substr(1, empty.size() - 3);
    return "<" + name + ">" + number + "</" + name + ">";
}

// One client's database work: numbers and stores `document` (its APPNO filled in place).
class Store {
public:
    virtual ~Store() = default;
    virtual bool Accept(std::string& document) = 0;
};

class SqliteStore final : public Store {
public:
    explicit SqliteStore(const std::string& file) {
        sqlite3_open(file.c_str(), &m_db);
        sqlite3_busy_timeout(m_db, 10000);
        sqlite3_exec(m_db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(m_db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        sqlite3_prepare_v2(m_db, "BEGIN IMMEDIATE", -1, &m_begin, nullptr);
        sqlite3_prepare_v2(m_db,
                           "UPDATE BuildControl_SAPCounter SET CounterValue = "
                           "CAST(CounterValue AS INTEGER) + 1 WHERE CounterKey = 'Counter' "
                           "RETURNING CounterValue",
                           -1, &m_next, nullptr);
        sqlite3_prepare_v2(m_db,
                           "INSERT INTO BuildControl_Submitaplan VALUES(?1, '', ?2, '18/12/26', "
                           "'CVSAPApplication1_0')",
                           -1, &m_insert, nullptr);
        sqlite3_prepare_v2(m_db, "COMMIT", -1, &m_commit, nullptr);
    }
    ~SqliteStore() override {
        for (sqlite3_stmt* statement : {m_begin, m_next, m_insert, m_commit})
            sqlite3_finalize(statement);
        sqlite3_close(m_db);
    }

    bool Accept(std::string& document) override {
        if (!Step(m_begin, SQLITE_DONE)) return false;
        bool ok = sqlite3_step(m_next) == SQLITE_ROW;
        std::string number =
            ok ? "BCUID-" +
                     std::string(reinterpret_cast<const char*>(sqlite3_column_text(m_next, 0)))
               : std::string();
        sqlite3_reset(m_next);
        if (ok) {
            const std::string empty = EmptyAppNo(document);
            if (!empty.empty())
                document.replace(document.find(empty), empty.size(), FilledAppNo(empty, number));
            sqlite3_bind_text(m_insert, 1, number.data(), static_cast<int>(number.size()),
                              SQLITE_STATIC);
            sqlite3_bind_text(m_insert, 2, document.data(), static_cast<int>(document.size()),
                              SQLITE_STATIC);
            ok = Step(m_insert, SQLITE_DONE) && Step(m_commit, SQLITE_DONE);
        }
        if (!ok) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
        return ok;
    }

private:
    static bool Step(sqlite3_stmt* statement, int expected) {
        int rc = sqlite3_step(statement);
        sqlite3_reset(statement);
        return rc == expected;
    }

    sqlite3* m_db = nullptr;
    sqlite3_stmt *m_begin = nullptr, *m_next = nullptr, *m_insert = nullptr, *m_commit = nullptr;
};

class PgStore final : public Store {
public:
    explicit PgStore(const std::string& conninfo) : m_conn(PQconnectdb(conninfo.c_str())) {
        PQclear(PQprepare(m_conn, "accept",
                          "WITH n AS (UPDATE \"BuildControl_SAPCounter\" SET \"CounterValue\" = "
                          "(\"CounterValue\"::bigint + 1)::text WHERE \"CounterKey\" = 'Counter' "
                          "RETURNING 'BCUID-' || \"CounterValue\" AS id) "
                          "INSERT INTO \"BuildControl_Submitaplan\" SELECT n.id, '', "
                          "replace($1, $2, $3 || n.id || $4), '18/12/26', 'CVSAPApplication1_0' "
                          "FROM n RETURNING \"SAPID\"",
                          4, nullptr));
    }
    ~PgStore() override { PQfinish(m_conn); }

    bool Accept(std::string& document) override {
        const std::string empty = EmptyAppNo(document);
        const std::string name = empty.empty() ? "" : empty.substr(1, empty.size() - 3);
        const std::string open = empty.empty() ? "" : "<" + name + ">";
        const std::string close = empty.empty() ? "" : "</" + name + ">";
        const char* values[] = {document.c_str(), empty.empty() ? "\x01" : empty.c_str(),
                                open.c_str(), close.c_str()};
        PGresult* result = PQexecPrepared(m_conn, "accept", 4, values, nullptr, nullptr, 0);
        bool ok = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) == 1;
        if (ok && !empty.empty())
            document.replace(document.find(empty), empty.size(),
                             FilledAppNo(empty, PQgetvalue(result, 0, 0)));
        PQclear(result);
        return ok;
    }

private:
    PGconn* m_conn;
};

bool WriteAll(int fd, iovec* parts, int count) {
    while (count > 0) {
        ssize_t n = writev(fd, parts, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        size_t left = static_cast<size_t>(n);
        while (count > 0 && left >= parts->iov_len) {
            left -= parts->iov_len;
            ++parts;
            --count;
        }
        if (count > 0) {
            parts->iov_base = static_cast<char*>(parts->iov_base) + left;
            parts->iov_len -= left;
        }
    }
    return true;
}

// Serves one keep-alive connection until the client closes it.
void Serve(int fd, std::unique_ptr<Store> store) {
    std::string buffer;
    char chunk[65536];
    auto fill = [&] {
        ssize_t n;
        do {
            n = read(fd, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<size_t>(n));
        return true;
    };
    for (;;) {
        size_t end;
        while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill()) {
                close(fd);
                return;
            }
        size_t length = 0;
        for (size_t at = buffer.find("\r\n") + 2; at < end;) {
            size_t next = buffer.find("\r\n", at);
            if (strncasecmp(buffer.data() + at, "content-length:", 15) == 0)
                length = std::strtoul(buffer.c_str() + at + 15, nullptr, 10);
            at = next + 2;
        }
        while (buffer.size() < end + 4 + length)
            if (!fill()) {
                close(fd);
                return;
            }
        std::string document = buffer.substr(end + 4, length);
        buffer.erase(0, end + 4 + length);
        const bool accepted = store->Accept(document);
        std::string head = std::string("HTTP/1.1 200 OK\r\nCVane-Result: ") +
                           (accepted ? "-1" : "1") +
                           "\r\nContent-Type: application/xml\r\nContent-Length: " +
                           std::to_string(document.size()) + "\r\n\r\n";
        iovec parts[2] = {{head.data(), head.size()}, {document.data(), document.size()}};
        if (!WriteAll(fd, parts, 2)) {
            close(fd);
            return;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "--sqlite") != 0 && std::strcmp(argv[1], "--pg") != 0)) {
        std::fprintf(stderr, "usage: floor --sqlite FILE | --pg CONNINFO\n");
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const bool sqlite = std::strcmp(argv[1], "--sqlite") == 0;
    const std::string target = argv[2];
    if (sqlite) {
        sqlite3* db = nullptr;
        sqlite3_open(target.c_str(), &db);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        char* error = nullptr;
        if (sqlite3_exec(db, kSqliteSchema, nullptr, nullptr, &error) != SQLITE_OK) {
            std::fprintf(stderr, "floor: %s\n", error);
            return 1;
        }
        sqlite3_close(db);
    } else {
        PGconn* conn = PQconnectdb(target.c_str());
        PGresult* result = PQexec(conn, kPgSchema);
        if (PQresultStatus(result) != PGRES_COMMAND_OK) {
            std::fprintf(stderr, "floor: %s", PQerrorMessage(conn));
            return 1;
        }
        PQclear(result);
        PQfinish(conn);
    }

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
        listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        std::perror("floor");
        return 1;
    }
    std::printf("floor: listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    std::fflush(stdout);
    for (;;) {
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::unique_ptr<Store> store;
        if (sqlite)
            store = std::make_unique<SqliteStore>(target);
        else
            store = std::make_unique<PgStore>(target);
        std::thread(Serve, fd, std::move(store)).detach();
    }
}
