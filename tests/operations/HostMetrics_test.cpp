// The metrics' text: what each kind of event does to which line, and the commit layer on a real
// SQLite connection.
#include "operations/HostMetrics.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "TempFolder.h"
#include "platform/Failure.h"
#include "storage/CVConnection.h"

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// Checks the text HostMetrics renders, first by feeding events straight into a fresh object, then
// by letting its commit layer watch a real SQLite connection. Both tests judge through HasLine,
// which puts newlines round the wanted line so that a match must fill a whole line:
// "cvbhost_counter_value 1" does not pass on "cvbhost_counter_value 12". The last line of the text
// therefore needs its closing newline as well. The first test is a table of cases, each an action
// and the lines that must stand afterwards. The second takes one connection through saved and
// unsaved records and reads the text in between and at the end.
bool HasLine(const std::string& text, const std::string& line) {
    return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

}  // namespace

// Histogram buckets are cumulative and their bounds are in seconds. A delivery of 3 ms is above
// 0.0025, so that bucket stays at 0, while 0.005 and +Inf both count it. The commit of 20 ms falls
// in the same way between 0.01 and 0.025.
TEST(HostMetrics, EachEventShowsOnItsLines) {
    const struct {
        const char* what;
        std::function<void(HostMetrics&)> act;
        std::vector<std::string> lines;  // lines the text then holds
    } cases[] = {
        {"nothing yet",
         [](HostMetrics&) {},
         {"cvbhost_deliveries_total{result=\"-1\"} 0", "cvbhost_deliveries_total{result=\"1\"} 0",
          "cvbhost_deliveries_total{result=\"6\"} 0", "cvbhost_deliveries_total{result=\"7\"} 0",
          "cvbhost_deliveries_total{result=\"other\"} 0", "cvbhost_accepted_submissions_total 0",
          "cvbhost_gate_refusals_total{status=\"413\"} 0", "cvbhost_counter_value 0",
          "cvbhost_start_time_seconds 1700000000", "cvbhost_build_info{version=\"2.3.4\"} 1",
          "# TYPE cvbhost_delivery_duration_seconds histogram",
          "cvbhost_commit_duration_seconds_count{table=\"BuildControl_SAPCounter\"} 0"}},
        {"an acceptance",
         [](HostMetrics& m) { m.Delivered(-1, milliseconds(3), true); },
         {"cvbhost_deliveries_total{result=\"-1\"} 1", "cvbhost_accepted_submissions_total 1",
          "cvbhost_delivery_duration_seconds_count 1",
          "cvbhost_delivery_duration_seconds_bucket{le=\"0.0025\"} 0",
          "cvbhost_delivery_duration_seconds_bucket{le=\"0.005\"} 1",
          "cvbhost_delivery_duration_seconds_bucket{le=\"+Inf\"} 1"}},
        {"a -1 that stored nothing (already handled, or sent again) is no acceptance",
         [](HostMetrics& m) { m.Delivered(-1, milliseconds(1), false); },
         {"cvbhost_deliveries_total{result=\"-1\"} 1", "cvbhost_accepted_submissions_total 0"}},
        {"an unknown type is no acceptance",
         [](HostMetrics& m) { m.Delivered(6, microseconds(10), false); },
         {"cvbhost_deliveries_total{result=\"6\"} 1", "cvbhost_accepted_submissions_total 0"}},
        {"a code a client made up",
         [](HostMetrics& m) {
             // Neither code has a line of its own, so both are added to the single "other" line,
             // which then reads 2.
             m.Delivered(424242, microseconds(1), false);
             m.Delivered(-99, microseconds(1), false);
         },
         {"cvbhost_deliveries_total{result=\"other\"} 2"}},
        {"refusals",
         [](HostMetrics& m) {
             // Repeated refusals add up under their own status, and 400, which is not refused
             // here, still has its line at 0.
             m.Refused(413);
             m.Refused(413);
             m.Refused(401);
             m.Refused(418);
         },
         {"cvbhost_gate_refusals_total{status=\"413\"} 2",
          "cvbhost_gate_refusals_total{status=\"401\"} 1",
          "cvbhost_gate_refusals_total{status=\"418\"} 1",
          "cvbhost_gate_refusals_total{status=\"400\"} 0"}},
        {"a commit",
         [](HostMetrics& m) { m.Committed("BuildControl_Submitaplan", milliseconds(20)); },
         {"cvbhost_commit_duration_seconds_count{table=\"BuildControl_Submitaplan\"} 1",
          "cvbhost_commit_duration_seconds_bucket{table=\"BuildControl_Submitaplan\",le=\"0.01\"} "
          "0",
          "cvbhost_commit_duration_seconds_bucket{table=\"BuildControl_Submitaplan\",le=\"0.025\"} "
          "1"}},
        {"the counter, with blanks and a plus",
         [](HostMetrics& m) { m.CounterSeen(" +17 "); },
         {"cvbhost_counter_value 17"}},
        {"a counter that is no whole number leaves the last value",
         [](HostMetrics& m) {
             // A good value goes in first. A fresh object already shows 0, so only a remembered 41
             // can prove that the refused texts changed nothing.
             m.CounterSeen("41");
             for (const char* bad : {"  ", "x", "-3", "-0", "4.5", "99999999999999999999", "7 7"})
                 m.CounterSeen(bad);
         },
         {"cvbhost_counter_value 41"}},
        {"an empty counter is 0",
         [](HostMetrics& m) {
             // Starting from 41 shows that the empty text really sets 0, where a text of blanks
             // only, in the case above, is ignored.
             m.CounterSeen("41");
             m.CounterSeen("");
         },
         {"cvbhost_counter_value 0"}},
        {"the database's state",
         [](HostMetrics& m) {
             // Up and then down, so the expected 0 follows a change and the last report wins.
             m.DatabaseUp(true);
             m.DatabaseUp(false);
         },
         {"cvbhost_database_up 0"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case has its own object, so no count carries over, and the fixed start time makes
        // the cvbhost_start_time_seconds line predictable.
        HostMetrics metrics(
            "2.3.4", std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
        c.act(metrics);
        const std::string text = metrics.Text();
        for (const std::string& line : c.lines)
            EXPECT_TRUE(HasLine(text, line)) << line << "\n" << text;
    }
}

// On a real database: each Save() is timed under its table, a table closed unsaved is no commit,
// and the counter's value shows once its Save() succeeded.
TEST(HostMetrics, TheCommitLayerTimesSavesAndSeesTheCounter) {
    TempFolder folder("cvbhost-metrics-");
    HostMetrics metrics("1.0.0");
    CVConnection connection;
    connection.DataFolder(folder.path());
    // The layer is put in before Connect, and the tables opened below are then observed through
    // it.
    connection.Interpose(metrics.CommitLayer());
    connection.Connect(0, "");

    auto counter = connection.OpenTable(kCounterTable, "", 0);
    counter->OpenRecord("Counter", 0, "");
    // Two writes to one field before a single Save: the later one, 12, is what must show, and the
    // Save counts as one commit.
    counter->SetField(1, "0");
    counter->SetField(1, "12");
    EXPECT_TRUE(HasLine(metrics.Text(), "cvbhost_counter_value 0"));
    counter->Save("");
    counter->Close();
    auto rows = connection.OpenTable(kSubmissionTable, "", 0);
    rows->OpenRecord("BCUID-12", 0, "");
    rows->SetFieldByName("SAPXML", "<doc/>");
    rows->Save("");
    rows->Close();
    // Opened and closed without a Save: nothing committed.
    auto again = connection.OpenTable(kSubmissionTable, "", 0);
    // This record is found because the Save above stored it. Closing it again must leave the
    // submission table's count at 1.
    again->OpenRecord("BCUID-12", 0, "");
    EXPECT_TRUE(again->RecordExists());
    again->Close();

    const std::string text = metrics.Text();
    EXPECT_TRUE(HasLine(text, "cvbhost_counter_value 12")) << text;
    EXPECT_TRUE(
        HasLine(text, "cvbhost_commit_duration_seconds_count{table=\"BuildControl_SAPCounter\"} 1"))
        << text;
    EXPECT_TRUE(HasLine(
        text, "cvbhost_commit_duration_seconds_count{table=\"BuildControl_Submitaplan\"} 1"))
        << text;
}
