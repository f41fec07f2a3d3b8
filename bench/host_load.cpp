// Load driver for the real cvbhost on its embedded database. Every figure is measured in this run
// and printed as a ratio beside its target, against two references on the same disk, served over
// the same loopback HTTP: the floor (bench/floor.cpp: one HTTP exchange and one durable SQLite
// commit that numbers and stores the row, the least the job needs) and the peer a department
// might pick instead (bench/node-peer: Node.js with better-sqlite3 in WAL mode, synchronous=FULL).
//
//   build/bench/host_load [--rounds N] [--count N] [--dir FOLDER] [--host BINARY] [--no-large]
//                         [--no-peer]
//
// How it measures, so that the ratios can be trusted:
// - Interleaved rounds: floor, host, peer, floor, host, peer, ... for each number of connections
//   (1, 4, 16), after a warm-up round of each that is not counted. A rate ratio is the median of
//   the per-round ratios; a p99 ratio compares the host's p99 with the reference's p99 over the
//   same rounds.
// - Only answers of -1 (numbered and stored) count, in rates and in latencies; anything else is
//   counted and printed as a failure.
// - Documents in the samples' shape (namespaced, attributes, entities, nested records), 20 KB.
// - One connection again in rounds that each follow an idle pause longer than the host's idle
//   time (floor, host, baseline), so that each starts where the checkpointer left an idle WAL.
// - Two hosts on one database file, 4 connections each, in rounds interleaved with one host
//   alone on 4 connections.
// - The client side speaks plain HTTP/1.1 over keep-alive connections, one thread per
//   connection, each request written with one writev, so it stays far from being the
//   bottleneck; a round's connections are opened before its clock starts. It needs nothing of
//   the gate but the wire contract, so it measures the host, the floor and the peer alike.
// The peer's packages are installed by bench/node-peer/install.sh (run from here when missing);
// without Node.js or the npm registry the peer is left out and said so.
// Also measured: the time from start to listening (median of 5), the rate of documents that are
// not for this host (the path without the database), memory growth over a second batch, CPU of
// the idle host, and the time and peak memory for 25 and 50 MB documents.
//
// Exit status 0 when every target was met, 1 when one was missed, 2 when the host could not be
// driven. It never runs as a test.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "LoadRounds.h"

namespace {

namespace fs = std::filesystem;
using namespace loadbench;

// ---------------------------------------------------------------------------------------------
// The host process

fs::path g_hostBinary;

bool StartHost(const fs::path& home, Host& host, const fs::path& binary = g_hostBinary) {
    return StartServer(home, {binary.string(), "--headless", "--listen", "127.0.0.1:0"}, host);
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

// ---------------------------------------------------------------------------------------------
// The report

int g_missed = 0;

void Title(const char* text) {
    std::printf("\n%s\n", text);
}

void Figure(const std::string& measure, const std::string& measured, const std::string& target = "",
            int met = -1) {
    std::printf("  %-56s %16s  %-14s %s\n", measure.c_str(), measured.c_str(), target.c_str(),
                met < 0 ? ""
                : met   ? "met"
                        : "MISSED");
    if (met == 0) ++g_missed;
}

std::string Format(const char* format, double value) {
    char text[64];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The pooled Node.js peer (bench/node-peer), its packages installed by its own script. False,
// with the reason printed, when Node.js or the packages are not to be had.
bool StartPeer(const fs::path& home, const fs::path& database, Host& peer) {
    const fs::path folder = fs::path(CVB_SOURCE_DIR) / "bench" / "node-peer";
    const std::string install = "bash '" + (folder / "install.sh").string() + "' >&2";
    if (std::system(install.c_str()) != 0) {
        std::fprintf(stderr, "host_load: the Node.js peer could not be installed; left out\n");
        return false;
    }
    return StartServer(home, {"node", (folder / "server.js").string(), "--sqlite", database}, peer);
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    int count = 300;
    bool large = true;
    bool peerWanted = true;
    fs::path baselineBinary;  // --baseline: another build measured in the same rounds
    fs::path base = fs::temp_directory_path();
    g_hostBinary = fs::path(CVB_BINARY_DIR) / "host" / "cvbhost";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool value = i + 1 < argc;
        if (arg == "--rounds" && value) {
            rounds = std::max(1, std::atoi(argv[++i]));
        } else if (arg == "--count" && value) {
            count = std::max(10, std::atoi(argv[++i]));
        } else if (arg == "--dir" && value) {
            base = argv[++i];
        } else if (arg == "--host" && value) {
            g_hostBinary = argv[++i];
        } else if (arg == "--no-large") {
            large = false;
        } else if (arg == "--baseline" && value) {
            baselineBinary = argv[++i];
        } else if (arg == "--no-peer") {
            peerWanted = false;
        } else {
            std::fprintf(stderr,
                         "usage: host_load [--rounds N] [--count N] [--dir FOLDER] "
                         "[--host BINARY] [--baseline BINARY] [--no-large] [--no-peer]\n"
                         "  --rounds N   measured rounds per series (default 7)\n"
                         "  --count N    deliveries per round and connection count, at least 10 "
                         "per connection (default 300)\n"
                         "  --dir        where the temporary data folder goes (default: the "
                         "temporary folder; pick the disk to measure)\n"
                         "  --host       the cvbhost binary (default: this build's)\n"
                         "  --no-large   leave out the 25 and 50 MB documents\n"
                         "  --baseline   another cvbhost binary (a build before a change), "
                         "measured in the same rounds on a database of its own\n"
                         "  --no-peer    leave out the Node.js peer\n");
            return 2;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    std::string pattern = (base / "cvbhost-load-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::perror("mkdtemp");
        return 2;
    }
    const fs::path home = pattern;
    const fs::path data = home / "data" / "cvbhost";
    fs::create_directories(data);
    fs::create_directories(home / "config");

    const std::string document = Document(20 * 1024);
    if (document.empty()) {
        std::fprintf(stderr, "samples/application.xml not found under %s\n", CVB_SOURCE_DIR);
        return 2;
    }
    std::printf("host %s\ndata folder %s; %d rounds; 20 KB documents (%zu bytes)\n",
                g_hostBinary.c_str(), data.c_str(), rounds, document.size());

    std::vector<double> starts;
    for (int i = 0; i < 5; ++i) {
        Host probe;
        bool started = StartHost(home, probe);
        starts.push_back(probe.startSeconds);
        StopHost(probe);
        if (!started) return 2;
    }

    Host host;
    if (!StartHost(home, host)) return 2;
    Host floor, peer;
    if (!StartServer(home,
                     {(fs::path(CVB_BINARY_DIR) / "bench" / "floor").string(), "--sqlite",
                      (data / "floor.db").string()},
                     floor))
        return 2;
    const bool withPeer = peerWanted && StartPeer(home, data / "peer.db", peer);
    Host baseline;
    const fs::path baselineHome = home / "baseline";
    const bool withBaseline = !baselineBinary.empty();
    if (withBaseline) {
        fs::create_directories(baselineHome / "data" / "cvbhost");
        fs::create_directories(baselineHome / "config");
        if (!StartHost(baselineHome, baseline, baselineBinary)) return 2;
    }

    // One host, 1, 4 and 16 connections, each series in interleaved rounds after a warm-up:
    // floor, host, peer, floor, host, peer, ...
    const int kConnections[] = {1, 4, 16};
    Series series[3], peers[3], baselines[3], baselinePeers[3];
    for (int s = 0; s < 3; ++s) {
        int connections = kConnections[s];
        int each = std::max(10, count / connections);
        int warm = std::max(5, each / 2);
        RunHosts({floor.port}, connections, warm, document);
        RunHosts({host.port}, connections, warm, document);
        if (withPeer) RunHosts({peer.port}, connections, warm, document);
        if (withBaseline) RunHosts({baseline.port}, connections, warm, document);
        for (int r = 0; r < rounds; ++r) {
            Round f = RunHosts({floor.port}, connections, each, document);
            Round h = RunHosts({host.port}, connections, each, document);
            Collect(series[s], f, h);
            Round p;
            if (withPeer) {
                p = RunHosts({peer.port}, connections, each, document);
                Collect(peers[s], p, h);
            }
            if (withBaseline) {
                Round b = RunHosts({baseline.port}, connections, each, document);
                Collect(baselines[s], f, b);
                if (withPeer) Collect(baselinePeers[s], p, b);
            }
        }
    }

    // One connection again, each round after a pause longer than the host's idle time (the
    // checkpointer sees a second without commits one to two seconds after the last), so that
    // every round starts on a WAL its checkpointer handled as idle: floor, host, baseline.
    constexpr auto kPause = std::chrono::milliseconds(2500);
    Series paused, pausedBaseline;
    for (int r = 0; r < rounds; ++r) {
        std::this_thread::sleep_for(kPause);
        Round f = RunHosts({floor.port}, 1, count, document);
        Collect(paused, f, RunHosts({host.port}, 1, count, document));
        if (withBaseline) Collect(pausedBaseline, f, RunHosts({baseline.port}, 1, count, document));
    }
    StopHost(floor);
    if (withPeer) StopHost(peer);
    if (withBaseline) StopHost(baseline);

    // The path without the database: the same document under a type that is not for this host.
    std::string foreign = document;
    for (std::string type = "CVSAPApplication1_0"; foreign.find(type) != std::string::npos;)
        foreign.replace(foreign.find(type), type.size(), "PlanningEnquiry1_0x");
    double transportRate = 0;
    {
        Connection connection(host.port);
        auto begin = Clock::now();
        int answered = 0;
        for (int i = 0; i < count; ++i) answered += connection.Post("/dataread", foreign).ok;
        transportRate = answered / Seconds(Clock::now() - begin);
    }

    // Two hosts on one file, 4 connections each, against one host alone on 4 connections.
    Host second;
    if (!StartHost(home, second)) return 2;
    Series pair;  // its "limit" is one host alone on 4 connections, in the same rounds
    {
        int each = std::max(10, count / 4);
        RunHosts({host.port, second.port}, 4, std::max(5, each / 2), document);
        RunHosts({host.port}, 4, std::max(5, each / 2), document);
        for (int r = 0; r < rounds; ++r) {
            Round a = RunHosts({host.port}, 4, each, document);
            Round p = RunHosts({host.port, second.port}, 4, each, document);
            Collect(pair, a, p);
        }
    }
    StopHost(second);

    // Memory after a second batch of deliveries as large as the first: growth would show a leak
    // that a day of deliveries turns into trouble.
    Round batch = RunHosts({host.port}, 4, count / 4, document);
    const long residentAfterFirst = StatusKilobytes(host.pid, "VmRSS:");
    batch = RunHosts({host.port}, 4, count / 4, document);
    const long residentAfterSecond = StatusKilobytes(host.pid, "VmRSS:");

    // An idle host uses no CPU. Its checkpoint after the last delivery (a second later) is
    // work, not idling: measured after it.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    const long ticksBefore = CpuTicks(host.pid);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const long idleTicks = CpuTicks(host.pid) - ticksBefore;

    struct Large {
        size_t bytes;
        double seconds;
        long peakKb;
        bool accepted;
    };
    std::vector<Large> larges;
    if (large) {
        for (size_t megabytes : {25, 50}) {
            std::string big = Document(megabytes << 20);
            Connection connection(host.port);
            auto sent = Clock::now();
            Answer answer = connection.Post("/dataread", big);
            larges.push_back({big.size(), Seconds(Clock::now() - sent),
                              StatusKilobytes(host.pid, "VmHWM:"),
                              answer.ok && answer.result == "-1"});
        }
    }
    StopHost(host);
    std::error_code ignored;
    fs::remove_all(home, ignored);

    // ------------------------------------------------------------------------------------------
    std::printf("\n  %-56s %16s  %-14s %s\n", "measure", "measured", "target", "");
    for (int s = 0; s < 3; ++s) {
        const Series& x = series[s];
        const Series& y = peers[s];
        std::string n = std::to_string(kConnections[s]);
        std::string conns = n + (kConnections[s] == 1 ? " connection" : " connections");
        Title(conns.c_str());
        Figure("floor: accepted 20 KB submissions (median of rounds)",
               Format("%.0f/s", Median(x.limitRates)));
        Figure("host: accepted 20 KB submissions (median of rounds)",
               Format("%.0f/s", Median(x.hostRates)));
        if (withPeer)
            Figure("peer: accepted 20 KB submissions (median of rounds)",
                   Format("%.0f/s", Median(y.limitRates)));
        double ratio = Median(x.ratios);
        if (kConnections[s] == 1)
            Figure("host / floor, rate (median of per-round ratios)", Format("%.2f x", ratio),
                   ">= 0.75 x", ratio >= 0.75);
        else if (kConnections[s] == 16)
            Figure("host / floor, rate (median of per-round ratios)", Format("%.2f x", ratio),
                   ">= 2.5 x", ratio >= 2.5);
        else
            Figure("host / floor, rate (median of per-round ratios)", Format("%.2f x", ratio));
        if (withPeer)
            Figure("host / peer, rate (median of per-round ratios)",
                   Format("%.2f x", Median(y.ratios)));
        if (withBaseline) {
            const Series& b = baselines[s];
            Figure("baseline: accepted 20 KB submissions (median of rounds)",
                   Format("%.0f/s", Median(b.hostRates)));
            Figure("baseline / floor, rate (median of per-round ratios)",
                   Format("%.2f x", Median(b.ratios)));
            if (withPeer)
                Figure("baseline / peer, rate (median of per-round ratios)",
                       Format("%.2f x", Median(baselinePeers[s].ratios)));
            double baselineP99 = Percentile(b.host, 0.99), floorP99 = Percentile(b.limit, 0.99);
            Figure("baseline p99 / floor p99, same rounds",
                   Format("%.2f x", floorP99 > 0 ? baselineP99 / floorP99 : 0));
            Figure("  baseline answers other than -1", Failures(b.failed, b.kinds));
        }
        double hostP99 = Percentile(x.host, 0.99), floorP99 = Percentile(x.limit, 0.99);
        Figure("host p99 / floor p99, same rounds",
               Format("%.2f x", floorP99 > 0 ? hostP99 / floorP99 : 0),
               kConnections[s] == 1 ? "<= 2 x" : "",
               kConnections[s] == 1 ? hostP99 <= 2 * floorP99 : -1);
        double peerP99 = Percentile(y.limit, 0.99);
        if (withPeer)
            Figure("host p99 / peer p99, same rounds",
                   Format("%.2f x", peerP99 > 0 ? hostP99 / peerP99 : 0));
        Figure("  host p50 / p99 / max", Format("%.2f", Percentile(x.host, 0.5) * 1e3) + " / " +
                                             Format("%.2f", hostP99 * 1e3) + " / " +
                                             Format("%.1f ms", Percentile(x.host, 1.0) * 1e3));
        Figure("  floor p50 / p99 / max", Format("%.2f", Percentile(x.limit, 0.5) * 1e3) + " / " +
                                              Format("%.2f", floorP99 * 1e3) + " / " +
                                              Format("%.1f ms", Percentile(x.limit, 1.0) * 1e3));
        if (withPeer)
            Figure("  peer p50 / p99 / max", Format("%.2f", Percentile(y.limit, 0.5) * 1e3) +
                                                 " / " + Format("%.2f", peerP99 * 1e3) + " / " +
                                                 Format("%.1f ms", Percentile(y.limit, 1.0) * 1e3));
        if (kConnections[s] > 1)
            Figure("  slowest first answer of a connection / host p99",
                   Format("%.2f x", hostP99 > 0 ? x.slowestFirst / hostP99 : 0), "<= 1 x",
                   kConnections[s] == 16 ? x.slowestFirst <= hostP99 : -1);
        Figure("  answers other than -1", Failures(x.failed, x.kinds), "0", x.failed == 0);
        if (x.referenceFailed || y.referenceFailed)
            Figure("  floor's / peer's answers other than -1",
                   std::to_string(x.referenceFailed) + " / " + std::to_string(y.referenceFailed));
    }
    Title("1 connection, each round after an idle pause of 2.5 s");
    Figure("floor: accepted 20 KB submissions (median of rounds)",
           Format("%.0f/s", Median(paused.limitRates)));
    Figure("host: accepted 20 KB submissions (median of rounds)",
           Format("%.0f/s", Median(paused.hostRates)));
    Figure("host / floor, rate (median of per-round ratios)",
           Format("%.2f x", Median(paused.ratios)));
    if (withBaseline)
        Figure("baseline / floor, rate (median of per-round ratios)",
               Format("%.2f x", Median(pausedBaseline.ratios)));
    Figure("  answers other than -1", Failures(paused.failed, paused.kinds), "0",
           paused.failed == 0);
    Title("two hosts on one file, 4 connections each, against one host alone on 4");
    Figure("one host alone (median of rounds)", Format("%.0f/s", Median(pair.limitRates)));
    Figure("two hosts together (median of rounds)", Format("%.0f/s", Median(pair.hostRates)));
    double pairRatio = Median(pair.ratios);
    Figure("together / alone, total rate (median of ratios)", Format("%.2f x", pairRatio),
           ">= 0.9 x", pairRatio >= 0.9);
    double pairP99 = Percentile(pair.host, 0.99), aloneP99 = Percentile(pair.limit, 0.99);
    Figure("together p99 / alone p99, same rounds",
           Format("%.2f x", aloneP99 > 0 ? pairP99 / aloneP99 : 0), "<= 5 x",
           pairP99 <= 5 * aloneP99);
    Figure("  alone p99 / together p99",
           Format("%.2f", aloneP99 * 1e3) + " / " + Format("%.2f ms", pairP99 * 1e3));
    Figure("  answers other than -1", Failures(pair.failed, pair.kinds), "0", pair.failed == 0);

    Title("other measures");
    Figure("20 KB documents not for this host (no database)", Format("%.0f/s", transportRate));
    double start = Median(starts);
    Figure("start to listening (median of 5)", Format("%.0f ms", start * 1e3), "< 300 ms",
           start < 0.3);
    Figure("resident memory growth over a second batch",
           std::to_string(residentAfterSecond - residentAfterFirst) + " kB", "~0");
    Figure("CPU used by the idle host in 3 s", std::to_string(idleTicks) + " ticks", "0",
           idleTicks == 0);
    for (const Large& l : larges) {
        std::string mb = std::to_string(l.bytes >> 20) + " MB";
        Figure("large document accepted, " + mb, l.accepted ? "yes" : "NO", "yes", l.accepted);
        Figure("  time, " + mb, Format("%.2f s", l.seconds), "linear");
        double limitMb = 4.0 * static_cast<double>(l.bytes >> 20) + 40;
        double peakMb = static_cast<double>(l.peakKb) / 1024;
        Figure("  peak resident memory / (4 x size + 40 MB), " + mb,
               Format("%.2f x", peakMb / limitMb), "<= 1 x", peakMb <= limitMb);
    }
    if (larges.size() == 2)
        Figure("  time 50 MB / time 25 MB", Format("%.2f x", larges[1].seconds / larges[0].seconds),
               "~2 x");
    std::printf("\n%d target(s) missed\n", g_missed);
    return g_missed ? 1 : 0;
}
