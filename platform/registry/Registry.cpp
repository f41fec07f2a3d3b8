// The registry functions over one SQLite file.
//
// Every key is a row of `keys` (its parent's id, its name as given, its folded name, its class
// text and its last write time); every value a row of `vals` (its key, its place in creation
// order, its name, folded name, type and data). The five hives are the rows 1 to 4 and 6, one per
// predefined root, so a hive root always exists. Key ids are never reused (AUTOINCREMENT): a
// handle remembers the id of its key, and a key deleted and created again under the same name is
// a different key, so the old handle answers 1018 as it would on Windows.
//
// Each call runs in its own transaction and keeps nothing of the store between calls, so another
// process's changes show at once. A call that writes first checks everything in a read
// transaction and only then takes the write lock (BEGIN IMMEDIATE) and does it again: the answers
// for missing keys, refused keys and deleted handles then do not depend on the store being
// writable, and a writer never has to upgrade a read snapshot (which SQLite refuses at once with
// SQLITE_BUSY instead of waiting).
#include "platform/registry/Registry.h"

#include <pthread.h>
#include <pwd.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/AnsiCodePage.h"
#include "platform/Failure.h"
#include "platform/SqliteHandle.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

// ERROR_REGISTRY_IO_FAILED: the store cannot be read (or written for a reason other than being
// read-only). Windows answers it when a hive file fails.
constexpr LONG kErrorRegistryIoFailed = 1016;

// A write call's body answers this in its read pass when everything checks and the write can go.
constexpr LONG kNeedsWrite = -1;

constexpr size_t kMaxKeyNameChars = 255;
constexpr size_t kMaxValueNameChars = 16383;

constexpr REGSAM kAllAccess = 0xFFFFFFFFu;
constexpr REGSAM kGenericRead = 0x80000000u;
constexpr REGSAM kGenericWrite = 0x40000000u;
constexpr REGSAM kGenericAll = 0x10000000u;
constexpr REGSAM kMaximumAllowed = 0x02000000u;

constexpr HKEY kFirstHandle = 0x100;
constexpr HKEY kLastHandle = 0x7FFFFFFCu;

// 100-nanosecond intervals between 1601-01-01 and 1970-01-01.
constexpr int64_t kFileTimeEpochOffset = 116444736000000000LL;

struct StoreError {
    int rc;
    bool writing;
};

// ---------------------------------------------------------------------------------------------
// Names

bool IsAscii(std::string_view s) {
    for (unsigned char c : s)
        if (c >= 0x80) return false;
    return true;
}

// Decodes UTF-8 (as iconv produces it); false for anything malformed.
bool DecodeUtf8(std::string_view s, std::u32string& out) {
    out.clear();
    char32_t code;
    for (size_t i = 0; i < s.size();) {
        const size_t length = cvb::utf8::Decode(s, i, code);
        if (length == 0) return false;
        out.push_back(code);
        i += length;
    }
    return true;
}

// The upper case of the letters that the ANSI code pages in use hold (Latin, Greek, Cyrillic).
// A fixed table rather than towupper(): the folded name is stored, so it must not depend on the
// locale of whichever process wrote it.
char32_t UpperCodePoint(char32_t c) {
    if (c >= U'a' && c <= U'z') return c - 0x20;
    if (c < 0x80) return c;
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 0x20;
    if (c == 0xFF) return 0x178;
    if ((c >= 0x100 && c <= 0x12F) || (c >= 0x132 && c <= 0x137) || (c >= 0x14A && c <= 0x177))
        return (c & 1) ? c - 1 : c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
    if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 0x20;
    if (c == 0x3AC) return 0x386;
    if (c >= 0x3AD && c <= 0x3AF) return c - 0x25;
    if (c == 0x3CC) return 0x38C;
    if (c >= 0x3CD && c <= 0x3CE) return c - 0x3F;
    if (c >= 0x430 && c <= 0x44F) return c - 0x20;
    if (c >= 0x450 && c <= 0x45F) return c - 0x50;
    if (c >= 0x460 && c <= 0x481) return (c & 1) ? c - 1 : c;
    return c;
}

// The name as decoded from the ANSI code page, when it decodes and encodes back unchanged.
std::optional<std::u32string> DecodeAnsi(std::string_view name) {
    std::string utf8 = cvb::FromAnsi(name);
    if (cvb::ToAnsi(utf8) != name) return std::nullopt;
    std::u32string cps;
    if (!DecodeUtf8(utf8, cps)) return std::nullopt;
    return cps;
}

// The form in which names are compared and ordered. A name that does not decode in the code
// page in force keeps its non-ASCII bytes as they are, behind a byte that UTF-8 never holds, so
// it never meets the folded form of another name.
std::string Fold(std::string_view name) {
    if (IsAscii(name)) return cvb::UpperAscii(name);
    auto cps = DecodeAnsi(name);
    if (!cps) return "\xFF" + cvb::UpperAscii(name);
    std::string out;
    for (char32_t c : *cps) cvb::utf8::Append(UpperCodePoint(c), out);
    return out;
}

size_t CharCount(std::string_view name) {
    if (IsAscii(name)) return name.size();
    auto cps = DecodeAnsi(name);
    return cps ? cps->size() : name.size();
}

// Splits a sub-key path. A leading '\' (or an empty part inside) is a bad path; one trailing '\'
// is accepted, as Windows does.
LONG SplitPath(const char* path, std::vector<std::string>& parts) {
    parts.clear();
    if (!path || !*path) return ERROR_SUCCESS;
    std::string_view rest(path);
    if (rest.front() == '\\') return ERROR_BAD_PATHNAME;
    if (rest.back() == '\\') rest.remove_suffix(1);
    while (true) {
        size_t cut = rest.find('\\');
        std::string_view part = rest.substr(0, cut);
        if (part.empty()) return ERROR_BAD_PATHNAME;
        if (CharCount(part) > kMaxKeyNameChars) return ERROR_INVALID_PARAMETER;
        parts.emplace_back(part);
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    return ERROR_SUCCESS;
}

bool IsPredefined(HKEY h) {
    return h >= HKEY_CLASSES_ROOT && h <= HKEY_DYN_DATA;
}
bool NamesNoHive(HKEY h) {
    return h == HKEY_PERFORMANCE_DATA || h == HKEY_DYN_DATA;
}
int64_t HiveId(HKEY root) {
    return static_cast<int64_t>(root - HKEY_CLASSES_ROOT) + 1;
}
HKEY RootOf(int64_t hive) {
    return HKEY_CLASSES_ROOT + static_cast<HKEY>(hive - 1);
}

REGSAM MapAccess(REGSAM sam) {
    if (sam & (kGenericAll | kMaximumAllowed)) return kAllAccess;
    if (sam & kGenericRead) sam |= KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;
    if (sam & kGenericWrite) sam |= KEY_SET_VALUE | KEY_CREATE_SUB_KEY;
    return sam;
}

int64_t Now() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100 +
           kFileTimeEpochOffset;
}

void PutFileTime(FILETIME* ft, int64_t t) {
    if (!ft) return;
    ft->dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) & 0xFFFFFFFFu);
    ft->dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(t) >> 32);
}

// ---------------------------------------------------------------------------------------------
// SQLite

// A statement of the store on the shared wrapper. SQLite's failures leave it as StoreError, which
// says whether the step belonged to a write, for StoreFailure to answer.
class Statement {
public:
    Statement(sqlite3* db, const char* sql, bool writing)
        : m_stmt(Prepare(db, sql, writing)), m_writing(writing) {}

    Statement& Bind(int i, int64_t v) {
        Check(m_stmt.BindInt64(i, v));
        return *this;
    }
    // Blobs, never texts: names and data are ANSI bytes, not necessarily UTF-8, and length() of a
    // blob counts bytes.
    Statement& Bind(int i, std::string_view bytes) {
        Check(m_stmt.BindBlob(i, bytes));
        return *this;
    }
    bool Step() {
        int rc = m_stmt.Step();
        if (rc == SQLITE_ROW) return true;
        if (rc == SQLITE_DONE) return false;
        throw StoreError{rc, m_writing};
    }
    void Run() {
        while (Step()) {
        }
    }
    int64_t Int(int col) { return m_stmt.ColumnInt64(col); }
    std::string Bytes(int col) { return m_stmt.ColumnBlob(col); }

private:
    static SqliteStatement Prepare(sqlite3* db, const char* sql, bool writing) {
        try {
            return SqliteStatement(db, sql, "Registry", sql);
        } catch (const Failure& failure) {
            throw StoreError{failure.Number(), writing};
        }
    }
    void Check(int rc) {
        if (rc != SQLITE_OK) throw StoreError{rc, m_writing};
    }
    SqliteStatement m_stmt;
    bool m_writing;
};

void Exec(sqlite3* db, const char* sql, bool writing) {
    int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK) throw StoreError{rc, writing};
}

class Transaction {
public:
    Transaction(sqlite3* db, bool writing) : m_db(db), m_writing(writing) {
        Exec(db, writing ? "BEGIN IMMEDIATE" : "BEGIN", writing);
    }
    ~Transaction() {
        if (!m_done) sqlite3_exec(m_db, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    void Commit() {
        Exec(m_db, "COMMIT", m_writing);
        m_done = true;
    }

private:
    sqlite3* m_db;
    bool m_writing;
    bool m_done = false;
};

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS keys(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  class BLOB NOT NULL,
  written INTEGER NOT NULL);
CREATE UNIQUE INDEX IF NOT EXISTS keys_by_name ON keys(parent, fold);
CREATE TABLE IF NOT EXISTS vals(
  key INTEGER NOT NULL,
  seq INTEGER NOT NULL,
  name BLOB NOT NULL,
  fold BLOB NOT NULL,
  type INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY(key, fold)) WITHOUT ROWID;
CREATE INDEX IF NOT EXISTS vals_in_order ON vals(key, seq);
)sql";

const std::pair<HKEY, const char*> kHives[] = {
    {HKEY_CLASSES_ROOT, "HKEY_CLASSES_ROOT"},     {HKEY_CURRENT_USER, "HKEY_CURRENT_USER"},
    {HKEY_LOCAL_MACHINE, "HKEY_LOCAL_MACHINE"},   {HKEY_USERS, "HKEY_USERS"},
    {HKEY_CURRENT_CONFIG, "HKEY_CURRENT_CONFIG"},
};

std::filesystem::path DefaultStorePath() {
    std::filesystem::path base;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !*home) {
            const passwd* pw = getpwuid(getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::filesystem::path(home) / ".local" / "share";
    }
    return base / "cvbhost" / "registry.db";
}

// ---------------------------------------------------------------------------------------------
// The registry of this process: the store connection, the handle table and the hooks, all behind
// one mutex.

// A key as the hooks see it: its hive and its names below it.
struct KeyPath {
    int64_t hive;
    std::vector<std::string> names;
};

struct HandleEntry {
    int64_t id;
    REGSAM access;
};

class Registry {
public:
    // Never destroyed: objects that outlive main() may still call the registry. The store is
    // closed at exit (so SQLite folds its WAL back into the file) and opened again if a later
    // call needs it.
    static Registry& Instance() {
        static Registry* registry = new Registry();
        return *registry;
    }

    std::mutex mutex;

    void SetStorePath(const std::filesystem::path& file) {
        CloseStore();
        m_handles.clear();
        m_path = file;
    }
    std::filesystem::path StorePath() {
        if (m_path.empty()) m_path = DefaultStorePath();
        return m_path;
    }

    sqlite3* Db() {
        if (!m_db) OpenStore();
        return m_db;
    }

    // The answer the installed hooks give in place of the call, if any.
    std::optional<LONG> Intercept() { return m_hooks ? m_hooks->Intercept() : std::nullopt; }

    // Runs `body` in a read transaction; when it answers kNeedsWrite, again in a write
    // transaction, committed when it answers success.
    template <class Body>
    LONG Run(Body&& body) {
        sqlite3* db = Db();
        {
            Transaction read(db, false);
            LONG status = body(db, false);
            if (status != kNeedsWrite) return status;
        }
        Transaction write(db, true);
        LONG status = body(db, true);
        if (status == ERROR_SUCCESS) write.Commit();
        return status;
    }

    // The key a handle refers to, or the answer for a handle that refers to none.
    LONG Resolve(HKEY h, HandleEntry& out) const {
        if (h == 0) return ERROR_INVALID_HANDLE;
        if (IsPredefined(h)) {
            if (NamesNoHive(h)) return ERROR_BADKEY;
            out = {HiveId(h), kAllAccess};
            return ERROR_SUCCESS;
        }
        auto it = m_handles.find(h);
        if (it == m_handles.end()) return ERROR_INVALID_HANDLE;
        out = it->second;
        return ERROR_SUCCESS;
    }

    HKEY AddHandle(int64_t id, REGSAM access) {
        do {
            m_next = m_next >= kLastHandle ? kFirstHandle : m_next + 4;
        } while (m_handles.count(m_next));
        m_handles[m_next] = {id, MapAccess(access)};
        return m_next;
    }
    bool RemoveHandle(HKEY h) { return m_handles.erase(h) > 0; }

    void SetHooks(cvb::RegistryHooks* hooks) { m_hooks = hooks; }
    bool RefusesWrite(const KeyPath& path) const {
        return m_hooks && m_hooks->RefusesWrite(RootOf(path.hive), path.names);
    }

    // A child made by fork() must not use the parent's connection (SQLite forbids carrying one
    // across fork) nor find the mutex held by a thread that does not exist in it. The child
    // therefore forgets the connection without closing it (closing could disturb the parent's
    // files) and opens its own at its next call; its handles stay valid, as they name keys.
    static void BeforeFork() { Instance().mutex.lock(); }
    static void AfterForkInParent() { Instance().mutex.unlock(); }
    static void AfterForkInChild() {
        Registry& r = Instance();
        r.m_db = nullptr;
        r.mutex.unlock();
    }

private:
    Registry() {
        pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
        std::atexit(&CloseAtExit);
    }

    static void CloseAtExit() {
        Registry& r = Instance();
        std::lock_guard lock(r.mutex);
        r.CloseStore();
    }

    void OpenStore() {
        std::filesystem::path file = StorePath();
        std::error_code ec;
        if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), ec);
        try {
            m_db = Connect(file.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        } catch (const StoreError& e) {
            // A WAL store needs its -shm file; beside a store that may not be written, in a
            // folder that may not be written, there is none. Such a store is read as it stands
            // (SQLite's "immutable"), and every write is refused.
            int code = e.rc & 0xFF;
            if ((code != SQLITE_CANTOPEN && code != SQLITE_READONLY) ||
                !std::filesystem::exists(file, ec))
                throw;
            m_db = Connect("file:" + UriPath(file.string()) + "?mode=ro&immutable=1",
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
        }
    }

    static std::string UriPath(const std::string& path) {
        std::string out;
        for (char c : path) {
            if (c == '%' || c == '?' || c == '#') {
                char hex[4];
                std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
                out += hex;
            } else {
                out.push_back(c);
            }
        }
        return out;
    }

    // Opens the store and makes its tables and hives when they are missing.
    static sqlite3* Connect(const std::string& name, int flags) {
        sqlite3* db = nullptr;
        int rc = sqlite3_open_v2(name.c_str(), &db, flags, nullptr);
        if (rc != SQLITE_OK) {
            sqlite3_close(db);
            throw StoreError{rc, false};
        }
        sqlite3_busy_timeout(db, 10000);
        sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        sqlite3_exec(db, "PRAGMA synchronous=FULL", nullptr, nullptr, nullptr);
        try {
            bool hasSchema = false;
            {
                Statement q(db, "SELECT count(*) FROM sqlite_master WHERE name IN ('keys','vals')",
                            false);
                hasSchema = q.Step() && q.Int(0) == 2;
            }
            if (!hasSchema) {
                Transaction t(db, true);
                Exec(db, kSchema, true);
                for (const auto& [root, hive] : kHives) {
                    Statement ins(db,
                                  "INSERT OR IGNORE INTO keys(id, parent, name, fold, class, "
                                  "written) VALUES (?, 0, ?, ?, X'', ?)",
                                  true);
                    ins.Bind(1, HiveId(root)).Bind(2, hive).Bind(3, hive).Bind(4, Now()).Run();
                }
                t.Commit();
            }
        } catch (const StoreError&) {
            sqlite3_close(db);
            throw;
        }
        return db;
    }

    void CloseStore() {
        if (m_db) sqlite3_close(m_db);
        m_db = nullptr;
    }

    std::filesystem::path m_path;
    sqlite3* m_db = nullptr;
    std::map<HKEY, HandleEntry> m_handles;
    HKEY m_next = kFirstHandle - 4;
    cvb::RegistryHooks* m_hooks = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Store queries, run inside a Registry::Run body.

bool KeyExists(sqlite3* db, bool writing, int64_t id) {
    Statement q(db, "SELECT 1 FROM keys WHERE id = ?", writing);
    q.Bind(1, id);
    return q.Step();
}

std::optional<int64_t> FindChild(sqlite3* db, bool writing, int64_t parent,
                                 std::string_view folded) {
    Statement q(db, "SELECT id FROM keys WHERE parent = ? AND fold = ?", writing);
    q.Bind(1, parent).Bind(2, folded);
    if (!q.Step()) return std::nullopt;
    return q.Int(0);
}

KeyPath PathOf(sqlite3* db, bool writing, int64_t id) {
    KeyPath path{id, {}};
    while (true) {
        Statement q(db, "SELECT parent, name FROM keys WHERE id = ?", writing);
        q.Bind(1, id);
        if (!q.Step()) break;
        int64_t parent = q.Int(0);
        if (parent == 0) {
            path.hive = id;
            break;
        }
        path.names.push_back(q.Bytes(1));
        id = parent;
    }
    std::reverse(path.names.begin(), path.names.end());
    return path;
}

void Touch(sqlite3* db, int64_t id) {
    Statement q(db, "UPDATE keys SET written = ? WHERE id = ?", true);
    q.Bind(1, Now()).Bind(2, id).Run();
}

// Finds the key at `parts` below `start`; 2 when one of them is missing.
LONG Walk(sqlite3* db, bool writing, int64_t start, const std::vector<std::string>& parts,
          int64_t& id) {
    id = start;
    for (const std::string& part : parts) {
        auto child = FindChild(db, writing, id, Fold(part));
        if (!child) return ERROR_FILE_NOT_FOUND;
        id = *child;
    }
    return ERROR_SUCCESS;
}

// A store that cannot be written refuses writes as a read-only hive does (5); anything else
// that goes wrong with the file is an I/O failure of the registry.
LONG StoreFailure(const StoreError& e, bool writeCall) {
    if (!e.writing && !writeCall) return kErrorRegistryIoFailed;
    switch (e.rc & 0xFF) {
        case SQLITE_READONLY:
        case SQLITE_CANTOPEN:
        case SQLITE_PERM:
        case SQLITE_AUTH:
            return ERROR_ACCESS_DENIED;
        default:
            return kErrorRegistryIoFailed;
    }
}

// Runs one registry call under the mutex, after the hooks had their say.
template <class F>
LONG Call(bool writeCall, F&& f) {
    Registry& r = Registry::Instance();
    std::lock_guard lock(r.mutex);
    if (auto status = r.Intercept()) return *status;
    try {
        return f(r);
    } catch (const StoreError& e) {
        return StoreFailure(e, writeCall);
    }
}

void CopyName(const std::string& name, char* buffer) {
    std::memcpy(buffer, name.data(), name.size());
    buffer[name.size()] = '\0';
}

}  // namespace

// ---------------------------------------------------------------------------------------------

LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, const char* lpClass,
                     DWORD /*dwOptions*/, REGSAM samDesired, const void* /*lpSecurityAttributes*/,
                     HKEY* phkResult, DWORD* lpdwDisposition) {
    if (phkResult) *phkResult = 0;
    return Call(true, [&](Registry& r) -> LONG {
        if (!phkResult || Reserved != 0) return ERROR_INVALID_PARAMETER;
        HandleEntry parent;
        if (LONG status = r.Resolve(hKey, parent)) return status;
        std::vector<std::string> parts;
        if (LONG status = SplitPath(lpSubKey, parts)) return status;
        std::string classText = lpClass ? lpClass : "";
        int64_t id = 0;
        DWORD disposition = REG_OPENED_EXISTING_KEY;
        LONG status = r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, parent.id)) return ERROR_KEY_DELETED;
            id = parent.id;
            size_t found = 0;
            for (; found < parts.size(); ++found) {
                auto child = FindChild(db, writing, id, Fold(parts[found]));
                if (!child) break;
                id = *child;
            }
            if (found == parts.size()) {
                disposition = REG_OPENED_EXISTING_KEY;
                return ERROR_SUCCESS;
            }
            KeyPath path = PathOf(db, writing, id);
            for (size_t i = found; i < parts.size(); ++i) path.names.push_back(parts[i]);
            if (r.RefusesWrite(path)) return ERROR_ACCESS_DENIED;
            if (!writing) return kNeedsWrite;
            int64_t now = Now();
            Touch(db, id);
            for (size_t i = found; i < parts.size(); ++i) {
                bool last = i + 1 == parts.size();
                Statement ins(db,
                              "INSERT INTO keys(parent, name, fold, class, written) "
                              "VALUES (?, ?, ?, ?, ?)",
                              true);
                ins.Bind(1, id)
                    .Bind(2, parts[i])
                    .Bind(3, Fold(parts[i]))
                    .Bind(4, last ? std::string_view(classText) : std::string_view())
                    .Bind(5, now)
                    .Run();
                id = sqlite3_last_insert_rowid(db);
            }
            disposition = REG_CREATED_NEW_KEY;
            return ERROR_SUCCESS;
        });
        if (status != ERROR_SUCCESS) return status;
        *phkResult = r.AddHandle(id, samDesired);
        if (lpdwDisposition) *lpdwDisposition = disposition;
        return ERROR_SUCCESS;
    });
}

LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD /*ulOptions*/, REGSAM samDesired,
                   HKEY* phkResult) {
    if (phkResult) *phkResult = 0;
    return Call(false, [&](Registry& r) -> LONG {
        if (!phkResult) return ERROR_INVALID_PARAMETER;
        HandleEntry parent;
        if (LONG status = r.Resolve(hKey, parent)) return status;
        std::vector<std::string> parts;
        if (LONG status = SplitPath(lpSubKey, parts)) return status;
        int64_t id = 0;
        LONG status = r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, parent.id)) return ERROR_KEY_DELETED;
            return Walk(db, writing, parent.id, parts, id);
        });
        if (status != ERROR_SUCCESS) return status;
        *phkResult = r.AddHandle(id, samDesired);
        return ERROR_SUCCESS;
    });
}

LONG RegCloseKey(HKEY hKey) {
    return Call(false, [&](Registry& r) -> LONG {
        if (IsPredefined(hKey)) return ERROR_SUCCESS;
        return r.RemoveHandle(hKey) ? ERROR_SUCCESS : ERROR_INVALID_HANDLE;
    });
}

LONG RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime) {
    return Call(false, [&](Registry& r) -> LONG {
        if (lpReserved || (lpClass && !lpcchClass)) return ERROR_INVALID_PARAMETER;
        HandleEntry key;
        if (LONG status = r.Resolve(hKey, key)) return status;
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            Statement self(db, "SELECT class, written FROM keys WHERE id = ?", writing);
            self.Bind(1, key.id);
            if (!self.Step()) return ERROR_KEY_DELETED;
            if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
            std::string classText = self.Bytes(0);
            int64_t written = self.Int(1);
            Statement subs(db,
                           "SELECT count(*), coalesce(max(length(name)), 0), "
                           "coalesce(max(length(class)), 0) FROM keys WHERE parent = ?",
                           writing);
            subs.Bind(1, key.id).Step();
            Statement vals(db,
                           "SELECT count(*), coalesce(max(length(name)), 0), "
                           "coalesce(max(length(data)), 0) FROM vals WHERE key = ?",
                           writing);
            vals.Bind(1, key.id).Step();

            LONG status = ERROR_SUCCESS;
            if (lpcchClass) {
                if (lpClass) {
                    if (*lpcchClass < classText.size() + 1)
                        status = ERROR_MORE_DATA;
                    else
                        CopyName(classText, lpClass);
                }
                *lpcchClass = static_cast<DWORD>(classText.size());
            }
            if (lpcSubKeys) *lpcSubKeys = static_cast<DWORD>(subs.Int(0));
            if (lpcbMaxSubKeyLen) *lpcbMaxSubKeyLen = static_cast<DWORD>(subs.Int(1));
            if (lpcbMaxClassLen) *lpcbMaxClassLen = static_cast<DWORD>(subs.Int(2));
            if (lpcValues) *lpcValues = static_cast<DWORD>(vals.Int(0));
            if (lpcbMaxValueNameLen) *lpcbMaxValueNameLen = static_cast<DWORD>(vals.Int(1));
            if (lpcbMaxValueLen) *lpcbMaxValueLen = static_cast<DWORD>(vals.Int(2));
            if (lpcbSecurityDescriptor) *lpcbSecurityDescriptor = 0;
            PutFileTime(lpftLastWriteTime, written);
            return status;
        });
    });
}

LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData) {
    return Call(false, [&](Registry& r) -> LONG {
        if (!lpcchValueName || lpReserved || (lpData && !lpcbData) ||
            (!lpValueName && *lpcchValueName > 0))
            return ERROR_INVALID_PARAMETER;
        HandleEntry key;
        if (LONG status = r.Resolve(hKey, key)) return status;
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, key.id)) return ERROR_KEY_DELETED;
            if (!(key.access & KEY_QUERY_VALUE)) return ERROR_ACCESS_DENIED;
            Statement q(db,
                        "SELECT name, type, data FROM vals WHERE key = ? ORDER BY seq "
                        "LIMIT 1 OFFSET ?",
                        writing);
            q.Bind(1, key.id).Bind(2, static_cast<int64_t>(dwIndex));
            if (!q.Step()) return ERROR_NO_MORE_ITEMS;
            std::string name = q.Bytes(0);
            DWORD type = static_cast<DWORD>(q.Int(1));
            std::string data = q.Bytes(2);

            // What the caller learns even when a buffer is too small: the type and the sizes
            // it needs, so it can ask again with the right buffers.
            if (lpType) *lpType = type;
            bool nameFits = *lpcchValueName >= name.size() + 1;
            bool dataFits = !lpData || *lpcbData >= data.size();
            if (!nameFits) {
                *lpcchValueName = static_cast<DWORD>(name.size());
                if (lpcbData) *lpcbData = static_cast<DWORD>(data.size());
                return ERROR_MORE_DATA;
            }
            CopyName(name, lpValueName);
            *lpcchValueName = static_cast<DWORD>(name.size());
            if (lpData && dataFits && !data.empty()) std::memcpy(lpData, data.data(), data.size());
            if (lpcbData) *lpcbData = static_cast<DWORD>(data.size());
            return dataFits ? ERROR_SUCCESS : ERROR_MORE_DATA;
        });
    });
}

LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* lpReserved,
                   char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime) {
    return Call(false, [&](Registry& r) -> LONG {
        if (!lpcchName || lpReserved || (!lpName && *lpcchName > 0) || (lpClass && !lpcchClass))
            return ERROR_INVALID_PARAMETER;
        HandleEntry key;
        if (LONG status = r.Resolve(hKey, key)) return status;
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, key.id)) return ERROR_KEY_DELETED;
            if (!(key.access & KEY_ENUMERATE_SUB_KEYS)) return ERROR_ACCESS_DENIED;
            Statement q(db,
                        "SELECT name, class, written FROM keys WHERE parent = ? ORDER BY fold "
                        "LIMIT 1 OFFSET ?",
                        writing);
            q.Bind(1, key.id).Bind(2, static_cast<int64_t>(dwIndex));
            if (!q.Step()) return ERROR_NO_MORE_ITEMS;
            std::string name = q.Bytes(0);
            std::string classText = q.Bytes(1);
            bool nameFits = *lpcchName >= name.size() + 1;
            bool classFits = !lpClass || *lpcchClass >= classText.size() + 1;
            PutFileTime(lpftLastWriteTime, q.Int(2));
            if (!nameFits || !classFits) {
                *lpcchName = static_cast<DWORD>(name.size());
                if (lpcchClass) *lpcchClass = static_cast<DWORD>(classText.size());
                return ERROR_MORE_DATA;
            }
            CopyName(name, lpName);
            *lpcchName = static_cast<DWORD>(name.size());
            if (lpClass) CopyName(classText, lpClass);
            if (lpcchClass) *lpcchClass = static_cast<DWORD>(classText.size());
            return ERROR_SUCCESS;
        });
    });
}

LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD /*Reserved*/, DWORD dwType,
                    const BYTE* lpData, DWORD cbData) {
    return Call(true, [&](Registry& r) -> LONG {
        if (!lpData && cbData > 0) return ERROR_INVALID_PARAMETER;
        std::string name = lpValueName ? lpValueName : "";
        if (CharCount(name) > kMaxValueNameChars) return ERROR_INVALID_PARAMETER;
        HandleEntry key;
        if (LONG status = r.Resolve(hKey, key)) return status;
        std::string folded = Fold(name);
        std::string_view data(reinterpret_cast<const char*>(lpData), lpData ? cbData : 0);
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, key.id)) return ERROR_KEY_DELETED;
            if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
            if (r.RefusesWrite(PathOf(db, writing, key.id))) return ERROR_ACCESS_DENIED;
            if (!writing) return kNeedsWrite;
            // Overwriting keeps the value's place in the enumeration and the case of its name.
            Statement upd(db, "UPDATE vals SET type = ?, data = ? WHERE key = ? AND fold = ?",
                          true);
            upd.Bind(1, static_cast<int64_t>(dwType)).Bind(2, data).Bind(3, key.id);
            upd.Bind(4, folded).Run();
            if (sqlite3_changes(db) == 0) {
                Statement ins(db,
                              "INSERT INTO vals(key, seq, name, fold, type, data) VALUES (?1, "
                              "(SELECT coalesce(max(seq), 0) + 1 FROM vals WHERE key = ?1), "
                              "?2, ?3, ?4, ?5)",
                              true);
                ins.Bind(1, key.id).Bind(2, name).Bind(3, folded);
                ins.Bind(4, static_cast<int64_t>(dwType)).Bind(5, data).Run();
            }
            Touch(db, key.id);
            return ERROR_SUCCESS;
        });
    });
}

LONG RegDeleteValueA(HKEY hKey, const char* lpValueName) {
    return Call(true, [&](Registry& r) -> LONG {
        HandleEntry key;
        if (LONG status = r.Resolve(hKey, key)) return status;
        std::string folded = Fold(lpValueName ? lpValueName : "");
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, key.id)) return ERROR_KEY_DELETED;
            if (!(key.access & KEY_SET_VALUE)) return ERROR_ACCESS_DENIED;
            Statement q(db, "SELECT 1 FROM vals WHERE key = ? AND fold = ?", writing);
            q.Bind(1, key.id).Bind(2, folded);
            if (!q.Step()) return ERROR_FILE_NOT_FOUND;
            if (r.RefusesWrite(PathOf(db, writing, key.id))) return ERROR_ACCESS_DENIED;
            if (!writing) return kNeedsWrite;
            Statement del(db, "DELETE FROM vals WHERE key = ? AND fold = ?", true);
            del.Bind(1, key.id).Bind(2, folded).Run();
            Touch(db, key.id);
            return ERROR_SUCCESS;
        });
    });
}

LONG RegDeleteKeyA(HKEY hKey, const char* lpSubKey) {
    return Call(true, [&](Registry& r) -> LONG {
        if (!lpSubKey) return ERROR_INVALID_PARAMETER;
        HandleEntry parent;
        if (LONG status = r.Resolve(hKey, parent)) return status;
        std::vector<std::string> parts;
        if (LONG status = SplitPath(lpSubKey, parts)) return status;
        return r.Run([&](sqlite3* db, bool writing) -> LONG {
            if (!KeyExists(db, writing, parent.id)) return ERROR_KEY_DELETED;
            int64_t id = 0;
            if (LONG status = Walk(db, writing, parent.id, parts, id)) return status;
            Statement self(db, "SELECT parent FROM keys WHERE id = ?", writing);
            self.Bind(1, id).Step();
            int64_t above = self.Int(0);
            if (above == 0) return ERROR_ACCESS_DENIED;  // a hive itself is never deleted
            Statement children(db, "SELECT 1 FROM keys WHERE parent = ? LIMIT 1", writing);
            children.Bind(1, id);
            if (children.Step()) return ERROR_ACCESS_DENIED;
            if (r.RefusesWrite(PathOf(db, writing, id))) return ERROR_ACCESS_DENIED;
            if (!writing) return kNeedsWrite;
            Statement dv(db, "DELETE FROM vals WHERE key = ?", true);
            dv.Bind(1, id).Run();
            Statement dk(db, "DELETE FROM keys WHERE id = ?", true);
            dk.Bind(1, id).Run();
            Touch(db, above);
            return ERROR_SUCCESS;
        });
    });
}

namespace cvb {

void RegistrySetStorePath(const std::filesystem::path& file) {
    Registry& r = Registry::Instance();
    std::lock_guard lock(r.mutex);
    r.SetStorePath(file);
}

std::filesystem::path RegistryStorePath() {
    Registry& r = Registry::Instance();
    std::lock_guard lock(r.mutex);
    return r.StorePath();
}

void RegistrySetHooks(RegistryHooks* hooks) {
    Registry& r = Registry::Instance();
    std::lock_guard lock(r.mutex);
    r.SetHooks(hooks);
}
}  // namespace cvb
