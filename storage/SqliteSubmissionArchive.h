// SqliteSubmissionArchive: SubmissionArchive over the embedded SQLite file.
//
// Opens the file with SQLITE_OPEN_READONLY (never creating it) and holds one read transaction
// for its whole life: in WAL mode that is a snapshot of the last commit before it began, which
// the hosts' later commits neither change nor wait for. A file in the middle of another
// connection's write (rollback-journal mode) is waited for up to the busy timeout.
#pragma once

#include <filesystem>
#include <memory>

#include "storage/SubmissionArchive.h"

struct SqliteArchiveSession;

class SqliteSubmissionArchive : public SubmissionArchive {
public:
    // Throws Failure naming the file when it is missing, is no database or lacks the tables;
    // its number is kFailurePermissionDenied when the file, its folder or its write-ahead log's
    // index is out of this user's reach.
    static std::unique_ptr<SqliteSubmissionArchive> Open(const std::filesystem::path& file,
                                                         int busyTimeoutMs);
    ~SqliteSubmissionArchive() override;

    std::optional<std::string> CounterValue() override;
    void ForEach(bool withDocument,
                 const std::function<bool(const StoredSubmission&)>& visit) override;
    std::vector<StoredSubmission> Find(const std::string& number) override;
    void ForEachDeliveryKey(const std::function<bool(const StoredDeliveryKey&)>& visit) override;
    std::string Describe() const override;

private:
    explicit SqliteSubmissionArchive(std::unique_ptr<SqliteArchiveSession> session);
    std::unique_ptr<SqliteArchiveSession> m_session;
};
