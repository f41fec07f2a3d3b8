// RecordTable: what every engine's table shares, the current record and the checks of the CVTable
// calls that need no database: the order of the calls, field positions and column names.
//
// An engine's table derives from it: its OpenRecord() calls CheckOpenRecord() first, loads the
// record into m_fields (one entry per column, empty for NULL) with m_exists and m_key, and sets
// m_hasRecord; its Save() writes m_fields. Columns() names the table's columns in order, as the
// engine knows them now. Failures are Failure objects with source "CVTable":
//   9      a field position or column name outside the table
//   3021   a call out of order (no current record, the table closed, a record still open)
// (kFailureSubscriptOutOfRange and kFailureNoCurrentRecord, platform/Failure.h). Used from one
// thread at a time, as every CVTable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/Failure.h"
#include "storage/CVTable.h"

class RecordTable : public CVTable {
public:
    std::string GetField(int32_t position) override;
    void SetField(int32_t position, std::string text) override;
    void SetFieldByName(const std::string& name, std::string text) override;
    bool RecordExists() const override { return m_exists; }

protected:
    explicit RecordTable(std::string name) : m_name(std::move(name)) {}

    // The table's columns in order.
    virtual const std::vector<std::string>& Columns() const = 0;

    // Throws unless OpenRecord() may start: the table is open and holds no record.
    void CheckOpenRecord() const;
    // Throws unless the table is open and holds a current record.
    void RequireRecord(const char* call) const;
    Failure OutOfOrder(const char* call, const std::string& why) const;

    std::string m_name;
    bool m_closed = false;
    bool m_hasRecord = false;
    bool m_exists = false;
    std::string m_key;  // as opened, so that a changed field 0 still writes the right row
    std::vector<std::optional<std::string>> m_fields;

private:
    size_t CheckedPosition(const char* call, int32_t position) const;
};
