// Load driver for the real cvbhost on PostgreSQL. First, side by side in interleaved rounds on 1
// and 16 connections (medians of per-round ratios, only -1 answers counted), the host against
// the floor (bench/floor.cpp --pg: one HTTP exchange and one statement that numbers and stores
// the row, synchronous_commit on) and against the pooled Node.js peer (bench/node-peer: Node's
// http and a pg pool of 16), each on a database of its own on the same server. Then accepted 20 KB
// submissions per second on one connection against the server's own limit, a bare durable commit of
// the same 20 KB row on the same server (synchronous_commit on, the same row in a table of the same
// shape, a prepared statement), measured in interleaved rounds after a warm-up so that both meet
// the same disk and the same load of the machine. Only answers -1 count. Each round also times a
// document that is not for this host (the gate's own share), one bare round trip to the server, and
// the driver's own CPU per submission (so that it is seen not to be what bounds the rate).
//
//   build/bench/postgres_load [--count N] [--rounds R] [--socket] [--no-peer] [--baseline BINARY]
//                             [--floor-lz4]
//
// --floor-lz4 has the floor compress its documents with lz4, as the host does, where by default
// it keeps the server's default (pglz), as a plain program would.
// --baseline runs another cvbhost binary (a build before a change) in the same side-by-side
// rounds, on a database of its own on the same server, and prints it beside the host.
//
// Starts a throwaway server (tests/PgServer.h: as root through runuser, else plainly) and one
// host on it; prints one table with the target beside the measured ratio.
#include <httplib.h>
#include <libpq-fe.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "LoadRounds.h"
#include "PgServer.h"

namespace {

using namespace loadbench;

// This process's CPU time (user and system), to show the driver is not what bounds the rate.
double CpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
    int count = 100;
    int rounds = 5;
    bool socket = false;  // --socket: host and bare commit reach the server by its Unix socket
    std::string baselineBinary;
    for (int i = 1; i + 1 < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--count") count = std::atoi(argv[i + 1]);
        if (arg == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (arg == "--baseline") baselineBinary = argv[i + 1];
    }
    bool peerWanted = true;
    bool floorLz4 = false;  // --floor-lz4: the floor compresses its documents as the host does
    for (int i = 1; i < argc; ++i) {
        socket = socket || std::string(argv[i]) == "--socket";
        floorLz4 = floorLz4 || std::string(argv[i]) == "--floor-lz4";
        peerWanted = peerWanted && std::string(argv[i]) != "--no-peer";
    }
    PgServer server;
    server.Start();
    server.Psql("CREATE DATABASE bench");
    server.Psql("CREATE DATABASE floor");
    server.Psql("CREATE DATABASE peer");
    server.Psql("CREATE DATABASE base");

    TempFolder home("cvbhost-pgload-");
    std::filesystem::create_directories(home.path() / "config" / "cvbhost");
    std::ofstream(home.path() / "config" / "cvbhost" / "cvbhost.ini")
        << "[database]\nserver = " << (socket ? server.SocketDir().string() : server.Server())
        << "\nname = bench\nuser = cvb\n";
    // A socket folder names no port: libpq takes it from PGPORT.
    Host baseline;
    if (!baselineBinary.empty()) {
        const std::filesystem::path other = home.path() / "baseline";
        std::filesystem::create_directories(other / "config" / "cvbhost");
        std::ofstream(other / "config" / "cvbhost" / "cvbhost.ini")
            << "[database]\nserver = " << (socket ? server.SocketDir().string() : server.Server())
            << "\nname = base\nuser = cvb\n";
        if (!StartServer(other, {baselineBinary, "--headless", "--listen", "127.0.0.1:0"}, baseline,
                         {{"PGPORT", std::to_string(server.Port())}}))
            return 1;
    }
    const bool withBaseline = baseline.port != 0;
    Host host;
    if (!StartServer(home.path(),
                     {std::string(CVB_BINARY_DIR) + "/host/cvbhost", "--headless", "--listen",
                      "127.0.0.1:0"},
                     host, {{"PGPORT", std::to_string(server.Port())}}))
        return 1;

    const std::string conninfo =
        "host=" + (socket ? server.SocketDir().string() : std::string("127.0.0.1")) +
        " port=" + std::to_string(server.Port()) + " dbname=bench user=cvb";
    PGconn* limit = PQconnectdb(conninfo.c_str());
    if (PQstatus(limit) != CONNECTION_OK) {
        std::fprintf(stderr, "postgres_load: %s", PQerrorMessage(limit));
        return 1;
    }
    // The bare commit stores the same row as a delivery, in a table of the same shape (the
    // host has made its tables by now), with a statement prepared once: the best one client can
    // do to store that row durably.
    PQclear(PQexec(limit, "CREATE TABLE bare (LIKE \"BuildControl_Submitaplan\" INCLUDING ALL)"));
    PQclear(PQprepare(limit, "bare", "INSERT INTO bare VALUES ($1, $2, $3, $4, $5)", 5, nullptr));

    const std::string document = Document(20 * 1024);
    if (document.empty()) {
        std::fprintf(stderr, "postgres_load: samples/application.xml not found\n");
        return 1;
    }
    const std::string where =
        "host=" + (socket ? server.SocketDir().string() : std::string("127.0.0.1")) +
        " port=" + std::to_string(server.Port()) + " user=cvb dbname=";
    Host floor;
    if (!StartServer(
            home.path(),
            {std::string(CVB_BINARY_DIR) + "/bench/floor", "--pg",
             where + "floor" + (floorLz4 ? " options=-cdefault_toast_compression=lz4" : "")},
            floor))
        return 1;
    Host peer;
    if (peerWanted) {
        const std::string folder = std::string(CVB_SOURCE_DIR) + "/bench/node-peer";
        if (std::system(("bash '" + folder + "/install.sh' >&2").c_str()) == 0)
            StartServer(
                home.path(),
                {"node", folder + "/server.js", "--pg",
                 "postgresql://cvb@" + (socket ? std::string("%2F") : std::string("127.0.0.1")) +
                     ":" + std::to_string(server.Port()) + "/peer" +
                     (socket ? "?host=" + server.SocketDir().string() : "")},
                peer);
        else
            std::fprintf(stderr, "postgres_load: the Node.js peer could not be installed\n");
    }
    const bool withPeer = peer.port != 0;

    // Side by side: floor, host, peer in interleaved rounds after a warm-up of each.
    const int kConnections[] = {1, 16};
    Series series[2], peers[2], baselines[2], against[2];
    for (int s = 0; s < 2; ++s) {
        const int connections = kConnections[s];
        const int each = std::max(10, count / connections);
        const int warm = std::max(5, each / 2);
        RunHosts({floor.port}, connections, warm, document);
        RunHosts({host.port}, connections, warm, document);
        if (withPeer) RunHosts({peer.port}, connections, warm, document);
        if (withBaseline) RunHosts({baseline.port}, connections, warm, document);
        for (int r = 0; r < rounds; ++r) {
            Round f = RunHosts({floor.port}, connections, each, document);
            Round h = RunHosts({host.port}, connections, each, document);
            Collect(series[s], f, h);
            if (withPeer) Collect(peers[s], RunHosts({peer.port}, connections, each, document), h);
            if (withBaseline) {
                Round b = RunHosts({baseline.port}, connections, each, document);
                Collect(baselines[s], f, b);
                Collect(against[s], b, h);
            }
        }
    }
    StopHost(floor);
    StopHost(peer);
    StopHost(baseline);
    std::printf("%-58s %12s %12s\n", "side by side (PostgreSQL 15, loopback)", "measured",
                "target");
    for (int s = 0; s < 2; ++s) {
        const Series& x = series[s];
        const Series& y = peers[s];
        const bool one = kConnections[s] == 1;
        const std::string n =
            std::to_string(kConnections[s]) + (one ? " connection" : " connections");
        auto line = [&](const std::string& what, const std::string& value, const char* target) {
            std::printf("%-58s %12s %12s\n", (n + ": " + what).c_str(), value.c_str(), target);
        };
        auto rate = [](double value) { return std::to_string(static_cast<long>(value)) + "/s"; };
        auto ratio = [](double value) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f x", value);
            return std::string(text);
        };
        line("floor, accepted per second", rate(Median(x.limitRates)), "");
        line("host, accepted per second", rate(Median(x.hostRates)), "");
        if (withPeer) line("peer, accepted per second", rate(Median(y.limitRates)), "");
        line("host / floor", ratio(Median(x.ratios)), one ? ">= 0.8 x" : ">= 1.5 x");
        if (withPeer) line("host / peer", ratio(Median(y.ratios)), one ? "" : ">= 2 x");
        const double hostP99 = Percentile(x.host, 0.99), floorP99 = Percentile(x.limit, 0.99);
        line("host p99 / floor p99", ratio(floorP99 > 0 ? hostP99 / floorP99 : 0), "");
        line("host answers other than -1", Failures(x.failed, x.kinds), "0");
        if (withBaseline) {
            const Series& b = baselines[s];
            line("baseline, accepted per second", rate(Median(b.hostRates)), "");
            line("baseline / floor", ratio(Median(b.ratios)), "");
            line("host / baseline (same rounds)", ratio(Median(against[s].ratios)), "");
            line("baseline answers other than -1", Failures(b.failed, b.kinds), "");
        }
        if (x.referenceFailed || y.referenceFailed)
            line("floor's / peer's answers other than -1",
                 std::to_string(x.referenceFailed) + " / " + std::to_string(y.referenceFailed), "");
    }
    std::printf("\n");

    httplib::Client client("127.0.0.1", host.port);
    client.set_read_timeout(120, 0);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);

    int key = 0;
    auto deliver = [&] {
        auto response = client.Post("/dataread", document, "application/xml");
        return response && response->get_header_value("CVane-Result") == "-1";
    };
    auto commit = [&] {
        const std::string k = "BCUID-" + std::to_string(++key);
        const char* values[] = {k.c_str(), "", document.c_str(), "18/12/2026",
                                "CVSAPApplication1_0"};
        PGresult* result = PQexecPrepared(limit, "bare", 5, values, nullptr, nullptr, 0);
        bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
        PQclear(result);
        return ok;
    };
    auto roundTrip = [&] { PQclear(PQexec(limit, "SELECT 1")); };
    // Warm-up, not counted: the host's first connection work and statements, the tables' first
    // pages, the server's caches.
    for (int i = 0; i < std::max(20, count / 4); ++i) {
        deliver();
        commit();
    }

    // The same document under a type that is not for this host: gate, transport and parsing
    // only, no database. What of a submission's time is not the database's.
    std::string foreign = document;
    for (std::string type = "CVSAPApplication1_0"; foreign.find(type) != std::string::npos;)
        foreign.replace(foreign.find(type), type.size(), "PlanningEnquiry1_0x");

    double hostSeconds = 0, bareSeconds = 0, tripSeconds = 0, clientSeconds = 0, gateSeconds = 0;
    int accepted = 0, committed = 0;
    for (int round = 0; round < rounds; ++round) {
        const double cpu = CpuSeconds();
        auto begin = Clock::now();
        for (int i = 0; i < count; ++i) accepted += deliver();
        hostSeconds += Seconds(Clock::now() - begin);
        clientSeconds += CpuSeconds() - cpu;

        begin = Clock::now();
        for (int i = 0; i < count; ++i) committed += commit();
        bareSeconds += Seconds(Clock::now() - begin);

        begin = Clock::now();
        for (int i = 0; i < count; ++i) roundTrip();
        tripSeconds += Seconds(Clock::now() - begin);

        begin = Clock::now();
        for (int i = 0; i < count; ++i) client.Post("/dataread", foreign, "application/xml");
        gateSeconds += Seconds(Clock::now() - begin);
    }
    // The rows as stored: the host's (its document as the host writes it) beside the bare ones.
    auto stored = [&](const char* table) {
        const std::string sql = std::string(
                                    "SELECT round(avg(octet_length(\"SAPXML\"))), "
                                    "round(avg(pg_column_size(\"SAPXML\"))) FROM ") +
                                table;
        PGresult* result = PQexec(limit, sql.c_str());
        std::string text = PQntuples(result) == 1
                               ? std::string(PQgetvalue(result, 0, 0)) + " bytes, " +
                                     PQgetvalue(result, 0, 1) + " stored"
                               : "?";
        PQclear(result);
        return text;
    };
    const std::string hostRow = stored("\"BuildControl_Submitaplan\"");
    const std::string bareRow = stored("bare");
    PQfinish(limit);
    StopHost(host);

    const double hostRate = accepted / hostSeconds;
    const double bareRate = committed / bareSeconds;
    const double gateRate = rounds * count / gateSeconds;
    std::printf("%-58s %12s %12s\n", "measure (PostgreSQL 15, loopback, one connection)",
                "measured", "target");
    std::printf("%-58s %12.0f %12s\n", "bare durable commits of a 20 KB row per second", bareRate,
                "(the limit)");
    std::printf("%-58s %12.0f %12s\n", "accepted 20 KB submissions per second", hostRate, "");
    std::printf("%-58s %12.2f %12s\n", "accepted / bare commit", hostRate / bareRate, ">= 0.80");
    std::printf("%-58s %12.0f %12s\n", "the same document, not for this host (no database)",
                gateRate, "");
    std::printf("%-58s %12.3f %12s\n", "ms per bare commit", 1e3 / bareRate, "");
    std::printf("%-58s %12.3f %12s\n", "ms per accepted submission", 1e3 / hostRate, "");
    std::printf("%-58s %12.3f %12s\n", "ms per document not for this host", 1e3 / gateRate, "");
    std::printf("%-58s %12.3f %12s\n", "ms per round trip to the server (SELECT 1)",
                1e3 * tripSeconds / (rounds * count), "");
    std::printf("%-58s %12.3f %12s\n", "ms of the load driver's own CPU per submission",
                1e3 * clientSeconds / (rounds * count), "");
    std::printf("document per row: host %s; bare %s\n", hostRow.c_str(), bareRow.c_str());
    std::printf("(%d rounds of %d each after a warm-up; %d accepted of %d, %d commits)\n", rounds,
                count, accepted, rounds * count, committed);
    return accepted == rounds * count ? 0 : 1;
}
