// FaultInjectingRegistry: registry hooks for tests, so that any registry call can fail as it would
// on a damaged or locked-down system, and a key can vanish as if another program had deleted it.
//
//   FaultInjectingRegistry faults;                    // installed until it ends
//   faults.RefuseWrites(HKEY_LOCAL_MACHINE, "Software\\Locked");
//   faults.FailNextCall(ERROR_BADKEY, 2);             // two calls pass, the third answers 1010
//
// The object installs itself in the registry when made and removes itself when it ends; one at a
// time. Keys are named loosely (separators at either end and doubled ones are ignored) and
// compared without regard to the case of ASCII letters, which is all the tests name. Thread-safe:
// the registry asks it from any thread that makes a call.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/Text.h"
#include "platform/registry/Registry.h"

class FaultInjectingRegistry : public cvb::RegistryHooks {
public:
    FaultInjectingRegistry() { cvb::RegistrySetHooks(this); }
    ~FaultInjectingRegistry() override { cvb::RegistrySetHooks(nullptr); }
    FaultInjectingRegistry(const FaultInjectingRegistry&) = delete;
    FaultInjectingRegistry& operator=(const FaultInjectingRegistry&) = delete;

    // Creations and writes at or below `path` under `root` answer 5 while `refuse` is true.
    void RefuseWrites(HKEY root, const char* path, bool refuse = true) {
        std::lock_guard lock(m_mutex);
        Refusal refusal{root, Split(path)};
        std::erase_if(m_refused, [&](const Refusal& r) { return SameKey(r, refusal); });
        if (refuse) m_refused.push_back(std::move(refusal));
    }

    // The next registry call of any kind answers `status` without doing anything. With `skip`,
    // that many calls run as usual first, so a test can fail one chosen step of a longer operation.
    void FailNextCall(LONG status, unsigned skip = 0) {
        std::lock_guard lock(m_mutex);
        m_failNext = status;
        m_failSkip = skip;
    }

    // Deletes the key `path` under `root` with everything below it, leaving open handles to it
    // dangling (their calls answer 1018). The faults in force do not touch these calls, and a
    // call failure still pending stays pending. Hives stay.
    void DeleteKeyBehindHandles(HKEY root, const char* path) {
        const std::vector<std::string> parts = Split(path);
        if (parts.empty()) return;
        std::string joined;
        for (const std::string& part : parts) joined += (joined.empty() ? "" : "\\") + part;
        SetPaused(true);
        DeleteTree(root, joined);
        SetPaused(false);
    }

    // Forgets all faults.
    void Reset() {
        std::lock_guard lock(m_mutex);
        m_failNext.reset();
        m_failSkip = 0;
        m_refused.clear();
    }

    std::optional<LONG> Intercept() override {
        std::lock_guard lock(m_mutex);
        if (m_paused || !m_failNext) return std::nullopt;
        if (m_failSkip > 0) {
            --m_failSkip;
            return std::nullopt;
        }
        return std::exchange(m_failNext, std::nullopt);
    }

    bool RefusesWrite(HKEY root, const std::vector<std::string>& names) override {
        std::lock_guard lock(m_mutex);
        if (m_paused) return false;
        for (const Refusal& r : m_refused) {
            if (r.root != root || r.names.size() > names.size()) continue;
            bool below = true;
            for (size_t i = 0; below && i < r.names.size(); ++i)
                below = cvb::EqualsIgnoringAsciiCase(r.names[i], names[i]);
            if (below) return true;
        }
        return false;
    }

private:
    struct Refusal {
        HKEY root;
        std::vector<std::string> names;
    };

    static std::vector<std::string> Split(const char* path) {
        std::vector<std::string> parts;
        std::string_view rest(path ? path : "");
        while (!rest.empty()) {
            const size_t cut = rest.find('\\');
            const std::string_view part = rest.substr(0, cut);
            if (!part.empty()) parts.emplace_back(part);
            if (cut == std::string_view::npos) break;
            rest.remove_prefix(cut + 1);
        }
        return parts;
    }

    static bool SameKey(const Refusal& a, const Refusal& b) {
        if (a.root != b.root || a.names.size() != b.names.size()) return false;
        for (size_t i = 0; i < a.names.size(); ++i)
            if (!cvb::EqualsIgnoringAsciiCase(a.names[i], b.names[i])) return false;
        return true;
    }

    // Deletes the sub-keys, deepest first, then the key itself; true when it is gone.
    static bool DeleteTree(HKEY parent, const std::string& path) {
        HKEY key = 0;
        if (RegOpenKeyExA(parent, path.c_str(), 0, KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS,
                          &key) != ERROR_SUCCESS)
            return false;
        bool emptied = true;
        for (;;) {
            char name[1024];
            DWORD length = sizeof name;
            if (RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr) !=
                ERROR_SUCCESS)
                break;
            // A sub-key that stays would be found at position 0 again.
            if (!DeleteTree(key, std::string(name, length))) {
                emptied = false;
                break;
            }
        }
        RegCloseKey(key);
        return emptied && RegDeleteKeyA(parent, path.c_str()) == ERROR_SUCCESS;
    }

    void SetPaused(bool paused) {
        std::lock_guard lock(m_mutex);
        m_paused = paused;
    }

    std::mutex m_mutex;
    std::optional<LONG> m_failNext;
    unsigned m_failSkip = 0;
    std::vector<Refusal> m_refused;
    bool m_paused = false;
};
