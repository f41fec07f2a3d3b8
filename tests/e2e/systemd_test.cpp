// The package under a real service manager: a Debian root (debootstrap, from the mirror that this
// machine's apt uses, cached in the build folder) booted with systemd-nspawn, in which the .deb
// of this build is installed, enabled, started, delivered to, stopped, killed, frozen, upgraded,
// removed and purged, with the README's low-port drop-in; then the `cmake --install` route with
// its set-up step. The container has a network of its own (loopback only) and boots on a
// throwaway layer over the cached root, which stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "HostProcess.h"

namespace {

using e2e::Lines;
using e2e::RunResult;
using namespace std::chrono_literals;

RunResult Shell(const std::string& command) {
    return e2e::Run("/bin/sh", {"-c", command}, {});
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

std::string Trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Makes (or finds) the cached root in `folder` (make-test-root). Empty on success, else why not.
std::string MakeRoot(const std::filesystem::path& folder, const std::string& packages) {
    RunResult made = e2e::Run(std::filesystem::path(CVB_SOURCE_DIR) / "tests/e2e/make-test-root",
                              {folder.string(), packages}, {});
    return made.exitCode == 0 ? std::string() : made.out + made.err;
}

// A booted container; commands run in all of its namespaces through nsenter.
class Container {
public:
    Container(std::filesystem::path root, std::filesystem::path share)
        : m_root(std::move(root)),
          m_share(std::move(share)),
          m_name("cvbtest-" + std::to_string(getpid())),
          m_log(m_share.parent_path() / "nspawn.log") {}

    ~Container() {
        if (m_pid <= 0) return;
        Inside("systemctl poweroff");
        for (int i = 0; i < 200 && kill(m_pid, 0) == 0; ++i) std::this_thread::sleep_for(100ms);
        if (kill(m_pid, 0) == 0) kill(m_pid, SIGKILL);
        Shell("rm -rf " + Quoted("/run/systemd/nspawn/propagate/" + m_name));
    }

    // Boots it; empty when it is up, else why not.
    std::string Boot() {
        RunResult started = Shell(
            "setsid systemd-nspawn --boot --register=no --keep-unit --private-network "
            "--volatile=overlay --console=passive --machine=" +
            m_name + " -D " + Quoted(m_root.string()) + " --bind-ro=" + Quoted(m_share.string()) +
            ":/pkg </dev/null >" + Quoted(m_log.string()) + " 2>&1 & echo $!");
        m_pid = std::stoi(started.out);
        // The container's init is the nspawn process's child once that child runs systemd
        // (before, it is nspawn's own helper).
        for (int i = 0; i < 600 && m_leader.empty() && kill(m_pid, 0) == 0; ++i) {
            const std::string children = e2e::ReadFile("/proc/" + std::to_string(m_pid) + "/task/" +
                                                       std::to_string(m_pid) + "/children");
            const std::string child = children.substr(0, children.find(' '));
            if (!child.empty() && Trimmed(e2e::ReadFile("/proc/" + child + "/comm")) == "systemd")
                m_leader = child;
            else
                std::this_thread::sleep_for(50ms);
        }
        if (m_leader.empty()) return "systemd-nspawn did not start a container:\n" + Log();
        // Until systemd has made its socket, systemctl cannot reach it at all.
        RunResult running;
        for (int i = 0; i < 600 && Trimmed(running.out).empty(); ++i) {
            if (i) std::this_thread::sleep_for(100ms);
            running = Inside("timeout 60 systemctl is-system-running --wait");
        }
        const std::string state = Trimmed(running.out);
        if (state != "running" && state != "degraded")
            return "the container did not come up (" + state + ", " + running.err + "):\n" + Log();
        return {};
    }

    RunResult Inside(const std::string& command) const {
        return e2e::Run("/usr/bin/nsenter",
                        {"-t", m_leader, "-a", "/usr/bin/env", "-i",
                         "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin",
                         "/bin/sh", "-c", command},
                        {});
    }
    // The standard output of `command`, which must succeed, without its last line end.
    std::string Out(const std::string& command) const {
        RunResult run = Inside(command);
        EXPECT_EQ(run.exitCode, 0) << command << "\n" << run.out << run.err;
        return Trimmed(run.out);
    }
    std::string Show(const std::string& property) const {
        return Out("systemctl show -P " + property + " cvbhost");
    }
    // Waits (a few seconds at most) until `property` of the unit is `value`.
    bool WaitFor(const std::string& property, const std::string& value,
                 std::chrono::seconds patience = 20s) const {
        const auto end = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < end) {
            if (Show(property) == value) return true;
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }
    // Waits until the service runs with a main process other than `old`; returns the new one.
    std::string NewMainPid(const std::string& old) const {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (std::chrono::steady_clock::now() < end) {
            const std::string pid = Show("MainPID");
            if (pid != "0" && pid != old && Show("ActiveState") == "active") return pid;
            std::this_thread::sleep_for(100ms);
        }
        return {};
    }
    std::string Journal() const {
        return Inside("journalctl -u cvbhost --no-pager | tail -n 30").out;
    }
    std::string Log() const { return e2e::ReadFile(m_log); }

private:
    std::filesystem::path m_root;
    std::filesystem::path m_share;
    std::string m_name;
    std::filesystem::path m_log;
    pid_t m_pid = -1;
    std::string m_leader;
};

// The files of the container's /etc, /usr and systemd's state, one path a line.
std::set<std::string> Listing(const Container& container) {
    std::set<std::string> files;
    for (const std::string& line :
         Lines(container.Out("find /etc /usr /var/lib/systemd -xdev | sort")))
        files.insert(line);
    return files;
}

std::string Differences(const std::set<std::string>& before, const std::set<std::string>& after) {
    std::string text;
    for (const auto& file : after)
        if (!before.count(file)) text += "+ " + file + "\n";
    for (const auto& file : before)
        if (!after.count(file)) text += "- " + file + "\n";
    return text;
}

// The README's low-port drop-in: the shell block that writes low-port.conf.
std::string ReadmeDropIn() {
    const std::string readme = e2e::ReadFile(std::filesystem::path(CVB_SOURCE_DIR) / "README.md");
    const size_t at = readme.find("low-port.conf <<");
    if (at == std::string::npos) return {};
    const size_t open = readme.rfind("```sh\n", at);
    const size_t close = readme.find("```", at);
    return readme.substr(open + 6, close - open - 6);
}

TEST(SystemdService, PackageLifeCycleUnderARealServiceManager) {
    if (geteuid() != 0) GTEST_SKIP() << "booting a container needs root";
    for (const char* tool : {"/usr/sbin/debootstrap", "/usr/bin/systemd-nspawn", "/usr/bin/nsenter",
                             "/usr/bin/dpkg-deb"})
        if (!std::filesystem::exists(tool))
            GTEST_SKIP() << tool << " is missing (scripts/setup --test installs it)";

    // The package of this build, and the same as a later version for the upgrade.
    TempFolder work("cvbhost-systemd-");
    const auto share = work.path() / "pkg";
    std::filesystem::create_directories(share);
    RunResult cpack =
        e2e::Run(CVB_CPACK,
                 {"-G", "DEB", "--config", std::string(CVB_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                  (work.path() / "cpack").string(), "-D", "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                  std::string("CPACK_INSTALL_SCRIPTS=") + CVB_BINARY_DIR + "/cmake_install.cmake"},
                 {});
    ASSERT_EQ(cpack.exitCode, 0) << cpack.out << cpack.err;
    RunResult packaged = Shell(
        "set -e; cd " + Quoted(work.path().string()) +
        "; mv cpack/*.deb pkg/first.deb; dpkg-deb -R pkg/first.deb next;"
        " sed -i 's/^Version: .*/&.1/' next/DEBIAN/control; dpkg-deb -Znone -b next pkg/next.deb"
        " >/dev/null; dpkg-deb -f pkg/first.deb Depends");
    ASSERT_EQ(packaged.exitCode, 0) << packaged.out << packaged.err;
    // The files `cmake --install --prefix /usr/local` makes, to copy in at the end.
    RunResult local = e2e::Run("/usr/bin/env",
                               {"DESTDIR=" + (share / "local").string(), CVB_CMAKE, "--install",
                                CVB_BINARY_DIR, "--prefix", "/usr/local"},
                               {});
    ASSERT_EQ(local.exitCode, 0) << local.out << local.err;

    // The root holds systemd and what the package depends on (dpkg installs it offline).
    std::string packages = "systemd,systemd-sysv,dbus";
    std::istringstream depends(packaged.out);
    for (std::string item; std::getline(depends, item, ',');) {
        item = item.substr(0, item.find('('));
        item.erase(std::remove(item.begin(), item.end(), ' '), item.end());
        item.erase(std::remove(item.begin(), item.end(), '\n'), item.end());
        if (!item.empty()) packages += "," + item;
    }
    const auto cache = std::filesystem::path(CVB_BINARY_DIR) / "test-root";
    const std::string unmade = MakeRoot(cache, packages);
    if (!unmade.empty()) GTEST_SKIP() << "no Debian root to boot: " << unmade;
    Container box(cache / "root", share);
    const std::string down = box.Boot();
    if (!down.empty()) GTEST_SKIP() << "this machine cannot boot a container: " << down;
#if defined(__SANITIZE_ADDRESS__)
    // A sanitizer build's leak check stops the host's threads with ptrace when it exits, which
    // the unit's system-call filter forbids, so every stop would end in "exit-code". Leaks are
    // the other tests' concern; this one's is the life cycle.
    box.Out("systemctl set-environment ASAN_OPTIONS=detect_leaks=0");
#endif

    const std::set<std::string> pristine = Listing(box);

    // Installed: the user and the root-only secrets are made; the service is not enabled.
    {
        RunResult install = box.Inside("dpkg -i /pkg/first.deb");
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
        EXPECT_EQ(box.Out("stat -c '%U %a %s' /etc/cvbhost/db-password /etc/cvbhost/gate-token"),
                  "root 600 0\nroot 600 64");
        EXPECT_EQ(box.Out("id -un cvbhost"), "cvbhost");
        EXPECT_EQ(box.Inside("systemctl is-enabled cvbhost").out, "disabled\n");
        EXPECT_EQ(box.Show("ActiveState"), "inactive");
    }

    // Enabled and started: active only once the host said READY=1, and it took the token.
    {
        RunResult start = box.Inside("systemctl enable --now cvbhost");
        ASSERT_EQ(start.exitCode, 0) << start.err << box.Journal();
        EXPECT_EQ(box.Show("ActiveState"), "active");
        EXPECT_EQ(box.Show("StatusText").rfind("listening on 127.0.0.1:8740", 0), 0u)
            << box.Show("StatusText");
        EXPECT_EQ(box.Out("stat -c %U /proc/$(systemctl show -P MainPID cvbhost)"), "cvbhost");
        const std::string submit = "cvbsubmit /usr/share/doc/cvbhost/samples/application.xml";
        EXPECT_EQ(box.Out(submit + " --token-file /etc/cvbhost/gate-token"),
                  "/usr/share/doc/cvbhost/samples/application.xml: result -1 1");
        EXPECT_EQ(box.Inside(submit).exitCode, 2) << "the gate took a delivery without the token";
        EXPECT_NE(box.Journal().find("]: status:"), std::string::npos) << box.Journal();
    }

    // Stopped: a clean end. Killed: restarted. A wrong setting (exit 2): not restarted.
    {
        ASSERT_EQ(box.Inside("systemctl stop cvbhost").exitCode, 0);
        EXPECT_EQ(box.Show("ActiveState"), "inactive");
        EXPECT_EQ(box.Show("Result"), "success");
        EXPECT_EQ(box.Show("ExecMainStatus"), "0");

        ASSERT_EQ(box.Inside("systemctl start cvbhost").exitCode, 0) << box.Journal();
        const std::string first = box.Show("MainPID");
        box.Out("kill -KILL " + first);
        EXPECT_NE(box.NewMainPid(first), "") << box.Journal();
        EXPECT_EQ(box.Show("NRestarts"), "1");

        box.Out(
            "cp /etc/cvbhost/cvbhost.ini /root/cvbhost.ini && printf '[gate]\\nport = x\\n' >> "
            "/etc/cvbhost/cvbhost.ini");
        EXPECT_NE(box.Inside("systemctl restart cvbhost").exitCode, 0);
        EXPECT_EQ(box.Show("ExecMainStatus"), "2");
        EXPECT_TRUE(box.WaitFor("ActiveState", "failed", 3s)) << box.Show("ActiveState");
        EXPECT_EQ(box.Show("NRestarts"), "0");
        box.Out("cp /root/cvbhost.ini /etc/cvbhost/cvbhost.ini && systemctl reset-failed cvbhost");
    }

    // Frozen (SIGSTOP): the watchdog ends it and it is started again. The unit's 30 s is
    // shortened by a runtime drop-in, so that the test need not wait for it.
    {
        box.Out(
            "mkdir -p /run/systemd/system/cvbhost.service.d && printf "
            "'[Service]\\nWatchdogSec=2s\\nRestartSec=1s\\n' > "
            "/run/systemd/system/cvbhost.service.d/watchdog.conf && systemctl daemon-reload");
        ASSERT_EQ(box.Inside("systemctl restart cvbhost").exitCode, 0) << box.Journal();
        const std::string frozen = box.Show("MainPID");
        box.Out("kill -STOP " + frozen);
        EXPECT_NE(box.NewMainPid(frozen), "") << box.Journal();
        EXPECT_NE(box.Journal().find("Watchdog timeout"), std::string::npos) << box.Journal();
        box.Out("rm -r /run/systemd/system/cvbhost.service.d && systemctl daemon-reload");
    }

    // A port below 1024: refused without the README's drop-in, served with it.
    {
        const std::string dropIn = ReadmeDropIn();
        ASSERT_FALSE(dropIn.empty()) << "the README has no low-port.conf block";
        box.Out("sed -i 's/^; port = 8740$/port = 443/' /etc/cvbhost/cvbhost.ini");
        EXPECT_NE(box.Inside("systemctl restart cvbhost").exitCode, 0);
        RunResult applied = box.Inside(dropIn);
        EXPECT_EQ(applied.exitCode, 0) << dropIn << applied.err << box.Journal();
        EXPECT_EQ(box.Show("ActiveState"), "active") << box.Journal();
        EXPECT_EQ(box.Show("StatusText").rfind("listening on 127.0.0.1:443", 0), 0u)
            << box.Show("StatusText") << box.Journal();
        EXPECT_EQ(box.Inside("cvbsubmit --url http://127.0.0.1:443 --token-file "
                             "/etc/cvbhost/gate-token /usr/share/doc/cvbhost/samples/*.xml")
                      .exitCode,
                  1);
    }

    // Upgraded: restarted on the new programs, still enabled, the settings' edit kept.
    {
        const std::string before = box.Show("MainPID");
        RunResult upgrade = box.Inside("dpkg -i /pkg/next.deb");
        ASSERT_EQ(upgrade.exitCode, 0) << upgrade.out << upgrade.err;
        EXPECT_NE(box.NewMainPid(before), "") << box.Journal();
        EXPECT_EQ(box.Out("dpkg-query -W -f '${Version}' cvbhost"), "1.0.0.1");
        EXPECT_EQ(box.Inside("systemctl is-enabled cvbhost").out, "enabled\n");
        EXPECT_EQ(box.Out("grep -c '^port = 443$' /etc/cvbhost/cvbhost.ini"), "1");
    }

    // Removed: the service is stopped with it.
    {
        RunResult remove = box.Inside("dpkg -r cvbhost");
        ASSERT_EQ(remove.exitCode, 0) << remove.out << remove.err;
        EXPECT_EQ(box.Show("ActiveState"), "inactive");
        EXPECT_NE(box.Inside("pgrep -x cvbhost").exitCode, 0) << "a host still runs";
    }

    // Purged (after the administrator's own drop-in is gone): nothing is left of the package
    // but its data and its user.
    {
        box.Out("rm -r /etc/systemd/system/cvbhost.service.d");
        RunResult purge = box.Inside("dpkg -P cvbhost");
        ASSERT_EQ(purge.exitCode, 0) << purge.out << purge.err;
        std::set<std::string> left = Listing(box);
        for (const char* backup : {"/etc/passwd-", "/etc/group-", "/etc/shadow-", "/etc/gshadow-"})
            if (!pristine.count(backup)) left.erase(backup);
        EXPECT_EQ(Differences(pristine, left), "");
        EXPECT_EQ(box.Inside("test -s /var/lib/cvbhost/cvbhost.db").exitCode, 0);
    }

    // `cmake --install` into /usr/local: the unit cannot start until the set-up step made its
    // credential files; after it, it runs and takes deliveries with the token.
    {
        box.Out("cp -a /pkg/local/usr/local/. /usr/local/ && systemctl daemon-reload");
        EXPECT_NE(box.Inside("systemctl start cvbhost").exitCode, 0);
        EXPECT_EQ(box.Show("ExecMainStatus"), "243");
        box.Out("systemctl reset-failed cvbhost");
        RunResult setup = box.Inside("/usr/local/libexec/cvbhost/setup-service");
        ASSERT_EQ(setup.exitCode, 0) << setup.out << setup.err;
        RunResult start = box.Inside("systemctl start cvbhost");
        ASSERT_EQ(start.exitCode, 0) << start.err << box.Journal();
        EXPECT_EQ(box.Show("ExecMainStartTimestamp").empty(), false);
        // The numbering goes on in the data that the purge left.
        const std::string submitted = box.Out(
            "/usr/local/bin/cvbsubmit --token-file /etc/cvbhost/gate-token "
            "/usr/local/share/doc/cvbhost/samples/application.xml");
        EXPECT_EQ(submitted.rfind("/usr/local/share/doc/cvbhost/samples/application.xml: result -1 "
                                  "BCUID-",
                                  0),
                  0u)
            << submitted;
    }
}

}  // namespace
