// ObservingVfs: SQLite's default VFS with a record of who writes and syncs which file.
//
// Installed as the default VFS for as long as the object lives, so every connection opened
// meanwhile (the host's, its checkpointer's) goes through it unchanged; it only counts, per
// thread, the writes and syncs of each kind of file (the main database, its WAL), and keeps the
// synchronous level each thread last set. That shows which thread ran a checkpoint (a checkpoint
// is what writes the main database file of a database in WAL mode) and which durability a
// transaction ran with, without touching the code under test. Both are read under a lock.
#pragma once

#include <sqlite3.h>

#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>

class ObservingVfs {
public:
    enum Kind { kMain, kWal, kOther };
    struct Use {
        int writes = 0;
        int syncs = 0;
    };

    ObservingVfs() {
        s_self = this;
        m_real = sqlite3_vfs_find(nullptr);
        m_vfs = *m_real;
        m_vfs.zName = "observing";
        m_vfs.szOsFile = static_cast<int>(sizeof(File)) + m_real->szOsFile;
        m_vfs.pAppData = this;
        m_vfs.xOpen = &Open;
        sqlite3_vfs_register(&m_vfs, 1);
    }
    ~ObservingVfs() {
        sqlite3_vfs_unregister(&m_vfs);
        s_self = nullptr;
    }
    ObservingVfs(const ObservingVfs&) = delete;
    ObservingVfs& operator=(const ObservingVfs&) = delete;

    // What `thread` did to files of `kind` so far.
    Use Of(std::thread::id thread, Kind kind) const {
        std::lock_guard lock(m_mutex);
        auto found = m_uses.find({thread, kind});
        return found == m_uses.end() ? Use{} : found->second;
    }
    // What all threads but `thread` did to files of `kind`.
    Use OfOthers(std::thread::id thread, Kind kind) const {
        std::lock_guard lock(m_mutex);
        Use sum;
        for (const auto& [key, use] : m_uses)
            if (key.first != thread && key.second == kind) {
                sum.writes += use.writes;
                sum.syncs += use.syncs;
            }
        return sum;
    }
    // The level `thread` last set with PRAGMA synchronous ("FULL", "NORMAL"; "" for none): the
    // durability its connection's current or last transaction ran with.
    std::string Synchronous(std::thread::id thread) const {
        std::lock_guard lock(m_mutex);
        auto found = m_synchronous.find(thread);
        return found == m_synchronous.end() ? "" : found->second;
    }
    void Clear() {
        std::lock_guard lock(m_mutex);
        m_uses.clear();
        m_synchronous.clear();
    }

private:
    struct File {
        sqlite3_file base;
        Kind kind;
        sqlite3_file* real;  // follows this struct in the same allocation
    };

    void Note(Kind kind, bool sync) {
        std::lock_guard lock(m_mutex);
        Use& use = m_uses[{std::this_thread::get_id(), kind}];
        ++(sync ? use.syncs : use.writes);
    }

    static sqlite3_file* Real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

    static int Open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags,
                    int* outFlags) {
        auto* self = static_cast<ObservingVfs*>(vfs->pAppData);
        auto* observed = reinterpret_cast<File*>(file);
        observed->real = reinterpret_cast<sqlite3_file*>(observed + 1);
        observed->kind = (flags & SQLITE_OPEN_MAIN_DB) ? kMain
                         : (flags & SQLITE_OPEN_WAL)   ? kWal
                                                       : kOther;
        int rc = self->m_real->xOpen(self->m_real, name, observed->real, flags, outFlags);
        if (!observed->real->pMethods) {
            file->pMethods = nullptr;
            return rc;
        }
        std::call_once(self->m_methodsMade, [&] {
            // Same version as the real methods, so SQLite uses what they offer (WAL's shared
            // memory, memory mapping) through this file too.
            self->m_methods = *observed->real->pMethods;
            self->m_methods.xClose = &Close;
            self->m_methods.xRead = [](sqlite3_file* f, void* data, int n, sqlite3_int64 at) {
                return Real(f)->pMethods->xRead(Real(f), data, n, at);
            };
            self->m_methods.xWrite = &Write;
            self->m_methods.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
                return Real(f)->pMethods->xTruncate(Real(f), size);
            };
            self->m_methods.xSync = &Sync;
            self->m_methods.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
                return Real(f)->pMethods->xFileSize(Real(f), size);
            };
            self->m_methods.xLock = [](sqlite3_file* f, int l) {
                return Real(f)->pMethods->xLock(Real(f), l);
            };
            self->m_methods.xUnlock = [](sqlite3_file* f, int l) {
                return Real(f)->pMethods->xUnlock(Real(f), l);
            };
            self->m_methods.xCheckReservedLock = [](sqlite3_file* f, int* out) {
                return Real(f)->pMethods->xCheckReservedLock(Real(f), out);
            };
            self->m_methods.xFileControl = &FileControl;
            self->m_methods.xSectorSize = [](sqlite3_file* f) {
                return Real(f)->pMethods->xSectorSize(Real(f));
            };
            self->m_methods.xDeviceCharacteristics = [](sqlite3_file* f) {
                return Real(f)->pMethods->xDeviceCharacteristics(Real(f));
            };
            self->m_methods.xShmMap = [](sqlite3_file* f, int region, int size, int extend,
                                         void volatile** out) {
                return Real(f)->pMethods->xShmMap(Real(f), region, size, extend, out);
            };
            self->m_methods.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
                return Real(f)->pMethods->xShmLock(Real(f), offset, n, flags);
            };
            self->m_methods.xShmBarrier = [](sqlite3_file* f) {
                Real(f)->pMethods->xShmBarrier(Real(f));
            };
            self->m_methods.xShmUnmap = [](sqlite3_file* f, int drop) {
                return Real(f)->pMethods->xShmUnmap(Real(f), drop);
            };
            self->m_methods.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
                return Real(f)->pMethods->xFetch(Real(f), at, n, out);
            };
            self->m_methods.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
                return Real(f)->pMethods->xUnfetch(Real(f), at, p);
            };
        });
        file->pMethods = &self->m_methods;
        return rc;
    }

    static int Close(sqlite3_file* f) {
        int rc = Real(f)->pMethods->xClose(Real(f));
        f->pMethods = nullptr;
        return rc;
    }
    static int Write(sqlite3_file* f, const void* data, int n, sqlite3_int64 at) {
        s_self->Note(reinterpret_cast<File*>(f)->kind, false);
        return Real(f)->pMethods->xWrite(Real(f), data, n, at);
    }
    static int Sync(sqlite3_file* f, int flags) {
        s_self->Note(reinterpret_cast<File*>(f)->kind, true);
        return Real(f)->pMethods->xSync(Real(f), flags);
    }

    // SQLite hands every PRAGMA to the main file's VFS before it runs it: name, then value.
    static int FileControl(sqlite3_file* f, int op, void* arg) {
        if (op == SQLITE_FCNTL_PRAGMA) {
            char** words = static_cast<char**>(arg);
            if (words[1] && words[2] && sqlite3_stricmp(words[1], "synchronous") == 0) {
                std::lock_guard lock(s_self->m_mutex);
                s_self->m_synchronous[std::this_thread::get_id()] = words[2];
            }
        }
        return Real(f)->pMethods->xFileControl(Real(f), op, arg);
    }

    static inline ObservingVfs* s_self = nullptr;
    sqlite3_vfs* m_real = nullptr;
    sqlite3_vfs m_vfs{};
    std::once_flag m_methodsMade;
    sqlite3_io_methods m_methods{};  // one set: the unix VFS uses one for all its files
    mutable std::mutex m_mutex;
    std::map<std::pair<std::thread::id, Kind>, Use> m_uses;
    std::map<std::thread::id, std::string> m_synchronous;
};
