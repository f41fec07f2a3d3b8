// The real cvbhost on throwaway PostgreSQL servers, under the faults of a department's network:
// a host frozen while it holds the counter, a server whose processes are all stopped, storms of
// terminated sessions, a failover to a synchronous standby, and a host cut off by a firewall.
// Whatever happens, every -1 has its row with the document it was answered with, no number goes
// to two documents, and no delivery waits much longer than the connect and busy timeouts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "HostProcess.h"
#include "PgServer.h"
#include "StoredRows.h"

namespace {

using Clock = std::chrono::steady_clock;
using e2e::HostProcess;
using e2e::TempHome;
using namespace std::chrono_literals;

// Short bounds, so that each fault costs seconds: a delivery is answered within about
// connect + busy + 2 s, and a frozen host's transaction ends after 1 s idle.
constexpr int kConnectTimeoutS = 2;
constexpr int kBusyTimeoutMs = 1000;
constexpr auto kDeliveryBound =
    std::chrono::seconds(kConnectTimeoutS) + std::chrono::milliseconds(kBusyTimeoutMs) + 4s;

PgServer& Shared() {
    return ProgramPgServer("Fault-pw-5150");
}

std::string FreshDatabase(PgServer& server, const std::string& name) {
    server.Psql("DROP DATABASE IF EXISTS " + name);
    server.Psql("CREATE DATABASE " + name);
    return name;
}

// A host on `servers` (one or several, comma-separated) as the superuser, with short bounds.
std::unique_ptr<HostProcess> StartHost(const TempHome& home, const std::string& servers,
                                       const std::string& database, const std::string& password,
                                       std::vector<std::string> wrapper = {},
                                       const std::string& listen = "127.0.0.1:0",
                                       const std::string& sections = "",
                                       int connectTimeoutS = kConnectTimeoutS) {
    std::string ini = sections + "[database]\nserver = \"" + servers + "\"\nname = " + database +
                      "\nuser = cvb\nbusy_timeout_ms = " + std::to_string(kBusyTimeoutMs) +
                      "\nconnect_timeout_s = " + std::to_string(connectTimeoutS) + "\n";
    if (!password.empty()) {
        e2e::WriteTextFile(home.root / "db-password", password + "\n", 0600);
        ini += "password_file = " + (home.root / "db-password").string() + "\n";
    }
    home.WriteConfig(ini);
    auto host = std::make_unique<HostProcess>(home, std::vector<std::string>{"--listen", listen});
    if (!wrapper.empty()) host->RunUnder(std::move(wrapper));
    if (!host->Start())
        ADD_FAILURE() << "the host did not start: " << host->Wait() << " " << host->Errors();
    return host;
}

struct Answer {
    std::string result;  // CVane-Result; empty when no answer came
    long number = 0;
    std::string body;
    Clock::duration took{};
};

Answer Deliver(httplib::Client& client, const std::string& document) {
    const auto started = Clock::now();
    auto response = client.Post("/dataread", document, "application/xml");
    Answer answer;
    answer.took = Clock::now() - started;
    if (response) {
        answer.result = response->get_header_value("CVane-Result");
        answer.body = response->body;
        answer.number = e2e::Number(response->body);
    }
    return answer;
}

const std::string& Document() {
    static const std::string text = e2e::ReadFile(e2e::SamplesFolder() / "application.xml");
    return text;
}

// Every answer of every host: -1s by number, and the worst wait.
class Ledger {
public:
    void Note(const Answer& answer) {
        std::lock_guard lock(m_mutex);
        ++m_answers;
        if (answer.took > m_longest) m_longest = answer.took;
        if (answer.result == "-1") {
            EXPECT_TRUE(m_accepted.emplace(answer.number, answer.body).second)
                << "number " << answer.number << " answered -1 twice";
        } else if (answer.result == "1") {
            ++m_refused;
        }
    }
    size_t Accepted() {
        std::lock_guard lock(m_mutex);
        return m_accepted.size();
    }
    int Refused() {
        std::lock_guard lock(m_mutex);
        return m_refused;
    }
    // Every -1 has its row as answered; every row was answered -1 unless its host said it could
    // not learn the outcome; no answer took `bound` or longer. Then stops the hosts.
    void CheckAgainst(const PgServer& server, const std::string& database,
                      const std::vector<HostProcess*>& hosts,
                      Clock::duration bound = kDeliveryBound) {
        std::lock_guard lock(m_mutex);
        const std::map<long, std::string> rows = e2e::StoredDocuments(server, database);
        for (const auto& [number, document] : m_accepted) {
            auto row = rows.find(number);
            ASSERT_NE(row, rows.end()) << "number " << number << " answered -1 is not stored";
            EXPECT_TRUE(row->second == document) << "number " << number << " stored otherwise";
        }
        int unlearnt = 0;
        for (HostProcess* host : hosts) {
            const std::string output = host->Output();
            // A number given to two documents shows as the second one's refusal.
            EXPECT_EQ(output.find("already stored"), std::string::npos) << output;
            for (size_t at = 0; (at = output.find("could not be learnt", at)) != std::string::npos;
                 ++at)
                ++unlearnt;
            // A batch whose flush failed names its rows, which may be stored.
            const std::string batch = "Submissions not confirmed, answered 1 (";
            for (size_t at = 0; (at = output.find(batch, at)) != std::string::npos; ++at) {
                const size_t from = at + batch.size();
                const std::string numbers = output.substr(from, output.find(';', from) - from);
                unlearnt += 1 + std::count(numbers.begin(), numbers.end(), ',');
            }
        }
        int storedNotAccepted = 0;
        for (const auto& [number, document] : rows) storedNotAccepted += !m_accepted.count(number);
        EXPECT_LE(storedNotAccepted, unlearnt);
        if (storedNotAccepted > unlearnt)
            for (HostProcess* host : hosts)
                for (const std::string& line : e2e::LinesStartingWith(host->Output(), "status: S"))
                    if (line.find("accepted") == std::string::npos) std::cout << line << "\n";
        std::cout << m_answers << " answers: " << m_accepted.size() << " accepted, " << m_refused
                  << " refused (" << unlearnt << " with the outcome unknown); longest wait "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(m_longest).count()
                  << " ms\n";
        EXPECT_LT(m_longest, bound);
        // Each host ends as it should after all that.
        for (HostProcess* host : hosts) EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Errors();
    }

private:
    std::mutex m_mutex;
    std::map<long, std::string> m_accepted;
    int m_answers = 0, m_refused = 0;
    Clock::duration m_longest{};
};

// Clients that deliver to a host one after another until stopped.
class Feeder {
public:
    Feeder(HostProcess& host, Ledger& ledger, std::function<void()> enter = nullptr)
        : m_thread([this, &host, &ledger, enter] {
              if (enter) enter();
              httplib::Client client(host.Url());
              client.set_read_timeout(60, 0);
              while (!m_stop) {
                  Answer answer = Deliver(client, Document());
                  ledger.Note(answer);
                  {
                      std::lock_guard lock(m_mutex);
                      m_last.push_back(answer);
                  }
                  if (answer.result != "-1") std::this_thread::sleep_for(10ms);
              }
          }) {}
    ~Feeder() { Stop(); }
    void Stop() {
        m_stop = true;
        if (m_thread.joinable()) m_thread.join();
    }
    std::vector<Answer> Answers() {
        std::lock_guard lock(m_mutex);
        return m_last;
    }

private:
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Answer> m_last;
    std::thread m_thread;
};

// Waits up to `limit` for `done`.
// Stops the host `pid` (SIGSTOP) at a moment its session holds the counter's claim and waits
// for the host, trying again and again; false when it was never caught so (then it runs on).
bool StoppedHoldingTheCounter(pid_t pid, PgServer& server, const std::string& database) {
    const std::string holding =
        "SELECT count(*) FROM pg_locks l JOIN pg_stat_activity s USING (pid), "
        "(SELECT hashtextextended('\"BuildControl_SAPCounter\".Counter', 0) AS h) k "
        "WHERE l.locktype = 'advisory' AND l.granted AND s.state = 'idle in transaction' "
        "AND l.classid::bigint = ((k.h >> 32) & 4294967295) AND l.objid::bigint = "
        "(k.h & 4294967295)";
    for (int attempt = 0; attempt < 300; ++attempt) {
        kill(pid, SIGSTOP);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (server.Psql(holding, database) == "1") return true;
        kill(pid, SIGCONT);
        std::this_thread::sleep_for(std::chrono::milliseconds(attempt % 7));
    }
    return false;
}

// How long after `since` the host at `url` first accepts a delivery (each answer noted in the
// ledger), trying for 20 s; zero when it never does.
Clock::duration FirstAcceptedAfter(Clock::time_point since, const std::string& url,
                                   Ledger& ledger) {
    httplib::Client client(url);
    client.set_read_timeout(30, 0);
    while (Clock::now() - since < std::chrono::seconds(20)) {
        Answer answer = Deliver(client, Document());
        ledger.Note(answer);
        if (answer.result == "-1") return Clock::now() - since;
    }
    return Clock::duration::zero();
}

bool WaitFor(const std::function<bool()>& done, Clock::duration limit) {
    const auto until = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

}  // namespace

// A host frozen (SIGSTOP) while its transaction holds the counter holds up another host for a
// few seconds only: the server ends the frozen host's transaction. Thawed, the frozen host
// answers the delivery it held with 1 and carries on.
TEST(PostgresFaults, AFrozenHostHoldingTheCounterHoldsUpTheOthersForSecondsOnly) {
    PgServer& server = Shared();
    const std::string db = FreshDatabase(server, "frozenhost");
    TempHome homeA, homeB;
    auto a = StartHost(homeA, server.Server(), db, server.Password());
    auto b = StartHost(homeB, server.Server(), db, server.Password());
    Ledger ledger;
    Feeder feeding(*a, ledger);
    ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 5; }, 10s));

    // Frozen at a moment its session holds the counter's claim and waits for the host.
    const bool frozen = StoppedHoldingTheCounter(a->Pid(), server, db);
    ASSERT_TRUE(frozen) << "the host was never caught holding the counter";
    const auto frozenAt = Clock::now();
    const size_t answeredBefore = feeding.Answers().size();

    const Clock::duration firstAccepted = FirstAcceptedAfter(frozenAt, b->Url(), ledger);
    EXPECT_GT(firstAccepted, Clock::duration::zero()) << "the other host never accepted";
    EXPECT_LT(firstAccepted, 15s);
    EXPECT_EQ(feeding.Answers().size(), answeredBefore) << "the frozen host answered";

    // Thawed, it answers the delivery it held: 1, or -1 when it had not yet read that the
    // server ended its transaction and could still number it afresh (its row is checked below).
    kill(a->Pid(), SIGCONT);
    ASSERT_TRUE(WaitFor([&] { return feeding.Answers().size() > answeredBefore; }, 10s));
    const std::string held = feeding.Answers()[answeredBefore].result;
    EXPECT_TRUE(held == "1" || held == "-1") << held;
    // ... and then it carries on, without a restart.
    ASSERT_TRUE(WaitFor(
        [&] {
            auto answers = feeding.Answers();
            return answers.size() > answeredBefore + 1 && answers.back().result == "-1";
        },
        10s));
    feeding.Stop();
    ledger.CheckAgainst(server, db, {a.get(), b.get()});
}

// A server that keeps its connections but never answers (every process stopped): a delivery is
// answered 1 within its bound, and the identity and health routes answer meanwhile.
TEST(PostgresFaults, AFrozenServerHoldsNoDeliveryAndNoRoutePastItsBound) {
    PgServer& server = Shared();
    const std::string db = FreshDatabase(server, "frozenserver");
    TempHome home;
    auto host = StartHost(home, server.Server(), db, server.Password());
    httplib::Client client(host->Url());
    client.set_read_timeout(30, 0);
    Ledger ledger;
    Answer first = Deliver(client, Document());
    ledger.Note(first);
    ASSERT_EQ(first.result, "-1");

    struct Thawing {
        PgServer& server;
        ~Thawing() { server.Thaw(); }
    } thawing{server};
    server.Freeze();
    std::thread delivery([&] {
        httplib::Client one(host->Url());
        one.set_read_timeout(30, 0);
        Answer answer = Deliver(one, Document());
        EXPECT_EQ(answer.result, "1");
        ledger.Note(answer);
    });
    std::this_thread::sleep_for(300ms);  // the delivery waits on the server now
    const struct {
        const char* path;
        int status;
        Clock::duration within;
    } routes[] = {{"/identity", 200, 2s}, {"/healthz", 503, 3s}};
    for (const auto& route : routes) {
        SCOPED_TRACE(route.path);
        httplib::Client side(host->Url());
        side.set_read_timeout(10, 0);
        const auto started = Clock::now();
        auto response = side.Get(route.path);
        EXPECT_LT(Clock::now() - started, route.within);
        ASSERT_TRUE(response);
        EXPECT_EQ(response->status, route.status) << response->body;
    }
    delivery.join();
    server.Thaw();
    Answer after;
    EXPECT_TRUE(WaitFor(
        [&] {
            after = Deliver(client, Document());
            ledger.Note(after);
            return after.result == "-1";
        },
        15s))
        << after.body;
    ledger.CheckAgainst(server, db, {host.get()});
}

// The same frozen server while sixteen clients share flushes: the held deliveries are answered 1
// within their bound, never -1 for a row not stored, and the host serves again once it thaws.
TEST(PostgresFaults, AServerFrozenMidBatchAnswersNoHeldDeliveryMinusOneWithoutItsRow) {
    PgServer& server = Shared();
    const std::string db = FreshDatabase(server, "frozenbatch");
    TempHome home;
    auto host = StartHost(home, server.Server(), db, server.Password());
    Ledger ledger;
    {
        struct Thawing {
            PgServer& server;
            ~Thawing() { server.Thaw(); }
        } thawing{server};
        std::vector<std::unique_ptr<Feeder>> feeders;
        for (int i = 0; i < 16; ++i) feeders.push_back(std::make_unique<Feeder>(*host, ledger));
        ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 300; }, 15s));
        server.Freeze();
        std::this_thread::sleep_for(3s);
        server.Thaw();
        const size_t thawed = ledger.Accepted();
        EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= thawed + 100; }, 15s))
            << "the host did not serve again";
    }
    ledger.CheckAgainst(server, db, {host.get()});
}

// Hosts whose sessions the server keeps terminating: each lost commit is settled by the
// transaction's identity, so no number goes to two documents and every -1 has its row.
TEST(PostgresFaults, StormsOfTerminatedSessionsGiveNoNumberTwice) {
    PgServer& server = Shared();
    const std::string db = FreshDatabase(server, "storm");
    constexpr int kHosts = 3;
    std::vector<std::unique_ptr<TempHome>> homes;
    std::vector<std::unique_ptr<HostProcess>> hosts;
    for (int i = 0; i < kHosts; ++i) {
        homes.push_back(std::make_unique<TempHome>());
        hosts.push_back(StartHost(*homes.back(), server.Server(), db, server.Password()));
    }
    Ledger ledger;
    std::vector<std::unique_ptr<Feeder>> feeders;
    for (auto& host : hosts) feeders.push_back(std::make_unique<Feeder>(*host, ledger));
    ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 30; }, 10s));
    const auto stormUntil = Clock::now() + 3s;
    int terminated = 0;
    while (Clock::now() < stormUntil) {
        terminated += std::stoi(server.Psql(
            "SELECT count(*) FILTER (WHERE pg_terminate_backend(pid)) FROM pg_stat_activity "
            "WHERE application_name = 'cvbhost' AND datname = '" +
                db + "'",
            db));
        std::this_thread::sleep_for(std::chrono::milliseconds(5 + terminated % 20));
    }
    const size_t afterStorm = ledger.Accepted();
    EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= afterStorm + 30; }, 10s))
        << "the hosts did not serve again";
    for (auto& feeder : feeders) feeder->Stop();
    std::cout << terminated << " sessions terminated\n";
    EXPECT_GT(terminated, 10);
    std::vector<HostProcess*> all;
    for (auto& host : hosts) all.push_back(host.get());
    ledger.CheckAgainst(server, db, all);
}

// Settings a department's administrator gives the database for its other programs: the hosts'
// sessions keep their own, so two hosts contending for the counter refuse nothing.
TEST(PostgresFaults, TheDatabasesOwnSettingsRefuseNoDelivery) {
    PgServer& server = Shared();
    const char* settings[] = {
        "default_transaction_isolation = 'serializable'",
        "default_transaction_isolation = 'repeatable read'",
        "synchronous_commit = off",
        "lock_timeout = '1ms'",
        "statement_timeout = '1ms'",
        "idle_in_transaction_session_timeout = '1ms'",
    };
    for (const char* setting : settings) {
        SCOPED_TRACE(setting);
        const std::string db = FreshDatabase(server, "deptsettings");
        server.Psql("ALTER DATABASE " + db + " SET " + setting);
        TempHome homeA, homeB;
        auto a = StartHost(homeA, server.Server(), db, server.Password());
        auto b = StartHost(homeB, server.Server(), db, server.Password());
        Ledger ledger;
        {
            Feeder feedA(*a, ledger), feedB(*b, ledger);
            EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= 60; }, 20s));
        }
        EXPECT_EQ(ledger.Refused(), 0);
        server.Psql("ALTER DATABASE " + db + " RESET ALL");  // for the check's own sessions
        ledger.CheckAgainst(server, db, {a.get(), b.get()});
    }
}

// Sixteen clients, so that deliveries wait behind each other and share flushes, each sending its
// documents with their keys and sending one again until it is answered -1, while the server is
// restarted immediately and then its sessions terminated: each key is answered with one number,
// each document is stored once, and no number goes to two keys.
TEST(PostgresFaults, KeyedRedeliveriesThroughRestartsMidBatchStoreEachDocumentOnce) {
    PgServer server;
    server.Start();
    server.Psql("CREATE DATABASE keyed");
    TempHome home;
    auto host = StartHost(home, server.Server(), "keyed", "");
    constexpr int kClients = 16;
    std::mutex mutex;
    std::map<std::string, std::set<std::string>> bodiesOfKey;  // answered -1
    std::atomic<int> accepted{0}, retried{0};
    Clock::duration longest{};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            httplib::Client client(host->Url());
            client.set_read_timeout(30, 0);
            for (int j = 0; !stop; ++j) {
                const std::string key = "k" + std::to_string(c) + "-" + std::to_string(j);
                const std::string document = Document() + "<!-- " + key + " -->\n";
                const auto until = Clock::now() + 30s;
                for (int attempt = 0; Clock::now() < until; ++attempt) {
                    const auto sent = Clock::now();
                    auto response = client.Post("/dataread", {{"Idempotency-Key", key}}, document,
                                                "application/xml");
                    {
                        std::lock_guard lock(mutex);
                        longest = std::max(longest, Clock::now() - sent);
                    }
                    if (attempt) ++retried;
                    if (response && response->get_header_value("CVane-Result") == "-1") {
                        std::lock_guard lock(mutex);
                        bodiesOfKey[key].insert(response->body);
                        ++accepted;
                        break;
                    }
                    if (Clock::now() + 20ms >= until) {
                        std::lock_guard lock(mutex);
                        ADD_FAILURE() << key << " never answered -1; last: "
                                      << (response ? response->body : "no answer");
                    }
                    std::this_thread::sleep_for(20ms);
                }
            }
        });
    auto acceptedMore = [&](int more) {
        const int from = accepted;
        return WaitFor([&] { return accepted >= from + more; }, 20s);
    };
    EXPECT_TRUE(acceptedMore(200));
    server.Stop("immediate");
    server.Start();
    EXPECT_TRUE(acceptedMore(200)) << "the host did not serve after the restart";
    const auto stormUntil = Clock::now() + 1s;
    while (Clock::now() < stormUntil) {
        server.Psql(
            "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
            "application_name = 'cvbhost' AND datname = 'keyed'");
        std::this_thread::sleep_for(30ms);
    }
    EXPECT_TRUE(acceptedMore(200)) << "the host did not serve after the storm";
    stop = true;
    for (auto& client : clients) client.join();

    const std::map<long, std::string> rows = e2e::StoredDocuments(server, "keyed");
    std::map<long, std::string> keyOfNumber;
    for (const auto& [key, bodies] : bodiesOfKey) {
        SCOPED_TRACE(key);
        ASSERT_EQ(bodies.size(), 1u) << "the key was answered with two documents";
        const long number = e2e::Number(*bodies.begin());
        const auto [at, fresh] = keyOfNumber.emplace(number, key);
        EXPECT_TRUE(fresh) << "number " << number << " went to " << at->second << " too";
        auto row = rows.find(number);
        ASSERT_NE(row, rows.end()) << "number " << number << " answered -1 is not stored";
        EXPECT_TRUE(row->second == *bodies.begin());
    }
    std::map<std::string, int> rowsOfKey;
    for (const auto& [number, document] : rows) {
        const size_t open = document.find("<!-- k");
        if (open != std::string::npos)
            ++rowsOfKey[document.substr(open + 5, document.find(' ', open + 5) - open - 5)];
    }
    for (const auto& [key, count] : rowsOfKey) EXPECT_EQ(count, 1) << key << " stored twice";
    std::cout << accepted << " keys answered -1 after " << retried << " deliveries again, "
              << rows.size() << " rows, " << rowsOfKey.size() << " keys among them; longest wait "
              << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms\n";
    EXPECT_LT(longest, kDeliveryBound);
    EXPECT_EQ(host->Output().find("already stored"), std::string::npos) << host->Output();
    if (::testing::Test::HasFailure()) std::cout << host->Output();
    EXPECT_EQ(host->Stop(SIGTERM), 0) << host->Errors();
}

namespace {

// Starts `primary` with database `database` and `standby` as its synchronous standby: from then
// on every commit waits for the standby to hold it. False when the standby did not become
// synchronous in time.
bool StartWithSynchronousStandby(PgServer& primary, PgServer& standby, const char* database) {
    primary.Start();
    primary.Psql(std::string("CREATE DATABASE ") + database);
    standby.StartStandbyOf(primary);
    primary.Psql("ALTER SYSTEM SET synchronous_standby_names = '*'");
    primary.Psql("SELECT pg_reload_conf()");
    return WaitFor(
        [&] {
            return primary.Psql(
                       "SELECT count(*) FROM pg_stat_replication WHERE sync_state = "
                       "'sync'") == "1";
        },
        10s);
}

}  // namespace

// A primary with a synchronous standby fails; the standby is promoted while the hosts deliver.
// The hosts, which name both servers, write to the promoted one without a restart, and every
// row answered -1 before or after is on it.
TEST(PostgresFaults, HostsFollowAFailoverToTheSynchronousStandbyAndLoseNoAcknowledgedRow) {
    PgServer primary;
    PgServer standby;
    ASSERT_TRUE(StartWithSynchronousStandby(primary, standby, "dept"));
    const std::string servers = primary.Server() + "," + standby.Server();
    TempHome homeA, homeB;
    auto a = StartHost(homeA, servers, "dept", "");
    auto b = StartHost(homeB, servers, "dept", "");
    Ledger ledger;
    {
        Feeder feedA(*a, ledger), feedB(*b, ledger);
        ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 40; }, 15s));
        primary.Stop("immediate");
        standby.Promote();
        const size_t promoted = ledger.Accepted();
        EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= promoted + 40; }, 20s))
            << "the hosts did not follow the promotion";
    }
    for (HostProcess* host : {a.get(), b.get()})
        EXPECT_NE(host->Output().find("PostgreSQL database \"dept\" on " + servers),
                  std::string::npos)
            << host->Output();
    ledger.CheckAgainst(standby, "dept", {a.get(), b.get()});
}

// The same failover with sixteen clients on one host, so that the primary goes while deliveries
// share flushes: no delivery held for a flush is answered -1 unless its row is on the standby.
TEST(PostgresFaults, AFailoverToTheSynchronousStandbyMidBatchLosesNoAcknowledgedRow) {
    PgServer primary;
    PgServer standby;
    ASSERT_TRUE(StartWithSynchronousStandby(primary, standby, "dept"));
    TempHome home;
    auto host = StartHost(home, primary.Server() + "," + standby.Server(), "dept", "");
    Ledger ledger;
    {
        std::vector<std::unique_ptr<Feeder>> feeders;
        for (int i = 0; i < 16; ++i) feeders.push_back(std::make_unique<Feeder>(*host, ledger));
        ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 300; }, 15s));
        primary.Stop("immediate");
        standby.Promote();
        const size_t promoted = ledger.Accepted();
        EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= promoted + 100; }, 20s))
            << "the host did not follow the promotion";
    }
    ledger.CheckAgainst(standby, "dept", {host.get()});
}

namespace {

int Shell(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

// A network namespace of the test's own, joined to this one by a veth pair on a /30 of its own
// (names and addresses from the test's pid, so that runs beside each other do not meet), and a
// firewall in it that drops everything on that link in both directions while Cut().
class CutOffNetwork {
public:
    CutOffNetwork()
        : m_name("cvbcut" + std::to_string(getpid())),
          m_outer("cvbo" + std::to_string(getpid() % 100000)),
          m_inner("cvbi" + std::to_string(getpid() % 100000)) {
        const int pid = static_cast<int>(getpid());
        const std::string net = "10." + std::to_string(100 + (pid >> 14) % 100) + "." +
                                std::to_string((pid >> 6) % 256) + ".";
        const int base = (pid % 64) * 4;
        m_outerAddress = net + std::to_string(base + 1);
        m_innerAddress = net + std::to_string(base + 2);
        m_subnet = net + std::to_string(base) + "/30";
        const std::string in = "ip netns exec " + m_name + " ";
        m_ready = Shell("ip netns add " + m_name) == 0 &&
                  Shell("ip link add " + m_outer + " type veth peer name " + m_inner) == 0 &&
                  Shell("ip link set " + m_inner + " netns " + m_name) == 0 &&
                  Shell("ip addr add " + m_outerAddress + "/30 dev " + m_outer) == 0 &&
                  Shell("ip link set " + m_outer + " up") == 0 &&
                  Shell(in + "ip addr add " + m_innerAddress + "/30 dev " + m_inner) == 0 &&
                  Shell(in + "ip link set " + m_inner + " up") == 0 &&
                  Shell(in + "ip link set lo up") == 0 && Shell(in + "nft list tables") == 0;
    }
    ~CutOffNetwork() {
        std::remove(("/tmp/" + m_name + ".nft").c_str());
        Shell("ip netns delete " + m_name);
        Shell("ip link delete " + m_outer);
    }

    bool Ready() const { return m_ready; }
    const std::string& Name() const { return m_name; }
    const std::string& OuterAddress() const { return m_outerAddress; }
    const std::string& Subnet() const { return m_subnet; }
    std::vector<std::string> Inside() const {
        const char* ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
        return {ip, "netns", "exec", m_name};
    }

    // Joins the calling thread to the namespace (its sockets then live there).
    void Enter() const {
        const int fd = open(("/run/netns/" + m_name).c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(setns(fd, CLONE_NEWNET), 0);
        close(fd);
    }

    void Cut() const {
        const std::string rules =
            "table inet cvbcut {\n  chain in { type filter hook input priority 0; "
            "iifname \"" +
            m_inner +
            "\" drop; }\n  chain out { type filter hook "
            "output priority 0; oifname \"" +
            m_inner + "\" drop; }\n}\n";
        const std::string file = "/tmp/" + m_name + ".nft";
        e2e::WriteTextFile(file, rules);
        EXPECT_EQ(Shell("ip netns exec " + m_name + " nft -f " + file), 0);
    }
    void Mend() const { Shell("ip netns exec " + m_name + " nft delete table inet cvbcut"); }

private:
    std::string m_name, m_outer, m_inner;
    std::string m_outerAddress, m_innerAddress, m_subnet;
    bool m_ready = false;
};

}  // namespace

// A host cut off from the network (a firewall drops its packets both ways) while it holds the
// counter: the server ends its transaction, the other hosts accept again within seconds, and the
// cut-off host answers what it held with 1 within its bound and serves again once the network
// is back.
TEST(PostgresFaults, AHostCutOffWhileHoldingTheCounterHoldsUpTheOthersForSecondsOnly) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
    CutOffNetwork network;
    if (!network.Ready())
        GTEST_SKIP() << "no network namespace, veth pair or nftables to be had on this machine";
    PgServer server({}, "-c listen_addresses='127.0.0.1," + network.OuterAddress() + "'");
    server.Start();
    server.Trust(network.Subnet());
    server.Psql("CREATE DATABASE cutoff");
    TempHome homeA, homeB;
    const std::string port = std::to_string(server.Port());
    auto a = StartHost(homeA, network.OuterAddress() + ":" + port, "cutoff", "", network.Inside());
    auto b = StartHost(homeB, server.Server(), "cutoff", "");
    Ledger ledger;
    Feeder feeding(*a, ledger, [&network] { network.Enter(); });
    ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 5; }, 10s));

    // Caught holding the counter (stopped for a moment, as the frozen host above), then cut
    // off and let go on: it runs, but nothing it sends arrives.
    const bool caught = StoppedHoldingTheCounter(a->Pid(), server, "cutoff");
    ASSERT_TRUE(caught) << "the host was never caught holding the counter";
    network.Cut();
    kill(a->Pid(), SIGCONT);
    const auto cutAt = Clock::now();
    const size_t answeredBefore = feeding.Answers().size();

    const Clock::duration firstAccepted = FirstAcceptedAfter(cutAt, b->Url(), ledger);
    EXPECT_GT(firstAccepted, Clock::duration::zero()) << "the other host never accepted";
    EXPECT_LT(firstAccepted, 15s);
    // The cut-off host answers the delivery it held with 1 within its bound, network or not.
    ASSERT_TRUE(WaitFor([&] { return feeding.Answers().size() > answeredBefore; }, kDeliveryBound));
    EXPECT_EQ(feeding.Answers()[answeredBefore].result, "1");
    const auto heldAnswered = Clock::now() - cutAt;
    network.Mend();
    ASSERT_TRUE(WaitFor(
        [&] {
            auto answers = feeding.Answers();
            return answers.size() > answeredBefore + 1 && answers.back().result == "-1";
        },
        15s));
    auto ms = [](Clock::duration d) {
        return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    };
    std::cout << "after the cut: another host accepted at " << ms(firstAccepted)
              << " ms, the held delivery was answered at " << ms(heldAnswered)
              << " ms; the host served again " << ms(Clock::now() - cutAt) << " ms\n";
    feeding.Stop();
    ledger.CheckAgainst(server, "cutoff", {a.get(), b.get()});
}

// Two hosts of sixteen clients each, so that nearly every delivery takes the transaction its
// host began ahead for it, through the faults that end sessions while one is pending or open:
// fast and immediate restarts, terminated backends. No number goes to two documents, every -1
// has its row, and no number is missing (every document here is one the host stores).
TEST(PostgresFaults, BatchesWithTheirNextTransactionBegunAheadThroughEndedSessions) {
    for (const std::string fault : {"fast", "immediate", "terminate"}) {
        SCOPED_TRACE(fault);
        PgServer server;
        server.Start();
        server.Psql("CREATE DATABASE ahead");
        TempHome homeA, homeB;
        auto a = StartHost(homeA, server.Server(), "ahead", "");
        auto b = StartHost(homeB, server.Server(), "ahead", "");
        Ledger ledger;
        {
            std::vector<std::unique_ptr<Feeder>> feeders;
            for (int i = 0; i < 16; ++i) {
                feeders.push_back(std::make_unique<Feeder>(*a, ledger));
                feeders.push_back(std::make_unique<Feeder>(*b, ledger));
            }
            for (int round = 0; round < 4; ++round) {
                const size_t before = ledger.Accepted();
                ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= before + 200; }, 20s));
                if (fault != "terminate") {
                    server.Restart(fault);
                    continue;
                }
                for (int k = 0; k < 20; ++k) {
                    server.Psql(
                        "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE "
                        "application_name = 'cvbhost' AND datname = 'ahead'");
                    std::this_thread::sleep_for(std::chrono::milliseconds(7 * k % 23));
                }
            }
            const size_t after = ledger.Accepted();
            EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= after + 200; }, 20s))
                << "the hosts did not serve again";
        }
        const std::map<long, std::string> rows = e2e::StoredDocuments(server, "ahead");
        ASSERT_FALSE(rows.empty());
        EXPECT_EQ(rows.rbegin()->first, static_cast<long>(rows.size())) << "numbers missing";
        ledger.CheckAgainst(server, "ahead", {a.get(), b.get()});
    }
}

// A document large enough that its parse outlasts the server's idle bound (the busy timeout,
// here 1 s), delivered while sixteen clients keep the host batching: nothing fails, so no
// delivery may be answered 1. The held answers wait for the parse (the large document counts as
// waiting), but the host must not hold the counter idle meanwhile, in a transaction begun ahead
// for that document, which would have the server end the session the batch's commits were made
// on (and keep other hosts out). The host's connect timeout is long, so that the large delivery's
// own bound, which counts its parse, holds under the sanitizers too.
TEST(PostgresFaults, ADocumentStillBeingParsedCostsTheBatchNoAnswer) {
    PgServer& server = Shared();
    const std::string db = FreshDatabase(server, "parsing");
    TempHome home;
    auto host = StartHost(home, server.Server(), db, server.Password(), {}, "127.0.0.1:0",
                          "[gate]\nmax_document_bytes = 400000000\n", 60);
    // Elements that each declare a namespace and carry an entity: about 1.5 s to parse here.
    std::string large = Document();
    std::string filler;
    while (filler.size() < (200u << 20)) filler += "<q:X xmlns:q=\"urn:q\" a=\"&amp;\"/>";
    large.insert(large.rfind("</sap:CVSAPApplication1_0>"), filler);
    std::string().swap(filler);
    Ledger ledger;
    {
        std::vector<std::unique_ptr<Feeder>> feeders;
        for (int i = 0; i < 16; ++i) feeders.push_back(std::make_unique<Feeder>(*host, ledger));
        ASSERT_TRUE(WaitFor([&] { return ledger.Accepted() >= 300; }, 15s));
        httplib::Client client(host->Url());
        client.set_read_timeout(60, 0);
        auto response = client.Post("/dataread", large, "application/xml");
        ASSERT_TRUE(response);
        Answer answer;
        answer.result = response->get_header_value("CVane-Result");
        answer.body = response->body;
        answer.number = e2e::Number(answer.body);
        EXPECT_EQ(answer.result, "-1");
        ledger.Note(answer);
        const size_t after = ledger.Accepted();
        EXPECT_TRUE(WaitFor([&] { return ledger.Accepted() >= after + 100; }, 15s));
    }
    EXPECT_EQ(ledger.Refused(), 0);
    ledger.CheckAgainst(server, db, {host.get()}, 60s);
}
