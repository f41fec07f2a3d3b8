// Helpers for end-to-end tests: temporary home folders, the real cvbhost process with its
// start-up and status lines, and one-shot runs of the other programs.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TempFolder.h"

namespace e2e {

using Environment = std::vector<std::pair<std::string, std::string>>;

std::filesystem::path HostBinary();     // build/host/cvbhost
std::filesystem::path SubmitBinary();   // build/tools/cvbsubmit
std::filesystem::path SamplesFolder();  // samples/
std::string ReadFile(const std::filesystem::path& file);
// Writes `text` to `file`, then gives it `mode` (e.g. 0600 for a secret) unless that is 0.
void WriteTextFile(const std::filesystem::path& file, const std::string& text, unsigned mode = 0);
// The lines of `text` without their line ends; those of them that begin with `prefix`.
std::vector<std::string> Lines(const std::string& text);
std::vector<std::string> LinesStartingWith(const std::string& text, const std::string& prefix);

// A fresh folder with XDG config and data folders of its own; removed at the end.
class TempHome {
    TempFolder m_folder{"cvbhost-e2e-"};  // made before `root` names it

public:
    TempHome();
    const std::filesystem::path& root = m_folder.path();
    std::filesystem::path dataFolder() const { return root / "data" / "cvbhost"; }
    std::filesystem::path configFile() const { return root / "config" / "cvbhost" / "cvbhost.ini"; }
    std::filesystem::path database() const { return dataFolder() / "cvbhost.db"; }
    // The environment a program started for this home gets (on top of the test's own).
    Environment environment() const;
    void WriteConfig(const std::string& ini) const;
};

struct RunResult {
    int exitCode = -1;  // the exit status, or 128 + signal
    std::string out;
    std::string err;
};

// Runs `program` with `args` to its end.
RunResult Run(const std::filesystem::path& program, const std::vector<std::string>& args,
              const Environment& environment);

// A running cvbhost. Start() waits for its start-up line; statuses are read as they come.
class HostProcess {
public:
    HostProcess(const TempHome& home, std::vector<std::string> args = {}, Environment extra = {});
    ~HostProcess();

    // Runs `program` (an installed cvbhost, say) instead of the built one.
    void UseProgram(std::filesystem::path program) { m_program = std::move(program); }
    // Runs the host under another program, e.g. {"strace", "-f", ...}; before Start().
    void RunUnder(std::vector<std::string> wrapper) { m_wrapper = std::move(wrapper); }
    // Starts the host and waits for "listening on ADDRESS". False when it ended instead.
    bool Start();
    const std::string& Address() const { return m_address; }  // "127.0.0.1:PORT"
    int Port() const;
    pid_t Pid() const { return m_pid; }
    std::string Url() const { return "http://" + m_address; }

    // The next "status: " line's text; fails the test after a long wait (a hung host).
    std::string NextStatus();
    // True when no status line is waiting.
    bool NoStatusWaiting();

    // Sends `signal` and waits for the end; returns the exit status (128 + signal if killed).
    int Stop(int signal);
    // Waits for the process to end on its own.
    int Wait();

    std::string Output();  // everything read from standard output so far
    std::string Errors();  // standard error, complete once the process has ended

private:
    void ReadOutput(int fd);
    void ReadErrors(int fd);

    const TempHome& m_home;
    std::vector<std::string> m_args;
    std::vector<std::string> m_wrapper;
    Environment m_extra;
    std::filesystem::path m_program;
    pid_t m_pid = -1;
    int m_exit = -1;
    std::string m_address;
    std::thread m_outReader;
    std::thread m_errReader;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_output;
    std::string m_errors;
    std::deque<std::string> m_statuses;
    bool m_outClosed = false;
};

}  // namespace e2e
