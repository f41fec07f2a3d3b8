/*
 * Reads the stored counter, submissions and delivery keys over one PgReader whose transaction
 * Open() begins and nothing here ends, so answers from separate calls agree with each other.
 * Open() hands out an object only once the counter and submission tables are found. Queries select
 * columns in a fixed order, which RowOf() and Text() read back by position; rows pass one at a
 * time to the caller's visitor, except in Find(), which collects them.
 */
#include "storage/PgSubmissionArchive.h"

#include <charconv>
#include <utility>

#include "platform/Failure.h"
#include "storage/CVConnection.h"
#include "storage/Schema.h"

namespace {

constexpr const char* kSource = "SubmissionArchive";

// RowOf() reads these by position, 0 to 4, so a change of order must be made in both. The size is
// computed on the server, so a listing can show it without fetching the document; callers that
// want the document append SAPXML as column 5.
constexpr const char* kColumns =
    "SELECT \"SAPID\", \"MISRef\", \"DateAccepted\", \"AppType\", octet_length(\"SAPXML\")";
// By the number's digits, then by its text: "1", "BCUID-2", ..., "BCUID-10"; rows of other forms
// after them.
constexpr const char* kOrder =
    " ORDER BY substring(\"SAPID\" from '[0-9]+$')::numeric NULLS LAST, \"SAPID\"";

// NULL and a column the query did not select both become an empty string, so callers cannot tell
// them from empty text.
std::string Text(const PgReader::Row& row, size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string();
}

// Pass withDocument only when the query appended SAPXML; otherwise column 5 is absent and the
// document stays empty.
StoredSubmission RowOf(const PgReader::Row& row, bool withDocument) {
    StoredSubmission submission;
    submission.number = Text(row, 0);
    submission.misRef = Text(row, 1);
    submission.dateAccepted = Text(row, 2);
    submission.type = Text(row, 3);
    const std::string size = Text(row, 4);
    // With a NULL document the size text is empty, from_chars parses nothing and documentBytes
    // keeps its initial value.
    std::from_chars(size.data(), size.data() + size.size(), submission.documentBytes);
    if (withDocument) submission.document = Text(row, 5);
    return submission;
}

}  // namespace

PgSubmissionArchive::PgSubmissionArchive(std::unique_ptr<PgReader> reader, std::string description)
    : m_reader(std::move(reader)), m_description(std::move(description)) {}

PgSubmissionArchive::~PgSubmissionArchive() = default;

std::unique_ptr<PgSubmissionArchive> PgSubmissionArchive::Open(const PgSettings& settings,
                                                               const std::string& application,
                                                               int statementTimeoutMs) {
    std::unique_ptr<PgReader> reader = PgReader::Connect(settings, application, statementTimeoutMs);
    const std::string description =
        "PostgreSQL database \"" + settings.database + "\" on " + reader->Place();
    const std::string context = "Cannot read the " + description;
    // Must precede every query: REPEATABLE READ fixes the snapshot at the first statement after
    // it, here the table count below.
    reader->Execute("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY", context);
    int found = 0;
    reader->Each(
        "SELECT count(*) FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
        "tablename IN ($1, $2)",
        {kCounterTable, kSubmissionTable}, context, [&found](const PgReader::Row& row) {
            found = row.empty() || !row[0] ? 0 : std::stoi(*row[0]);
            return true;
        });
    // The names differ, so 2 means both exist in the current schema; 0 or 1 means a table is
    // missing. The delivery key table is not required here, since ForEachDeliveryKey() copes
    // without it.
    if (found != 2)
        throw Failure(kFailureNoSuchTable, kSource,
                      "The " + description + " lacks the tables " + std::string(kCounterTable) +
                          " and " + kSubmissionTable);
    // The constructor is private, so std::make_unique could not call it.
    return std::unique_ptr<PgSubmissionArchive>(
        new PgSubmissionArchive(std::move(reader), description));
}

// Returns nullopt both when the counter row is absent and when its value is NULL.
std::optional<std::string> PgSubmissionArchive::CounterValue() {
    std::optional<std::string> value;
    m_reader->Each(
        "SELECT \"CounterValue\" FROM \"BuildControl_SAPCounter\" WHERE \"CounterKey\" = 'Counter'",
        {}, "Cannot read the counter of the " + m_description, [&value](const PgReader::Row& row) {
            if (!row.empty()) value = row[0];
            return false;
        });
    return value;
}

void PgSubmissionArchive::ForEach(bool withDocument,
                                  const std::function<bool(const StoredSubmission&)>& visit) {
    // The visitor's answer is passed straight on, so returning false ends the reading early.
    m_reader->Each(std::string(kColumns) + (withDocument ? ", \"SAPXML\"" : "") +
                       " FROM \"BuildControl_Submitaplan\"" + kOrder,
                   {}, "Cannot read the submissions of the " + m_description,
                   [&](const PgReader::Row& row) { return visit(RowOf(row, withDocument)); });
}

std::vector<StoredSubmission> PgSubmissionArchive::Find(const std::string& number) {
    std::vector<StoredSubmission> rows;
    m_reader->Each(std::string(kColumns) +
                       ", \"SAPXML\" FROM \"BuildControl_Submitaplan\" WHERE \"SAPID\" = $1" +
                       kOrder,
                   {number}, "Cannot read the submissions of the " + m_description,
                   [&rows](const PgReader::Row& row) {
                       rows.push_back(RowOf(row, true));
                       return true;
                   });
    return rows;
}

void PgSubmissionArchive::ForEachDeliveryKey(
    const std::function<bool(const StoredDeliveryKey&)>& visit) {
    const std::string context = "Cannot read the delivery keys of the " + m_description;
    bool exists = false;
    // Looked up first because selecting from a missing table would be an error, and PostgreSQL
    // then refuses every later statement of the transaction, which all the other reads share.
    m_reader->Each(
        "SELECT 1 FROM pg_catalog.pg_tables WHERE schemaname = current_schema() AND "
        "tablename = $1",
        {kDeliveryKeyTable}, context, [&exists](const PgReader::Row&) {
            exists = true;
            return false;
        });
    if (!exists) return;
    m_reader->Each(
        "SELECT \"DeliveryKey\", \"Digest\", \"SAPID\", \"Claim\", \"Recorded\" FROM \"" +
            std::string(kDeliveryKeyTable) + "\" ORDER BY \"Recorded\", \"DeliveryKey\"",
        {}, context, [&visit](const PgReader::Row& row) {
            return visit(StoredDeliveryKey{Text(row, 0), Text(row, 1), Text(row, 2), Text(row, 3),
                                           Text(row, 4)});
        });
}

std::string PgSubmissionArchive::Describe() const {
    return m_description;
}
