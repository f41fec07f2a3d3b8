// HostMetrics: what the host counts and measures for monitoring, and its text in the Prometheus
// exposition format (GET /metrics):
//
//   cvbhost_deliveries_total{result="-1"}      deliveries by the result code they were answered
//                                              with (-1, 0, 1, 6, 7; any other code: "other")
//   cvbhost_accepted_submissions_total         submissions accepted and stored (result -1)
//   cvbhost_delivery_duration_seconds          histogram: how long the host took over a delivery
//   cvbhost_commit_duration_seconds{table=...} histogram: how long each commit took
//   cvbhost_gate_refusals_total{status="413"}  requests the gate refused itself, by HTTP status
//   cvbhost_counter_value                      the counter's value as last seen (a commit of this
//                                              host or a health check)
//   cvbhost_database_up                        1 when the last health check (each GET /metrics
//                                              and GET /healthz) reached the database
//   cvbhost_start_time_seconds                 when the host started (Unix time)
//   cvbhost_build_info{version="1.0.0"}        always 1
//
// Counters and histograms are the prometheus-cpp core library's, which also writes the text.
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "storage/CVConnection.h"

class HostMetrics {
public:
    explicit HostMetrics(const std::string& version, std::chrono::system_clock::time_point start =
                                                         std::chrono::system_clock::now());
    ~HostMetrics();
    HostMetrics(const HostMetrics&) = delete;
    HostMetrics& operator=(const HostMetrics&) = delete;

    // A delivery answered with `result`, after `took` in the host; `stored`: it stored a row of its
    // own (a -1 for a document already handled, or answered from the record, stored none).
    void Delivered(int32_t result, std::chrono::nanoseconds took, bool stored);
    // A request the gate answered with `status` without passing it on.
    void Refused(int status);
    // A commit of `table` that took `took` (successful or not).
    void Committed(const std::string& table, std::chrono::nanoseconds took);
    // The counter's value as read or written, read as the handler reads it (cvb::CounterValue: an
    // empty counter is 0); a text the handler would refuse is not shown.
    void CounterSeen(const std::string& value);
    // The outcome of a health check.
    void DatabaseUp(bool up);

    // A layer for CVConnection::Interpose that times every Save() of every table as a commit and
    // notes the counter's value once its Save() succeeded.
    CVConnection::DatabaseLayer CommitLayer();

    // Everything above in the text exposition format (version 0.0.4).
    std::string Text() const;

    // The content type of Text().
    static constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
