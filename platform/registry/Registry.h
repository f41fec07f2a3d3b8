// The registry functions, as the Windows API names them, over a persistent store of our own.
//
// Keys live under predefined roots (HKEY_CLASSES_ROOT ... HKEY_CURRENT_CONFIG) and are reached
// through 32-bit handles. The store is one SQLite file (RegistrySetStorePath; by default
// $XDG_DATA_HOME/cvbhost/registry.db): values outlive the process, two processes see each
// other's changes, and a crash never leaves a half-written key. Names are case-insensitive and
// case-preserving; texts are bytes in the ANSI code page as the caller hands them over.
// Every function answers a Windows status code (0 success, 2 not found, 5 access denied, 6 bad
// handle, 87 bad parameter, 161 bad path, 234 more data, 259 no more items, 1010 bad key, 1018
// key deleted). Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

using HKEY = uint32_t;
using LONG = int32_t;
using DWORD = uint32_t;
using REGSAM = uint32_t;
using BYTE = uint8_t;

struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};

inline constexpr HKEY HKEY_CLASSES_ROOT = 0x80000000u;
inline constexpr HKEY HKEY_CURRENT_USER = 0x80000001u;
inline constexpr HKEY HKEY_LOCAL_MACHINE = 0x80000002u;
inline constexpr HKEY HKEY_USERS = 0x80000003u;
inline constexpr HKEY HKEY_PERFORMANCE_DATA = 0x80000004u;
inline constexpr HKEY HKEY_CURRENT_CONFIG = 0x80000005u;
inline constexpr HKEY HKEY_DYN_DATA = 0x80000006u;

inline constexpr REGSAM KEY_QUERY_VALUE = 0x0001;
inline constexpr REGSAM KEY_SET_VALUE = 0x0002;
inline constexpr REGSAM KEY_CREATE_SUB_KEY = 0x0004;
inline constexpr REGSAM KEY_ENUMERATE_SUB_KEYS = 0x0008;
inline constexpr REGSAM KEY_NOTIFY = 0x0010;
inline constexpr REGSAM KEY_CREATE_LINK = 0x0020;

inline constexpr DWORD REG_NONE = 0;
inline constexpr DWORD REG_SZ = 1;
inline constexpr DWORD REG_EXPAND_SZ = 2;
inline constexpr DWORD REG_BINARY = 3;
inline constexpr DWORD REG_DWORD = 4;

inline constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
inline constexpr DWORD REG_CREATED_NEW_KEY = 1;
inline constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

inline constexpr LONG ERROR_SUCCESS = 0;
inline constexpr LONG ERROR_FILE_NOT_FOUND = 2;
inline constexpr LONG ERROR_ACCESS_DENIED = 5;
inline constexpr LONG ERROR_INVALID_HANDLE = 6;
inline constexpr LONG ERROR_INVALID_PARAMETER = 87;
inline constexpr LONG ERROR_BAD_PATHNAME = 161;
inline constexpr LONG ERROR_MORE_DATA = 234;
inline constexpr LONG ERROR_NO_MORE_ITEMS = 259;
inline constexpr LONG ERROR_BADKEY = 1010;
inline constexpr LONG ERROR_KEY_DELETED = 1018;

LONG RegCreateKeyExA(HKEY hKey, const char* lpSubKey, DWORD Reserved, const char* lpClass,
                     DWORD dwOptions, REGSAM samDesired, const void* lpSecurityAttributes,
                     HKEY* phkResult, DWORD* lpdwDisposition);
LONG RegOpenKeyExA(HKEY hKey, const char* lpSubKey, DWORD ulOptions, REGSAM samDesired,
                   HKEY* phkResult);
LONG RegCloseKey(HKEY hKey);
LONG RegQueryInfoKeyA(HKEY hKey, char* lpClass, DWORD* lpcchClass, DWORD* lpReserved,
                      DWORD* lpcSubKeys, DWORD* lpcbMaxSubKeyLen, DWORD* lpcbMaxClassLen,
                      DWORD* lpcValues, DWORD* lpcbMaxValueNameLen, DWORD* lpcbMaxValueLen,
                      DWORD* lpcbSecurityDescriptor, FILETIME* lpftLastWriteTime);
LONG RegEnumValueA(HKEY hKey, DWORD dwIndex, char* lpValueName, DWORD* lpcchValueName,
                   DWORD* lpReserved, DWORD* lpType, BYTE* lpData, DWORD* lpcbData);
LONG RegEnumKeyExA(HKEY hKey, DWORD dwIndex, char* lpName, DWORD* lpcchName, DWORD* lpReserved,
                   char* lpClass, DWORD* lpcchClass, FILETIME* lpftLastWriteTime);
LONG RegSetValueExA(HKEY hKey, const char* lpValueName, DWORD Reserved, DWORD dwType,
                    const BYTE* lpData, DWORD cbData);
LONG RegDeleteValueA(HKEY hKey, const char* lpValueName);
LONG RegDeleteKeyA(HKEY hKey, const char* lpSubKey);

namespace cvb {

// Chooses the store file; open handles are closed. Call before the first registry call.
void RegistrySetStorePath(const std::filesystem::path& file);
std::filesystem::path RegistryStorePath();

// RegistryHooks: an observer that may be put between the registry functions and the store, so
// that a call fails as it would on a damaged or locked-down system. The registry has none unless
// one is installed; the fault-injecting one of the tests is the only kind there is.
//
// The hooks are asked under the registry's lock, from whichever thread makes the call, so they
// must not call the registry themselves.
class RegistryHooks {
public:
    virtual ~RegistryHooks() = default;

    // Asked first of all at every registry call. A status answers the call at once: nothing is
    // done, no output is set (but a handle output that the call clears on entry).
    virtual std::optional<LONG> Intercept() = 0;

    // Asked before a call creates, writes or deletes at the key `names` below the hive `root`
    // (each name as the store holds it, or for keys still to be made as the caller gave it). True
    // refuses the call with 5.
    virtual bool RefusesWrite(HKEY root, const std::vector<std::string>& names) = 0;
};

// Installs `hooks` for every later registry call; nullptr removes them. The caller keeps
// ownership and removes the hooks before they end.
void RegistrySetHooks(RegistryHooks* hooks);

}  // namespace cvb
