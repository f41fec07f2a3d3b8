// PgSubmissionArchive: SubmissionArchive over a PostgreSQL database the hosts share.
//
// Connects as the host does (PgReader: the same server forms, TLS settings, timeouts and password
// sources), with every transaction read-only, and holds one REPEATABLE READ READ ONLY transaction
// for its whole life: a snapshot taken by its first statement, which the hosts' later commits
// neither change nor wait for. Rows come in the order of their numbers ("1", "BCUID-2", ...),
// since a server table keeps no order of insertion; documents are read one row at a time.
#pragma once

#include <memory>

#include "storage/PgDatabase.h"
#include "storage/SubmissionArchive.h"

class PgSubmissionArchive : public SubmissionArchive {
public:
    // Throws Failure naming the server and database when it cannot be reached or lacks the tables.
    static std::unique_ptr<PgSubmissionArchive> Open(const PgSettings& settings,
                                                     const std::string& application,
                                                     int statementTimeoutMs);
    ~PgSubmissionArchive() override;

    std::optional<std::string> CounterValue() override;
    void ForEach(bool withDocument,
                 const std::function<bool(const StoredSubmission&)>& visit) override;
    std::vector<StoredSubmission> Find(const std::string& number) override;
    void ForEachDeliveryKey(const std::function<bool(const StoredDeliveryKey&)>& visit) override;
    std::string Describe() const override;

private:
    PgSubmissionArchive(std::unique_ptr<PgReader> reader, std::string description);
    std::unique_ptr<PgReader> m_reader;
    std::string m_description;
};
