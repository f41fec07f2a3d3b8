// scripts/skipped on a ctest log: every skipped test is named with the reason GTEST_SKIP gave,
// for a test ctest ran alone, for the cases of a program it ran whole, and for a whole suite.
#include <gtest/gtest.h>

#include <string>

#include "HostProcess.h"

namespace {

// One entry of ctest's LastTest.log around the output of the test `name`.
std::string LogEntry(const std::string& name, const std::string& output) {
    // Two entry names matter here: ctest's own test name, set in the head of the entry, and the
    // gtest case names, which appear only inside `output`. The two rulers and the "<end of
    // output>" line fence that output in, so `output` must end with its own line break, as every
    // caller's does.
    return "1/9 Testing: " + name + "\n1/9 Test: " + name +
           "\nCommand: \"/usr/bin/env\" \"prog\"\nDirectory: /b\n\"" + name +
           "\" start time: Dec 18 22:39 UTC\nOutput:\n"
           "----------------------------------------------------------\n" +
           output +
           "<end of output>\nTest time =   0.01 sec\n"
           "----------------------------------------------------------\nTest Passed.\n"
           "----------------------------------------------------------\n\n";
}

TEST(SkippedScript, NamesEverySkippedTestWithItsReason) {
    e2e::TempHome home;
    const std::filesystem::path log = home.root / "build" / "Testing" / "Temporary";
    std::filesystem::create_directories(log);
    // Four skipped cases spread over three ctest entries, each with a trap. Suite.Alone has three
    // SKIPPED lines but may count once. In whole_test the host's status line comes before the
    // "Skipped" line and is no part of the reason, while the two lines after it are. Pg.Third has
    // no reason at all. Tray.Shows is skipped by its suite, so its reason stands before its RUN
    // line.
    const std::string text =
        "Start testing: Dec 18 22:39 UTC\n"
        "----------------------------------------------------------\n" +
        LogEntry("Suite.Alone",
                 "[ RUN      ] Suite.Alone\n/src/a.cpp:12: Skipped\nroot writes to read-only "
                 "files\n[  SKIPPED ] Suite.Alone (1 ms)\n[  SKIPPED ] 1 test, listed below:\n"
                 "[  SKIPPED ] Suite.Alone\n") +
        LogEntry("Suite.Passes", "[ RUN      ] Suite.Passes\n[       OK ] Suite.Passes (2 ms)\n") +
        LogEntry("whole_test",
                 "[ RUN      ] Pg.First\n[       OK ] Pg.First (5 ms)\n"
                 "[ RUN      ] Pg.Second\nstatus: something the host said\n"
                 "/src/b.cpp:40: Skipped\nneeds root\nto act as another user\n\n"
                 "[  SKIPPED ] Pg.Second (0 ms)\n"
                 "[ RUN      ] Pg.Third\n/src/b.cpp:50: Skipped\n\n[  SKIPPED ] Pg.Third (0 ms)\n"
                 "[  SKIPPED ] 2 tests, listed below:\n[  SKIPPED ] Pg.Second\n"
                 "[  SKIPPED ] Pg.Third\n") +
        LogEntry("Tray.Shows",
                 "/src/c.cpp:7: Skipped\nneeds Xvfb\n\n[ RUN      ] Tray.Shows\n"
                 "[  SKIPPED ] Tray.Shows (0 ms)\n");
    e2e::WriteTextFile(log / "LastTest.log", text);

    const std::filesystem::path script =
        std::filesystem::path(CVB_SOURCE_DIR) / "scripts" / "skipped";
    // The script is given the build folder and has to find Testing/Temporary/LastTest.log below it
    // by itself.
    e2e::RunResult run = e2e::Run("/bin/bash", {script.string(), (home.root / "build").string()},
                                  home.environment());
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // The names come sorted, not in log order: Tray.Shows is logged after whole_test but listed
    // before it. A case is prefixed with the ctest name only where the two differ, and a reason of
    // several lines is joined with spaces.
    EXPECT_EQ(run.out,
              "Skipped tests (4), with their reasons:\n"
              "  Suite.Alone: root writes to read-only files\n"
              "  Tray.Shows: needs Xvfb\n"
              "  whole_test: Pg.Second: needs root to act as another user\n"
              "  whole_test: Pg.Third: (no reason given)\n");

    // The same path now holds a log with a pass only.
    e2e::WriteTextFile(log / "LastTest.log",
                       LogEntry("Suite.Passes", "[       OK ] Suite.Passes\n"));
    EXPECT_EQ(
        e2e::Run("/bin/bash", {script.string(), (home.root / "build").string()}, home.environment())
            .out,
        "No test skipped.\n");
    // The folder "none" is never made, so there is no log to read: that has to be an error with a
    // hint, not "No test skipped."
    e2e::RunResult missing =
        e2e::Run("/bin/bash", {script.string(), (home.root / "none").string()}, home.environment());
    EXPECT_EQ(missing.exitCode, 2);
    EXPECT_NE(missing.err.find("run ctest first"), std::string::npos) << missing.err;
}

}  // namespace
