// The real cvbhost's gate under hostile and careless clients: header floods, trickling, idle and
// many connections, pipelining, bodies cut short, signals, and the start refused on an address
// other machines reach without a token.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::HostProcess;
using e2e::TempHome;

std::string Sample() {
    return e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
}

std::string DataRead(const std::string& body) {
    return "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// A client socket to the host, optionally from another loopback address (127.0.0.N).
int Connect(int port, int from = 1) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    if (from != 1) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7f000000u | static_cast<unsigned>(from));
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void SendAll(int fd, const std::string& text) {
    size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL);
        if (n <= 0) return;
        at += static_cast<size_t>(n);
    }
}

// Reads until the peer closes, `answers` complete answers have come, or `patience` passes.
std::string ReadAnswers(int fd, size_t answers, std::chrono::milliseconds patience) {
    std::string text;
    const auto end = Clock::now() + patience;
    char buffer[65536];
    for (;;) {
        size_t complete = 0;
        for (size_t at = 0;;) {
            const size_t head = text.find("\r\n\r\n", at);
            if (head == std::string::npos) break;
            const size_t length = text.find("Content-Length: ", at);
            if (length == std::string::npos || length > head) break;
            const size_t bodyEnd = head + 4 + std::stoul(text.substr(length + 16));
            if (bodyEnd > text.size()) break;
            ++complete;
            at = bodyEnd;
        }
        if (complete >= answers) return text;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0) return text;
        timeval timeout{static_cast<time_t>(left.count() / 1000),
                        static_cast<suseconds_t>(left.count() % 1000 * 1000)};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

int StatusOf(const std::string& answer) {
    return answer.size() >= 12 && answer.starts_with("HTTP/1.1 ") ? std::stoi(answer.substr(9, 3))
                                                                  : 0;
}

// One delivery on a fresh connection; returns its status and how long it took.
std::pair<int, std::chrono::milliseconds> TimedDelivery(int port) {
    const auto start = Clock::now();
    const int fd = Connect(port);
    if (fd < 0) return {0, {}};
    SendAll(fd, DataRead(Sample()));
    const std::string answer = ReadAnswers(fd, 1, std::chrono::seconds(20));
    ::close(fd);
    return {StatusOf(answer),
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start)};
}

size_t Rows(const std::filesystem::path& database) {
    sqlite3* db = nullptr;
    sqlite3_open(database.c_str(), &db);
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM BuildControl_Submitaplan", -1, &statement,
                       nullptr);
    size_t rows = 0;
    if (sqlite3_step(statement) == SQLITE_ROW) rows = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return rows;
}

long ResidentKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
    }
    return -1;
}

// What a host that holds nothing it should not stays below. The address sanitizer's quarantine
// holds freed memory back, so a sanitized host (whose tests are sanitized too) is allowed more.
#if defined(__SANITIZE_ADDRESS__)
constexpr long kSmallHostKiB = 400 * 1024;
#else
constexpr long kSmallHostKiB = 100 * 1024;
#endif

// Raises the limit of open files of the test, and so of the host it starts; false when the
// hard limit is too low.
bool RaiseOpenFiles(rlim_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = std::min(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= wanted;
}

TEST(Gate, AHeaderFloodIsCutOffWith431AndTheHostStaysSmall) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const int fd = Connect(host.Port());
    SendAll(fd, "POST /dataread HTTP/1.1\r\nHost: x\r\n");
    const std::string line = "X-Filler: " + std::string(54, 'a') + "\r\n";
    std::string chunk;
    for (int i = 0; i < 1024; ++i) chunk += line;  // 64 KiB a write, 64 MiB at most in all
    for (int i = 0; i < 1024; ++i) {
        if (::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) <= 0) break;
    }
    const std::string answer = ReadAnswers(fd, 1, std::chrono::seconds(5));
    ::close(fd);
    EXPECT_EQ(StatusOf(answer), 431) << answer.substr(0, 200);
    EXPECT_LT(ResidentKiB(host.Pid()), kSmallHostKiB);

    // One header just over the limit is refused the same way, before the token is asked for.
    const int second = Connect(host.Port());
    SendAll(second,
            "GET /identity HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(66000, 'b') + "\r\n\r\n");
    EXPECT_EQ(StatusOf(ReadAnswers(second, 1, std::chrono::seconds(5))), 431);
    ::close(second);
    EXPECT_EQ(TimedDelivery(host.Port()).first, 200);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, TricklingAndIdleConnectionsDoNotDelayADelivery) {
    if (!RaiseOpenFiles(4096)) GTEST_SKIP() << "the hard limit of open files is below 4096";
    TempHome home;
    // Limits raised so that all of them are let in; what is tested is that none holds a thread.
    home.WriteConfig("[gate]\nmax_connections = 3000\nmax_connections_per_address = 0\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    std::vector<int> tricklers;
    for (int i = 0; i < 64; ++i) {
        const int fd = Connect(host.Port());
        ASSERT_GE(fd, 0);
        SendAll(fd, i % 2 ? "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<a"
                          : "POST /dataread HTTP/1.1\r\nHo");
        tricklers.push_back(fd);
    }
    std::vector<int> idle;
    for (int i = 0; i < 2000; ++i) {
        const int fd = Connect(host.Port());
        ASSERT_GE(fd, 0) << "connection " << i;
        idle.push_back(fd);
    }
    for (int round = 0; round < 3; ++round) {
        for (int fd : tricklers) SendAll(fd, "x");
        const auto [status, took] = TimedDelivery(host.Port());
        EXPECT_EQ(status, 200);
        EXPECT_LT(took.count(), 1000);
    }
    for (int fd : tricklers) ::close(fd);
    for (int fd : idle) ::close(fd);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, SixteenHonestConnectionsAreAllAnsweredFromTheirFirstRequest) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    std::vector<int> fds;
    for (int i = 0; i < 16; ++i) fds.push_back(Connect(host.Port()));
    // Each keeps its connection; none has to wait for another's to end.
    for (int round = 0; round < 2; ++round) {
        for (int fd : fds) SendAll(fd, DataRead(Sample()));
        for (int fd : fds) {
            EXPECT_EQ(StatusOf(ReadAnswers(fd, 1, std::chrono::seconds(5))), 200);
        }
    }
    for (int fd : fds) ::close(fd);
    EXPECT_EQ(Rows(home.database()), 32u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// One address past its share is refused at once. A full gate makes room for a newcomer by closing
// the connection that has gone longest without a request; with every place busy with a request,
// the newcomer is refused at once.
TEST(Gate, ConnectionsOverTheLimitsAreRefusedAtOnceOrMakeRoom) {
    TempHome home;
    home.WriteConfig("[gate]\nmax_connections = 12\nmax_connections_per_address = 4\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    auto closedAtOnce = [](int fd) {
        char byte;
        timeval timeout{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        return ::recv(fd, &byte, 1, 0) <= 0 && errno != EAGAIN;
    };
    std::vector<int> held;
    for (int i = 0; i < 4; ++i) held.push_back(Connect(host.Port(), 2));
    const int fifth = Connect(host.Port(), 2);
    EXPECT_TRUE(closedAtOnce(fifth));
    ::close(fifth);
    for (int from = 3; from < 5; ++from) {
        for (int i = 0; i < 4; ++i) held.push_back(Connect(host.Port(), from));
    }
    // The gate is full: the newcomer takes the place of the first, which never sent a request.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const int thirteenth = Connect(host.Port(), 5);
    ASSERT_GE(thirteenth, 0);
    EXPECT_TRUE(closedAtOnce(held.front()));
    ::close(held.front());
    held.front() = thirteenth;
    // Every place busy with a request (its body still coming): no one makes room.
    for (int fd : held) {
        SendAll(fd, "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<a");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const int fourteenth = Connect(host.Port(), 6);
    if (fourteenth >= 0) {
        EXPECT_TRUE(closedAtOnce(fourteenth));
        ::close(fourteenth);
    }
    for (size_t i = 1; i < held.size(); ++i) {
        char byte;
        EXPECT_EQ(::recv(held[i], &byte, 1, MSG_DONTWAIT), -1) << "connection " << i;
    }
    for (int fd : held) ::close(fd);
    // Their places are free again.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(TimedDelivery(host.Port()).first, 200);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A client whose whole request has come is not closed to make room for a burst of newcomers,
// though the gate has not read that request yet when they arrive.
TEST(Gate, ARequestThatHasComeKeepsItsPlaceInABurstOfConnections) {
    TempHome home;
    home.WriteConfig("[gate]\nmax_connections = 8\nmax_connections_per_address = 0\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    for (int round = 0; round < 8; ++round) {
        SCOPED_TRACE(round);
        const int honest = Connect(host.Port());
        ASSERT_GE(honest, 0);
        SendAll(honest, "GET /identity HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
        std::vector<int> burst;
        for (int i = 0; i < 24; ++i) burst.push_back(Connect(host.Port(), 2 + i % 4));
        EXPECT_EQ(ReadAnswers(honest, 1, std::chrono::milliseconds(2000)).substr(0, 12),
                  "HTTP/1.1 200");
        ::close(honest);
        for (const int fd : burst) {
            if (fd >= 0) ::close(fd);
        }
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// Connections from several addresses fill the gate and are opened again as soon as they are
// closed; an honest client still gets in and is answered, and the host stays small.
TEST(Gate, AFloodFromManyAddressesDoesNotLockAnHonestClientOut) {
    TempHome home;
    home.WriteConfig("[gate]\nmax_connections = 24\nmax_connections_per_address = 8\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    // 40 places wanted from 127.0.0.2 to 127.0.0.6, 8 each, each starting a head it never ends.
    constexpr int kAddresses = 5;
    constexpr int kPerAddress = 8;
    std::atomic<bool> flooding{true};
    std::atomic<int> reopened{0};
    std::thread flood([&] {
        auto open = [&](int from) {
            const int fd = Connect(host.Port(), from);
            if (fd >= 0) SendAll(fd, "GET /identity HTTP/1.1\r\nHo");
            return fd;
        };
        std::vector<pollfd> fds;
        std::vector<int> from;
        for (int a = 0; a < kAddresses; ++a) {
            for (int i = 0; i < kPerAddress; ++i) {
                fds.push_back({open(2 + a), POLLIN, 0});
                from.push_back(2 + a);
            }
        }
        while (flooding) {
            if (::poll(fds.data(), fds.size(), 10) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (fds[i].revents == 0 && fds[i].fd >= 0) continue;
                char buffer[512];
                if (fds[i].fd >= 0 && ::recv(fds[i].fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                    continue;
                if (fds[i].fd >= 0) ::close(fds[i].fd);
                fds[i].fd = open(from[i]);
                fds[i].revents = 0;
                ++reopened;
            }
        }
        for (const pollfd& p : fds) {
            if (p.fd >= 0) ::close(p.fd);
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    int served = 0;
    constexpr int kDeliveries = 20;
    for (int i = 0; i < kDeliveries; ++i) {
        const auto [status, took] = TimedDelivery(host.Port());
        if (status == 200 && took < std::chrono::seconds(2)) ++served;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    flooding = false;
    flood.join();
    EXPECT_GE(served, kDeliveries * 9 / 10);
    EXPECT_GT(reopened, 0);  // the flood was refused or made room, and came back
    EXPECT_LT(ResidentKiB(host.Pid()), kSmallHostKiB);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, SlowHeadersAndBodiesAreCutAtTheirDeadlines) {
    TempHome home;
    home.WriteConfig(
        "[gate]\nheader_timeout_ms = 600\nbody_timeout_ms = 900\nidle_timeout_ms = 700\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const struct {
        const char* what;
        std::string start;
    } cases[] = {
        {"header", "POST /dataread HTTP/1.1\r\nHo"},
        {"body", "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n<a"},
        {"idle", DataRead(Sample())},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int fd = Connect(host.Port());
        const auto start = Clock::now();
        SendAll(fd, c.start);
        // Trickles one byte every 100 ms (an idle client sends nothing after its request).
        bool closed = false;
        char buffer[65536];
        while (!closed && Clock::now() - start < std::chrono::seconds(4)) {
            if (std::string_view(c.what) != "idle") SendAll(fd, "x");
            timeval wait{0, 100000};
            ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            closed = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        }
        const auto took = Clock::now() - start;
        EXPECT_TRUE(closed);
        EXPECT_LT(took, std::chrono::milliseconds(2500));
        ::close(fd);
    }
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, PipelinedDeliveriesGetTheirAnswersInOrder) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const int fd = Connect(host.Port());
    SendAll(fd, DataRead(Sample()) + DataRead(Sample()) + DataRead(Sample()));
    const std::string answers = ReadAnswers(fd, 3, std::chrono::seconds(10));
    ::close(fd);
    size_t at = 0;
    for (const char* number : {"APPNO>1<", "APPNO>BCUID-2<", "APPNO>BCUID-3<"}) {
        const size_t found = answers.find(number, at);
        ASSERT_NE(found, std::string::npos) << number << "\n" << answers;
        at = found;
    }
    EXPECT_EQ(Rows(home.database()), 3u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, ABodyCutShortByAHalfCloseGets400) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const int fd = Connect(host.Port());
    SendAll(fd, "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n<doc>");
    ::shutdown(fd, SHUT_WR);
    EXPECT_EQ(StatusOf(ReadAnswers(fd, 1, std::chrono::seconds(5))), 400);
    ::close(fd);
    EXPECT_EQ(Rows(home.database()), 0u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

TEST(Gate, SignalsEndTheHostAtOnceWhateverTheClientsDo) {
    for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
        SCOPED_TRACE(signal);
        TempHome home;
        HostProcess host(home);
        ASSERT_TRUE(host.Start()) << host.Errors();
        std::vector<int> fds;
        for (int i = 0; i < 8; ++i) {
            const int fd = Connect(host.Port());
            SendAll(fd, i % 2 ? "POST /dataread HTTP/1.1\r\nHost: x\r\nContent-Length: 50000000"
                                "\r\n\r\n<a"
                              : "POST /dataread HTTP/1.1\r\nHo");
            fds.push_back(fd);
        }
        const auto start = Clock::now();
        EXPECT_EQ(host.Stop(signal), 0) << host.Errors();
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
        for (int fd : fds) ::close(fd);
    }
}

TEST(Gate, ANetworkAddressWithoutATokenIsRefused) {
    TempHome home;
    e2e::RunResult run = e2e::Run(e2e::HostBinary(), {"--listen", "0.0.0.0:0"}, home.environment());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("CVBHOST_GATE_TOKEN_FILE"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("allow_unauthenticated_network = true"), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("listening"), std::string::npos);

    // Allowed explicitly, it serves; with a token it needs no such setting.
    home.WriteConfig("[gate]\nallow_unauthenticated_network = true\n");
    HostProcess allowed(home, {"--listen", "0.0.0.0:0"});
    ASSERT_TRUE(allowed.Start()) << allowed.Errors();
    EXPECT_EQ(allowed.Stop(SIGTERM), 0);
    TempHome other;
    HostProcess withToken(other, {"--listen", "0.0.0.0:0"}, {{"CVBHOST_GATE_TOKEN", "t0ken"}});
    ASSERT_TRUE(withToken.Start()) << withToken.Errors();
    EXPECT_EQ(withToken.Stop(SIGTERM), 0);
    // Its token would cross the network in the clear: said on standard error and the status line.
    const std::string warning = "takes its token in the clear";
    EXPECT_NE(withToken.Errors().find("warning: the gate on 0.0.0.0 " + warning), std::string::npos)
        << withToken.Errors();
    EXPECT_NE(withToken.Output().find("status: Warning: the gate on 0.0.0.0 " + warning),
              std::string::npos)
        << withToken.Output();
    EXPECT_EQ(withToken.Output().find("t0ken"), std::string::npos);
}

}  // namespace

namespace {

// A certificate for 127.0.0.1 and localhost, signed by itself, made with openssl in `folder`:
// folder/NAME.pem and folder/NAME.key (owner-only). False when openssl is missing or fails.
bool MakeCertificate(const std::filesystem::path& folder, const std::string& name) {
    const e2e::RunResult made =
        e2e::Run("/usr/bin/openssl",
                 {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", (folder / (name + ".key")).string(), "-out",
                  (folder / (name + ".pem")).string(), "-days", "2", "-subj", "/CN=localhost",
                  "-addext", "subjectAltName=IP:127.0.0.1,DNS:localhost"},
                 {{"PATH", "/usr/bin:/bin"}});
    ::chmod((folder / (name + ".key")).c_str(), 0600);
    return made.exitCode == 0;
}

std::string TlsSettings(const std::filesystem::path& folder, const std::string& name) {
    return "[gate]\ntls_certificate = " + (folder / (name + ".pem")).string() +
           "\ntls_key = " + (folder / (name + ".key")).string() + "\n";
}

// With a certificate and key the gate speaks HTTPS only; cvbsubmit delivers to it when it can
// verify the certificate and refuses to (exit 2) when it cannot.
TEST(GateTls, HttpsOnlyAndTheClientVerifiesTheGate) {
    TempHome home;
    ASSERT_TRUE(MakeCertificate(home.root, "gate"));
    ASSERT_TRUE(MakeCertificate(home.root, "stranger"));
    home.WriteConfig(TlsSettings(home.root, "gate"));
    HostProcess host(home, {}, {{"CVBHOST_GATE_TOKEN", "tls-t0ken"}});
    ASSERT_TRUE(host.Start()) << host.Errors();
    const std::string https = "https://" + host.Address();
    const std::string sample = (e2e::SamplesFolder() / "application.xml").string();
    e2e::Environment withToken = home.environment();
    withToken.emplace_back("CVBHOST_GATE_TOKEN", "tls-t0ken");
    const struct {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* said;
    } cases[] = {
        {"verified",
         {"--url", https, "--cacert", (home.root / "gate.pem").string(), sample},
         0,
         "result -1"},
        {"by name",
         {"--url", "https://localhost:" + std::to_string(host.Port()), "--cacert",
          (home.root / "gate.pem").string(), "--identity"},
         0,
         "\"ProductName\""},
        {"the system's store does not know it", {"--url", https, sample}, 2, "cannot be verified"},
        {"another authority",
         {"--url", https, "--cacert", (home.root / "stranger.pem").string(), sample},
         2,
         "cannot be verified"},
        {"plain HTTP",
         {"--url", host.Url(), sample},
         2,
         "speaks HTTPS only, so nothing was stored"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const e2e::RunResult run = e2e::Run(e2e::SubmitBinary(), c.args, withToken);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE((run.out + run.err).find(c.said), std::string::npos) << run.out << run.err;
    }
    EXPECT_EQ(Rows(home.database()), 1u);
    // A plain request gets one plain answer that says why, and the connection ends.
    const int fd = Connect(host.Port());
    SendAll(fd, DataRead(Sample()));
    const std::string answer = ReadAnswers(fd, 1, std::chrono::seconds(3));
    EXPECT_EQ(StatusOf(answer), 400) << answer;
    EXPECT_NE(answer.find("this gate speaks HTTPS only"), std::string::npos) << answer;
    EXPECT_NE(answer.find("Connection: close"), std::string::npos) << answer;
    ::close(fd);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// The key is a secret: an owner-only file, or the systemd credential; a half-made setting, or a
// key that others may read, stops the start (exit 2) with the reason.
TEST(GateTls, TheKeyIsHeldToTheRulesOfEverySecret) {
    TempHome home;
    ASSERT_TRUE(MakeCertificate(home.root, "gate"));
    const std::string certificate = (home.root / "gate.pem").string();
    const std::string key = (home.root / "gate.key").string();
    const struct {
        const char* what;
        std::string ini;
        unsigned keyMode;
        const char* said;
    } refused[] = {
        {"a key others may read", TlsSettings(home.root, "gate"), 0644, "chmod 600"},
        {"a certificate without its key", "[gate]\ntls_certificate = " + certificate + "\n", 0600,
         "tls_key"},
        {"a key without its certificate", "[gate]\ntls_key = " + key + "\n", 0600,
         "tls_certificate"},
        {"a key that is not one",
         "[gate]\ntls_certificate = " + certificate + "\ntls_key = " + certificate + "\n", 0600,
         "no PEM private key"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        ::chmod(key.c_str(), c.keyMode);
        ::chmod(certificate.c_str(), 0600);
        home.WriteConfig(c.ini);
        const e2e::RunResult run =
            e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, home.environment());
        EXPECT_EQ(run.exitCode, 2) << run.err;
        EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("PRIVATE KEY"), std::string::npos) << run.err;
    }

    // The systemd credential stands in for the key file.
    ::chmod(key.c_str(), 0600);
    const std::filesystem::path credentials = home.root / "credentials";
    std::filesystem::create_directory(credentials);
    e2e::WriteTextFile(credentials / "gate-tls-key", e2e::ReadFile(key), 0400);
    home.WriteConfig("[gate]\ntls_certificate = " + certificate + "\n");
    HostProcess host(home, {}, {{"CREDENTIALS_DIRECTORY", credentials.string()}});
    ASSERT_TRUE(host.Start()) << host.Errors();
    const e2e::RunResult run =
        e2e::Run(e2e::SubmitBinary(),
                 {"--url", "https://" + host.Address(), "--cacert", certificate, "--identity"},
                 home.environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

}  // namespace

namespace {

// Every accepted document costs one flush of the database, and its answer leaves only after it.
TEST(GateDurability, EachAcceptedDocumentIsFlushedOnceBeforeItsAnswer) {
    const std::filesystem::path strace = "/usr/bin/strace";
    if (!std::filesystem::exists(strace)) GTEST_SKIP() << "no strace";
    TempHome home;
    const std::filesystem::path trace = home.root / "trace";
    // The leak checker of a sanitizer build cannot run under a tracer and would fail the exit.
    HostProcess host(home, {}, {{"ASAN_OPTIONS", "detect_leaks=0"}});
    // -yy names each socket, so only what is written to the client's TCP socket counts as the
    // answer (the transport hands it on from the HTTP library's local socket).
    host.RunUnder({strace.string(), "-f", "-qq", "-yy", "-e",
                   "trace=fsync,fdatasync,sendmsg,sendto,writev,write", "-o", trace.string()});
    ASSERT_TRUE(host.Start()) << host.Errors();
    const int fd = Connect(host.Port());
    // The identity's answer marks where the start-up's own flushes end.
    SendAll(fd, "GET /identity HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_EQ(StatusOf(ReadAnswers(fd, 1, std::chrono::seconds(10))), 200);
    constexpr int kDocuments = 3;
    for (int i = 0; i < kDocuments; ++i) {
        SendAll(fd, DataRead(Sample()));
        const std::string answer = ReadAnswers(fd, 1, std::chrono::seconds(10));
        ASSERT_EQ(StatusOf(answer), 200);
        ASSERT_NE(answer.find("CVane-Result: -1"), std::string::npos) << answer;
    }
    ::close(fd);
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // Flushes between one answer and the next, from the identity's on.
    std::vector<int> flushes;
    std::ifstream lines(trace);
    std::string line;
    while (std::getline(lines, line)) {
        const bool answer =
            line.find("HTTP/1.1 200") != std::string::npos && line.find("TCP") != std::string::npos;
        const bool flush = line.find("fsync(") != std::string::npos ||
                           line.find("fdatasync(") != std::string::npos;
        if (answer) flushes.push_back(0);
        if (flush && !flushes.empty()) ++flushes.back();
    }
    ASSERT_EQ(flushes.size(), static_cast<size_t>(kDocuments + 1));
    for (int i = 0; i < kDocuments; ++i) {
        EXPECT_EQ(flushes[static_cast<size_t>(i)], 1) << "before answer " << i + 1;
    }
    EXPECT_EQ(Rows(home.database()), static_cast<size_t>(kDocuments));
}

}  // namespace
