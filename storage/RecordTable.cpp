/*
 * Keeps the current record's fields in memory and guards access to them, so that engines only have
 * to load and write m_fields. Each field call first requires an open table with a current record,
 * then resolves a position or column name, and throws a Failure before changing anything if either
 * step fails.
 */
#include "storage/RecordTable.h"

#include "platform/Text.h"

namespace {

constexpr const char* kSource = "CVTable";

}  // namespace

// A NULL field reads as an empty string.
std::string RecordTable::GetField(int32_t position) {
    RequireRecord("GetField");
    return m_fields[CheckedPosition("GetField", position)].value_or(std::string());
}

// The field always ends up holding a value: setting empty text stores an empty string, not NULL.
void RecordTable::SetField(int32_t position, std::string text) {
    RequireRecord("SetField");
    m_fields[CheckedPosition("SetField", position)] = std::move(text);
}

void RecordTable::SetFieldByName(const std::string& name, std::string text) {
    RequireRecord("SetFieldByName");
    const std::vector<std::string>& columns = Columns();
    // Bounded by both lists, since the engine's columns as known now may outnumber the fields
    // loaded with the record.
    for (size_t i = 0; i < columns.size() && i < m_fields.size(); ++i) {
        if (cvb::EqualsIgnoringAsciiCase(columns[i], name)) {
            m_fields[i] = std::move(text);
            return;
        }
    }
    throw Failure(kFailureSubscriptOutOfRange, kSource,
                  "SetFieldByName: the table " + m_name + " has no column \"" + name + "\"");
}

void RecordTable::CheckOpenRecord() const {
    if (m_closed) throw OutOfOrder("OpenRecord", "the table is closed");
    if (m_hasRecord)
        throw OutOfOrder("OpenRecord",
                         "the record \"" + m_key + "\" is still open; Save or Close it first");
}

void RecordTable::RequireRecord(const char* call) const {
    // Checked first, so that a closed table is reported as closed rather than as lacking a record.
    if (m_closed) throw OutOfOrder(call, "the table is closed");
    if (!m_hasRecord) throw OutOfOrder(call, "no current record (OpenRecord first)");
}

// Builds the failure without throwing it; callers write the throw themselves.
Failure RecordTable::OutOfOrder(const char* call, const std::string& why) const {
    return Failure(kFailureNoCurrentRecord, kSource,
                   std::string(call) + " on " + m_name + ": " + why);
}

// With five fields, 0 to 4 pass while 5 and -1 are refused. The sign is tested before the cast,
// which would turn -1 into a huge unsigned number.
size_t RecordTable::CheckedPosition(const char* call, int32_t position) const {
    if (position < 0 || static_cast<size_t>(position) >= m_fields.size())
        throw Failure(kFailureSubscriptOutOfRange, kSource,
                      std::string(call) + ": field position " + std::to_string(position) +
                          " is outside the table " + m_name + " (0 to " +
                          std::to_string(m_fields.size() - 1) + ")");
    return static_cast<size_t>(position);
}
