/*
 * Turns what the host does into Prometheus series and serves them as text. Deliveries, refusals,
 * commits and health checks each update a series in one registry that Impl owns, and Text()
 * serializes that registry on request. Commit times arrive through wrappers: CommitLayer()
 * supplies a function that puts a TimedDatabase around a database, whose OpenTable() puts a
 * TimedTable around each table, and these forward the calls and report durations back to the
 * HostMetrics they refer to. That object must therefore outlive every wrapper made from it.
 */
#include "operations/HostMetrics.h"

#include <prometheus/counter.h>
#include <prometheus/gauge.h>
#include <prometheus/histogram.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>

#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "storage/ApplicationNumber.h"

namespace {

using prometheus::Counter;
using prometheus::Family;
using prometheus::Gauge;
using prometheus::Histogram;

// The result codes the handler answers with, and 0, what a delivery not for this host keeps by
// default. Any other code the client sent along is counted as "other", so that no client can
// make up new series.
constexpr int32_t kResults[] = {-1, 0, 1, 6, 7};
// What the gate refuses with itself.
constexpr int kRefusals[] = {400, 401, 404, 405, 411, 413, 415, 431, 503};

// Seconds, from a quarter of a millisecond to ten seconds.
const Histogram::BucketBoundaries& LatencyBuckets() {
    // Built on the first call and then shared, so the delivery histogram and every commit
    // histogram have the same bounds and can be compared.
    static const Histogram::BucketBoundaries buckets = {
        0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
    return buckets;
}

// Prometheus durations are fractional seconds: 3,000,000 ns becomes 0.003, which lands in the
// bucket bounded by 0.005.
double Seconds(std::chrono::nanoseconds took) {
    return std::chrono::duration<double>(took).count();
}

}  // namespace

// The references below point at objects the registry owns, so they stay valid as long as it does.
struct HostMetrics::Impl {
    // Must stay the first member: the initializers below run in declaration order and register
    // into it.
    std::shared_ptr<prometheus::Registry> registry = std::make_shared<prometheus::Registry>();
    Family<Counter>& deliveries = prometheus::BuildCounter()
                                      .Name("cvbhost_deliveries_total")
                                      .Help("Deliveries by the result code they were answered with")
                                      .Register(*registry);
    // Add({}) creates the family's one unlabelled series at once, so it is exported as 0 before
    // anything is accepted.
    Counter& accepted = prometheus::BuildCounter()
                            .Name("cvbhost_accepted_submissions_total")
                            .Help("Submissions accepted and stored")
                            .Register(*registry)
                            .Add({});
    Histogram& delivery = prometheus::BuildHistogram()
                              .Name("cvbhost_delivery_duration_seconds")
                              .Help("How long the host took over a delivery")
                              .Register(*registry)
                              .Add({}, LatencyBuckets());
    Family<Histogram>& commits = prometheus::BuildHistogram()
                                     .Name("cvbhost_commit_duration_seconds")
                                     .Help("How long a commit to the database took, by table")
                                     .Register(*registry);
    Family<Counter>& refusals = prometheus::BuildCounter()
                                    .Name("cvbhost_gate_refusals_total")
                                    .Help("Requests the gate refused itself, by HTTP status")
                                    .Register(*registry);
    Gauge& counter = prometheus::BuildGauge()
                         .Name("cvbhost_counter_value")
                         .Help("The application number counter as last seen")
                         .Register(*registry)
                         .Add({});
    Gauge& up = prometheus::BuildGauge()
                    .Name("cvbhost_database_up")
                    .Help("1 when the last health check reached the database, else 0")
                    .Register(*registry)
                    .Add({});
    Gauge& start = prometheus::BuildGauge()
                       .Name("cvbhost_start_time_seconds")
                       .Help("When the host started, in seconds since the Unix epoch")
                       .Register(*registry)
                       .Add({});
    Family<Gauge>& build = prometheus::BuildGauge()
                               .Name("cvbhost_build_info")
                               .Help("The host's version; always 1")
                               .Register(*registry);
    // Points into `deliveries`. Filled in the constructor and only read afterwards, so Delivered()
    // can look a result up without a lock.
    std::map<int32_t, Counter*> byResult;
    Counter* otherResult = nullptr;

    // Add() returns the existing histogram when the label is known, so repeated calls for one
    // table feed the same series; a new name starts a new one.
    Histogram& Commit(const std::string& table) {
        return commits.Add({{"table", table}}, LatencyBuckets());
    }
};

HostMetrics::HostMetrics(const std::string& version, std::chrono::system_clock::time_point start)
    : m_impl(std::make_unique<Impl>()) {
    // Every series exists from the start, so that a rate over the first delivery is right.
    for (int32_t result : kResults)
        m_impl->byResult[result] = &m_impl->deliveries.Add({{"result", std::to_string(result)}});
    // Delivered() dereferences this for any code missing from the map, so it has to be set before
    // the first delivery.
    m_impl->otherResult = &m_impl->deliveries.Add({{"result", "other"}});
    for (int status : kRefusals) m_impl->refusals.Add({{"status", std::to_string(status)}});
    // Other labels, such as the one TimedDatabase::Flush() uses, appear with their first commit.
    m_impl->Commit(kCounterTable);
    m_impl->Commit(kSubmissionTable);
    m_impl->start.Set(std::chrono::duration<double>(start.time_since_epoch()).count());
    // The version is carried by the label; the constant 1 only gives the series a value.
    m_impl->build.Add({{"version", version}}).Set(1);
}

// Defined here because destroying the unique_ptr needs the complete Impl.
HostMetrics::~HostMetrics() = default;

// Every delivery counts once by result and once in the duration histogram. Result 6 raises the
// series "6", while 42 raises "other". A -1 that was not stored still counts under "-1" but not as
// an accepted submission.
void HostMetrics::Delivered(int32_t result, std::chrono::nanoseconds took, bool stored) {
    const auto known = m_impl->byResult.find(result);
    (known == m_impl->byResult.end() ? *m_impl->otherResult : *known->second).Increment();
    if (result == -1 && stored) m_impl->accepted.Increment();
    m_impl->delivery.Observe(Seconds(took));
}

void HostMetrics::Refused(int status) {
    // Family::Add returns the existing series for known labels.
    m_impl->refusals.Add({{"status", std::to_string(status)}}).Increment();
}

void HostMetrics::Committed(const std::string& table, std::chrono::nanoseconds took) {
    m_impl->Commit(table).Observe(Seconds(took));
}

// Text that does not parse as a number leaves the gauge at its last value. The gauge holds a
// double, exact for integers up to 2^53.
void HostMetrics::CounterSeen(const std::string& value) {
    const std::optional<int64_t> number = cvb::CounterValue(value);
    if (!number) return;
    m_impl->counter.Set(static_cast<double>(*number));
}

void HostMetrics::DatabaseUp(bool up) {
    m_impl->up.Set(up ? 1 : 0);
}

std::string HostMetrics::Text() const {
    return prometheus::TextSerializer().Serialize(m_impl->registry->Collect());
}

namespace {

// A table whose Save() is timed.
class TimedTable : public CVTable {
public:
    // Takes ownership of the wrapped table but only refers to the metrics.
    TimedTable(std::unique_ptr<CVTable> table, std::string name, HostMetrics& metrics)
        : m_table(std::move(table)), m_name(std::move(name)), m_metrics(metrics) {}

    int32_t OpenRecord(const std::string& key, int32_t flags, const std::string& options) override {
        return m_table->OpenRecord(key, flags, options);
    }
    std::string GetField(int32_t position) override { return m_table->GetField(position); }
    void SetField(int32_t position, std::string text) override {
        // Copied before the move below empties `text`. Only this positional write to the counter
        // table is noticed; SetFieldByName() passes its value on unseen.
        if (m_name == kCounterTable && position == 1) m_counter = text;
        m_table->SetField(position, std::move(text));
    }
    void SetFieldByName(const std::string& name, std::string text) override {
        m_table->SetFieldByName(name, std::move(text));
    }
    bool RecordExists() const override { return m_table->RecordExists(); }
    int32_t Save(const std::string& options) override {
        const auto begin = std::chrono::steady_clock::now();
        // A destructor does the reporting so that the time is recorded however Save() ends,
        // whether by returning any status or by throwing.
        struct Timer {
            TimedTable& table;
            std::chrono::steady_clock::time_point begin;
            ~Timer() {
                table.m_metrics.Committed(table.m_name, std::chrono::steady_clock::now() - begin);
            }
        } timer{*this, begin};
        const int32_t status = m_table->Save(options);
        // Comes after the save, so the gauge does not run ahead of the commit; if Save() throws,
        // this is not reached and the gauge stays as it was.
        if (!m_counter.empty()) m_metrics.CounterSeen(m_counter);
        return status;
    }
    void Close() override { m_table->Close(); }

private:
    std::unique_ptr<CVTable> m_table;
    std::string m_name;
    HostMetrics& m_metrics;
    std::string m_counter;  // the counter value set since the last Save
};

// Hands out timed tables and times the group flush; the other calls go straight to the wrapped
// database, unmeasured.
class TimedDatabase : public CVDatabase {
public:
    TimedDatabase(std::unique_ptr<CVDatabase> database, HostMetrics& metrics)
        : m_database(std::move(database)), m_metrics(metrics) {}
    std::unique_ptr<CVTable> OpenTable(const std::string& name,
                                       CommitDurability durability) override {
        // The name serves twice: to open the real table and as the label its commits are recorded
        // under.
        return std::make_unique<TimedTable>(m_database->OpenTable(name, durability), name,
                                            m_metrics);
    }
    std::string Describe() const override { return m_database->Describe(); }
    // The one sync that ends a batch of grouped commits, timed beside the tables' commits.
    void Flush() override {
        const auto begin = std::chrono::steady_clock::now();
        m_database->Flush();
        // Goes into the same histogram family under a label of its own, keeping the shared sync
        // apart from the tables' commits. Recorded once Flush() has returned.
        m_metrics.Committed("(group flush)", std::chrono::steady_clock::now() - begin);
    }
    void EndJoin() override { m_database->EndJoin(); }
    bool DurableCommitCoveredAll() const override { return m_database->DurableCommitCoveredAll(); }
    void NextDeliveryReady(bool ready) override { m_database->NextDeliveryReady(ready); }
    int64_t DeleteBelow(const std::string& table, const std::string& column, int64_t below,
                        int64_t limit) override {
        return m_database->DeleteBelow(table, column, below, limit);
    }

private:
    std::unique_ptr<CVDatabase> m_database;
    HostMetrics& m_metrics;
};

}  // namespace

// The returned function captures `this` and may be called for several databases; each gets its own
// wrapper, and all report to this one object.
CVConnection::DatabaseLayer HostMetrics::CommitLayer() {
    return [this](std::unique_ptr<CVDatabase> database) -> std::unique_ptr<CVDatabase> {
        return std::make_unique<TimedDatabase>(std::move(database), *this);
    };
}
