// The real cvbhost under strace, fed by concurrent clients: each -1 leaves only after the WAL
// holding its row was synced, no delivery's thread ever copies the WAL back into the database
// file (checkpoints run elsewhere), and two hosts on one file under concurrent load hand out
// every number once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PgServer.h"

extern char** environ;

namespace fs = std::filesystem;
using e2e::HostProcess;
using e2e::TempHome;

namespace {

// The sample application grown to about `bytes` with more works items, as real ones are.
std::string Document(size_t bytes) {
    std::string sample = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    size_t at = sample.find("</sap:Works>");
    std::string items;
    for (int i = 0; sample.size() + items.size() < bytes; ++i)
        items += "    <sap:Item ref=\"" + std::to_string(i) +
                 "\">Steel beam over the new opening, 203x133 UB &amp; padstones</sap:Item>\n";
    return sample.substr(0, at) + items + sample.substr(at);
}

// The APPNO an answered or stored document carries ("1", "BCUID-2", ...), "" when none.
std::string Number(const std::string& text, size_t from = 0) {
    size_t at = text.find("APPNO>", from);
    if (at == std::string::npos) return {};
    size_t begin = at + 6, end = text.find('<', begin);
    return end == std::string::npos ? std::string() : text.substr(begin, end - begin);
}

// `connections` keep-alive clients on each of `ports` post `document` `each` times, all at once;
// the numbers of the answers that accepted it (-1), in no particular order.
std::vector<std::string> DeliverAtOnce(const std::vector<int>& ports, int connections, int each,
                                       const std::string& document) {
    std::mutex mutex;
    std::vector<std::string> numbers;
    std::vector<std::thread> clients;
    for (const int port : ports)
        for (int c = 0; c < connections; ++c)
            clients.emplace_back([&, port] {
                httplib::Client client("127.0.0.1", port);
                client.set_read_timeout(60, 0);
                client.set_keep_alive(true);
                for (int i = 0; i < each; ++i) {
                    auto answer = client.Post("/dataread", document, "application/xml");
                    if (answer && answer->get_header_value("CVane-Result") == "-1") {
                        std::lock_guard lock(mutex);
                        numbers.push_back(Number(answer->body));
                    }
                }
            });
    for (auto& client : clients) client.join();
    return numbers;
}

// The child process of `parent`: from /proc/PID/task/PID/children, else by a scan of /proc.
pid_t Child(pid_t parent) {
    std::ifstream children("/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) +
                           "/children");
    pid_t child = 0;
    if (children >> child && child > 0) return child;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        std::ifstream stat(entry.path() / "stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(text.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        if (fields >> state >> ppid && ppid == parent)
            return std::atoi(entry.path().filename().c_str());
    }
    return 0;
}

// cvbhost started by strace, which writes every traced call of every thread to `log`.
class TracedHost {
public:
    // `timed`: each call with its wall-clock time and duration (-ttt -T), to be set beside
    // another process's trace.
    TracedHost(const TempHome& home, const fs::path& log, bool timed = false) {
        std::vector<std::string> argv = {"strace", "-f", "-qq",
                                         // Sockets by what they are: the answers that count
                                         // are those on the clients' TCP sockets, not the
                                         // HTTP library's copy on its local socket.
                                         "-yy", "-s", "65536", "-e",
                                         "trace=pwrite64,pwritev,write,writev,sendto,sendmsg,"
                                         "fdatasync,fsync",
                                         "-o", log.string(), e2e::HostBinary().string(),
                                         "--headless", "--listen", "127.0.0.1:0"};
        if (timed) argv.insert(argv.begin() + 1, {"-ttt", "-T"});
        std::vector<std::string> envp;
        for (char** entry = environ; *entry; ++entry) {
            std::string text = *entry;
            if (text.rfind("DISPLAY=", 0) != 0 && text.rfind("WAYLAND_DISPLAY=", 0) != 0)
                envp.push_back(text);
        }
        for (const auto& [name, value] : home.environment()) envp.push_back(name + "=" + value);
        envp.push_back("QT_QPA_PLATFORM=offscreen");
        std::vector<char*> args, env;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : envp) env.push_back(e.data());
        env.push_back(nullptr);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0) return;
        m_strace = fork();
        if (m_strace == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            dup2(out[1], 1);
            execvpe("strace", args.data(), env.data());
            _exit(127);
        }
        close(out[1]);
        std::string text;
        char buffer[4096];
        ssize_t n;
        while (text.find("listening on ") == std::string::npos &&
               (n = read(out[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        size_t at = text.find("listening on 127.0.0.1:");
        if (at != std::string::npos) m_port = std::atoi(text.c_str() + at + 23);
        m_drain = std::thread([fd = out[0]] {
            char sink[4096];
            while (read(fd, sink, sizeof sink) > 0) {
            }
            close(fd);
        });
    }

    ~TracedHost() {
        Stop();
        if (m_drain.joinable()) m_drain.join();
    }

    int Port() const { return m_port; }

    // SIGTERM to the host (strace's child), then waits for strace to end with it.
    void Stop() {
        if (m_strace <= 0) return;
        pid_t host = Child(m_strace);
        if (host > 0)
            kill(host, SIGTERM);
        else
            kill(m_strace, SIGKILL);  // no child found: end the trace, the test fails on its log
        int status = 0;
        waitpid(m_strace, &status, 0);
        m_strace = -1;
    }

private:
    pid_t m_strace = -1;
    int m_port = 0;
    std::thread m_drain;
};

struct Call {
    int tid = 0;
    std::string name;
    std::string file;  // the first argument's path as strace -y shows it
    std::string text;  // the rest of the line
    bool finished = false;
};

Call Parse(const std::string& line) {
    Call call;
    std::istringstream in(line);
    in >> call.tid;
    size_t at = line.find_first_not_of(' ', line.find(' '));  // strace pads the thread id
    if (at == std::string::npos) return call;
    std::string rest = line.substr(at);
    if (rest.rfind("<... ", 0) == 0) {
        size_t end = rest.find(" resumed>");
        call.name = rest.substr(5, end == std::string::npos ? 0 : end - 5);
        call.finished = true;
        call.text = rest;
        return call;
    }
    size_t paren = rest.find('(');
    if (paren == std::string::npos) return call;
    call.name = rest.substr(0, paren);
    size_t open = rest.find('<', paren), close = rest.find('>', open);
    // A socket's name holds "->" between its two addresses.
    if (open != std::string::npos && rest.compare(open + 1, 3, "TCP") == 0)
        close = rest.find("]>", open) + 1;
    if (open != std::string::npos && close != std::string::npos && open < rest.find(',', paren))
        call.file = rest.substr(open + 1, close - open - 1);
    call.text = rest.substr(paren);
    call.finished = rest.find("<unfinished ...>") == std::string::npos;
    return call;
}

bool EndsWith(const std::string& text, const std::string& end) {
    return text.size() >= end.size() &&
           text.compare(text.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

namespace {

// `kClients` clients deliver `kEach` documents of `bytes` each, enough for the WAL to pass the
// size of a checkpoint.
void AnswersLeaveAfterTheirRowsSync(const int kClients, const int kEach, size_t bytes = 12 * 1024) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempHome home;
    const fs::path log = home.root / "strace.log";
    TracedHost host(home, log);
    if (host.Port() <= 0) GTEST_SKIP() << "strace cannot trace the host here (ptrace refused?)";

    const std::string document = Document(bytes);
    const std::vector<std::string> numbers =
        DeliverAtOnce({host.Port()}, kClients, kEach, document);
    const std::set<std::string> accepted(numbers.begin(), numbers.end());
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // an idle checkpoint too
    host.Stop();
    ASSERT_EQ(accepted.size(), static_cast<size_t>(kClients * kEach));

    // One pass over the calls in the order strace saw them.
    std::ifstream in(log);
    std::string line;
    std::map<std::string, size_t> firstWalWrite;         // number -> call index
    std::vector<size_t> walSynced;                       // indices where a WAL sync returned
    std::map<int, bool> pendingWalSync;                  // tid -> its unfinished call syncs the WAL
    std::map<std::string, size_t> answered;              // number -> index of its answer's start
    std::map<std::string, std::string> answerText;       // socket -> the answer being written
    std::map<std::string, size_t> answerStart;           // socket -> index of its first write
    std::set<int> deliveryThreads, checkpointThreads;    // write rows to the WAL / the database
    std::vector<std::pair<int, size_t>> databaseWrites;  // tid, index
    size_t lastAnswer = 0;
    auto closeAnswer = [&](const std::string& socket) {
        const std::string& text = answerText[socket];
        if (text.find("CVane-Result: -1\\r\\n") != std::string::npos && !Number(text).empty())
            answered.emplace(Number(text), answerStart[socket]);
        answerText.erase(socket);
    };
    const std::string database = home.database().string();
    for (size_t index = 0; std::getline(in, line); ++index) {
        Call call = Parse(line);
        if (call.name == "fdatasync" || call.name == "fsync") {
            bool wal = call.file.empty() ? pendingWalSync[call.tid] : EndsWith(call.file, "-wal");
            if (!call.finished) pendingWalSync[call.tid] = wal;
            if (call.finished && wal && call.text.find("= 0") != std::string::npos)
                walSynced.push_back(index);
            if (!call.file.empty() && call.file == database)
                databaseWrites.push_back({call.tid, index});
        } else if (call.name == "pwrite64" || call.name == "pwritev") {
            if (EndsWith(call.file, "-wal")) {
                for (size_t at = call.text.find("APPNO>"); at != std::string::npos;
                     at = call.text.find("APPNO>", at + 1)) {
                    if (Number(call.text, at).empty()) continue;
                    firstWalWrite.emplace(Number(call.text, at), index);
                    deliveryThreads.insert(call.tid);
                }
            } else if (call.file == database) {
                databaseWrites.push_back({call.tid, index});
            }
        } else if (call.file.rfind("TCP", 0) == 0) {
            if (call.text.find("\"HTTP/1.1 ") != std::string::npos) {
                if (answerText.count(call.file)) closeAnswer(call.file);
                answerStart[call.file] = index;
                lastAnswer = index;
            }
            answerText[call.file] += call.text;
        }
    }
    for (auto& [socket, text] : std::map<std::string, std::string>(answerText)) closeAnswer(socket);

    EXPECT_EQ(answered.size(), accepted.size()) << "answers found in the trace";
    size_t checked = 0;
    for (const auto& [number, start] : answered) {
        auto written = firstWalWrite.find(number);
        ASSERT_NE(written, firstWalWrite.end()) << number << " was never written to the WAL";
        auto synced = std::upper_bound(walSynced.begin(), walSynced.end(), written->second);
        EXPECT_TRUE(synced != walSynced.end() && *synced < start)
            << "-1 for " << number << " left before the WAL holding it was synced";
        ++checked;
    }
    EXPECT_EQ(checked, accepted.size());

    // While it answers, the threads that store rows never write the database file itself; a
    // checkpoint did, from another thread. (Creating the file writes it before the first
    // delivery; closing, the last connection copies the rest.)
    size_t firstDelivery = lastAnswer;
    for (const auto& [number, index] : firstWalWrite)
        firstDelivery = std::min(firstDelivery, index);
    size_t checkpoints = 0;
    for (const auto& [tid, index] : databaseWrites) {
        if (index < firstDelivery || index > lastAnswer) continue;
        EXPECT_EQ(deliveryThreads.count(tid), 0u) << "a delivery's thread wrote the database file";
        ++checkpoints;
    }
    EXPECT_GT(checkpoints, 0u) << "no checkpoint ran while the host answered";
}

}  // namespace

TEST(Durability, AnswersLeaveAfterTheirRowsSyncAndNoDeliveryCheckpoints) {
    AnswersLeaveAfterTheirRowsSync(4, 60);
}

// One client: every delivery is alone, its number and row one commit that syncs before the -1.
TEST(Durability, ALoneClientsAnswersLeaveAfterTheirRowsSync) {
    AnswersLeaveAfterTheirRowsSync(1, 120, 40 * 1024);
}

// Sixteen clients: deliveries wait behind each other and share flushes (group commit), and
// still no -1 leaves before a sync of the WAL that follows its row's write.
TEST(Durability, UnderSixteenClientsAnswersStillLeaveAfterTheirRowsSync) {
    AnswersLeaveAfterTheirRowsSync(16, 15);
}

// A lone delivery costs exactly one flush; under sixteen concurrent clients the flushes are
// clearly fewer than the accepted documents.
TEST(Durability, SixteenClientsShareFlushesWhileALoneDeliveryFlushesOnce) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    TempHome home;
    const fs::path log = home.root / "strace.log";
    TracedHost host(home, log);
    if (host.Port() <= 0) GTEST_SKIP() << "strace cannot trace the host here (ptrace refused?)";

    const std::string document = Document(20 * 1024);
    httplib::Client lone("127.0.0.1", host.Port());
    lone.set_read_timeout(60, 0);
    // The identity's answer marks where the start-up's own flushes end.
    auto identity = lone.Get("/identity");
    ASSERT_TRUE(identity && identity->status == 200);
    auto first = lone.Post("/dataread", document, "application/xml");
    ASSERT_TRUE(first && first->get_header_value("CVane-Result") == "-1");

    constexpr int kClients = 16, kEach = 12;
    const int accepted =
        static_cast<int>(DeliverAtOnce({host.Port()}, kClients, kEach, document).size());
    host.Stop();
    ASSERT_EQ(accepted, kClients * kEach);

    // Flushes (of any file, by any thread) after each answer's start: [0] after the identity's,
    // [1] after the lone delivery's, and so on.
    std::vector<int> flushes;
    std::ifstream in(log);
    std::string line;
    while (std::getline(in, line)) {
        Call call = Parse(line);
        if ((call.name == "fdatasync" || call.name == "fsync") && !call.text.empty() &&
            call.text.rfind("<... ", 0) != 0 && !flushes.empty())
            ++flushes.back();
        const bool socket = call.file.rfind("TCP", 0) == 0;
        if (socket && call.text.find("\"HTTP/1.1 200") != std::string::npos) flushes.push_back(0);
    }
    ASSERT_EQ(flushes.size(), static_cast<size_t>(2 + kClients * kEach));
    EXPECT_EQ(flushes[0], 1) << "flushes of the lone delivery";
    int shared = 0;
    for (size_t i = 1; i + 1 < flushes.size(); ++i) shared += flushes[i];
    EXPECT_LE(shared, kClients * kEach / 2)
        << "flushes for " << kClients * kEach << " documents from " << kClients << " clients";
    std::cout << "flushes for " << kClients * kEach << " documents from " << kClients
              << " clients: " << shared << std::endl;
}

// Two hosts on one database file, four connections each, all at once: every number once, every
// row stored, the counter at the total.
TEST(Durability, TwoHostsOnOneFileUnderConcurrentLoadHandOutEveryNumberOnce) {
    TempHome home;
    HostProcess first(home), second(home);
    ASSERT_TRUE(first.Start()) << first.Errors();
    ASSERT_TRUE(second.Start()) << second.Errors();
    const std::string document = Document(8 * 1024);
    constexpr int kConnections = 4, kEach = 15;
    const std::vector<std::string> numbers =
        DeliverAtOnce({first.Port(), second.Port()}, kConnections, kEach, document);
    constexpr size_t kTotal = 2 * kConnections * kEach;
    EXPECT_EQ(numbers.size(), kTotal);
    EXPECT_EQ(std::set<std::string>(numbers.begin(), numbers.end()).size(), kTotal);
    EXPECT_EQ(first.Stop(SIGTERM), 0) << first.Errors();
    EXPECT_EQ(second.Stop(SIGTERM), 0) << second.Errors();

    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(home.database().c_str(), &db), SQLITE_OK);
    auto scalar = [&](const char* sql) {
        sqlite3_stmt* statement = nullptr;
        std::string value;
        if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK &&
            sqlite3_step(statement) == SQLITE_ROW)
            value = reinterpret_cast<const char*>(sqlite3_column_text(statement, 0));
        sqlite3_finalize(statement);
        return value;
    };
    EXPECT_EQ(scalar("SELECT count(*) FROM BuildControl_Submitaplan"), std::to_string(kTotal));
    EXPECT_EQ(scalar("SELECT CounterValue FROM BuildControl_SAPCounter"), std::to_string(kTotal));
    sqlite3_close(db);
}

namespace {

// A line of a trace made with -ttt -T: the call's start (wall-clock seconds) and its end; the
// time is taken out of `line`, which Parse() then reads as an untimed line.
struct Timed {
    double start = 0, end = 0;
};
Timed TakeTime(std::string& line) {
    Timed timed;
    std::istringstream in(line);
    int tid = 0;
    in >> tid >> timed.start;
    size_t at = line.find(' ', line.find_first_not_of(' ', line.find(' ')));
    if (at == std::string::npos) return timed;
    line = std::to_string(tid) + line.substr(at);
    timed.end = timed.start;
    size_t open = line.rfind(" <");
    if (open != std::string::npos && line.back() == '>')
        timed.end += std::atof(line.c_str() + open + 2);
    return timed;
}

// How a short text (under 127 bytes) stands in a row or an index entry of the server's log, as
// strace -xx prints it: its one-byte length header, then its bytes.
std::string LoggedText(const std::string& text) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned>(((text.size() + 1) << 1) | 1));
    std::string out = hex;
    for (unsigned char c : text) {
        std::snprintf(hex, sizeof hex, "\\x%02x", c);
        out += hex;
    }
    return out;
}

// On PostgreSQL the flush is the server's: its processes are traced beside the host (every call
// with its wall-clock time), and each -1 must leave the host after a sync of the server's log
// that began after the first write of the log holding its row (its number's entry), as on the
// embedded engine. (The server writes its log's last page again at each write, so later writes
// of that page may follow the sync.) `clients` at once, `each` documents each.
void ServerAnswersLeaveAfterTheirRowsSync(int clients, int each) {
    if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
    if (geteuid() != 0) GTEST_SKIP() << "tracing the server's processes needs root";
    // The server's own log writer flushes a commit made without a flush only after 10 s, unless
    // a page of its log has filled meanwhile (small documents fill one only every few rows), so
    // a -1 given early would show.
    static PgServer server("Durable-pw-1", "-c wal_writer_delay=10000");
    static bool started = false;
    if (!started) {
        started = true;
        server.Start();
        server.Psql("CREATE ROLE clerk LOGIN PASSWORD 'Durable-pw-1'");
    }
    const std::string database = "durable" + std::to_string(clients);
    server.Psql("CREATE DATABASE " + database + " OWNER clerk");
    TempHome home;
    const fs::path passwordFile = home.root / "db-password";
    e2e::WriteTextFile(passwordFile, "Durable-pw-1\n", 0600);
    home.WriteConfig("[database]\nserver = " + server.Server() + "\nname = " + database +
                     "\nuser = clerk\npassword_file = " + passwordFile.string() + "\n");
    const fs::path hostLog = home.root / "host.log", serverLog = home.root / "server.log";
    TracedHost host(home, hostLog, true);
    if (host.Port() <= 0) GTEST_SKIP() << "strace cannot trace the host here (ptrace refused?)";

    std::vector<std::string> argv = {"strace",
                                     "-f",
                                     "-qq",
                                     "-ttt",
                                     "-T",
                                     "-y",
                                     "-x",
                                     "-s",
                                     "65536",
                                     "-e",
                                     "trace=pwrite64,pwritev,write,fdatasync,fsync",
                                     "-o",
                                     serverLog.string()};
    for (pid_t pid : server.ServerProcesses()) {
        argv.push_back("-p");
        argv.push_back(std::to_string(pid));
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t tracer = fork();
    if (tracer == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execvp("strace", args.data());
        _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));  // attached by then

    const std::vector<std::string> numbers =
        DeliverAtOnce({host.Port()}, clients, each, Document(0));
    host.Stop();
    kill(tracer, SIGINT);  // strace detaches and ends
    int status = 0;
    waitpid(tracer, &status, 0);
    ASSERT_EQ(numbers.size(), static_cast<size_t>(clients * each));

    // The server's log writes (their text) and syncs.
    std::vector<std::pair<double, std::string>> writes;
    std::vector<Timed> syncs;
    std::map<int, Timed> pendingSync;  // tid -> its unfinished sync of the log
    std::ifstream in(serverLog);
    for (std::string line; std::getline(in, line);) {
        const Timed timed = TakeTime(line);
        Call call = Parse(line);
        const bool log = call.file.find("/pg_wal/") != std::string::npos;
        if (call.name == "fdatasync" || call.name == "fsync") {
            if (!call.finished && log) pendingSync[call.tid] = timed;
            if (call.finished && call.text.find("= 0") != std::string::npos) {
                if (log) syncs.push_back(timed);
                if (call.file.empty() && pendingSync.count(call.tid))
                    syncs.push_back({pendingSync[call.tid].start, timed.end});
            }
            if (call.finished) pendingSync.erase(call.tid);
        } else if (log &&
                   (call.name == "pwrite64" || call.name == "pwritev" || call.name == "write")) {
            writes.push_back({timed.start, call.text});
        }
    }
    ASSERT_FALSE(syncs.empty()) << "no sync of the server's log was traced";

    // The host's answers: the start of each -1's first write.
    std::map<std::string, double> answered;
    std::map<std::string, std::string> answerText;
    std::map<std::string, double> answerStart;
    auto closeAnswer = [&](const std::string& socket) {
        const std::string& text = answerText[socket];
        if (text.find("CVane-Result: -1\\r\\n") != std::string::npos && !Number(text).empty())
            answered.emplace(Number(text), answerStart[socket]);
        answerText.erase(socket);
    };
    std::ifstream hostIn(hostLog);
    for (std::string line; std::getline(hostIn, line);) {
        const Timed timed = TakeTime(line);
        Call call = Parse(line);
        if (call.file.rfind("TCP", 0) != 0) continue;
        if (call.text.find("\"HTTP/1.1 ") != std::string::npos) {
            if (answerText.count(call.file)) closeAnswer(call.file);
            answerStart[call.file] = timed.start;
            answerText[call.file].clear();
        }
        if (answerStart.count(call.file)) answerText[call.file] += call.text;
    }
    for (auto& [socket, text] : std::map<std::string, std::string>(answerText)) closeAnswer(socket);
    EXPECT_EQ(answered.size(), numbers.size()) << "answers found in the trace";

    for (const auto& [number, at] : answered) {
        const std::string entry = LoggedText(number);
        double written = -1;
        for (const auto& [start, text] : writes)
            if (start < at && text.find(entry) != std::string::npos) {
                written = start;
                break;
            }
        ASSERT_GE(written, 0) << number << " was never written to the server's log";
        bool synced = false;
        for (const Timed& sync : syncs)
            synced = synced || (sync.start >= written && sync.end <= at);
        EXPECT_TRUE(synced) << "-1 for " << number
                            << " left before the server's log holding it was synced";
    }
}

}  // namespace

// One client on PostgreSQL: each delivery's counter and row are one durable commit.
TEST(Durability, OnTheServerALoneClientsAnswersLeaveAfterTheirRowsSync) {
    ServerAnswersLeaveAfterTheirRowsSync(1, 60);
}

// Sixteen clients on PostgreSQL: rows of deliveries with others waiting commit without a flush,
// and still no -1 leaves before a sync of the server's log that covers its row.
TEST(Durability, OnTheServerUnderSixteenClientsAnswersStillLeaveAfterTheirRowsSync) {
    ServerAnswersLeaveAfterTheirRowsSync(16, 10);
}
