// A real X session for window tests: Xvfb on a free display (it reports the number through
// -displayfd), optionally openbox as the window manager and trayer as the notification area,
// and the X tools (xdotool, xprop, xwininfo) to act and to read the server's state back. Each
// child dies with the test process. Header-only: each test program that needs it includes it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace xsession {

inline std::optional<std::string> FindProgram(const char* name) {
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        const std::filesystem::path candidate =
            std::filesystem::path(folders.substr(start, end - start)) / name;
        if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
        start = end + 1;
    }
    return std::nullopt;
}

// Starts `args` with its output discarded; it dies with this process. `keepFd` stays open in it.
inline pid_t Spawn(const std::vector<std::string>& args, int keepFd = -1) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    const int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
    std::vector<char*> argv;
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

inline void End(pid_t& pid) {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
}

// Runs `program` with `args` to its end; its standard output, or nullopt when it failed.
inline std::optional<std::string> Output(const std::string& program,
                                         const std::vector<std::string>& args) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        dup2(out[1], 1);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 2);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    close(out[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, n);
    close(out[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Xvfb on a free display; sets DISPLAY (and keeps a desktop bus or Wayland from taking over).
// False when Xvfb is missing or does not start.
inline bool StartServer(pid_t& server) {
    const std::optional<std::string> xvfb = FindProgram("Xvfb");
    if (!xvfb) return false;
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0) return false;
    server = Spawn({*xvfb, "-displayfd", std::to_string(ready[1]), "-screen", "0", "640x480x24",
                    "-dpi", "96", "-nolisten", "tcp"},
                   ready[1]);
    close(ready[1]);
    std::string number;
    char c;
    while (read(ready[0], &c, 1) == 1 && c != '\n') number += c;
    close(ready[0]);
    if (number.empty()) {
        End(server);
        return false;
    }
    setenv("DISPLAY", (":" + number).c_str(), 1);
    unsetenv("WAYLAND_DISPLAY");
    // The desktop's own status-notifier service, if any, must not take the icon instead.
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
    setenv("QT_QPA_PLATFORM", "xcb", 1);
    return true;
}

// trayer, at the top right of the screen. The caller waits until Qt sees it.
inline pid_t StartTrayer(const std::string& trayer) {
    return Spawn({trayer, "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width",
                  "96", "--heighttype", "pixel", "--height", "24", "--transparent", "false",
                  "--SetDockType", "true", "--SetPartialStrut", "false"});
}

}  // namespace xsession
