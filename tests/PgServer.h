// PgServer: a throwaway PostgreSQL server for one test program, on loopback, a free port and a
// socket folder of its own, made fresh (initdb) in a temporary folder and removed with it.
//
//   PgServer server;                       // nothing runs yet
//   server.Start();                        // initdb on first use, then start; throws with the log
//   server.Psql("CREATE DATABASE cvb");    // psql -At on the socket as the superuser
//   conn.ServerName(server.Server());      // "127.0.0.1:PORT"
//   server.Stop("immediate"); server.Start();   // or Restart(): same port, same data
//
// The superuser is "cvb". With a password, connections over TCP must give it (scram-sha-256)
// while the socket stays trusted for Psql(); without one, everything is trusted.
//
// PostgreSQL refuses to run as root: as root every server command runs through
// `runuser -u postgres --` and the folder belongs to postgres; as anyone else they run plainly.
// Binaries from /usr/lib/postgresql/15/bin (Debian's postgresql-15).
//
// A streaming standby of a running server (pg_basebackup -R, then started as usual):
//   PgServer standby;  standby.StartStandbyOf(primary);  ...  standby.Promote();
// Freeze() stops every process of the server with SIGSTOP (the kernel still accepts and
// acknowledges connections), Thaw() lets them go on; the destructor thaws first.
//
// The server is stopped and its folder removed by the destructor, and also when the test
// program dies without one (a crash, a kill, a timeout): a watcher in a session of its own waits
// for the program's end on a pipe and then stops the server. Throws std::runtime_error on every
// failure, with the command and its output. One thread at a time; a forked child must leave by
// _exit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TempFolder.h"

extern char** environ;

class PgServer {
public:
    // `password`: the superuser's password over TCP (empty: none asked). `serverOptions`: more
    // "-c name=value" settings for the server.
    explicit PgServer(std::string password = {}, std::string serverOptions = {})
        : m_folder("cvbpg-"), m_password(std::move(password)), m_options(std::move(serverOptions)) {
        m_root = geteuid() == 0;
        if (m_root) {
            passwd* user = getpwnam("postgres");
            if (!user) throw std::runtime_error("PgServer: there is no user postgres");
            if (chown(m_folder.path().c_str(), user->pw_uid, user->pw_gid) != 0)
                throw std::runtime_error("PgServer: cannot give the folder to postgres");
            m_uid = user->pw_uid;
            m_gid = user->pw_gid;
        }
    }

    ~PgServer() {
        Thaw();
        if (m_running) {
            std::string ignored;
            Command({Bin("pg_ctl"), "-D", Data(), "-m", "immediate", "-w", "stop"}, ignored);
        }
        if (m_watcher > 0) {
            close(m_watchPipe);
            int status = 0;
            waitpid(m_watcher, &status, 0);
        }
    }
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // Makes the cluster on first use and starts the server; returns once it accepts connections.
    void Start() {
        if (m_running) return;
        if (!m_initialised) Initialise();
        if (m_watcher <= 0) Watch();
        std::string output;
        for (int attempt = 0;; ++attempt) {
            if (m_port == 0 || attempt > 0) m_port = FreePort();
            const std::string options = "-k " + m_folder.path().string() + " -p " +
                                        std::to_string(m_port) + " -c listen_addresses=127.0.0.1 " +
                                        m_options;
            if (Command({Bin("pg_ctl"), "-D", Data(), "-l", (m_folder.path() / "log").string(),
                         "-o", options, "-w", "-t", "30", "start"},
                        output) == 0)
                break;
            // Only a port taken meanwhile is worth another try.
            if (attempt >= 3 || Log().find("could not bind") == std::string::npos)
                throw std::runtime_error("PgServer: the server did not start:\n" + output + Log());
        }
        m_running = true;
    }

    // `mode`: pg_ctl's shutdown mode, "smart", "fast" or "immediate".
    void Stop(const std::string& mode = "fast") {
        if (!m_running) return;
        std::string output;
        if (Command({Bin("pg_ctl"), "-D", Data(), "-m", mode, "-w", "stop"}, output) != 0)
            throw std::runtime_error("PgServer: pg_ctl stop -m " + mode + ":\n" + output);
        m_running = false;
    }

    // Stops (fast) and starts again on the same port with the same data.
    void Restart(const std::string& mode = "fast") {
        Stop(mode);
        std::string output;
        for (int attempt = 0; attempt < 3; ++attempt) {
            const std::string options = "-k " + m_folder.path().string() + " -p " +
                                        std::to_string(m_port) + " -c listen_addresses=127.0.0.1 " +
                                        m_options;
            if (Command({Bin("pg_ctl"), "-D", Data(), "-l", (m_folder.path() / "log").string(),
                         "-o", options, "-w", "-t", "30", "start"},
                        output) == 0) {
                m_running = true;
                return;
            }
            usleep(200 * 1000);
        }
        throw std::runtime_error("PgServer: the server did not start again:\n" + output + Log());
    }

    // Makes this server a streaming standby of `primary` (which runs and trusts replication
    // connections on its socket) and starts it.
    void StartStandbyOf(const PgServer& primary) {
        if (m_initialised) throw std::runtime_error("PgServer: a standby must be new");
        std::string output;
        if (Command(
                {Bin("pg_basebackup"), "-D", Data(), "-h", primary.SocketDir().string(), "-p",
                 std::to_string(primary.Port()), "-U", "cvb", "-R", "-X", "stream", "-c", "fast"},
                output) != 0)
            throw std::runtime_error("PgServer: pg_basebackup failed:\n" + output);
        m_initialised = true;
        Start();
    }

    // Lets clients from `cidr` (e.g. "10.1.2.0/30") in without a password; reloads a running
    // server. The server must have been started once.
    void Trust(const std::string& cidr) {
        std::ofstream(m_folder.path() / "data" / "pg_hba.conf", std::ios::app)
            << "host all all " << cidr << " trust\n";
        if (m_running) Psql("SELECT pg_reload_conf()");
    }

    // Ends recovery: the standby takes writes. Returns once it does.
    void Promote() {
        std::string output;
        if (Command({Bin("pg_ctl"), "-D", Data(), "-w", "-t", "30", "promote"}, output) != 0)
            throw std::runtime_error("PgServer: pg_ctl promote:\n" + output + Log());
    }

    // SIGSTOP to the server and every process it started; Thaw() sends SIGCONT.
    void Freeze() {
        if (!m_frozen.empty()) return;
        m_frozen = Processes();
        for (pid_t pid : m_frozen) kill(pid, SIGSTOP);
    }
    void Thaw() {
        for (pid_t pid : m_frozen) kill(pid, SIGCONT);
        m_frozen.clear();
    }

    bool Running() const { return m_running; }
    uint16_t Port() const { return m_port; }
    std::filesystem::path SocketDir() const { return m_folder.path(); }
    // The server setting of the host: TCP on loopback.
    std::string Server() const { return "127.0.0.1:" + std::to_string(m_port); }
    const char* User() const { return "cvb"; }
    const std::string& Password() const { return m_password; }

    // Runs `sql` with psql on the socket as the superuser; returns its unaligned output
    // ("a|b" per row). Throws when psql fails.
    // `extra`: more psql options, such as {"-P", "null=<null>"}.
    std::string Psql(const std::string& sql, const std::string& database = "postgres",
                     const std::vector<std::string>& extra = {}) const {
        std::string output;
        std::vector<std::string> command = {Bin("psql"),
                                            "-X",
                                            "-At",
                                            "-v",
                                            "ON_ERROR_STOP=1",
                                            "-h",
                                            m_folder.path().string(),
                                            "-p",
                                            std::to_string(m_port),
                                            "-U",
                                            "cvb",
                                            "-d",
                                            database};
        command.insert(command.end(), extra.begin(), extra.end());
        command.insert(command.end(), {"-c", sql});
        int status = Command(command, output, false);
        if (status != 0) throw std::runtime_error("PgServer: psql " + sql + ":\n" + output);
        while (!output.empty() && output.back() == '\n') output.pop_back();
        return output;
    }

    // The server's log so far.
    std::string Log() const {
        std::ifstream in(m_folder.path() / "log");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // The server's processes now: the postmaster and its children (to trace them).
    std::vector<pid_t> ServerProcesses() const { return Processes(); }

private:
    static std::string Bin(const char* name) {
        return std::string("/usr/lib/postgresql/15/bin/") + name;
    }
    std::string Data() const { return (m_folder.path() / "data").string(); }

    // The postmaster (first line of postmaster.pid) and its children.
    std::vector<pid_t> Processes() const {
        std::vector<pid_t> pids;
        std::ifstream file(m_folder.path() / "data" / "postmaster.pid");
        long postmaster = 0;
        if (!(file >> postmaster) || postmaster <= 0) return pids;
        pids.push_back(static_cast<pid_t>(postmaster));
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::ifstream status(entry.path() / "status");
            for (std::string line; std::getline(status, line);)
                if (line.rfind("PPid:", 0) == 0) {
                    if (std::stol(line.substr(5)) == postmaster)
                        pids.push_back(static_cast<pid_t>(std::stol(name)));
                    break;
                }
        }
        return pids;
    }

    void Initialise() {
        std::vector<std::string> command = {Bin("initdb"), "-D",   Data(),       "-U", "cvb",
                                            "-E",          "UTF8", "--locale=C", "-N"};
        if (m_password.empty()) {
            command.push_back("-A");
            command.push_back("trust");
        } else {
            const std::string file = (m_folder.path() / "pwfile").string();
            std::ofstream(file) << m_password << "\n";
            if (m_root) (void)!chown(file.c_str(), m_uid, m_gid);
            command.insert(command.end(),
                           {"--auth-local=trust", "--auth-host=scram-sha-256", "--pwfile=" + file});
        }
        std::string output;
        if (Command(command, output) != 0)
            throw std::runtime_error("PgServer: initdb failed:\n" + output);
        m_initialised = true;
    }

    // A port that was free a moment ago on 127.0.0.1.
    static uint16_t FreePort() {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("PgServer: no free port");
        close(fd);
        return ntohs(address.sin_port);
    }

    // A shell in its own session that waits for the end of this program (the pipe's write end
    // closes with it, however it ends) and then stops the server and removes the folder.
    void Watch() {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("PgServer: pipe");
        const std::string prefix = m_root ? "runuser -u postgres -- " : "";
        const std::string script = "cat >/dev/null; " + prefix + Bin("pg_ctl") + " -D '" + Data() +
                                   "' -m immediate stop >/dev/null 2>&1; rm -rf '" +
                                   m_folder.path().string() + "'";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawnattr_t attributes;
        posix_spawnattr_init(&attributes);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        const char* argv[] = {"/bin/sh", "-c", script.c_str(), nullptr};
        pid_t pid = 0;
        int rc =
            posix_spawn(&pid, "/bin/sh", &actions, &attributes, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
        close(fds[0]);
        if (rc != 0) {
            close(fds[1]);
            throw std::runtime_error("PgServer: cannot start the watcher");
        }
        m_watcher = pid;
        m_watchPipe = fds[1];
    }

    // Runs `argv` (as postgres when root and `asServer`), output and errors into `output`;
    // returns the exit status.
    int Command(std::vector<std::string> argv, std::string& output, bool asServer = true) const {
        if (m_root && asServer) argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) return -1;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        std::vector<char*> args;
        for (std::string& arg : argv) args.push_back(arg.data());
        args.push_back(nullptr);
        pid_t pid = 0;
        int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        output.clear();
        if (rc == 0) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<size_t>(n));
        }
        close(fds[0]);
        if (rc != 0) return -1;
        int status = 0;
        waitpid(pid, &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    TempFolder m_folder;
    std::string m_password;
    std::string m_options;
    bool m_root = false;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_initialised = false;
    bool m_running = false;
    uint16_t m_port = 0;
    pid_t m_watcher = -1;
    int m_watchPipe = -1;
    std::vector<pid_t> m_frozen;
};

// The one server of a test program, started on first use with the login role "clerk" whose
// password is `password`; `prepare` runs once after that (databases, tables). Stopped when the
// program ends; a test that stops it starts it again.
inline PgServer& ProgramPgServer(const char* password, void (*prepare)(PgServer&) = nullptr) {
    static PgServer server(password);
    static bool prepared = false;
    if (!prepared) {
        prepared = true;
        server.Start();
        server.Psql("CREATE ROLE clerk LOGIN PASSWORD '" + std::string(password) + "'");
        if (prepare) prepare(server);
    }
    return server;
}
