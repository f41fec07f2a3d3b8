// Load driver for the real cvbhost: start-up time, accepted submissions per second and p99
// latency against the machine's own limit (one durable SQLite commit of the same row on the same
// disk), and the peak memory and time for large documents.
//
//   build/bench/host_load [--count N] [--dir FOLDER]
//
// Prints one table; every figure is measured in this run, side by side with its target.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

struct Host {
    pid_t pid = -1;
    int port = 0;
    double startSeconds = 0;
};

Host StartHost(const std::filesystem::path& home) {
    int out[2];
    if (pipe(out) != 0) return {};
    auto begin = Clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        close(out[0]);
        setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
        setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        unsetenv("DISPLAY");
        std::string binary = std::string(CVB_BINARY_DIR) + "/host/cvbhost";
        execl(binary.c_str(), binary.c_str(), "--headless", "--listen", "127.0.0.1:0", nullptr);
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    Host host;
    host.pid = pid;
    while (text.find('\n') == std::string::npos && (n = read(out[0], buffer, sizeof buffer)) > 0)
        text.append(buffer, n);
    host.startSeconds = Seconds(Clock::now() - begin);
    size_t at = text.find("listening on ");
    if (at != std::string::npos) {
        size_t colon = text.find(':', at + 13);
        host.port = std::atoi(text.c_str() + colon + 1);
    }
    // Keep draining the status lines so the host never blocks on a full pipe.
    if (fork() == 0) {
        while (read(out[0], buffer, sizeof buffer) > 0) {
        }
        _exit(0);
    }
    close(out[0]);
    return host;
}

void StopHost(Host& host) {
    kill(host.pid, SIGTERM);
    int status;
    waitpid(host.pid, &status, 0);
}

// A "Vm...:" line of the process's status (VmHWM: peak, VmRSS: now), in kilobytes.
long StatusKilobytes(pid_t pid, const std::string& field) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
    return -1;
}

// CPU time the process has used so far (user + system), in clock ticks.
long CpuTicks(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; fields >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

std::string Document(size_t bytes) {
    std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CVSAPApplication1_0><APPNO/>";
    std::string tail = "</CVSAPApplication1_0>\n";
    std::string body;
    body.reserve(bytes);
    body += head;
    const std::string line =
        "<Line>Single storey rear extension, cavity wall, 100 mm insulation</Line>\n";
    while (body.size() + line.size() + tail.size() < bytes) body += line;
    body += tail;
    return body;
}

// The limit: commits of one 20 KB row each, WAL with synchronous=FULL, on the same disk.
double DurableCommitsPerSecond(const std::filesystem::path& folder, const std::string& row,
                               int count) {
    sqlite3* db = nullptr;
    std::string file = (folder / "limit.db").string();
    sqlite3_open(file.c_str(), &db);
    sqlite3_exec(db,
                 "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                 "CREATE TABLE t(k TEXT PRIMARY KEY, v TEXT)",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO t VALUES(?1, ?2)", -1, &insert, nullptr);
    auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        std::string key = "K" + std::to_string(i);
        sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
        sqlite3_bind_text(insert, 1, key.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(insert, 2, row.c_str(), static_cast<int>(row.size()), SQLITE_STATIC);
        sqlite3_step(insert);
        sqlite3_reset(insert);
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
    double rate = count / Seconds(Clock::now() - begin);
    sqlite3_finalize(insert);
    sqlite3_close(db);
    return rate;
}

}  // namespace

int main(int argc, char** argv) {
    int count = 300;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string arg = argv[i];
        if (arg == "--count") count = std::atoi(argv[i + 1]);
        if (arg == "--dir") base = argv[i + 1];
    }
    std::string pattern = (base / "cvbhost-load-XXXXXX").string();
    std::filesystem::path home = mkdtemp(pattern.data());
    std::filesystem::create_directories(home / "data" / "cvbhost");

    const std::string document = Document(20 * 1024);
    double limit = DurableCommitsPerSecond(home / "data" / "cvbhost", document, count);

    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) {
        Host probe = StartHost(home);
        starts.push_back(probe.startSeconds);
        StopHost(probe);
    }
    std::sort(starts.begin(), starts.end());

    Host host = StartHost(home);
    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(120, 0);
    client.set_write_timeout(120, 0);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    std::vector<double> latencies;
    auto begin = Clock::now();
    int accepted = 0;
    for (int i = 0; i < count; ++i) {
        auto sent = Clock::now();
        auto response = client.Post("/dataread", document, "application/xml");
        latencies.push_back(Seconds(Clock::now() - sent));
        if (response && response->get_header_value("CVane-Result") == "-1") ++accepted;
    }
    double rate = accepted / Seconds(Clock::now() - begin);

    // The same document under a type that is not for this host: gate, transport and parsing
    // only, no database. Shows how much of an accepted submission's time is not the flush.
    std::string foreign = document;
    for (std::string type = "CVSAPApplication1_0"; foreign.find(type) != std::string::npos;)
        foreign.replace(foreign.find(type), type.size(), "PlanningEnquiry1_0x");
    begin = Clock::now();
    for (int i = 0; i < count; ++i) client.Post("/dataread", foreign, "application/xml");
    double transportRate = count / Seconds(Clock::now() - begin);
    std::sort(latencies.begin(), latencies.end());
    double p99 = latencies[static_cast<size_t>(latencies.size() * 0.99)];

    // Memory after a second batch of deliveries as large as the first: growth would show a leak
    // that a day of deliveries turns into trouble.
    const long residentAfterFirst = StatusKilobytes(host.pid, "VmRSS:");
    for (int i = 0; i < count; ++i) client.Post("/dataread", document, "application/xml");
    const long residentAfterSecond = StatusKilobytes(host.pid, "VmRSS:");

    // An idle host uses no CPU: nothing polls, no timer runs.
    client.stop();
    const long ticksBefore = CpuTicks(host.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long idleTicks = CpuTicks(host.pid) - ticksBefore;

    struct Large {
        size_t bytes;
        double seconds;
        long peakKb;
        bool accepted;
    };
    std::vector<Large> large;
    for (size_t megabytes : {25, 50}) {
        std::string big = Document(megabytes << 20);
        auto sent = Clock::now();
        auto response = client.Post("/dataread", big, "application/xml");
        large.push_back({big.size(), Seconds(Clock::now() - sent),
                         StatusKilobytes(host.pid, "VmHWM:"),
                         response && response->get_header_value("CVane-Result") == "-1"});
    }
    StopHost(host);
    std::filesystem::remove_all(home);

    std::printf("%-52s %14s %14s\n", "measure", "measured", "target");
    std::printf("%-52s %12.0f/s %14s\n", "durable 20 KB commits (the limit)", limit, "");
    std::printf("%-52s %12.0f/s %12.0f/s\n", "accepted 20 KB submissions, one connection", rate,
                0.85 * limit);
    std::printf("%-52s %12.2fms %12.2fms\n", "p99 latency of an accepted submission", p99 * 1e3,
                3e3 / limit);
    std::printf("%-52s %12.0f/s %14s\n", "20 KB documents not for this host (no database)",
                transportRate, "");
    std::printf("%-52s %12.0fms %12.0fms\n", "start to listening (median of 5)", starts[2] * 1e3,
                300.0);
    std::printf("%-52s %11ldkB %12s\n", "resident memory growth over a second batch",
                residentAfterSecond - residentAfterFirst, "~0");
    std::printf("%-52s %10ldtck %14s\n", "CPU used by the idle host in 3 s", idleTicks, "0");
    for (const Large& l : large) {
        std::printf("%-41s %3zu MB %12s %14s\n", "large document accepted", l.bytes >> 20,
                    l.accepted ? "yes" : "NO", "yes");
        std::printf("%-41s %3zu MB %12.2fs %14s\n", "  time", l.bytes >> 20, l.seconds, "linear");
        std::printf("%-41s %3zu MB %11ldMB %12zuMB\n", "  peak resident memory of the host",
                    l.bytes >> 20, l.peakKb / 1024, 4 * (l.bytes >> 20) + 40);
    }
    return rate >= 0.85 * limit ? 0 : 1;
}
