#include "HostProcess.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

extern char** environ;

namespace e2e {
namespace {

// Long enough for a slow machine under the sanitizers; only reached when something hangs.
constexpr auto kPatience = std::chrono::seconds(30);

std::vector<std::string> MergedEnvironment(const Environment& extra) {
    std::map<std::string, std::string> merged;
    for (char** entry = environ; *entry; ++entry) {
        std::string text = *entry;
        size_t eq = text.find('=');
        if (eq != std::string::npos) merged[text.substr(0, eq)] = text.substr(eq + 1);
    }
    // No display: the host runs headless, whatever the machine running the tests has.
    merged.erase("DISPLAY");
    merged.erase("WAYLAND_DISPLAY");
    merged["QT_QPA_PLATFORM"] = "offscreen";
    for (const auto& [name, value] : extra) merged[name] = value;
    std::vector<std::string> result;
    for (const auto& [name, value] : merged) result.push_back(name + "=" + value);
    return result;
}

std::vector<char*> Pointers(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

pid_t Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
            const Environment& environment, int& outFd, int& errFd) {
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) return -1;
    std::vector<std::string> argv{program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envp = MergedEnvironment(environment);
    std::vector<char*> argvPointers = Pointers(argv);
    std::vector<char*> envpPointers = Pointers(envp);
    const pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
        // A test program that dies (a crash, ctest's timeout) takes its hosts with it, so no
        // host is left listening and holding its database. Every program is started from the
        // test's main thread, whose end is the end of the test program.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);
        dup2(out[1], 1);
        dup2(err[1], 2);
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        execve(argv[0].c_str(), argvPointers.data(), envpPointers.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    outFd = out[0];
    errFd = err[0];
    return pid;
}

std::string ReadAll(int fd) {
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(fd);
    return text;
}

// ADDRESS of a "... listening on ADDRESS, ..." line; empty for any other line. (Not std::regex,
// which g++ 12 warns about under the sanitizers.)
std::string ListeningAddress(const std::string& line) {
    static const std::string marker = "listening on ";
    size_t begin = line.find(marker);
    if (begin == std::string::npos) return {};
    begin += marker.size();
    size_t end = line.find_first_of(", ", begin);
    if (end == std::string::npos || end == begin) return {};
    return line.substr(begin, end - begin);
}

int ExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

std::filesystem::path HostBinary() {
    return std::filesystem::path(CVB_BINARY_DIR) / "host" / "cvbhost";
}
std::filesystem::path SubmitBinary() {
    return std::filesystem::path(CVB_BINARY_DIR) / "tools" / "cvbsubmit";
}
std::filesystem::path SamplesFolder() {
    return std::filesystem::path(CVB_SOURCE_DIR) / "samples";
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix) {
    std::vector<std::string> found;
    for (const std::string& line : Lines(text))
        if (line.rfind(prefix, 0) == 0) found.push_back(line);
    return found;
}

TempHome::TempHome() {
    std::filesystem::create_directories(root / "data");
    std::filesystem::create_directories(root / "config" / "cvbhost");
}

Environment TempHome::environment() const {
    return {{"HOME", root.string()},
            {"XDG_DATA_HOME", (root / "data").string()},
            {"XDG_CONFIG_HOME", (root / "config").string()},
            {"XDG_RUNTIME_DIR", root.string()},
            {"LANG", "C.UTF-8"},
            {"LC_ALL", "C.UTF-8"}};
}

void WriteTextFile(const std::filesystem::path& file, const std::string& text, unsigned mode) {
    std::ofstream(file, std::ios::binary) << text;
    if (mode != 0) chmod(file.c_str(), mode);
}

void TempHome::WriteConfig(const std::string& ini) const {
    WriteTextFile(configFile(), ini);
}

RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const Environment& environment) {
    RunResult result;
    int outFd = -1, errFd = -1;
    pid_t pid = Spawn(program, args, environment, outFd, errFd);
    if (pid < 0) return result;
    std::thread errReader([&] { result.err = ReadAll(errFd); });
    result.out = ReadAll(outFd);
    errReader.join();
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = ExitStatus(status);
    return result;
}

HostProcess::HostProcess(const TempHome& home, std::vector<std::string> args, Environment extra)
    : m_home(home), m_args(std::move(args)), m_extra(std::move(extra)) {}

HostProcess::~HostProcess() {
    if (m_pid > 0 && m_exit < 0) Stop(SIGKILL);
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
}

bool HostProcess::Start() {
    Environment environment = m_home.environment();
    environment.insert(environment.end(), m_extra.begin(), m_extra.end());
    std::vector<std::string> args = m_args;
    bool listens = false;
    for (const std::string& arg : args) listens = listens || arg.rfind("--listen", 0) == 0;
    if (!listens) args.insert(args.begin(), {"--listen", "127.0.0.1:0"});
    std::filesystem::path program = m_program.empty() ? HostBinary() : m_program;
    if (!m_wrapper.empty()) {
        args.insert(args.begin(), program.string());
        args.insert(args.begin(), m_wrapper.begin() + 1, m_wrapper.end());
        program = m_wrapper.front();
    }
    int outFd = -1, errFd = -1;
    m_pid = Spawn(program, args, environment, outFd, errFd);
    if (m_pid < 0) return false;
    m_outReader = std::thread([this, outFd] { ReadOutput(outFd); });
    m_errReader = std::thread([this, errFd] { ReadErrors(errFd); });

    std::unique_lock lock(m_mutex);
    m_changed.wait_for(lock, kPatience, [&] { return !m_address.empty() || m_outClosed; });
    return !m_address.empty();
}

int HostProcess::Port() const {
    return std::stoi(m_address.substr(m_address.rfind(':') + 1));
}

void HostProcess::ReadOutput(int fd) {
    std::string pending;
    char buffer[4096];
    ssize_t n;
    while ((n = read(fd, buffer, sizeof buffer)) > 0) {
        std::lock_guard lock(m_mutex);
        m_output.append(buffer, n);
        pending.append(buffer, n);
        size_t newline;
        while ((newline = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, newline);
            pending.erase(0, newline + 1);
            if (line.rfind("status: ", 0) == 0)
                m_statuses.push_back(line.substr(8));
            else if (line == "status:")
                m_statuses.push_back("");
            else if (m_address.empty())
                m_address = ListeningAddress(line);
        }
        m_changed.notify_all();
    }
    close(fd);
    std::lock_guard lock(m_mutex);
    m_outClosed = true;
    m_changed.notify_all();
}

void HostProcess::ReadErrors(int fd) {
    std::string text = ReadAll(fd);
    std::lock_guard lock(m_mutex);
    m_errors = text;
}

std::string HostProcess::NextStatus() {
    std::unique_lock lock(m_mutex);
    if (!m_changed.wait_for(lock, kPatience, [&] { return !m_statuses.empty() || m_outClosed; }) ||
        m_statuses.empty()) {
        ADD_FAILURE() << "no status line came; output so far:\n" << m_output;
        return "<none>";
    }
    std::string status = m_statuses.front();
    m_statuses.pop_front();
    return status;
}

bool HostProcess::NoStatusWaiting() {
    std::lock_guard lock(m_mutex);
    return m_statuses.empty();
}

int HostProcess::Stop(int signal) {
    if (m_pid <= 0) return -1;
    if (m_exit < 0) {
        // Under a wrapper the signal goes to the host, the wrapper's child, which ends the
        // wrapper with the host's own exit status.
        pid_t target = m_pid;
        if (!m_wrapper.empty() && signal != SIGKILL) {
            std::ifstream children("/proc/" + std::to_string(m_pid) + "/task/" +
                                   std::to_string(m_pid) + "/children");
            pid_t child = 0;
            if (children >> child && child > 0) target = child;
        }
        kill(target, signal);
    }
    return Wait();
}

int HostProcess::Wait() {
    if (m_exit >= 0 || m_pid <= 0) return m_exit;
    int status = 0;
    waitpid(m_pid, &status, 0);
    m_exit = ExitStatus(status);
    if (m_outReader.joinable()) m_outReader.join();
    if (m_errReader.joinable()) m_errReader.join();
    return m_exit;
}

std::string HostProcess::Output() {
    std::lock_guard lock(m_mutex);
    return m_output;
}

std::string HostProcess::Errors() {
    std::lock_guard lock(m_mutex);
    return m_errors;
}

}  // namespace e2e
