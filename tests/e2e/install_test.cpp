// The installed product: `cmake --install` into a temporary prefix, the installed programs run
// from there, the files a package must carry, the units checked by systemd-analyze, and the
// Debian package cpack makes of this build.
#include <gtest/gtest.h>
#include <signal.h>

#include <regex>
#include <set>
#include <sstream>

#include "HostProcess.h"

namespace {

using e2e::HostProcess;
using e2e::Lines;
using e2e::RunResult;
using e2e::TempHome;

// The value of `key` in an INI-like file (units, desktop entries); every value when repeated.
std::vector<std::string> Values(const std::string& text, const std::string& key) {
    // A key counts only at the very start of a line and with its "=": asking for "Exec" skips
    // "ExecStart=...", and "ExecStart=/usr/bin/cvbhost --headless" gives "/usr/bin/cvbhost
    // --headless". Section headers are not looked at. A missing key gives an empty vector and a
    // repeated one several values in file order, so comparing with a one-element vector proves
    // that the key is there exactly once.
    std::vector<std::string> values;
    for (const std::string& line : Lines(text))
        if (line.rfind(key + "=", 0) == 0) values.push_back(line.substr(key.size() + 1));
    return values;
}

// The exit code of a pipeline is that of its last command, so for "dpkg-deb ... | tar -t" it is
// tar's. Callers put file paths in single quotes themselves.
RunResult Shell(const std::string& command) {
    return e2e::Run("/bin/sh", {"-c", command}, {});
}

// One installation serves the whole suite, as running it for every test would only repeat the same
// copy. The tests treat the prefix as read-only and keep their own files in a TempHome or
// TempFolder, so they do not depend on their order.
class Installed : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Created here and not as a static object, so no folder is made when a filter leaves this
        // suite out.
        s_prefix = new TempFolder("cvbhost-prefix-");
        // cmake --install copies what the build folder already holds and compiles nothing, so the
        // programs must be built first. The prefix given here replaces the configured one, and the
        // tests below expect this path inside the units and desktop entries.
        RunResult install = e2e::Run(
            CVB_CMAKE, {"--install", CVB_BINARY_DIR, "--prefix", s_prefix->path().string()}, {});
        ASSERT_EQ(install.exitCode, 0) << install.out << install.err;
    }
    static void TearDownTestSuite() { delete s_prefix; }
    // Valid only between SetUpTestSuite and TearDownTestSuite, since it dereferences s_prefix.
    static std::filesystem::path Prefix() { return s_prefix->path(); }
    static TempFolder* s_prefix;
};
TempFolder* Installed::s_prefix = nullptr;

TEST_F(Installed, CarriesTheProgramsUnitsDesktopEntriesAndIcon) {
    // Compared as sets, so a file too many fails as much as one missing. A newly installed file
    // has to be added here and to the list in the package test.
    std::set<std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Prefix()))
        if (!entry.is_directory())
            files.insert(std::filesystem::relative(entry.path(), Prefix()).string());
    std::set<std::string> expected{
        "bin/cvbadmin",
        "bin/cvbhost",
        "bin/cvbsubmit",
        "etc/cvbhost/cvbhost.ini",
        "libexec/cvbhost/setup-service",
        "lib/systemd/system/cvbhost.service",
        "lib/systemd/user/cvbhost.service",
        "lib/sysusers.d/cvbhost.conf",
        "share/applications/cvbhost.desktop",
        "share/cvbhost/autostart/cvbhost.desktop",
        "share/cvbhost/cvbhost-alerts.yml",
        "share/cvbhost/grafana-dashboard.json",
        "share/doc/cvbhost/README.md",
        "share/icons/hicolor/16x16/apps/cvbhost.png",
        "share/icons/hicolor/32x32/apps/cvbhost.png",
    };
    // Taken from the samples folder itself, so a new sample needs no change here.
    for (const auto& sample : std::filesystem::directory_iterator(e2e::SamplesFolder()))
        expected.insert("share/doc/cvbhost/samples/" + sample.path().filename().string());
    EXPECT_EQ(files, expected);

    // The icons are PNGs of the size their folder says (width and height in the IHDR chunk).
    for (int size : {16, 32}) {
        const std::string png =
            e2e::ReadFile(Prefix() / "share/icons/hicolor" /
                          (std::to_string(size) + "x" + std::to_string(size)) / "apps/cvbhost.png");
        // The signature (8 bytes), the chunk's length (4), its type (4), the width (4) and the
        // height (4) make 24 bytes. It is an ASSERT because the reads below go up to index 23.
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
        EXPECT_EQ(png.substr(12, 4), "IHDR");
        // PNG stores width and height as four bytes, highest first, at offsets 16 and 20. A width
        // of 16 is 00 00 00 10 in hexadecimal, so byte 19 alone holds it, and byte 23 does the
        // same for the height.
        EXPECT_EQ(static_cast<unsigned char>(png[19]), size);
        EXPECT_EQ(static_cast<unsigned char>(png[23]), size);
    }

    // The units and entries name the installed host by its full path.
    const std::string host = (Prefix() / "bin/cvbhost").string();
    const std::string system = e2e::ReadFile(Prefix() / "lib/systemd/system/cvbhost.service");
    EXPECT_EQ(Values(system, "ExecStart"), std::vector<std::string>{host + " --headless"});
    // With "notify" systemd counts the service as started only when the program reports that it is
    // ready.
    EXPECT_EQ(Values(system, "Type"), std::vector<std::string>{"notify"});
    EXPECT_EQ(Values(system, "User"), std::vector<std::string>{"cvbhost"});
    // The order of the two lines matters in this comparison. Their paths lie under /etc whatever
    // the prefix is, unlike the path in ExecStart.
    EXPECT_EQ(Values(system, "LoadCredential"),
              (std::vector<std::string>{"db-password:/etc/cvbhost/db-password",
                                        "gate-token:/etc/cvbhost/gate-token"}));
    // Only that each is set exactly once is checked here; how much the hardening is worth is rated
    // by the systemd-analyze test below.
    for (const char* key : {"WatchdogSec", "StateDirectory", "ConfigurationDirectory",
                            "ProtectSystem", "ProtectHome", "NoNewPrivileges", "PrivateTmp"})
        EXPECT_EQ(Values(system, key).size(), 1u) << key;
    const std::string user = e2e::ReadFile(Prefix() / "lib/systemd/user/cvbhost.service");
    // The user's unit runs the host without --headless and, through WantedBy, belongs to the
    // graphical session.
    EXPECT_EQ(Values(user, "ExecStart"), std::vector<std::string>{host});
    EXPECT_EQ(Values(user, "WantedBy"), std::vector<std::string>{"graphical-session.target"});
    // Both restart a host that failed, never one with a wrong setting (exit 2).
    for (const std::string* unit : {&system, &user}) {
        // Exit 2 is a failure too, so "on-failure" alone would restart the host again and again;
        // the second setting makes the exception.
        EXPECT_EQ(Values(*unit, "Restart"), std::vector<std::string>{"on-failure"});
        EXPECT_EQ(Values(*unit, "RestartPreventExitStatus"), std::vector<std::string>{"2"});
    }
    // The set-up step names the installed user file, and is a script anyone may run.
    const std::string setup = e2e::ReadFile(Prefix() / "libexec/cvbhost/setup-service");
    // The single quotes are part of the expected text: they keep a prefix with a space in it one
    // argument.
    EXPECT_NE(setup.find("systemd-sysusers '" +
                         (Prefix() / "lib/sysusers.d/cvbhost.conf").string() + "'"),
              std::string::npos)
        << setup;
    // This is mode 0755, compared as a whole, so an extra bit fails as well as a missing one.
    EXPECT_EQ(std::filesystem::status(Prefix() / "libexec/cvbhost/setup-service").permissions(),
              std::filesystem::perms::owner_all | std::filesystem::perms::group_read |
                  std::filesystem::perms::group_exec | std::filesystem::perms::others_read |
                  std::filesystem::perms::others_exec);
    for (const char* entry :
         {"share/applications/cvbhost.desktop", "share/cvbhost/autostart/cvbhost.desktop"}) {
        const std::string text = e2e::ReadFile(Prefix() / entry);
        EXPECT_EQ(Lines(text).front(), "[Desktop Entry]") << entry;
        EXPECT_EQ(Values(text, "Exec"), std::vector<std::string>{host}) << entry;
        // A bare name, without folder or extension, is looked up in the icon theme; it matches the
        // apps/cvbhost.png files installed under hicolor.
        EXPECT_EQ(Values(text, "Icon"), std::vector<std::string>{"cvbhost"}) << entry;
        EXPECT_EQ(Values(text, "Type"), std::vector<std::string>{"Application"}) << entry;
    }
}

TEST_F(Installed, DesktopEntriesPassDesktopFileValidate) {
    if (!std::filesystem::exists("/usr/bin/desktop-file-validate"))
        GTEST_SKIP() << "desktop-file-utils is not installed";
    for (const char* entry :
         {"share/applications/cvbhost.desktop", "share/cvbhost/autostart/cvbhost.desktop"}) {
        RunResult check =
            e2e::Run("/usr/bin/desktop-file-validate", {(Prefix() / entry).string()}, {});
        EXPECT_EQ(check.exitCode, 0) << entry << "\n" << check.out << check.err;
        // Remarks that leave the exit code at 0 fail the test too, because nothing may be printed.
        EXPECT_EQ(check.out + check.err, "") << entry;
    }
}

// systemd-analyze answers 0 even for a unit it ignores lines of; what it prints tells.
TEST_F(Installed, UnitsPassSystemdAnalyzeVerify) {
    if (!std::filesystem::exists("/usr/bin/systemd-analyze")) GTEST_SKIP() << "no systemd-analyze";
    for (const char* unit :
         {"lib/systemd/system/cvbhost.service", "lib/systemd/user/cvbhost.service"}) {
        // The option --man=no leaves out the search for manual pages named in the unit. The
        // program in ExecStart is looked up as well, and it is found because the unit names the
        // host in this prefix.
        RunResult verify = e2e::Run("/usr/bin/systemd-analyze",
                                    {"verify", "--man=no", (Prefix() / unit).string()}, {});
        EXPECT_EQ(verify.exitCode, 0) << unit << "\n" << verify.out << verify.err;
        EXPECT_EQ(verify.out + verify.err, "") << unit;
    }
    // The hardening keeps the system unit's exposure "OK" (systemd-analyze rates it 0 to 10; a
    // unit without any is 9.6, "UNSAFE"): at most 2.0.
    RunResult security = e2e::Run("/usr/bin/systemd-analyze",
                                  {"security", "--offline=yes", "--threshold=20",
                                   (Prefix() / "lib/systemd/system/cvbhost.service").string()},
                                  {});
    // The exit code is the verdict: the threshold counts in tenths, so 20 stands for 2.0 and an
    // exposure of 2.1 would fail. With --offline=yes the file itself is rated, not a loaded unit.
    EXPECT_EQ(security.exitCode, 0) << security.out << security.err;

    // The check is not silent about a mistake (so the test above shows something).
    TempFolder broken("cvbhost-unit-");
    // The misspelt key is the point of this unit and must stay misspelt; the other lines are
    // valid, so the complaint can be tied to it.
    e2e::WriteTextFile(broken.path() / "broken.service",
                       "[Service]\nType=notify\nExecStart=/bin/true\nProtectSystm=strict\n");
    RunResult verify =
        e2e::Run("/usr/bin/systemd-analyze",
                 {"verify", "--man=no", (broken.path() / "broken.service").string()}, {});
    // The exit code is not checked, since an ignored line may leave it at 0.
    EXPECT_NE(verify.err.find("ProtectSystm"), std::string::npos) << verify.err;
}

// "section/key" for every setting the host's --help lists under "Settings file (INI):".
std::set<std::string> SettingsOfTheHelp() {
    // The help text serves as the list of known settings, so both its headings must keep their
    // wording.
    const std::string help = e2e::Run(e2e::HostBinary(), {"--help"}, {}).out;
    // The heading is 20 characters long, which is the 20 skipped below; otherwise "ettings" and
    // "file" would be read as keys. The newline before "Environment:" ends the list only at a line
    // that starts with that word.
    const size_t begin = help.find("Settings file (INI):");
    const size_t end = help.find("\nEnvironment:", begin);
    // The parentheses hold defaults and remarks, some across lines.
    const std::string list = std::regex_replace(help.substr(begin + 20, end - begin - 20),
                                                std::regex(R"(\([^)]*\))"), "");
    // Each match is either a section in brackets, which holds for the words after it, or a key.
    // For example, "[web] port, host (default x)" gives "web/port" and "web/host". Every
    // lower-case word outside parentheses counts as a key, so remarks in this part of the help
    // have to stand inside them.
    std::set<std::string> keys;
    std::string section;
    static const std::regex word(R"(\[(\w+)\]|([a-z][a-z_]*))");
    for (std::sregex_iterator it(list.begin(), list.end(), word), stop; it != stop; ++it) {
        if ((*it)[1].matched)
            section = (*it)[1];
        else
            keys.insert(section + "/" + (*it)[2].str());
    }
    return keys;
}

// The service's settings file: every setting the host knows, each commented out with its
// default, so that removing a "; " changes one and the file as shipped changes nothing.
TEST_F(Installed, TheSettingsFileHoldsEverySettingCommentedWithItsDefault) {
    const std::string shipped = e2e::ReadFile(Prefix() / "etc/cvbhost/cvbhost.ini");
    // Collects the same file with each setting in force: section lines as they are, settings
    // without their leading "; ", and remarks left out.
    std::string uncommented;
    std::set<std::string> keys;
    std::string section;
    // The form is strict: "; ", the key, " =", then nothing or a space and the value. "; port =
    // 80" and "; port =" both match, the second for an empty default. A remark in prose does not,
    // as its first word is not followed by " =".
    static const std::regex commented(R"(^; ([a-z_]+) =( .*)?$)");
    for (const std::string& line : Lines(shipped)) {
        std::smatch match;
        if (!line.empty() && line[0] == '[') {
            // For "[web]" the bracket is found at 4, so three characters from position 1 give
            // "web".
            section = line.substr(1, line.find(']') - 1);
            uncommented += line + "\n";
        } else if (std::regex_match(line, match, commented)) {
            // The insertion fails for a key listed twice in one section; the same key in another
            // section is a different entry.
            EXPECT_TRUE(keys.insert(section + "/" + match[1].str()).second) << line;
            uncommented += line.substr(2) + "\n";
        } else {
            EXPECT_TRUE(line.empty() || line[0] == ';') << "not commented: " << line;
        }
    }
    // Works in both directions: a setting absent from the file fails, and so does one the help
    // does not list. A new setting has to be written in both places.
    EXPECT_EQ(keys, SettingsOfTheHelp());

    // As shipped, and with every setting in force: the host starts on the defaults.
    for (const std::string* text : {&shipped, static_cast<const std::string*>(&uncommented)}) {
        // A home for each text, so the second host does not start on the database of the first.
        TempHome home;
        home.WriteConfig(*text);
        // Port 0 lets the system choose a free port, so hosts of tests running side by side do not
        // collide.
        HostProcess host(home, {"--listen", "127.0.0.1:0"});
        ASSERT_TRUE(host.Start()) << host.Errors() << *text;
        // The host reports the database it opened; the file in the test's own home shows that the
        // default was taken.
        EXPECT_NE(host.Output().find("embedded SQLite database " + home.database().string()),
                  std::string::npos)
            << host.Output();
        EXPECT_EQ(host.Stop(SIGTERM), 0);
    }
}

TEST_F(Installed, InstalledProgramsRunFromThePrefix) {
    TempHome home;
    for (const char* program : {"cvbhost", "cvbsubmit", "cvbadmin"}) {
        RunResult version = e2e::Run(Prefix() / "bin" / program, {"--version"}, home.environment());
        EXPECT_EQ(version.exitCode, 0) << program << version.err;
        // All three programs name the product in their version, so "cvbhost" is expected from
        // cvbsubmit and cvbadmin too.
        EXPECT_NE(version.out.find("cvbhost"), std::string::npos) << program << ": " << version.out;
        RunResult help = e2e::Run(Prefix() / "bin" / program, {"--help"}, home.environment());
        EXPECT_EQ(help.exitCode, 0) << program;
        EXPECT_NE(help.out.find("Usage: "), std::string::npos) << program;
    }

    HostProcess host(home);
    // Has to come before Start, which launches the program.
    host.UseProgram(Prefix() / "bin/cvbhost");
    ASSERT_TRUE(host.Start()) << host.Errors();
    // The document comes from the installed samples, so this also shows that a shipped sample is
    // accepted by the shipped host.
    RunResult submitted = e2e::Run(
        Prefix() / "bin/cvbsubmit",
        {"--url", host.Url(), (Prefix() / "share/doc/cvbhost/samples/application.xml").string()},
        home.environment());
    EXPECT_EQ(submitted.exitCode, 0) << submitted.out << submitted.err;
    EXPECT_EQ(host.NextStatus(), "");
    // The host is still running here. cvbadmin gets no address or path, only the same environment,
    // and has to find the host's database through it.
    RunResult list = e2e::Run(Prefix() / "bin/cvbadmin", {"list"}, home.environment());
    EXPECT_EQ(list.exitCode, 0) << list.err;
    // The search at position 0 asks whether the output starts with this text: a new home begins
    // its numbering at "1".
    EXPECT_EQ(list.out.rfind("1\tCVSAPApplication1_0\t", 0), 0u) << list.out;
    EXPECT_EQ(e2e::Run(Prefix() / "bin/cvbadmin", {"verify"}, home.environment()).exitCode, 0);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// The package of this build (cpack only: nothing is compiled again).
TEST(Package, DebianPackageCarriesTheFilesScriptsAndLibraryDependencies) {
    if (!std::filesystem::exists("/usr/bin/dpkg-deb") ||
        !std::filesystem::exists("/usr/bin/dpkg-shlibdeps"))
        GTEST_SKIP() << "dpkg-dev is not installed";
    TempFolder out("cvbhost-package-");
    // The install script itself, not the project: cpack would first run the "preinstall" target,
    // which builds whatever is out of date, beside the other tests.
    RunResult cpack =
        e2e::Run(CVB_CPACK,
                 {"-G", "DEB", "--config", std::string(CVB_BINARY_DIR) + "/CPackConfig.cmake", "-B",
                  out.path().string(), "-D", "CPACK_INSTALL_CMAKE_PROJECTS=", "-D",
                  std::string("CPACK_INSTALL_SCRIPTS=") + CVB_BINARY_DIR + "/cmake_install.cmake"},
                 {});
    // The package is built from the files already in the build folder, so a failure here can also
    // mean that something was not built yet.
    ASSERT_EQ(cpack.exitCode, 0) << cpack.out << cpack.err;
    std::filesystem::path deb;
    // Chosen by extension, because the file's name is not fixed here and cpack may leave working
    // files beside it. The folder is new, so no older package can be picked up.
    for (const auto& entry : std::filesystem::directory_iterator(out.path()))
        if (entry.path().extension() == ".deb") deb = entry.path();
    ASSERT_FALSE(deb.empty()) << cpack.out;

    // Asked for several fields, dpkg-deb prints each with its name in front, which the searches
    // below rely on.
    RunResult fields =
        e2e::Run("/usr/bin/dpkg-deb", {"-f", deb.string(), "Package", "Maintainer", "Depends"}, {});
    ASSERT_EQ(fields.exitCode, 0) << fields.err;
    EXPECT_NE(fields.out.find("Package: cvbhost\n"), std::string::npos) << fields.out;
    // The macro is joined to its neighbours by the compiler, so it must be defined as a string
    // literal. The newline makes the value match to its end.
    EXPECT_NE(fields.out.find("Maintainer: " CVB_PACKAGE_MAINTAINER "\n"), std::string::npos)
        << fields.out;
    // The libraries the programs link, as dpkg-shlibdeps found them.
    for (const char* library : {"libc6 (", "libqt6widgets6 (", "libqt6core6 (", "libsqlite3-0 (",
                                "libpugixml1v5 (", "libsystemd0", "libstdc++6 ("})
        EXPECT_NE(fields.out.find(library), std::string::npos) << library << "\n" << fields.out;

    // tar lists paths with a leading "./" and folders with a trailing "/"; the second is how
    // folders are left out below.
    RunResult contents = Shell("dpkg-deb --fsys-tarfile '" + deb.string() + "' | tar -t");
    ASSERT_EQ(contents.exitCode, 0) << contents.err;
    std::set<std::string> files;
    for (const std::string& line : Lines(contents.out))
        if (!line.empty() && line.back() != '/') files.insert(line);
    // The same files as in the prefix, under ./usr, except the settings file: it belongs in ./etc,
    // not ./usr/etc.
    std::set<std::string> expected{
        "./usr/bin/cvbadmin",
        "./usr/bin/cvbhost",
        "./usr/bin/cvbsubmit",
        "./etc/cvbhost/cvbhost.ini",
        "./usr/libexec/cvbhost/setup-service",
        "./usr/lib/systemd/system/cvbhost.service",
        "./usr/lib/systemd/user/cvbhost.service",
        "./usr/lib/sysusers.d/cvbhost.conf",
        "./usr/share/applications/cvbhost.desktop",
        "./usr/share/cvbhost/autostart/cvbhost.desktop",
        "./usr/share/cvbhost/cvbhost-alerts.yml",
        "./usr/share/cvbhost/grafana-dashboard.json",
        "./usr/share/doc/cvbhost/README.md",
        "./usr/share/icons/hicolor/16x16/apps/cvbhost.png",
        "./usr/share/icons/hicolor/32x32/apps/cvbhost.png",
    };
    for (const auto& sample : std::filesystem::directory_iterator(e2e::SamplesFolder()))
        expected.insert("./usr/share/doc/cvbhost/samples/" + sample.path().filename().string());
    EXPECT_EQ(files, expected);

    // The member's name must be written with its "./", as it stands in the archive. If extraction
    // fails, the text is empty and the comparison below fails.
    RunResult unit = Shell("dpkg-deb --fsys-tarfile '" + deb.string() +
                           "' | tar -xO ./usr/lib/systemd/system/cvbhost.service");
    // The unit has to name the place where the package puts the program, not the temporary folder
    // cpack gathers the files in.
    EXPECT_EQ(Values(unit.out, "ExecStart"),
              std::vector<std::string>{"/usr/bin/cvbhost --headless"});

    RunResult control = Shell("dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -t");
    for (const char* file : {"./postinst", "./prerm", "./postrm", "./conffiles"})
        EXPECT_NE(control.out.find(file), std::string::npos) << file << "\n" << control.out;
    // dpkg keeps an administrator's edits of the settings file across upgrades.
    EXPECT_EQ(Shell("dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -xO ./conffiles").out,
              "/etc/cvbhost/cvbhost.ini\n");
    // The maintainer scripts are valid shell.
    for (const char* script : {"postinst", "prerm", "postrm"}) {
        // With -n the shell only parses the script, so nothing of it runs on this machine. The
        // exit code is that of sh; that the scripts are in the package is checked by the list
        // above.
        RunResult check = Shell("dpkg-deb --ctrl-tarfile '" + deb.string() + "' | tar -xO ./" +
                                script + " | sh -n");
        EXPECT_EQ(check.exitCode, 0) << script << check.err;
    }
}

}  // namespace
