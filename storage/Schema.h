// Schema: the host's tables, stated once for every backend, and the check that a table found in a
// database has the shape the host writes.
//
// The counter and the submissions are the department's numbering; the delivery keys (the record
// of the answers given to deliveries that may come again, DeliveryKeys.h in intake/) are the
// host's own, created when missing in a database that has the other two, and may be emptied.
//
// The statements quote their names, so that a server that folds unquoted names (PostgreSQL folds
// to lower case) keeps them exactly as written; SQLite accepts the same text. A table that exists
// already is left alone by CREATE TABLE IF NOT EXISTS, which is why Connect() checks its columns:
// the host reads the counter as field 1 and writes the submission by column name, so a table with
// other columns would take the number or the document into the wrong place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Text.h"

// An identifier quoted for SQL, so that any table or column name is taken as a name: the one
// quoting of both engines (SQLite and PostgreSQL both follow the standard's double quotes).
inline std::string QuoteIdentifier(std::string_view name) {
    std::string quoted = "\"";
    for (char c : name) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

struct SchemaTable {
    const char* name;
    const char* create;
    std::vector<std::string> columns;  // in order; the first is the key
    bool numbering = true;             // part of the numbering (see DatabaseFileGuard.h)
};

// The table of delivery keys: "key:" and the client's Idempotency-Key, or "bytes:" and the
// digest, for the last accepted delivery of those bytes; the SHA-256 (hex) of the delivered
// bytes; the number answered (empty while a delivery holds the claim, or after it gave up);
// the claim of the delivery being handled (empty once it is answered); Unix seconds of the claim
// or of the answer.
inline constexpr const char* kDeliveryKeyTable = "CVBHost_DeliveryKeys";

inline const std::vector<SchemaTable>& HostSchema() {
    static const std::vector<SchemaTable> tables = {
        {"BuildControl_SAPCounter",
         "CREATE TABLE IF NOT EXISTS \"BuildControl_SAPCounter\"("
         "\"CounterKey\" TEXT PRIMARY KEY, \"CounterValue\" TEXT)",
         {"CounterKey", "CounterValue"}},
        {"BuildControl_Submitaplan",
         "CREATE TABLE IF NOT EXISTS \"BuildControl_Submitaplan\"("
         "\"SAPID\" TEXT PRIMARY KEY, \"MISRef\" TEXT, \"SAPXML\" TEXT, \"DateAccepted\" TEXT, "
         "\"AppType\" TEXT)",
         {"SAPID", "MISRef", "SAPXML", "DateAccepted", "AppType"}},
        {kDeliveryKeyTable,
         "CREATE TABLE IF NOT EXISTS \"CVBHost_DeliveryKeys\"("
         "\"DeliveryKey\" TEXT PRIMARY KEY, \"Digest\" TEXT, \"SAPID\" TEXT, \"Claim\" TEXT, "
         "\"Recorded\" BIGINT)",
         {"DeliveryKey", "Digest", "SAPID", "Claim", "Recorded"},
         false},
    };
    return tables;
}

// Empty when `found` (the table's columns in order) starts with the columns the host expects
// (extra columns after them are allowed); else what is wrong, as "the column SAPXML is missing"
// or "the column CounterValue is not in position 2", for a message that names the table.
inline std::string SchemaMismatch(const SchemaTable& table, const std::vector<std::string>& found) {
    auto same = [](const std::string& a, const std::string& b) {
        return cvb::EqualsIgnoringAsciiCase(a, b);
    };
    std::string missing;
    for (const std::string& column : table.columns) {
        bool present = false;
        for (const std::string& have : found) present = present || same(have, column);
        if (!present) missing += (missing.empty() ? "" : ", ") + column;
    }
    std::string expected;
    for (const std::string& column : table.columns)
        expected += (expected.empty() ? "" : ", ") + column;
    if (!missing.empty())
        return "the column" + std::string(missing.find(',') == std::string::npos ? " " : "s ") +
               missing + (missing.find(',') == std::string::npos ? " is" : " are") +
               " missing (the host needs the columns " + expected + ", in this order)";
    for (size_t i = 0; i < table.columns.size(); ++i)
        if (!same(found[i], table.columns[i]))
            return "the column " + table.columns[i] + " is not in position " +
                   std::to_string(i + 1) + " (the host needs the columns " + expected +
                   ", in this order)";
    return {};
}
