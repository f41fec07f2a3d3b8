// CVTable: one table of the department database, opened through CVConnection::OpenTable for one
// use and released after Close().
//
// OpenRecord() starts a transaction that locks the record with the given key (so a read-
// increment-write between OpenRecord() and Save() is atomic, also between several hosts on one
// database) and makes it current, or a new empty record with that key when there is none. Field
// position 0 is the key column; positions follow the table's columns in order. Save() writes the
// current record and commits; Close() rolls back anything not saved. Destroying an open table
// rolls back too.
// Durability: Save() returns once the commit is durable, except where the connection opened the
// table as CommitDurability::CoveredByNext (the counter table BuildControl_SAPCounter, a row of a
// group commit; see CommitDurabilityOf in CVConnection.h), whose commit skips its own flush: the
// durable commit that follows flushes the same log and so covers it, and a counter value lost
// with the machine was never written into a stored row; or JoinsNext, whose commit is the next
// record's. One flush per accepted submission, or per batch of them.
// Every failure of the database is thrown as a Failure whose description says what went wrong
// (never a password). Used from one thread at a time.
#pragma once

#include <cstdint>
#include <string>

// OpenRecord()'s flag: the record joins the transaction of the record that another table of the
// same connection holds open (and that table's lock: the embedded engine's write lock, or the
// server's lock of this record, taken now). Its Save() writes without committing; the holder's
// Save() commits both, the holder's Close() rolls both back. Refused (3021) when no other table
// holds a record open.
inline constexpr int32_t kJoinTransaction = 1;

class CVTable {
public:
    virtual ~CVTable() = default;

    // Makes the record with `key` current (a new empty record when there is none), locking it
    // until Save() or Close(). Returns 0. `flags` is 0 or kJoinTransaction; `options` is
    // reserved ("").
    virtual int32_t OpenRecord(const std::string& key, int32_t flags,
                               const std::string& options) = 0;

    // The text of the field at `position` of the current record; empty in a new record.
    // Throws Failure for a position outside the table's columns or with no current record.
    virtual std::string GetField(int32_t position) = 0;

    // Sets the field at `position` of the current record; a later GetField() returns the text.
    // The text is taken by value so that a whole document can be moved in, not copied.
    virtual void SetField(int32_t position, std::string text) = 0;

    // Sets the named field (column name, compared without regard to letter case).
    // Throws Failure for an unknown name.
    virtual void SetFieldByName(const std::string& name, std::string text) = 0;

    // True when the current record was found in the table, false for a new one.
    virtual bool RecordExists() const = 0;

    // Writes the current record, new or changed, and commits. Returns 0. `options` is reserved.
    virtual int32_t Save(const std::string& options) = 0;

    // Ends the use of the table, rolling back whatever was not saved. Never throws.
    virtual void Close() = 0;
};
