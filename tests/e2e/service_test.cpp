// The real host as systemd runs it: the sd_notify messages on a datagram socket of the test's
// own (READY=1, WATCHDOG=1, STOPPING=1), the journal's priority prefixes on its status lines
// when standard output is the journal's stream, and the secrets systemd passes as credentials.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "HostProcess.h"

namespace {

using e2e::HostProcess;
using e2e::RunResult;
using e2e::TempHome;

// A datagram socket standing in for the service manager's $NOTIFY_SOCKET.
class NotifySocket {
public:
    NotifySocket() : m_folder("cvbhost-notify-") {
        m_path = (m_folder.path() / "notify").string();
        m_fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof address.sun_path - 1);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            ADD_FAILURE() << "bind " << m_path << ": " << std::strerror(errno);
    }
    ~NotifySocket() { close(m_fd); }
    const std::string& path() const { return m_path; }

    // The next message, or empty after `patience`.
    std::string Next(std::chrono::milliseconds patience = std::chrono::seconds(30)) {
        pollfd wait{m_fd, POLLIN, 0};
        if (poll(&wait, 1, static_cast<int>(patience.count())) != 1) return {};
        char buffer[4096];
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
    }

private:
    TempFolder m_folder;
    std::string m_path;
    int m_fd = -1;
};

bool Has(const std::string& message, const std::string& line) {
    return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceNotify, ReadyOnceListeningWatchdogAtHalfTheIntervalStoppingAtTheEnd) {
    TempHome home;
    NotifySocket manager;
    HostProcess host(home, {}, {{"NOTIFY_SOCKET", manager.path()}, {"WATCHDOG_USEC", "200000"}});
    ASSERT_TRUE(host.Start());

    const std::string ready = manager.Next();
    EXPECT_TRUE(Has(ready, "READY=1")) << ready;
    EXPECT_TRUE(Has(ready, "STATUS=listening on " + host.Address())) << ready;

    // Pings every 100 ms: three of them within a second, each a message of its own.
    const auto start = std::chrono::steady_clock::now();
    for (int ping = 0; ping < 3; ++ping)
        EXPECT_EQ(manager.Next(std::chrono::seconds(5)), "WATCHDOG=1");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    EXPECT_EQ(host.Stop(SIGTERM), 0);
    std::string message;
    do {
        message = manager.Next(std::chrono::seconds(5));
    } while (message == "WATCHDOG=1");
    EXPECT_EQ(message, "STOPPING=1");
    EXPECT_EQ(manager.Next(std::chrono::milliseconds(200)), "") << "nothing after STOPPING=1";
}

TEST(ServiceNotify, NoWatchdogPingsUnlessTheUnitAsksAndNoReadyForAHostThatCannotStart) {
    TempHome home;
    {
        NotifySocket manager;
        HostProcess host(home, {}, {{"NOTIFY_SOCKET", manager.path()}});
        ASSERT_TRUE(host.Start());
        EXPECT_TRUE(Has(manager.Next(), "READY=1"));
        EXPECT_EQ(manager.Next(std::chrono::milliseconds(300)), "");
        EXPECT_EQ(host.Stop(SIGTERM), 0);
        EXPECT_EQ(manager.Next(std::chrono::seconds(5)), "STOPPING=1");
    }
    {
        // A watchdog meant for another process (WATCHDOG_PID) is not this host's to ping.
        NotifySocket manager;
        HostProcess host(home, {},
                         {{"NOTIFY_SOCKET", manager.path()},
                          {"WATCHDOG_USEC", "100000"},
                          {"WATCHDOG_PID", "1"}});
        ASSERT_TRUE(host.Start());
        EXPECT_TRUE(Has(manager.Next(), "READY=1"));
        EXPECT_EQ(manager.Next(std::chrono::milliseconds(300)), "");
        EXPECT_EQ(host.Stop(SIGTERM), 0);
    }
    {
        NotifySocket manager;
        HostProcess host(home, {"--db-server", "db.invalid"}, {{"NOTIFY_SOCKET", manager.path()}});
        EXPECT_FALSE(host.Start());
        EXPECT_EQ(host.Wait(), 1);
        EXPECT_EQ(manager.Next(std::chrono::milliseconds(300)), "");
    }
}

// With standard output on the journal's stream the status lines carry the syslog priority
// journald reads: info for a cleared line, warning for a refusal. The stream is a plain file
// here whose device and inode $JOURNAL_STREAM names, as systemd names its socket.
TEST(ServiceJournal, StatusLinesCarryAPriorityOnlyWhenStdoutIsTheJournal) {
    TempHome home;
    const std::string script = R"(
out="$1/out"
: > "$out"
JOURNAL_STREAM=$(stat -L -c '%d:%i' "$out") "$2" --listen 127.0.0.1:0 >>"$out" 2>"$1/err" &
pid=$!
i=0
while ! grep -q 'listening on' "$out" && [ $i -lt 600 ]; do sleep 0.05; i=$((i+1)); done
address=$(sed -n 's/.*listening on \([^,]*\),.*/\1/p' "$out")
"$3" --url "http://$address" "$4/application.xml" "$4/unknown-type.xml" "$4/malformed.xml" >/dev/null
kill -TERM $pid
wait $pid
)";
    RunResult run = e2e::Run("/bin/sh",
                             {"-c", script, "sh", home.root.string(), e2e::HostBinary().string(),
                              e2e::SubmitBinary().string(), e2e::SamplesFolder().string()},
                             home.environment());
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err << e2e::ReadFile(home.root / "err");
    const std::string out = e2e::ReadFile(home.root / "out");
    EXPECT_NE(out.find("\n<6>status: \n"), std::string::npos) << out;
    EXPECT_NE(out.find("\n<4>status: Unknown Application Type, Type =CVSAPDemolitionNotice1_0\n"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("\n<4>status: CVXML data not set\n"), std::string::npos) << out;

    // A stream that is not standard output: plain lines, as every other test reads them.
    HostProcess host(home, {}, {{"JOURNAL_STREAM", "1:1"}});
    ASSERT_TRUE(host.Start());
    RunResult submitted =
        e2e::Run(e2e::SubmitBinary(),
                 {"--url", host.Url(), (e2e::SamplesFolder() / "unknown-type.xml").string()},
                 home.environment());
    EXPECT_EQ(submitted.exitCode, 1);
    EXPECT_EQ(host.NextStatus().rfind("Unknown Application Type", 0), 0u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
    EXPECT_EQ(host.Output().find("<4>"), std::string::npos);
}

// LoadCredential= hands the unit's secrets over in $CREDENTIALS_DIRECTORY.
TEST(ServiceCredentials, TheGateTokenCredentialClosesTheGateAndIsCheckedLikeAnyTokenFile) {
    TempHome home;
    TempFolder credentials("cvbhost-credentials-");
    e2e::WriteTextFile(credentials.path() / "gate-token", "from-the-unit\n", 0600);
    const e2e::Environment withCredentials{{"CREDENTIALS_DIRECTORY", credentials.path().string()}};
    const std::string sample = (e2e::SamplesFolder() / "application.xml").string();

    HostProcess host(home, {}, withCredentials);
    ASSERT_TRUE(host.Start()) << host.Errors();
    e2e::Environment submitter = home.environment();
    EXPECT_EQ(e2e::Run(e2e::SubmitBinary(), {"--url", host.Url(), sample}, submitter).exitCode, 2);
    submitter.push_back({"CVBHOST_GATE_TOKEN", "from-the-unit"});
    RunResult accepted = e2e::Run(e2e::SubmitBinary(), {"--url", host.Url(), sample}, submitter);
    EXPECT_EQ(accepted.exitCode, 0) << accepted.out << accepted.err;
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // The environment's token is named first and wins over the credential.
    HostProcess overridden(home, {},
                           {{"CREDENTIALS_DIRECTORY", credentials.path().string()},
                            {"CVBHOST_GATE_TOKEN", "from-the-environment"}});
    ASSERT_TRUE(overridden.Start());
    submitter.back().second = "from-the-environment";
    EXPECT_EQ(
        e2e::Run(e2e::SubmitBinary(), {"--url", overridden.Url(), sample}, submitter).exitCode, 0);
    EXPECT_EQ(overridden.Stop(SIGTERM), 0);

    // What the package's maintainer script makes (an empty password, a token of 64 hex digits),
    // as systemd hands it over (read-only files): the host starts and the token closes the gate.
    {
        TempFolder unit("cvbhost-credentials-");
        const std::string token(64, 'a');
        e2e::WriteTextFile(unit.path() / "db-password", "", 0400);
        e2e::WriteTextFile(unit.path() / "gate-token", token, 0400);
        HostProcess service(home, {"--headless"},
                            {{"CREDENTIALS_DIRECTORY", unit.path().string()}});
        ASSERT_TRUE(service.Start()) << service.Errors();
        submitter.back().second = token;
        EXPECT_EQ(
            e2e::Run(e2e::SubmitBinary(), {"--url", service.Url(), sample}, submitter).exitCode, 0);
        submitter.back().second = "wrong";
        EXPECT_EQ(
            e2e::Run(e2e::SubmitBinary(), {"--url", service.Url(), sample}, submitter).exitCode, 2);
        EXPECT_EQ(service.Stop(SIGTERM), 0);
    }

    static const struct {
        const char* what;
        const char* content;
        unsigned mode;
        const char* message;
    } refused[] = {
        {"empty", "", 0600, "holds no token"},
        {"open to others", "token\n", 0644, "must be readable by its owner only"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        e2e::WriteTextFile(credentials.path() / "gate-token", c.content, c.mode);
        chmod((credentials.path() / "gate-token").c_str(), c.mode);
        RunResult run = e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, [&] {
            e2e::Environment environment = home.environment();
            environment.insert(environment.end(), withCredentials.begin(), withCredentials.end());
            return environment;
        }());
        EXPECT_EQ(run.exitCode, 2) << run.out << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.err.find("token\n"), std::string::npos);
    }
}

}  // namespace
