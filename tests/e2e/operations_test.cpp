// The real host's operations routes: GET /healthz follows the database file as it goes away, is
// replaced or blocks its reader, and comes back; GET /metrics counts exactly what is delivered and
// refused; both sit behind the gate's token.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <string>

#include "HostProcess.h"

namespace {

using e2e::HostProcess;
using e2e::TempHome;
using Clock = std::chrono::steady_clock;

struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    Clock::duration took{};
};

Answer Get(const HostProcess& host, const std::string& path, const std::string& token = {}) {
    httplib::Client client(host.Url());
    client.set_read_timeout(10, 0);
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    const auto begin = Clock::now();
    auto response = client.Get(path, headers);
    Answer answer;
    answer.took = Clock::now() - begin;
    if (response) {
        answer.status = response->status;
        answer.body = response->body;
        answer.contentType = response->get_header_value("Content-Type");
    }
    return answer;
}

int Deliver(const HostProcess& host, const std::string& body, const std::string& token = {}) {
    httplib::Client client(host.Url());
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    auto response = client.Post("/dataread", headers, body, "application/xml");
    return response ? response->status : 0;
}

// Every sample line "name{labels} value" of an exposition text, by "name{labels}".
std::map<std::string, double> Samples(const std::string& text) {
    std::map<std::string, double> samples;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t space = line.rfind(' ');
        samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    }
    return samples;
}

std::string Sample(const std::string& name) {
    return e2e::ReadFile(e2e::SamplesFolder() / name);
}

}  // namespace

// Removed, replaced by a folder, replaced by a pipe that blocks its reader: 503 with the reason
// (within the one-second bound for the pipe), and 200 again each time the file is back.
TEST(HostHealth, FollowsTheDatabaseFileAwayAndBack) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const auto file = home.database();
    const auto aside = home.root / "aside.db";

    Answer healthy = Get(host, "/healthz");
    EXPECT_EQ(healthy.status, 200) << healthy.body;
    EXPECT_EQ(healthy.body, "ok\n");

    std::filesystem::rename(file, aside);
    Answer removed = Get(host, "/healthz");
    EXPECT_EQ(removed.status, 503);
    EXPECT_NE(removed.body.find("There is no database " + file.string()), std::string::npos)
        << removed.body;
    std::filesystem::rename(aside, file);
    EXPECT_EQ(Get(host, "/healthz").status, 200);

    std::filesystem::rename(file, aside);
    std::filesystem::create_directory(file);
    Answer folder = Get(host, "/healthz");
    EXPECT_EQ(folder.status, 503) << folder.body;
    EXPECT_NE(folder.body.find(file.string()), std::string::npos) << folder.body;
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    EXPECT_EQ(Get(host, "/healthz").status, 200);

    // A reader of a pipe waits for a writer that never comes: the check overruns its bound.
    std::filesystem::rename(file, aside);
    ASSERT_EQ(mkfifo(file.c_str(), 0600), 0);
    Answer blocked = Get(host, "/healthz");
    EXPECT_EQ(blocked.status, 503);
    EXPECT_NE(blocked.body.find("did not answer within 1000 ms"), std::string::npos)
        << blocked.body;
    EXPECT_LT(blocked.took, std::chrono::milliseconds(1800));
    // Deliveries go on meanwhile: the host's own connection has its file open.
    EXPECT_EQ(Deliver(host, Sample("application.xml")), 200);
    // The stuck reader is let go (and the pipe unblocked so that it ends); the next check is new.
    const int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
    std::filesystem::remove(file);
    std::filesystem::rename(aside, file);
    Answer back = Get(host, "/healthz");
    EXPECT_EQ(back.status, 200) << back.body;
    if (writer >= 0) close(writer);

    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A file its reader may not open. Root reads every file whatever its mode, so this runs only for
// another user (CI runs as root; the other cases above stand for it there).
TEST(HostHealth, AnUnreadableFileIsUnhealthyUntilItIsReadableAgain) {
    if (geteuid() == 0) GTEST_SKIP() << "root reads a file of mode 000; run as another user";
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    ASSERT_EQ(Get(host, "/healthz").status, 200);
    std::filesystem::permissions(home.database(), std::filesystem::perms::none);
    Answer unreadable = Get(host, "/healthz");
    EXPECT_EQ(unreadable.status, 503);
    EXPECT_NE(unreadable.body.find(home.database().string()), std::string::npos) << unreadable.body;
    std::filesystem::permissions(
        home.database(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(Get(host, "/healthz").status, 200);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// What a client delivers and what the gate refuses show in /metrics exactly; the token guards
// both routes; the text is the exposition format.
TEST(HostMetrics, CountExactlyWhatIsDeliveredAndRefused) {
    const std::string token = "metrics-t0ken";
    TempHome home;
    const auto started = std::chrono::system_clock::now();
    HostProcess host(home, {"--max-document-bytes", "8192"}, {{"CVBHOST_GATE_TOKEN", token}});
    ASSERT_TRUE(host.Start()) << host.Errors();

    for (const char* path : {"/healthz", "/metrics"}) {
        SCOPED_TRACE(path);
        Answer refused = Get(host, path);
        EXPECT_EQ(refused.status, 401);
        EXPECT_EQ(refused.body.find("cvbhost_"), std::string::npos);
        EXPECT_EQ(Get(host, path, "wrong").status, 401);
    }
    ASSERT_EQ(Get(host, "/healthz", token).status, 200);
    Answer first = Get(host, "/metrics", token);
    ASSERT_EQ(first.status, 200);
    EXPECT_EQ(first.contentType, "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_NE(first.body.find("# TYPE cvbhost_delivery_duration_seconds histogram"),
              std::string::npos);
    const auto before = Samples(first.body);

    for (const char* sample :
         {"application.xml", "building-notice.xml", "regularisation-certificate.xml",
          "unknown-type.xml", "malformed.xml"})
        EXPECT_EQ(Deliver(host, Sample(sample), token), 200) << sample;
    EXPECT_EQ(Deliver(host, std::string(9000, 'x'), token), 413);
    EXPECT_EQ(Deliver(host, Sample("application.xml")), 401);

    const auto after = Samples(Get(host, "/metrics", token).body);
    const std::map<std::string, double> changes = {
        {"cvbhost_deliveries_total{result=\"-1\"}", 3},
        {"cvbhost_deliveries_total{result=\"6\"}", 1},
        {"cvbhost_deliveries_total{result=\"7\"}", 1},
        {"cvbhost_accepted_submissions_total", 3},
        {"cvbhost_gate_refusals_total{status=\"413\"}", 1},
        {"cvbhost_gate_refusals_total{status=\"401\"}", 1},
        {"cvbhost_delivery_duration_seconds_count", 5},
        {"cvbhost_delivery_duration_seconds_bucket{le=\"+Inf\"}", 5},
        // The unknown type draws a number too; the malformed document does not.
        {"cvbhost_counter_value", 4},
        {"cvbhost_commit_duration_seconds_count{table=\"BuildControl_SAPCounter\"}", 4},
        {"cvbhost_commit_duration_seconds_count{table=\"BuildControl_Submitaplan\"}", 3},
    };
    for (const auto& [name, value] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.count(name));
        const double change = after.at(name) - value;
        const auto expected = changes.find(name);
        if (expected != changes.end())
            EXPECT_EQ(change, expected->second);
        else if (name.find("_bucket{") == std::string::npos &&
                 name.find("_sum") == std::string::npos)
            EXPECT_EQ(change, 0);
        else
            EXPECT_GE(change, 0);
    }
    for (const auto& [name, value] : changes) EXPECT_TRUE(before.count(name)) << name;
    EXPECT_EQ(after.at("cvbhost_build_info{version=\"1.0.0\"}"), 1);
    EXPECT_EQ(after.at("cvbhost_database_up"), 1);
    const double start = after.at("cvbhost_start_time_seconds");
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(start, std::chrono::duration<double>(started.time_since_epoch()).count() - 1);
    EXPECT_LE(start, now);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}

// A scraper that never asks for /healthz still sees the database as it is at each scrape.
TEST(HostMetrics, DatabaseUpIsAsOfEachScrape) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    const auto aside = home.root / "aside.db";
    EXPECT_EQ(Samples(Get(host, "/metrics").body).at("cvbhost_database_up"), 1);
    std::filesystem::rename(home.database(), aside);
    Answer gone = Get(host, "/metrics");
    EXPECT_EQ(gone.status, 200);
    EXPECT_EQ(Samples(gone.body).at("cvbhost_database_up"), 0);
    std::filesystem::rename(aside, home.database());
    EXPECT_EQ(Samples(Get(host, "/metrics").body).at("cvbhost_database_up"), 1);
    EXPECT_EQ(host.Stop(SIGTERM), 0);
}
