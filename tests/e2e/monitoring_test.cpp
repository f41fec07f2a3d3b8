// What the package gives monitoring: the Prometheus alert rules (promtool's check and the rules'
// own cases in alert-cases.yml) and the Grafana dashboard, whose every series must be one that a
// real host's GET /metrics serves, with the label values they match on.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>

#include "HostProcess.h"

namespace {

using e2e::HostProcess;
using e2e::RunResult;
using e2e::TempHome;

const std::filesystem::path kSource(CVB_SOURCE_DIR);
const std::filesystem::path kRules = kSource / "dist/cvbhost-alerts.yml";
const std::filesystem::path kDashboard = kSource / "dist/grafana-dashboard.json";

std::string Promtool() {
    for (const char* path : {"/usr/bin/promtool", "/usr/local/bin/promtool"})
        if (std::filesystem::exists(path)) return path;
    return {};
}

TEST(AlertRules, PassPromtoolsCheckAndTheirCases) {
    const std::string promtool = Promtool();
    if (promtool.empty()) GTEST_SKIP() << "promtool (Debian's prometheus) is not installed";
    RunResult check = e2e::Run(promtool, {"check", "rules", kRules.string()}, {});
    EXPECT_EQ(check.exitCode, 0) << check.out << check.err;
    RunResult cases =
        e2e::Run(promtool, {"test", "rules", (kSource / "tests/e2e/alert-cases.yml").string()}, {});
    EXPECT_EQ(cases.exitCode, 0) << cases.out << cases.err;
}

// The series a host serves, each with the label pairs its samples carry ("result=-1", ...).
std::map<std::string, std::set<std::string>> Served(const std::string& text) {
    std::map<std::string, std::set<std::string>> served;
    static const std::regex sample(R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{([^}]*)\})? )");
    static const std::regex type(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) )");
    static const std::regex pair(R"re(([a-zA-Z_]\w*)="([^"]*)")re");
    for (const std::string& line : e2e::Lines(text)) {
        std::smatch match;
        if (std::regex_search(line, match, type)) served[match[1]];
        if (!std::regex_search(line, match, sample)) continue;
        auto& labels = served[match[1]];
        const std::string inside = match[3];
        for (std::sregex_iterator it(inside.begin(), inside.end(), pair), end; it != end; ++it)
            labels.insert((*it)[1].str() + "=" + (*it)[2].str());
    }
    return served;
}

// Every cvbhost_ name in `text`, with the exact label matchers of its selector (label="value";
// not =~ or !=, nor job and instance, which the scrape adds).
std::map<std::string, std::set<std::string>> Named(const std::string& text) {
    std::map<std::string, std::set<std::string>> named;
    static const std::regex name(R"re(cvbhost_\w+(\{[^}]*\})?)re");
    static const std::regex exact(R"re(([a-zA-Z_]\w*)\s*=\s*"([^"]*)")re");
    for (std::sregex_iterator it(text.begin(), text.end(), name), end; it != end; ++it) {
        const std::string whole = (*it)[0];
        const std::string selector = (*it)[1];
        auto& matchers = named[whole.substr(0, whole.size() - selector.size())];
        for (std::sregex_iterator m(selector.begin(), selector.end(), exact), mend; m != mend;
             ++m) {
            const std::string label = (*m)[1];
            // "=~" and "!=" leave the character before the quote as '~' or '!'.
            const size_t at = static_cast<size_t>(m->position(0)) + label.size();
            if (selector.find_first_of("~!", at) < selector.find('"', at)) continue;
            if (label != "job" && label != "instance") matchers.insert(label + "=" + (*m)[2].str());
        }
    }
    return named;
}

TEST(Monitoring, EverySeriesOfTheRulesAndTheDashboardIsOneTheHostServes) {
    TempHome home;
    HostProcess host(home);
    ASSERT_TRUE(host.Start()) << host.Errors();
    httplib::Client client(host.Url());
    auto metrics = client.Get("/metrics");
    ASSERT_TRUE(metrics);
    ASSERT_EQ(metrics->status, 200);
    const auto served = Served(metrics->body);
    EXPECT_EQ(host.Stop(SIGTERM), 0);

    // The dashboard: valid JSON whose every panel has a query; its queries and variables.
    const nlohmann::json dashboard = nlohmann::json::parse(e2e::ReadFile(kDashboard));
    std::string queries;
    ASSERT_FALSE(dashboard.at("panels").empty());
    for (const auto& panel : dashboard.at("panels")) {
        SCOPED_TRACE(panel.value("title", "?"));
        ASSERT_FALSE(panel.at("targets").empty());
        for (const auto& target : panel.at("targets"))
            queries += target.at("expr").get<std::string>() + "\n";
    }
    for (const auto& variable : dashboard.at("templating").at("list"))
        if (variable.at("type") == "query")
            queries += variable.at("definition").get<std::string>() + "\n";

    for (const auto& [what, text] :
         {std::pair<std::string, std::string>{"rules", e2e::ReadFile(kRules)},
          {"dashboard", queries}}) {
        SCOPED_TRACE(what);
        const auto named = Named(text);
        EXPECT_GE(named.size(), 5u) << "the check found too few names to mean anything";
        for (const auto& [name, matchers] : named) {
            const auto found = served.find(name);
            ASSERT_NE(found, served.end()) << name << " is not served:\n" << metrics->body;
            for (const std::string& matcher : matchers)
                EXPECT_TRUE(found->second.count(matcher))
                    << name << "{" << matcher << "} is not served:\n"
                    << metrics->body;
        }
    }

    // The check itself tells a name or a label value the host does not serve.
    const auto wrong =
        Named(R"(rate(cvbhost_deliverys_total[5m]) cvbhost_deliveries_total{result="-2",x=~"y"})");
    EXPECT_FALSE(served.count("cvbhost_deliverys_total"));
    EXPECT_EQ(wrong.at("cvbhost_deliveries_total"), std::set<std::string>{"result=-2"});
}

}  // namespace
