// RegistrySteps: the steps of CRegistry as free functions. An object's state is a plain KeyState
// that the object owns; the steps that need it take it, with the ErrorReport through which their
// traps report a failure (CRegistry's RaiseError, which raises its Error event). Internal to
// support/: CRegistry (CRegistry.h) owns one KeyState and forwards each of its internal members
// to the step of the same name; nothing else should, apart from the steps' own tests.
//
// The stateless steps (the lookups in the cached tables, the listing of an open key, the walk that
// deletes a key tree, the failures of the class's own steps) either answer or throw a Failure (the
// class's classic runtime failures below, or the registry's answers as CRegistry words them);
// none reports itself, except that DeleteKeyTree hands a failure caught at any depth of its walk
// to `report` and goes on as the walk says. The stateful steps run their parts under traps of
// their own, as the members they stand for: after a report they carry on or answer a failure
// result, and only CreateEx and GetKeyInfo pass a failure on to their caller, after reporting it.
// All call the registry functions (platform/registry) from the caller's thread; a KeyState is used
// from one thread at a time, and the key it holds (m_lngKeyHandle) is its owner's to close.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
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

// The state of one CRegistry object, each field as a new object holds it before its set-up
// (ClassInitialize): the current key (root, path below it, whether opening creates it), the key it
// holds open (0 = none) and the cache of the last listing: the REG_SZ values in enumeration order
// with an empty row after them, the sub-key names from element 1 on, and their counts.
// m_strProcdureName is written by the setter of Default only. A plain value: copying one does not
// copy the key it holds, so only one copy may close it.
struct KeyState {
    HKEY m_lngRoot = 0;
    std::string m_strKey;
    int16_t m_blnAutoCreate = 0;
    std::string m_strProcdureName;
    int16_t m_intSubKeyCount = 0;
    int16_t m_intValueCount = 0;
    HKEY m_lngKeyHandle = 0;
    std::vector<ValueRow> m_astrValues;
    std::vector<std::string> m_astrSubKeys;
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

// Where a trap reports the failure it caught, with its procedure text ("Name.OpenKey"). It runs
// to its end before the step goes on; it must not throw.
using ErrorReport = std::function<void(const std::string& vstrProcedure, const Failure& failure)>;

// Runs one step under the trap of `vstrProcedure`: a failure is reported and the caller goes on
// with its next step. Answers whether the step ran to its end.
template <class StepFunction>
bool Trap(const ErrorReport& report, const char* vstrProcedure, StepFunction&& step) {
    try {
        step();
        return true;
    } catch (...) {
        report(vstrProcedure, CurrentFailure());
        return false;
    }
}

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

// ---- The steps on an object's state, each under the name of the member it stands for ----
// Booleans are 16-bit: -1 true, 0 false. Unless it says otherwise, a step reports a failure of one
// of its parts under its own procedure text ("Name." and its name) and goes on with the next part.

// The set-up of a new object ("Name.Class_Initialize"): AutoCreate true, Root HKEY_LOCAL_MACHINE
// through its setter (with an empty Key that makes no registry call), one empty row and one empty
// element in the tables. Everything else keeps the values of a new KeyState.
void ClassInitialize(KeyState& state, const ErrorReport& report);

// As CreateKeyHandle, under the trap of "Name.GetKeyHandle" (0 after a failure); touches no state.
HKEY GetKeyHandle(HKEY vlngParentKey, const std::string& vstrSubKey, const ErrorReport& report);

// Creates or opens the current key with class "1" and access 63, holding it in m_lngKeyHandle (a
// key held before is closed first): answers the disposition, REG_CREATED_NEW_KEY or
// REG_OPENED_EXISTING_KEY. When the registry refuses, reports "Name.CreateEx" (-2147220991
// "Cannot Open Parent Key" for ERROR_BADKEY, -2147220983 "Unknown Error: " and the answer
// otherwise), keeps the held key as it was and throws -2147220983 "Unknown Error: " and the answer.
int16_t CreateEx(KeyState& state, const ErrorReport& report);

// Closes the held key, then opens the current key into m_lngKeyHandle: through CreateEx while
// m_blnAutoCreate is true (with access 63; its failure reported by it and then as "Name.OpenKey"),
// otherwise with `vlngAccess` (a refusal is no failure). Answers -1 when a key is now held, else 0.
// With an empty m_strKey or a root 0 it only closes the held key and answers 0, making no other
// registry call and no report.
int16_t OpenKey(KeyState& state, REGSAM vlngAccess, const ErrorReport& report);

// Closes the held key, if any, and sets m_lngKeyHandle to 0 ("Name.CloseKey").
void CloseKey(KeyState& state, const ErrorReport& report);

// The listing: empties the tables to one empty row and one empty element and both counts to 0,
// closes the held key, opens the current key (creating it through CreateEx while m_blnAutoCreate
// is true, else opening it for listing), lists it as ListKey does and closes it. A failure of any
// part is reported as "Name.GetKeyInfo" and passed on as -2147220991 "Unable to open Key"; a
// listing that failed midway keeps the rows found so far and the key it opened held.
void GetKeyInfo(KeyState& state, const ErrorReport& report);

// Lists the current key again ("Name.Refresh").
void Refresh(KeyState& state, const ErrorReport& report);

// The property setters. Root stores the root, then opens the current key under it with access 31
// (held afterwards when that succeeds); Key stores the path, then lists it, the failure that the
// listing passes on reported as "Name.Key". AutoCreate and SubKeyCount store their argument and
// nothing else; Default stores its text in m_strProcdureName. ValueCount changes nothing: it
// reports -2147220985 "The Let Property is not available" as "Name.ValueCount".
void SetRoot(KeyState& state, HKEY vlngRoot, const ErrorReport& report);
void SetKey(KeyState& state, std::string vstrKey, const ErrorReport& report);
void SetAutoCreate(KeyState& state, int16_t vblnAutoCreate);
void SetSubKeyCount(KeyState& state, int16_t vintSubKeyCount);
void SetValueCount(KeyState& state, int16_t vintValueCount, const ErrorReport& report);
void SetDefault(KeyState& state, std::string vstrDefault, const ErrorReport& report);

// NameAt and SubKeyAt on the state's tables, under the traps of "Name.GetName" and
// "Name.GetSubKey".
std::string GetName(const KeyState& state, int16_t vintPosition, const ErrorReport& report);
std::string GetSubKey(const KeyState& state, int16_t vintPosition, const ErrorReport& report);

// FindValueData on the values table; a failure is reported as "Name.GetValue" and gives an empty
// text.
std::string GetValue(const KeyState& state, const Selector& vvarSelector,
                     const ErrorReport& report);

// Writes `vstrData` as the REG_SZ value named as ValueNameFor says, through OpenKey with access 6,
// and closes the key again. -1 when written; 0 when the registry refuses, when no key opens (with
// nothing closed), and when the name has no text form (reported; nothing is written, not even the
// key's default value). The tables are not listed again.
int16_t SetValue(KeyState& state, const Selector& vvarValueName, const std::string& vstrData,
                 const ErrorReport& report);

// Makes m_strKey JoinKeyPath(m_strKey, path), closes the held key and creates or opens the new key
// through CreateEx; when that succeeds and a value name is given, writes the value (data or an
// empty text) through SetValue. Closes the key in the end. -1 when the key was created or opened;
// 0 when CreateEx failed, its failure reported by it and then as "Name.Create", nothing written.
int16_t Create(KeyState& state, const std::string& vstrKeyPath,
               const std::optional<Selector>& vvarValueName,
               const std::optional<std::string>& vstrData, const ErrorReport& report);

// Opens the current key with access 31 (whatever the answer), deletes the value, closes the key and
// lists it again through GetKeyInfo. -1 when the value was deleted; 0 otherwise, and 0 when the
// listing failed (reported by it and then as "Name.DeleteValue"), even if the value is gone.
int16_t DeleteValue(KeyState& state, const std::string& vstrValueName, const ErrorReport& report);

// DeleteKeyAdv, whose status is not looked at: -1 (true) whatever was deleted, 0 only after a
// failure reported as "Name.DeleteKey".
int16_t DeleteKey(KeyState& state, const std::string& vstrSubKey, const ErrorReport& report);

// DeleteKeyTree below m_lngRoot, on m_strKey, failures of the walk reported as
// "Name.DeleteKeyAdv"; the held key and the tables are not touched.
int32_t DeleteKeyAdv(KeyState& state, const std::string& vstrSubKey, const ErrorReport& report);

}  // namespace cvb::registry
