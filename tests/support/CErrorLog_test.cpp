// CErrorLog against real files in a temporary folder that stands in for the executable's.
#include "support/CErrorLog.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "TempFolder.h"

// Hands the tests the path a log would use, so that it can be checked without writing a file.
class CErrorLogTestAccess {
public:
    static std::string LogFilePath(const CErrorLog& log) { return log.LogFilePath(); }
};

namespace {

namespace fs = std::filesystem;

// Builds the expected bytes of one record: five labelled lines ended by CR LF, then an empty line
// that separates it from the next record.
std::string Record(const std::string& date, const std::string& time, const std::string& value,
                   const std::string& description, const std::string& procedure) {
    return "Error Date =" + date + "\r\nError Time =" + time + "\r\nError Value =" + value +
           "\r\nError Description =" + description + "\r\nError Procedure =" + procedure +
           "\r\n\r\n";
}

std::string ReadFile(const fs::path& file) {
    // Binary mode keeps CR LF as stored. A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int OpenDescriptors() {
    int count = 0;
    // The iterator's own descriptor is counted too. That adds the same amount to each call, so two
    // counts can still be compared for a leak.
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
    return count;
}

class ErrorLogFolder : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        m_logFolder = m_folder.path();
        m_log = m_folder.path() / "Error.log";
    }
    // Gives the owner full rights again before the TempFolder member is destroyed and has to clear
    // the folder. The error_code form keeps a failure from throwing during teardown.
    void TearDown() override {
        std::error_code ec;
        fs::permissions(m_folder.path(), fs::perms::owner_all, ec);
    }

    TempFolder m_folder{"creg-log-"};
    fs::path m_logFolder;  // the folder m_errorLog writes to, as the executable's would be
    fs::path m_log;
    // The lambda reads m_logFolder at the time of the call, so a test can send the same logger
    // elsewhere by assigning the field.
    CErrorLog m_errorLog{[this] { return m_logFolder; }};
};

TEST_F(ErrorLogFolder, PathIsTheExecutableFolderWithTheSeparatorAlwaysAdded) {
    EXPECT_EQ(CErrorLogTestAccess::LogFilePath(m_errorLog),
              m_folder.path().string() + "/Error.log");
    m_logFolder = "/";
    // The separator is added without looking at the end of the folder, hence the double slash for
    // the root.
    EXPECT_EQ(CErrorLogTestAccess::LogFilePath(m_errorLog), "//Error.log");
    m_logFolder.clear();
    // An empty folder gives an empty path and not "/Error.log", which would point into the root of
    // the file system.
    EXPECT_EQ(CErrorLogTestAccess::LogFilePath(m_errorLog), "");
    m_logFolder = m_folder.path();
    EXPECT_EQ(CErrorLogTestAccess::LogFilePath(CErrorLog()),
              fs::read_symlink("/proc/self/exe").parent_path().string() + "/Error.log");
}

TEST_F(ErrorLogFolder, OneRecordMakesANewFile) {
    ASSERT_FALSE(fs::exists(m_log));
    // WriteError answers -1 for a written record and 0 for a failure. The blank in " 9" belongs to
    // the argument and must reach the file.
    EXPECT_EQ(m_errorLog.WriteError("12/18/26", "09:30:00", " 9", "Subscript out of range",
                                    "Name.GetValue"),
              -1);
    EXPECT_EQ(ReadFile(m_log),
              "Error Date =12/18/26\r\nError Time =09:30:00\r\nError Value = 9\r\n"
              "Error Description =Subscript out of range\r\nError Procedure =Name.GetValue\r\n"
              "\r\n");
}

TEST_F(ErrorLogFolder, RecordsFollowEachOtherInCallOrder) {
    const std::string first = Record("d1", "t1", "-2147220991", "Unable to open Key", "Name.Key");
    const std::string second = Record("d2", "t2", " 0", "second", "Name.Refresh");
    EXPECT_EQ(m_errorLog.WriteError("d1", "t1", "-2147220991", "Unable to open Key", "Name.Key"),
              -1);
    // Reading between the two calls shows that a record is complete on disk when WriteError
    // returns, with nothing left in a buffer.
    EXPECT_EQ(ReadFile(m_log), first);
    EXPECT_EQ(m_errorLog.WriteError("d2", "t2", " 0", "second", "Name.Refresh"), -1);
    EXPECT_EQ(ReadFile(m_log), first + second);
}

TEST_F(ErrorLogFolder, TextsAreWrittenAsGiven) {
    const struct {
        const char* text;
    } cases[] = {{""}, {"  padded  "}, {"tab\there"}, {"= sign"}, {"Wert ä"}};
    std::string expected;
    for (const auto& c : cases) {
        EXPECT_EQ(m_errorLog.WriteError(c.text, c.text, c.text, c.text, c.text), -1);
        expected += Record(c.text, c.text, c.text, c.text, c.text);
    }
    EXPECT_EQ(ReadFile(m_log), expected);
    // The literal repeats the start of the file without the help of Record, so a mistake in that
    // helper cannot hide one in the logger.
    EXPECT_TRUE(ReadFile(m_log).starts_with(
        "Error Date =\r\nError Time =\r\nError Value =\r\nError Description =\r\n"
        "Error Procedure =\r\n\r\nError Date =  padded  \r\n"));
}

TEST_F(ErrorLogFolder, DeleteRemovesTheFileAndTheNextRecordStartsANewOne) {
    EXPECT_EQ(m_errorLog.Delete(), 0);
    EXPECT_FALSE(fs::exists(m_log));
    ASSERT_EQ(m_errorLog.WriteError("a", "b", "c", "d", "e"), -1);
    ASSERT_EQ(m_errorLog.WriteError("a", "b", "c", "d", "e"), -1);
    // Both records go with the file. Delete answers -1 when it removed one and 0 when there was
    // none, as before and after this call.
    EXPECT_EQ(m_errorLog.Delete(), -1);
    EXPECT_FALSE(fs::exists(m_log));
    EXPECT_EQ(m_errorLog.Delete(), 0);
    EXPECT_EQ(m_errorLog.WriteError("f", "g", "h", "i", "j"), -1);
    EXPECT_EQ(ReadFile(m_log), Record("f", "g", "h", "i", "j"));
}

TEST_F(ErrorLogFolder, UnwritablePlacesAnswerFalseAndLeaveNothing) {
    // Counted before the first failure and compared at the end, so a descriptor left open on one
    // of the failing paths shows.
    const int before = OpenDescriptors();
    // A folder that does not exist, a path under a regular file, a folder named Error.log.
    m_logFolder = m_folder.path() / "missing";
    EXPECT_EQ(m_errorLog.WriteError("a", "b", "c", "d", "e"), 0);
    EXPECT_EQ(m_errorLog.Delete(), 0);
    std::ofstream(m_folder.path() / "file") << "x";
    m_logFolder = m_folder.path() / "file";
    EXPECT_EQ(m_errorLog.WriteError("a", "b", "c", "d", "e"), 0);
    EXPECT_EQ(m_errorLog.Delete(), 0);
    m_logFolder = m_folder.path();
    fs::create_directory(m_log);
    EXPECT_EQ(m_errorLog.WriteError("a", "b", "c", "d", "e"), 0);
    EXPECT_EQ(m_errorLog.Delete(), 0);
    // The folder is empty, so a plain remove would succeed on it; Delete has to leave alone what
    // is not a file.
    EXPECT_TRUE(fs::is_directory(m_log));
    EXPECT_EQ(ReadFile(m_folder.path() / "file"), "x");
    EXPECT_EQ(OpenDescriptors(), before);
}

TEST_F(ErrorLogFolder, FailedWriteKeepsTheLinesWrittenAndClosesTheFile) {
    const std::string firstLine = "Error Date =date\r\n";
    // The size limit and the ignored signal apply to a whole process, so they are set in a child
    // and end with it.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The file may grow to exactly one line; the second write then fails with EFBIG.
        signal(SIGXFSZ, SIG_IGN);
        // The first line is 18 bytes: 12 for the label, 4 for "date" and 2 for CR LF. It fits
        // exactly, and the next byte is refused.
        rlimit limit{firstLine.size(), firstLine.size()};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(10);
        int before = OpenDescriptors();
        CErrorLog errorLog([this] { return m_logFolder; });
        // The child reports by exit code, since a failed expectation in it would not reach the
        // parent: 10 for the limit, 11 for the answer, 12 for a leaked descriptor. It leaves
        // through _exit so that no destructor removes the folder the parent still reads.
        int16_t result = errorLog.WriteError("date", "time", "value", "description", "proc");
        if (result != 0) _exit(11);
        if (OpenDescriptors() != before) _exit(12);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(ReadFile(m_log), firstLine);
}

}  // namespace
