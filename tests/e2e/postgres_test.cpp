// The real cvbhost on a throwaway PostgreSQL server: several hosts numbering from one database
// while the server restarts under them, and the start failures a department meets first.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PgServer.h"
#include "StoredRows.h"

namespace {

using e2e::HostProcess;
using e2e::TempHome;

constexpr const char* kPassword = "Dept-pw-90210";

PgServer& Server() {
    return ProgramPgServer(kPassword);
}

// A home whose settings name the server, and an owner-only password file.
void UseServer(const TempHome& home, const std::string& database, const std::string& password) {
    const auto passwordFile = home.root / "db-password";
    e2e::WriteTextFile(passwordFile, password + "\n", 0600);
    home.WriteConfig("[database]\nserver = " + Server().Server() + "\nname = " + database +
                     "\nuser = clerk\npassword_file = " + passwordFile.string() +
                     "\nconnect_timeout_s = 5\n");
}

using e2e::Number;

// `count` hosts on a fresh database `database`, each in a home of its own, listening on a port of
// their own (the hosts stop before their homes go). A host that fails to start fails the test.
struct Hosts {
    std::vector<std::unique_ptr<TempHome>> homes;
    std::vector<std::unique_ptr<HostProcess>> hosts;
};

void StartHosts(Hosts& started, int count, const std::string& database) {
    Server().Psql("DROP DATABASE IF EXISTS " + database);
    Server().Psql("CREATE DATABASE " + database + " OWNER clerk");
    for (int i = 0; i < count; ++i) {
        started.homes.push_back(std::make_unique<TempHome>());
        UseServer(*started.homes.back(), database, kPassword);
        started.hosts.push_back(std::make_unique<HostProcess>(
            *started.homes.back(), std::vector<std::string>{"--listen", "127.0.0.1:0"}));
        ASSERT_TRUE(started.hosts.back()->Start()) << started.hosts.back()->Errors();
    }
}

struct Delivery {
    std::string result;  // the CVane-Result header; empty when no answer came
    long number = 0;
    bool unknownType = false;
    std::chrono::steady_clock::duration took{};
};

}  // namespace

// Four hosts, each fed by its own client, number from one database while the server restarts
// (fast, then immediate): every -1 has its row as answered, no number is given twice, the hosts
// serve again by themselves, and the gate answers while the server is down.
TEST(PostgresHosts, FourHostsShareOneCounterThroughServerRestarts) {
    constexpr int kHosts = 4;
    Hosts started;
    ASSERT_NO_FATAL_FAILURE(StartHosts(started, kHosts, "dept"));
    auto& hosts = started.hosts;
    for (const auto& host : hosts)
        EXPECT_NE(host->Output().find("PostgreSQL database \"dept\" on " + Server().Server() +
                                      " as clerk"),
                  std::string::npos)
            << host->Output();
    const std::string documents[] = {
        e2e::ReadFile(e2e::SamplesFolder() / "application.xml"),
        e2e::ReadFile(e2e::SamplesFolder() / "building-notice.xml"),
        e2e::ReadFile(e2e::SamplesFolder() / "regularisation-certificate.xml"),
        e2e::ReadFile(e2e::SamplesFolder() / "replacement-doors-and-windows.xml"),
        e2e::ReadFile(e2e::SamplesFolder() / "unknown-type.xml"),
    };

    std::atomic<bool> stop{false};
    std::atomic<int> delivered{0};
    std::mutex mutex;
    std::vector<std::vector<Delivery>> log(kHosts);
    std::map<long, std::string> acknowledged;  // number -> the document answered with it
    std::vector<std::thread> clients;
    for (int i = 0; i < kHosts; ++i) {
        clients.emplace_back([&, i] {
            httplib::Client client(hosts[i]->Url());
            client.set_read_timeout(30, 0);
            for (int n = 0; !stop; ++n) {
                const int which = (n + i) % 5;
                auto started = std::chrono::steady_clock::now();
                auto response = client.Post("/dataread", documents[which], "application/xml");
                Delivery delivery;
                delivery.took = std::chrono::steady_clock::now() - started;
                delivery.unknownType = which == 4;
                if (response) {
                    delivery.result = response->get_header_value("CVane-Result");
                    delivery.number = Number(response->body);
                }
                std::lock_guard<std::mutex> lock(mutex);
                if (delivery.result == "-1") {
                    EXPECT_TRUE(acknowledged.emplace(delivery.number, response->body).second)
                        << "number " << delivery.number << " given twice";
                }
                log[i].push_back(delivery);
                ++delivered;
                if (delivery.result == "1") {
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                }
            }
        });
    }
    auto waitFor = [&](int count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (delivered < count && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    };
    waitFor(150);
    Server().Restart("fast");
    waitFor(delivered + 150);
    Server().Stop("immediate");
    // While the server is down each delivery is refused within the connect timeout, and the
    // gate keeps answering (a host resolving a commit whose answer was lost waits for the server
    // up to that timeout).
    std::thread identities([&] {
        for (auto& host : hosts) {
            httplib::Client client(host->Url());
            client.set_read_timeout(9, 0);
            auto identity = client.Get("/identity");
            EXPECT_TRUE(identity) << httplib::to_string(identity.error());
            if (identity) {
                EXPECT_EQ(identity->status, 200);
            }
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    Server().Start();
    identities.join();
    waitFor(delivered + 200);
    stop = true;
    for (auto& client : clients) client.join();

    // No delivery waited longer than the connect timeout (5 s, and some time for a slow machine).
    for (const auto& host : log)
        for (const Delivery& d : host) EXPECT_LT(d.took, std::chrono::seconds(9));
    // Each host served again after the last restart without being restarted itself.
    for (int i = 0; i < kHosts; ++i) {
        SCOPED_TRACE("host " + std::to_string(i));
        ASSERT_GE(log[i].size(), 10u);
        int accepted = 0;
        for (size_t k = log[i].size() - 5; k < log[i].size(); ++k)
            accepted += log[i][k].result == "-1" || log[i][k].result == "6";
        EXPECT_EQ(accepted, 5);
    }
    // Every acknowledged number is stored with the document it was answered with.
    std::map<long, std::string> rows = e2e::StoredDocuments(Server(), "dept");
    int failed = 0, unknown = 0;
    for (const auto& host : log)
        for (const Delivery& d : host) {
            failed += d.result == "1";
            unknown += d.result == "6";
        }
    std::cout << acknowledged.size() << " acknowledged, " << unknown << " unknown types, " << failed
              << " refused while the server restarted or was down\n";
    EXPECT_GT(failed, 0) << "the outage was not noticed";
    EXPECT_GE(acknowledged.size(), 300u);
    for (const auto& [number, document] : acknowledged) {
        ASSERT_TRUE(rows.count(number)) << "acknowledged number " << number << " is not stored";
        EXPECT_TRUE(rows[number] == document) << "number " << number << " stored otherwise";
    }
    // Nothing stored that was not acknowledged, but for a commit whose outcome its host could not
    // learn (lost in the immediate stop: the restarted server may have handed its transaction's
    // identity out again) and said so; the numbers not stored are the unknown types' and at most
    // one per refused delivery (a counter saved before its row failed).
    int unlearnt = 0;
    for (auto& host : hosts) {
        std::istringstream output(host->Output());
        for (std::string line; std::getline(output, line);) {
            if (line.find("during the commit") != std::string::npos) std::cout << line << "\n";
            unlearnt += line.find("could not be learnt") != std::string::npos;
        }
    }
    int storedNotAcknowledged = 0;
    for (const auto& [number, text] : rows) storedNotAcknowledged += !acknowledged.count(number);
    EXPECT_LE(storedNotAcknowledged, unlearnt);
    long highest = rows.empty() ? 0 : rows.rbegin()->first;
    long gaps = highest - static_cast<long>(rows.size());
    EXPECT_LE(gaps, unknown + failed);
    EXPECT_GT(unknown, 0);

    for (auto& host : hosts) {
        std::string output = host->Output();
        EXPECT_EQ(output.find(kPassword), std::string::npos);
        EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Errors();
        EXPECT_EQ(host->Errors().find(kPassword), std::string::npos);
    }
    // The operator reads on the status line why a delivery was refused.
    bool said = false;
    for (auto& host : hosts)
        said = said ||
               host->Output().find("status: Submission not recorded: the database server " +
                                   Server().Server() + " cannot be reached") != std::string::npos;
    EXPECT_TRUE(said);
}

// Two hosts, each fed by several clients at once, so that each groups its commits and begins its
// next delivery's transaction while the last one commits: they still take the counter in turns
// (the one waiting for it gets it at the other's commit, before that one's next begin), every
// delivery is answered -1 with its row stored, and the numbers run without a gap.
TEST(PostgresHosts, TwoBatchingHostsTakeTheCounterInTurnsWithoutAGap) {
    constexpr int kHosts = 2, kClients = 4;
    Hosts started;
    ASSERT_NO_FATAL_FAILURE(StartHosts(started, kHosts, "turns"));
    auto& hosts = started.hosts;
    const std::string document = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    std::atomic<bool> stop{false};
    std::mutex mutex;
    std::map<long, std::string> acknowledged;
    std::vector<int> accepted(kHosts, 0);
    std::vector<std::string> others;  // answers other than -1
    std::vector<std::thread> clients;
    for (int i = 0; i < kHosts * kClients; ++i) {
        clients.emplace_back([&, host = i % kHosts] {
            httplib::Client client(hosts[host]->Url());
            client.set_read_timeout(30, 0);
            while (!stop) {
                auto response = client.Post("/dataread", document, "application/xml");
                std::lock_guard<std::mutex> lock(mutex);
                const std::string result =
                    response ? response->get_header_value("CVane-Result") : "no answer";
                if (result != "-1") {
                    others.push_back(result);
                    continue;
                }
                ++accepted[host];
                EXPECT_TRUE(acknowledged.emplace(Number(response->body), response->body).second)
                    << "number " << Number(response->body) << " given twice";
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        std::lock_guard<std::mutex> lock(mutex);
        if (acknowledged.size() >= 1500 || std::chrono::steady_clock::now() > deadline) break;
    }
    stop = true;
    for (auto& client : clients) client.join();

    EXPECT_EQ(others, std::vector<std::string>{});
    EXPECT_GE(acknowledged.size(), 1500u);
    // In turns: neither host waits out the other's whole run of deliveries.
    for (int i = 0; i < kHosts; ++i)
        EXPECT_GE(accepted[i] * 4, static_cast<int>(acknowledged.size()))
            << "host " << i << " accepted " << accepted[i] << " of " << acknowledged.size();
    std::map<long, std::string> rows = e2e::StoredDocuments(Server(), "turns");
    EXPECT_EQ(rows.size(), acknowledged.size());
    for (const auto& [number, text] : acknowledged) {
        ASSERT_TRUE(rows.count(number)) << "acknowledged number " << number << " is not stored";
        EXPECT_TRUE(rows[number] == text) << "number " << number << " stored otherwise";
    }
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows.begin()->first, 1);
    EXPECT_EQ(rows.rbegin()->first, static_cast<long>(rows.size())) << "a gap in the numbers";
    for (auto& host : hosts) EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Errors();
}

// A wrong password, a missing database, a table of another shape and a user without the right
// to create the tables each end the start with
// exit 1 and a reason a person can act on, never the password.
TEST(PostgresHosts, StartFailuresEndTheStartWithAClearReason) {
    Server().Psql("DROP DATABASE IF EXISTS shaped");
    Server().Psql("CREATE DATABASE shaped OWNER clerk");
    Server().Psql(
        "SET ROLE clerk; CREATE TABLE \"BuildControl_SAPCounter\" (\"CounterKey\" TEXT "
        "PRIMARY KEY, \"Value\" TEXT)",
        "shaped");
    // Owned by the superuser: since PostgreSQL 15 no other role may create in its schema public.
    Server().Psql("DROP DATABASE IF EXISTS noright");
    Server().Psql("CREATE DATABASE noright");
    const struct {
        const char* name;
        const char* database;
        std::string password;
        std::string expected;
    } cases[] = {
        {"wrong password", "shaped", "not-the-Dept-pw",
         "refused the password of the user \"clerk\""},
        {"missing database", "nosuch", kPassword,
         "the database \"nosuch\" does not exist on the server " + Server().Server()},
        {"table of another shape", "shaped", kPassword,
         "The table BuildControl_SAPCounter of the database \"shaped\" on " + Server().Server() +
             " has another shape than the host needs: the column CounterValue is missing"},
        {"user without the right to create the tables", "noright", kPassword,
         "Cannot create the table BuildControl_SAPCounter of the database \"noright\" on " +
             Server().Server() + ": permission denied for schema public"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        UseServer(home, c.database, c.password);
        e2e::RunResult run =
            e2e::Run(e2e::HostBinary(), {"--listen", "127.0.0.1:0"}, home.environment());
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_NE(run.err.find(c.expected), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("listening"), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(c.password), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(c.password), std::string::npos) << run.out;
    }
}
