// The delivery client against a real gate transport: the built cvbsubmit binary is run.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

#include "TempFolder.h"
#include "gate/CVaneHttpTransport.h"
#include "gate/GateTestSupport.h"
#include "middleware/CVXML.h"

namespace {

namespace fs = std::filesystem;

// The exit code stays -1 when the shell could not be started or the command did not exit normally,
// so no expectation of 0, 1 or 2 can pass by accident.
struct Outcome {
    int exitCode = -1;
    std::string output;  // standard output and error together
};

// Each test gets its own gate, owner thread, sink and temporary folder, and runs the client as a
// child process against them. StartGate opens the gate on a loopback port, Submit runs the binary
// and collects its output, and the sink records what reached the handler. A test that needs no
// working gate leaves StartGate out, so m_transport and m_gate may be null.
class CvbsubmitTest : public ::testing::Test {
protected:
    // The child inherits this process's environment, so a token left in the developer's shell
    // would change the outcome of the token tests.
    void SetUp() override {
        unsetenv("CVBHOST_GATE_TOKEN");
        unsetenv("CVBHOST_GATE_TOKEN_FILE");
        ASSERT_TRUE(fs::exists(Binary())) << Binary();
    }
    // The transport stops first, so that no request is being served when the gate goes. The gate
    // is released on the owner thread, where it was created.
    void TearDown() override {
        if (m_transport) m_transport->Stop();
        m_owner.RunSync([&] { m_gate.reset(); });
        unsetenv("CVBHOST_GATE_TOKEN");
    }

    static std::string Binary() { return std::string(CVB_BINARY_DIR) + "/tools/cvbsubmit"; }

    // An empty token is the default. Must run before Url(), which would otherwise name port 0.
    void StartGate(const std::string& token = {}) {
        CVaneTransportOptions options;
        // Port 0 lets the system choose a free port, so parallel test runs do not collide; Start
        // returns the chosen one.
        options.port = 0;
        // Small enough that a document of a few thousand characters is already refused.
        options.maxDocumentBytes = 2048;
        options.token = token;
        m_transport = std::make_unique<CVaneHttpTransport>(options, m_owner);
        m_owner.RunSync([&] {
            m_gate = m_transport->CreateGate();
            m_gate->ProductName("cvbhost");
            m_gate->Advise(&m_sink);
        });
        m_port = m_transport->Start();
        // Numbers accepted types as the host does; answers 6 for any other.
        m_sink.onDataRead = [this](CVXML& doc, int32_t, int32_t& result) {
            if (doc.TypeName() != "CVSAPApplication1_0") {
                result = 6;
                return;
            }
            // The counter lives as long as the fixture, so numbers run on across several Submit
            // calls of one test; a refused document returns above and uses none up.
            doc.SetNodeText(doc.FindNode("APPNO"), "BCUID-" + std::to_string(++m_number));
            result = -1;
        };
    }

    std::string Url() const { return "http://127.0.0.1:" + std::to_string(m_port); }

    std::string WriteFile(const std::string& name, const std::string& content) {
        const std::string path = (m_dir.path() / name).string();
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    // The arguments go through the shell as they stand, so a caller must keep spaces and shell
    // characters out of them or quote them; only the binary's path is quoted here. Error output is
    // merged into the one pipe.
    Outcome Submit(const std::string& arguments) {
        Outcome run;
        const std::string command = "'" + Binary() + "' " + arguments + " 2>&1";
        FILE* pipe = ::popen(command.c_str(), "r");
        if (!pipe) return run;
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.output.append(buffer, n);
        // The output has been read to its end before this wait; a child still writing into a full
        // pipe would never finish.
        const int status = ::pclose(pipe);
        run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return run;
    }

    // Declared before the sink and the transport, which are built from it; members are destroyed
    // in reverse order, so the owner thread outlives both.
    TestOwnerThread m_owner;
    TestSink m_sink{m_owner.Id()};
    std::unique_ptr<CVaneHttpTransport> m_transport;
    std::shared_ptr<CVane> m_gate;
    uint16_t m_port = 0;
    int m_number = 0;
    TempFolder m_dir{"cvbsubmit-test-"};
};

// The root and APPNO carry a namespace prefix, while the handler compares with the bare type name,
// so accepted runs also cover prefixed documents.
const std::string kApplication =
    "<?xml version=\"1.0\"?><p:CVSAPApplication1_0 xmlns:p=\"urn:x\"><p:APPNO/>"
    "</p:CVSAPApplication1_0>";
const std::string kOther = "<CVSAPOther1_0><APPNO/></CVSAPOther1_0>";

TEST_F(CvbsubmitTest, ReportsEachDocumentAndExitsByWhetherAllWereAccepted) {
    StartGate();
    const std::string first = WriteFile("first.xml", kApplication);
    const std::string second = WriteFile("second.xml", kApplication);
    const std::string other = WriteFile("other.xml", kOther);

    Outcome run = Submit("--url " + Url() + " " + first + " " + second);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, first + ": result -1 BCUID-1\n" + second + ": result -1 BCUID-2\n");

    const fs::path out = m_dir.path() / "answers";
    // The first document is numbered again, BCUID-3 after the two above; the other type gets
    // result 6, prints "-" in place of a number, and one refusal is enough for exit status 1.
    run = Submit("--url " + Url() + " --out " + out.string() + " " + first + " " + other);
    EXPECT_EQ(run.exitCode, 1) << run.output;
    EXPECT_EQ(run.output, first + ": result -1 BCUID-3\n" + other + ": result 6 -\n");
    std::ifstream answered(out / "first.xml", std::ios::binary);
    std::stringstream text;
    text << answered.rdbuf();
    EXPECT_EQ(text.str(),
              "<?xml version=\"1.0\"?><p:CVSAPApplication1_0 xmlns:p=\"urn:x\">"
              "<p:APPNO>BCUID-3</p:APPNO></p:CVSAPApplication1_0>");
    // The answer to a refused document is written too.
    EXPECT_TRUE(fs::exists(out / "other.xml"));

    // Request and preset result reach the handler as given.
    m_sink.onDataRead = nullptr;
    // With no handler to set a result, the preset -1 comes back as the answer, hence exit status
    // 0. Both option spellings, "--url=X" and "--request 2", are used.
    run = Submit("--url=" + Url() + " --request 2 --result=-1 " + first);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(m_sink.lastRequest, 2);
    EXPECT_EQ(m_sink.lastResultIn, -1);
}

TEST_F(CvbsubmitTest, TroubleExitsWithTwoAndSaysWhy) {
    StartGate();
    const std::string good = WriteFile("good.xml", kApplication);
    // 4000 characters plus 7 for the tags make 4007 bytes, over the limit of 2048.
    const std::string large = WriteFile("large.xml", "<a>" + std::string(4000, 'x') + "</a>");
    const struct {
        const char* name;
        std::string arguments;
        const char* message;
    } cases[] = {
        {"oversized", "--url " + Url() + " " + large, "413 document larger than the gate accepts"},
        {"missing", "--url " + Url() + " " + (m_dir.path() / "missing.xml").string(),
         "missing.xml: No such file or directory"},
        {"folder", "--url " + Url() + " " + m_dir.path().string(), "Is a directory"},
        {"no gate", "--url http://127.0.0.1:1 " + good, "connection refused: is cvbhost running?"},
        {"bad url", "--url nonsense " + good, "--url"},
        {"bad number", "--url " + Url() + " --request abc " + good, "whole number"},
        {"no files", "--url " + Url(), "no file"},
        {"unknown option", "--frobnicate " + good, "unknown option"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome run = Submit(c.arguments);
        EXPECT_EQ(run.exitCode, 2) << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << run.output;
    }
    // None of the cases may reach the handler, not even those that name a good document.
    EXPECT_EQ(m_sink.dataReads, 0);
}

// A gate that takes the document and ends the connection without an answer (a host killed while
// it delivers): the client cannot know whether the document was stored, and says so.
TEST_F(CvbsubmitTest, NoAnswerAfterTheDocumentSaysItMayBeStored) {
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(server, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof addr;
    ASSERT_EQ(::bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(server, 4), 0);
    // The address was bound with port 0, so the port the system chose has to be read back before
    // the client can be given it.
    ASSERT_EQ(::getsockname(server, reinterpret_cast<sockaddr*>(&addr), &length), 0);
    std::thread gate([server] {
        const int client = ::accept(server, nullptr, nullptr);
        std::string request;
        char buffer[4096];
        ssize_t n;
        // One recv may return only part of the request, so the pieces are gathered until the
        // document's closing tag has arrived; closing earlier would test a different failure.
        while (request.find("</p:CVSAPApplication1_0>") == std::string::npos &&
               (n = ::recv(client, buffer, sizeof buffer, 0)) > 0)
            request.append(buffer, static_cast<size_t>(n));
        ::close(client);
    });
    const std::string good = WriteFile("good.xml", kApplication);
    const Outcome run =
        Submit("--url http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + " " + good);
    gate.join();
    ::close(server);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    EXPECT_NE(run.output.find("no answer came"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("may have been stored"), std::string::npos) << run.output;
}

// Far over the limit, the gate answers 413 and closes before reading the document: the client
// is not ended by SIGPIPE, and says what happened.
TEST_F(CvbsubmitTest, ADocumentFarOverTheLimitExitsTwoWithAMessage) {
    StartGate();
    // 70 << 20 is 73,400,320 characters, too many for socket buffers to swallow, so the client is
    // still sending when the gate closes.
    const std::string huge =
        WriteFile("huge.xml", "<a>" + std::string(size_t{70} << 20, 'x') + "</a>");
    const Outcome run = Submit("--url " + Url() + " " + huge);
    EXPECT_EQ(run.exitCode, 2) << run.output;
    // Either wording passes: the client may report the gate's 413 or its own account of the
    // refusal.
    EXPECT_TRUE(run.output.find("413") != std::string::npos ||
                run.output.find("larger than it accepts") != std::string::npos)
        << run.output;
    EXPECT_EQ(m_sink.dataReads, 0);
}

TEST_F(CvbsubmitTest, TokenComesFromTheEnvironmentOrAnOwnerOnlyFile) {
    StartGate("tok-51");
    const std::string doc = WriteFile("doc.xml", kApplication);

    Outcome run = Submit("--url " + Url() + " " + doc);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("401"), std::string::npos) << run.output;

    // Set in the test process and inherited by the child that popen starts.
    setenv("CVBHOST_GATE_TOKEN", "tok-51", 1);
    run = Submit("--url " + Url() + " " + doc);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Removed so that the runs below depend on the token file alone.
    unsetenv("CVBHOST_GATE_TOKEN");

    // The file ends in a newline that the gate's token lacks, so the later successful runs also
    // show that the client drops it.
    const std::string tokenFile = WriteFile("token", "tok-51\n");
    ::chmod(tokenFile.c_str(), 0644);
    run = Submit("--url " + Url() + " --token-file " + tokenFile + " " + doc);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("chmod 600"), std::string::npos) << run.output;
    // The complaint about the file's mode must not print the token itself.
    EXPECT_EQ(run.output.find("tok-51"), std::string::npos);

    ::chmod(tokenFile.c_str(), 0600);
    run = Submit("--url " + Url() + " --token-file " + tokenFile + " " + doc);
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The same file, now named by the environment instead of the option.
    setenv("CVBHOST_GATE_TOKEN_FILE", tokenFile.c_str(), 1);
    run = Submit("--url " + Url() + " " + doc);
    unsetenv("CVBHOST_GATE_TOKEN_FILE");
    EXPECT_EQ(run.exitCode, 0) << run.output;
}

TEST_F(CvbsubmitTest, LogOffIdentityHelpAndVersion) {
    StartGate();
    Outcome run = Submit("--url " + Url() + " --identity");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(nlohmann::json::parse(run.output).at("ProductName"), "cvbhost");

    // The value the handler puts into cancel is what the client prints, here -1, and the exit
    // status is 0 all the same.
    m_sink.onLogOff = [](int16_t& cancel) { cancel = -1; };
    run = Submit("--url " + Url() + " --logoff");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    EXPECT_EQ(run.output, "-1\n");
    EXPECT_EQ(m_sink.logOffs, 1);

    run = Submit("--help");
    EXPECT_EQ(run.exitCode, 0);
    for (const char* part : {"--url", "--out", "CVBHOST_GATE_TOKEN", "Exit status"}) {
        EXPECT_NE(run.output.find(part), std::string::npos) << part;
    }
    run = Submit("--version");
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.output.find("1.0.0"), std::string::npos) << run.output;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
