// Deliveries sent again to the real cvbhost: with an Idempotency-Key, within the redelivery
// window, and without either, on one host, on two hosts sharing one database (the embedded file
// and a throwaway PostgreSQL server) and across a restart; read back with cvbadmin.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PgServer.h"

namespace {

using e2e::HostProcess;
using e2e::TempHome;

constexpr const char* kPassword = "Keys-pw-4711";

PgServer& Server() {
    return ProgramPgServer(kPassword);
}

struct Answer {
    int http = 0;        // 0: no answer
    std::string result;  // the CVane-Result header
    std::string body;
};

Answer Deliver(const std::string& url, const std::string& body, const httplib::Headers& headers) {
    httplib::Client client(url);
    client.set_read_timeout(30, 0);
    auto response = client.Post("/dataread", headers, body, "application/xml");
    if (!response) return {};
    return {response->status, response->get_header_value("CVane-Result"), response->body};
}

Answer Deliver(const HostProcess& host, const std::string& body, const std::string& key = "") {
    httplib::Headers headers;
    if (!key.empty()) headers.emplace("Idempotency-Key", key);
    return Deliver(host.Url(), body, headers);
}

// The text of the first APPNO element, whatever its prefix ("<sap:APPNO>1</sap:APPNO>").
std::string AppNo(const std::string& document) {
    const size_t open = document.find("APPNO>");
    if (open == std::string::npos) return "<none>";
    const size_t text = open + 6;
    return document.substr(text, document.find('<', text) - text);
}

// The sample application, made distinct by a comment after its root element.
std::string Document(int i) {
    return e2e::ReadFile(e2e::SamplesFolder() / "application.xml") + "<!-- " + std::to_string(i) +
           " -->\n";
}

e2e::RunResult Admin(const TempHome& home, const std::vector<std::string>& args) {
    return e2e::Run(e2e::HostBinary().parent_path().parent_path() / "tools" / "cvbadmin", args,
                    home.environment());
}

// The number of stored submissions, by cvbadmin list.
size_t Stored(const TempHome& home) {
    return e2e::Lines(Admin(home, {"list"}).out).size();
}

void UseServer(const TempHome& home, const std::string& database, const std::string& extra = "") {
    const auto passwordFile = home.root / "db-password";
    e2e::WriteTextFile(passwordFile, std::string(kPassword) + "\n", 0600);
    home.WriteConfig("[database]\nserver = " + Server().Server() + "\nname = " + database +
                     "\nuser = clerk\npassword_file = " + passwordFile.string() + "\n" + extra);
}

}  // namespace

// One host: what a key, another document under it, and no key are answered, and what is stored.
TEST(RedeliveryKeys, TheSameKeyAndBytesGetTheFirstAnswerAndNothingMoreIsStored) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();

    const Answer first = Deliver(host, Document(1), "order-1");
    ASSERT_EQ(first.http, 200);
    EXPECT_EQ(first.result, "-1");
    EXPECT_EQ(AppNo(first.body), "1");
    EXPECT_EQ(host.NextStatus(), "");

    struct Case {
        const char* what;
        std::string body;
        std::string key;
        int http;
        std::string result;
        std::string number;  // of the answered document
        size_t stored;       // rows afterwards
    };
    const Case cases[] = {
        {"the same key and bytes", Document(1), "order-1", 200, "-1", "1", 1},
        {"again", Document(1), "order-1", 200, "-1", "1", 1},
        {"the key with another document", Document(2), "order-1", 422, "", "", 1},
        {"the key's first bytes once more", Document(1), "order-1", 200, "-1", "1", 1},
        // Blanks after a header's value are no part of it.
        {"the key with a blank after it", Document(1), "order-1 ", 200, "-1", "1", 1},
        {"the key with a tab after it", Document(1), "order-1\t", 200, "-1", "1", 1},
        {"no key: numbered as always", Document(1), "", 200, "-1", "BCUID-2", 2},
        {"no key again", Document(1), "", 200, "-1", "BCUID-3", 3},
        {"a key differing in letter case is another key", Document(1), "ORDER-1", 200, "-1",
         "BCUID-4", 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Answer answer = Deliver(host, c.body, c.key);
        EXPECT_EQ(answer.http, c.http);
        EXPECT_EQ(answer.result, c.result);
        if (!c.number.empty()) {
            EXPECT_EQ(AppNo(answer.body), c.number);
        }
        if (c.http == 200 && c.key == "order-1") {
            EXPECT_EQ(answer.body, first.body);
        }
        EXPECT_EQ(Stored(home), c.stored);
        host.NextStatus();
    }

    // A key that is no key is refused before anything is handled.
    const std::vector<httplib::Headers> malformed = {
        {{"Idempotency-Key", std::string(256, 'k')}},
        {{"Idempotency-Key", "tab\there"}},
        {{"Idempotency-Key", "caf\xc3\xa9"}},
        {{"Idempotency-Key", "a"}, {"Idempotency-Key", "b"}},
    };
    for (const auto& headers : malformed)
        EXPECT_EQ(Deliver(host.Url(), Document(9), headers).http, 400);
    EXPECT_EQ(Deliver(host.Url(), Document(9), {{"Idempotency-Key", std::string(255, 'k')}}).http,
              200);
    EXPECT_EQ(Stored(home), 5u);

    // A document large enough to be parsed off the transport thread: its digest is made there.
    const std::string large = Document(1) + "<!--" + std::string(200'000, 'x') + "-->";
    const Answer big = Deliver(host, large, "large");
    EXPECT_EQ(big.result, "-1");
    EXPECT_EQ(Deliver(host, large, "large").body, big.body);
    EXPECT_EQ(Deliver(host, large + " ", "large").http, 422);
    EXPECT_EQ(Stored(home), 6u);

    const e2e::RunResult verify = Admin(home, {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_NE(verify.out.find("keys: 4 delivery key record(s), 0 claimed"), std::string::npos)
        << verify.out;
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// Every client sends each of its documents with its key to both hosts at once, twice, then to a
// host started afresh: each key is answered with one number, each document stored once, every
// -1 has its row, and no number goes to two documents.
static void TwoHostsAndARestart(const std::function<void(TempHome&)>& configure) {
    std::vector<std::unique_ptr<TempHome>> homes;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < 2; ++i) {
        homes.push_back(std::make_unique<TempHome>());
        configure(*homes.back());
    }
    // Both hosts of the embedded engine use the first home's database file.
    for (int i = 0; i < 2; ++i) {
        hosts.push_back(std::make_unique<HostProcess>(
            *homes[i], std::vector<std::string>{"--listen", "127.0.0.1:0"}));
        ASSERT_TRUE(hosts.back()->Start()) << hosts.back()->Errors();
    }
    constexpr int kDocuments = 12;
    std::mutex mutex;
    std::map<int, std::vector<Answer>> answers;
    auto send = [&](const std::vector<const HostProcess*>& to) {
        std::vector<std::thread> clients;
        for (int d = 0; d < kDocuments; ++d)
            for (const HostProcess* host : to)
                clients.emplace_back([&, d, host] {
                    const Answer answer = Deliver(*host, Document(d), "doc-" + std::to_string(d));
                    std::lock_guard lock(mutex);
                    answers[d].push_back(answer);
                });
        for (auto& client : clients) client.join();
    };
    for (int round = 0; round < 2; ++round) send({hosts[0].get(), hosts[1].get()});

    for (auto& host : hosts) EXPECT_EQ(host->Stop(SIGTERM), 0);
    HostProcess again(*homes[1], {"--listen", "127.0.0.1:0"});
    ASSERT_TRUE(again.Start()) << again.Errors();
    send({&again});

    std::map<std::string, int> owner;  // number -> document
    for (const auto& [d, list] : answers) {
        SCOPED_TRACE("document " + std::to_string(d));
        ASSERT_EQ(list.size(), 5u);
        for (const Answer& answer : list) {
            EXPECT_EQ(answer.http, 200);
            EXPECT_EQ(answer.result, "-1");
            EXPECT_EQ(AppNo(answer.body), AppNo(list.front().body));
            EXPECT_EQ(answer.body, list.front().body);
        }
        const auto [at, fresh] = owner.emplace(AppNo(list.front().body), d);
        EXPECT_TRUE(fresh) << "number " << at->first << " went to documents " << at->second
                           << " and " << d;
    }
    EXPECT_EQ(Stored(*homes[1]), static_cast<size_t>(kDocuments));
    for (const std::string& number : {std::string("1"), std::string("BCUID-5")}) {
        const e2e::RunResult shown = Admin(*homes[1], {"show", number});
        EXPECT_EQ(shown.exitCode, 0);
        EXPECT_EQ(AppNo(shown.out), number);
    }
    const e2e::RunResult verify = Admin(*homes[1], {"verify"});
    EXPECT_EQ(verify.exitCode, 0) << verify.out;
    EXPECT_EQ(verify.out.find("gap:"), std::string::npos) << verify.out;
    EXPECT_EQ(again.Stop(SIGTERM), 0);
}

TEST(RedeliveryKeys, TwoHostsOnOneFileAndARestartStoreEachKeyedDocumentOnce) {
    std::filesystem::path file;
    TwoHostsAndARestart([&file](TempHome& home) {
        if (file.empty()) file = home.database();
        std::filesystem::create_directories(file.parent_path());
        home.WriteConfig("[database]\nname = " + file.string() + "\n");
    });
}

TEST(RedeliveryKeys, TwoHostsOnOneServerAndARestartStoreEachKeyedDocumentOnce) {
    Server().Psql("DROP DATABASE IF EXISTS keys");
    Server().Psql("CREATE DATABASE keys OWNER clerk");
    TwoHostsAndARestart([](TempHome& home) { UseServer(home, "keys"); });
}

// The window: the same bytes within it get the first answer with or without a key; other bytes,
// and the same bytes once the window is off, are numbered.
TEST(RedeliveryWindow, TheSameBytesWithinTheWindowGetTheFirstAnswer) {
    TempHome home;
    home.WriteConfig("[gate]\nredelivery_window_s = 600\n");
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const Answer first = Deliver(host, Document(1));
    EXPECT_EQ(AppNo(first.body), "1");
    const Answer again = Deliver(host, Document(1));
    EXPECT_EQ(again.result, "-1");
    EXPECT_EQ(again.body, first.body);
    EXPECT_EQ(AppNo(Deliver(host, Document(2)).body), "BCUID-2");
    // A new key for bytes accepted within the window: the first answer, and the key keeps it.
    EXPECT_EQ(AppNo(Deliver(host, Document(1), "late-key").body), "1");
    EXPECT_EQ(Stored(home), 2u);
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // The window off (the default): the key still holds, the bare bytes are numbered again.
    home.WriteConfig("");
    HostProcess plain(home);
    ASSERT_TRUE(plain.Start()) << plain.Errors();
    EXPECT_EQ(AppNo(Deliver(plain, Document(1), "late-key").body), "1");
    EXPECT_EQ(AppNo(Deliver(plain, Document(1)).body), "BCUID-3");
    EXPECT_EQ(Stored(home), 3u);
    EXPECT_EQ(plain.Stop(SIGTERM), 0);
}

// cvbsubmit sends its key and, after a delivery that got no answer (no host listened yet), sends
// again with it; the document is stored once.
TEST(RedeliverySubmit, RetriesWithTheKeyUntilAHostAnswers) {
    TempHome home;
    // A free port, closed again: the host takes it once cvbsubmit has been refused.
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    socklen_t length = sizeof address;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length);
    const std::string listen = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    ::close(probe);

    const auto file = home.root / "order.xml";
    e2e::WriteTextFile(file, Document(1));
    e2e::RunResult run;
    std::thread submit([&] {
        run = e2e::Run(e2e::SubmitBinary(),
                       {"--url", "http://" + listen, "--idempotency-key", "order-77", "--retries",
                        "3", file.string()},
                       home.environment());
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    HostProcess host(home, {"--listen", listen});
    ASSERT_TRUE(host.Start()) << host.Errors();
    submit.join();
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.err.find("no answer, sending it again with its key"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("order.xml: result -1 1"), std::string::npos) << run.out;

    // Sent once more by hand: the same answer; another document under the key: refused.
    run = e2e::Run(e2e::SubmitBinary(),
                   {"--url", host.Url(), "--idempotency-key", "order-77", file.string()},
                   home.environment());
    EXPECT_NE(run.out.find("result -1 1"), std::string::npos) << run.out;
    e2e::WriteTextFile(file, Document(2));
    run = e2e::Run(e2e::SubmitBinary(),
                   {"--url", host.Url(), "--idempotency-key", "order-77", file.string()},
                   home.environment());
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("422 the Idempotency-Key was used for another document"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(Stored(home), 1u);

    const std::vector<std::vector<std::string>> usage = {
        {"--idempotency-key", "k", file.string(), file.string()},
        {"--retries", "2", file.string()},
        {"--idempotency-key", "", file.string()},
        {"--idempotency-key", "k", "--retries", "x", file.string()},
    };
    for (const auto& args : usage) EXPECT_EQ(e2e::Run(e2e::SubmitBinary(), args, {}).exitCode, 2);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}
