/*
 * Checks how a secret is looked up and when its file is refused, and how secrets are masked in
 * messages. The lookup tests write small files with chosen modes into a per-test temporary folder,
 * point environment variables or a settings path at them, and compare the value returned or the
 * Failure thrown. Each source holds different text, so the result shows which one won. Environment
 * variables belong to the whole process, so tests must clear what they set. One test needs root
 * and reads through a forked child under another user id. Masking is checked from a plain table
 * without files.
 */
#include "platform/Secrets.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "TempFolder.h"
#include "platform/Failure.h"

namespace {

constexpr const char* kValueVar = "CVB_TEST_SECRET";
constexpr const char* kFileVar = "CVB_TEST_SECRET_FILE";

class SecretsTest : public ::testing::Test {
protected:
    // Clears values inherited from the shell that started the tests; a leftover value variable
    // would win over every file the tests write.
    void SetUp() override {
        unsetenv(kValueVar);
        unsetenv(kFileVar);
    }
    void TearDown() override {
        unsetenv(kValueVar);
        unsetenv(kFileVar);
    }

    // The temporary stream closes at the end of its statement, so the content is on file before
    // the mode changes and before a caller reads it. The mode is set by chmod because creation is
    // subject to the umask: with 022, a wanted 0602 would lose its write bit for others and look
    // owner-only. A name with a folder part needs that folder to exist already.
    std::string WriteFile(const std::string& name, const std::string& content, mode_t mode) {
        const std::string path = (m_dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << content;
        EXPECT_EQ(::chmod(path.c_str(), mode), 0);
        return path;
    }

    // GoogleTest builds a new fixture object for each test, so file names can repeat between tests
    // without clashing.
    TempFolder m_dir{"cvb-secrets-"};
};

struct FileCase {
    const char* name;
    const char* content;
    mode_t mode;
    const char* expected;  // nullptr: refused
};

// A single bit for group or others is enough to refuse: 0610 & 0077 leaves 0010, while 0600 and
// 0400 leave 0. At most one line end is removed, so "s3cret\n\n" keeps its first newline, and
// other blanks count as part of the secret. An empty file gives an empty secret, not a failure.
const FileCase kFileCases[] = {
    {"owner read-write", "s3cret", 0600, "s3cret"},
    {"owner read only", "s3cret", 0400, "s3cret"},
    {"one newline stripped", "s3cret\n", 0600, "s3cret"},
    {"one CRLF stripped", "s3cret\r\n", 0600, "s3cret"},
    {"only one line end stripped", "s3cret\n\n", 0600, "s3cret\n"},
    {"inner blanks kept", " a b \n", 0600, " a b "},
    {"empty file", "", 0600, ""},
    {"group and others may read", "s3cret", 0644, nullptr},
    {"group may read", "s3cret", 0640, nullptr},
    {"others may write", "s3cret", 0602, nullptr},
    {"group may execute", "s3cret", 0610, nullptr},
};

TEST_F(SecretsTest, FileNamedBySettingsFollowsModeRules) {
    for (const auto& c : kFileCases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteFile("secret", c.content, c.mode);
        if (c.expected) {
            EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, path), c.expected);
        } else {
            // Caught by hand instead of with EXPECT_THROW because the text matters too: it must
            // name the path and the remedy.
            try {
                cvb::ReadSecret(kValueVar, kFileVar, path);
                ADD_FAILURE() << "a file open to others was accepted";
            } catch (const Failure& failure) {
                EXPECT_NE(failure.Description().find(path), std::string::npos);
                EXPECT_NE(failure.Description().find("owner only"), std::string::npos);
                EXPECT_NE(failure.Description().find("chmod 600"), std::string::npos);
                // The refusal must not leak the content. The path itself contains "secret" but not
                // "s3cret", so naming it cannot trip this check.
                EXPECT_EQ(failure.Description().find("s3cret"), std::string::npos);
            }
        }
    }
}

TEST_F(SecretsTest, SourcesAreTriedInOrder) {
    const std::string settingsFile = WriteFile("from-settings", "settings\n", 0600);
    const std::string envFile = WriteFile("from-env", "envfile\n", 0600);

    // With no source at all the result is an empty string, not a failure; null variable names are
    // accepted and simply skipped.
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, ""), "");
    EXPECT_EQ(cvb::ReadSecret(nullptr, nullptr, ""), "");
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), "settings");

    // The settings file stays valid from here on, so each higher source is shown to win over a
    // usable lower one.
    setenv(kFileVar, envFile.c_str(), 1);
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), "envfile");

    setenv(kValueVar, "direct", 1);
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), "direct");

    // An empty variable counts as not set.
    setenv(kValueVar, "", 1);
    setenv(kFileVar, "", 1);
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), "settings");
}

TEST_F(SecretsTest, FileThatCannotBeReadIsAFailureNamingIt) {
    const std::string missing = (m_dir.path() / "missing").string();
    const std::string folder = (m_dir.path() / "folder").string();
    std::filesystem::create_directory(folder);
    ::chmod(folder.c_str(), 0700);
    // Folder and large file both have owner-only modes, so their refusal must come from what they
    // are, a directory and 102400 bytes, and not from the mode rule.
    const std::string tooLarge = WriteFile("large", std::string(100 * 1024, 'x'), 0600);

    for (const std::string& path : {missing, folder, tooLarge}) {
        SCOPED_TRACE(path);
        try {
            cvb::ReadSecretFile(path);
            ADD_FAILURE() << "no failure";
        } catch (const Failure& failure) {
            EXPECT_NE(failure.Description().find(path), std::string::npos);
        }
    }

    // A broken file named by the environment is not passed over for the settings' file.
    setenv(kFileVar, missing.c_str(), 1);
    const std::string settingsFile = WriteFile("from-settings", "settings", 0600);
    EXPECT_THROW(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), Failure);
}

// systemd's credentials come after the environment and before the settings' file: the unit's
// LoadCredential= is what the service runs on, whatever the INI file names.
TEST_F(SecretsTest, CredentialFromSystemdComesBetweenTheEnvironmentAndTheSettings) {
    const std::string settingsFile = WriteFile("from-settings", "settings\n", 0600);
    std::filesystem::create_directory(m_dir.path() / "credentials");
    const std::string credentials = (m_dir.path() / "credentials").string();
    WriteFile("credentials/gate-token", "credential\n", 0400);
    const char* kName = cvb::kGateTokenCredential;

    // The test process may itself run under systemd and inherit this variable.
    unsetenv("CREDENTIALS_DIRECTORY");
    EXPECT_EQ(cvb::CredentialFile(kName), "");
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile, kName), "settings");

    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    EXPECT_EQ(cvb::CredentialFile(kName), credentials + "/gate-token");
    // The folder is set but holds no file of this name, so the path is empty and the lookup goes
    // on to the settings. That differs from a file named by the environment, whose absence is a
    // failure.
    EXPECT_EQ(cvb::CredentialFile(cvb::kDbPasswordCredential), "");
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile, kName), "credential");
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile, cvb::kDbPasswordCredential),
              "settings");
    // Without a credential name the folder is not consulted, even though it is set.
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile), "settings");

    const std::string envFile = WriteFile("from-env", "envfile\n", 0600);
    setenv(kFileVar, envFile.c_str(), 1);
    EXPECT_EQ(cvb::ReadSecret(kValueVar, kFileVar, settingsFile, kName), "envfile");
    // Must go before the mode check below, or the environment's file would answer first and the
    // credential would never be opened.
    unsetenv(kFileVar);

    // The credential is held to the rules of every secret file.
    ::chmod((credentials + "/gate-token").c_str(), 0644);
    // The settings file is still readable here, so the throw also shows that a refused credential
    // is not passed over.
    EXPECT_THROW(cvb::ReadSecret(kValueVar, kFileVar, settingsFile, kName), Failure);

    // A relative folder is no systemd credentials folder.
    setenv("CREDENTIALS_DIRECTORY", "credentials", 1);
    EXPECT_EQ(cvb::CredentialFile(kName), "");
    // The fixture clears only its own two variables; this one would stay set for later tests in
    // the process.
    unsetenv("CREDENTIALS_DIRECTORY");
}

// Under systemd the credential is root's copy, mode 0400, which the service's user reads through
// an access-list entry (shown as the group's read bit): the host must accept it, and nothing
// looser. Run as root, a child takes another user's identity and reads root's file the same way.
TEST_F(SecretsTest, CredentialThatSystemdCopiedForTheServiceIsAccepted) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make root's copy for another user";
    constexpr uid_t kUser = 65534;  // nobody
    constexpr gid_t kGroup = 65534;
    // Mode 0711 lets the other user pass through the folder to a known path without listing it.
    // Both levels need the search bit, or the child could not reach the file whatever its mode.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0711), 0);
    std::filesystem::create_directory(m_dir.path() / "credentials");
    ASSERT_EQ(::chmod((m_dir.path() / "credentials").c_str(), 0711), 0);
    const std::string credentials = (m_dir.path() / "credentials").string();

    struct Case {
        const char* name;
        mode_t mode;
        bool accepted;
    };
    // The group's read bit is tolerated here although 0640 is refused for a file of the reader's
    // own.
    const Case cases[] = {
        {"root's copy, read through the access list", 0440, true},
        {"root's copy that others may read", 0444, false},
        {"root's copy that the group may write", 0460, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string file = WriteFile("credentials/gate-token", "token\n", c.mode);
        // The child's group must own the file for the group's read bit to apply, while root
        // remains the owner.
        ASSERT_EQ(::chown(file.c_str(), 0, kGroup), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Exit codes carry the outcome to the parent: 0 accepted, 1 refused, 3 identity not
            // changed, 4 wrong content. Codes 3 and 4 match neither expectation, so a broken setup
            // cannot pass for a refusal.
            int code = 3;
            // The group goes first: once the user id is no longer root's, the process may not
            // change its group.
            if (::setgid(kGroup) == 0 && ::setuid(kUser) == 0) {
                setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
                try {
                    code = cvb::ReadSecret(kValueVar, kFileVar, "", cvb::kGateTokenCredential) ==
                                   "token"
                               ? 0
                               : 4;
                } catch (const Failure&) {
                    code = 1;
                }
            }
            ::_exit(code);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        // A child killed by a signal has no exit code to compare.
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.accepted ? 0 : 1);
    }

    // Only root's copy: a credential that belongs to any other user is refused.
    const std::string foreign = WriteFile("credentials/db-password", "pw", 0400);
    // Mode 0400 satisfies the mode rule and root can read the file anyway, so only the owner can
    // cause this refusal.
    ASSERT_EQ(::chown(foreign.c_str(), kUser, kGroup), 0);
    setenv("CREDENTIALS_DIRECTORY", credentials.c_str(), 1);
    EXPECT_THROW(cvb::ReadSecret(kValueVar, kFileVar, "", cvb::kDbPasswordCredential), Failure);
    unsetenv("CREDENTIALS_DIRECTORY");
}

// What a server or libpq may echo of the client's input stands in double quotes; only such a
// value is masked, and as a whole.
TEST(MaskEchoedSecret, MasksTheQuotedValuesThatHoldTheSecretAndNothingElse) {
    // The secret "x" leaves "timeout expired" alone but turns "example.org" in quotes into "***"
    // whole. In the message with "a" and "x hunter2 y" only the second value holds the secret, so
    // the first stays. A missing closing quote makes the value run to the end of the message, and
    // an empty secret masks nothing. When the secret is itself a quote, each quote is replaced and
    // the text between stays.
    const struct {
        const char* what;
        const char* message;
        const char* secret;
        const char* masked;
    } cases[] = {
        {"a letter of the wording", "timeout expired", "x", "timeout expired"},
        {"a word of the wording",
         "the database server db:5432 refused the password of the user "
         "\"clerk\"",
         "password", "the database server db:5432 refused the password of the user \"clerk\""},
        {"an echoed value", "role \"hunter2\" does not exist", "hunter2",
         "role \"***\" does not exist"},
        {"an echoed value holding more", "invalid value for parameter \"a\": \"x hunter2 y\"",
         "hunter2", "invalid value for parameter \"a\": \"***\""},
        {"a short secret inside a value",
         "could not translate host name \"example.org\" to "
         "address",
         "x", "could not translate host name \"***\" to address"},
        {"every value that holds it", "\"s1\" and \"s1\" but not \"s\"", "s1",
         "\"***\" and \"***\" but not \"s\""},
        {"a value left open", "syntax error at or near \"hunter2", "hunter2",
         "syntax error at or near \"***"},
        {"an empty value", "value \"\" here", "x", "value \"\" here"},
        {"no quotes at all", "server closed the connection unexpectedly", "e",
         "server closed the connection unexpectedly"},
        {"no secret", "role \"clerk\" does not exist", "", "role \"clerk\" does not exist"},
        {"a secret that holds a quote", "role \"a\"b\" does not exist", "a\"b",
         "role \"***\" does not exist"},
        {"a quote alone", "a \"b\"", "\"", "a ***b***"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cvb::MaskEchoedSecret(c.message, c.secret), c.masked) << c.what;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // The result becomes the exit code, nonzero when a test fails, which is how a test runner
    // learns of it.
    return RUN_ALL_TESTS();
}
