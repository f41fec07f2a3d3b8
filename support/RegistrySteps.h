// RegistrySteps: the steps of CRegistry that need none of an object's state, as free functions:
// the lookups in the cached tables, the listing of an open key, the walk that deletes a key with
// everything below it, and the failures of the class's own steps. Internal to support/: CRegistry
// (CRegistry.h) calls them, each from the operation of the same purpose, and reports what they
// throw through its Error event; nothing else should.
//
// Each function either answers or throws a Failure (the class's classic runtime failures below,
// or the registry's answers as CRegistry words them); none raises an event itself, except that
// DeleteKeyTree hands a failure caught at any depth of its walk to `report` and goes on as the
// walk says. They call the registry functions (platform/registry) from the caller's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "platform/Failure.h"
#include "platform/registry/Registry.h"

namespace cvb::registry {

// One row of the cached values table: a REG_SZ value's name and data.
struct ValueRow {
    std::string Name;
    std::string Data;
};

// A selector that has no text form (like a Null): turning it into text fails with 13.
struct NullValue {};
// Selects a value: a 16-bit integer by its row in the values table, anything else by the name
// its text gives (a 32-bit integer by its decimal text).
using Selector = std::variant<int16_t, int32_t, std::string, NullValue>;

// The class's own failures, with source "CRegistry" and the classic runtime texts: 9 "Subscript
// out of range", 6 "Overflow", 13 "Type mismatch", 5 "Invalid procedure call or argument".
Failure SubscriptOutOfRange();
Failure Overflow();
Failure TypeMismatch();
Failure InvalidCall();
// The failure being handled, as CRegistry reports it (an index out of range as 9, anything not a
// Failure as 5); call only inside a catch handler.
Failure CurrentFailure();

// The text a selector stands for: a number's decimal text, a text as it is. Throws 13 for
// NullValue.
std::string SelectorText(const Selector& selector);

// GetValue's lookup: the data of the row at a position (throws 9 for a negative one or one past
// the table), or of the first row whose name equals the selector's text, letters compared
// upper-cased as the locale in force says (bytes that are not UTF-8 compared as they are); an
// empty text when no row has that name. Throws 13 for NullValue.
std::string FindValueData(const std::vector<ValueRow>& rows, const Selector& selector);

// SetValue's name: the name of the row at a position (an empty text, the key's default value,
// for a position outside the table), or the selector's text. Throws 13 for NullValue.
std::string ValueNameFor(const std::vector<ValueRow>& rows, const Selector& selector);

// GetName and GetSubKey: the name in the values table at `position`, the sub-key name at
// `position` + 1 (the first name is in element 1); an empty text outside the table, never a
// failure.
std::string NameAt(const std::vector<ValueRow>& rows, int16_t position);
std::string SubKeyAt(const std::vector<std::string>& subKeys, int16_t position);

// Create's key path: `path` below `key` ("key\path"), or `key` itself when `path` is the same.
std::string JoinKeyPath(const std::string& key, const std::string& path);

// GetKeyHandle's step: creates or opens `subKey` below `parent` with class "1" and access 63; the
// handle, which the caller owns and must close, or static_cast<HKEY>(-1) when the registry
// refuses. Throws only when the path has no ANSI form.
HKEY CreateKeyHandle(HKEY parent, const std::string& subKey);

// The listing of GetKeyInfo, on the open key `handle`, into tables that hold one empty row each
// (as GetKeyInfo leaves them): each REG_SZ value from position 0 until the first value of another
// type, as a row inserted before the empty last row, then every sub-key name appended after the
// empty first element. A listing that ends early (a key deleted meanwhile answers every position
// with a failure) keeps what it found. The counts are set only once their table is complete.
// Throws 5 for a text value of size 0 (no terminating zero to cut off) and 6 past 32767 entries,
// keeping the rows found before.
void ListKey(HKEY handle, std::vector<ValueRow>& values, int16_t& valueCount,
             std::vector<std::string>& subKeys, int16_t& subKeyCount);

// DeleteKeyAdv's walk: deletes `key`\`name` below `root` with every key below it, deepest first,
// through handles of its own. While it walks into a sub-key `key` is that sub-key's parent path,
// and it is set back after each one, so on return it is as before. Answers -1 when the key cannot
// be opened (nothing changes), else the status of the last deletion or of the enumeration that
// ended the walk: a sub-key that cannot be deleted, or an enumeration that answers anything but
// success or the end (a name of the full 255 characters never fits), ends it rather than finding
// the same sub-key again. A failure thrown inside one level is handed to `report`, with `key` set
// back; that level then answers the status it had.
int32_t DeleteKeyTree(HKEY root, std::string& key, const std::string& name,
                      const std::function<void(const Failure&)>& report);

}  // namespace cvb::registry
