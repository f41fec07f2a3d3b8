#include "support/CRegistry.h"

#include <algorithm>
#include <vector>

#include "platform/AnsiCodePage.h"
#include "platform/Failure.h"
#include "support/RegistrySteps.h"

namespace {

using cvb::registry::CurrentFailure;

constexpr REGSAM kAccessAll = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                              KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK;   // 63
constexpr REGSAM kAccessRoot = kAccessAll & ~KEY_CREATE_LINK;                          // 31
constexpr REGSAM kAccessList = KEY_QUERY_VALUE | KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY;  // 25
constexpr REGSAM kAccessWrite = KEY_SET_VALUE | KEY_CREATE_SUB_KEY;                    // 6
constexpr const char* kKeyClass = "1";

constexpr int32_t kCannotOpenParentKey = -2147220991;  // 0x80040201
constexpr int32_t kUnableToOpenKey = -2147220991;      // 0x80040201
constexpr int32_t kUnknownError = -2147220983;         // 0x80040209
constexpr int32_t kLetNotAvailable = -2147220985;      // 0x80040207
constexpr int32_t kUnableToCreateKey = 1000;

// A non-negative number gets the blank that stands for its sign.
std::string NumberText(int32_t number) {
    return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

}  // namespace

// ---- Error event ----

int CRegistryErrorEvent::Subscribe(Handler handler) {
    int id = m_nextId++;
    m_handlers.emplace_back(id, std::move(handler));
    return id;
}

void CRegistryErrorEvent::Unsubscribe(int id) {
    std::erase_if(m_handlers, [id](const auto& entry) { return entry.first == id; });
}

void CRegistryErrorEvent::Raise(const std::string& date, const std::string& time,
                                const std::string& value, const std::string& description,
                                const std::string& procedure) {
    // A handler may subscribe or unsubscribe while it runs.
    auto handlers = m_handlers;
    for (auto& entry : handlers) {
        try {
            entry.second(date, time, value, description, procedure);
        } catch (...) {
            // A handler's own failure must not undo the report nor stop the other handlers.
        }
    }
}

// ---- Traps ----

// Runs one step under the trap of `vstrProcedure`: a failure is reported and the caller goes on
// with its next step. Answers whether the step ran to its end.
template <class StepFunction>
bool CRegistry::Trap(const char* vstrProcedure, StepFunction&& step) {
    try {
        step();
        return true;
    } catch (...) {
        RaiseError(vstrProcedure, CurrentFailure());
        return false;
    }
}

uint8_t CRegistry::RaiseError(const std::string& vstrProcedure, const Failure& failure) {
    // One reading for both texts, so that a failure at midnight gets a date and time that match.
    const auto now = m_clock();
    std::string date = cvb::LocalTimeText(now, "%x");
    std::string time = cvb::LocalTimeText(now, "%X");
    Error.Raise(date, time, NumberText(failure.Number()), failure.Description(), vstrProcedure);
    return 2;
}

// ---- Set-up and end ----

CRegistry::CRegistry(cvb::Clock clock) : m_clock(std::move(clock)) {
    Trap("Name.Class_Initialize", [&] { m_blnAutoCreate = -1; });
    Trap("Name.Class_Initialize", [&] { Root(HKEY_LOCAL_MACHINE); });
    Trap("Name.Class_Initialize", [&] {
        m_astrValues.assign(1, ValueRow{});
        m_astrSubKeys.assign(1, std::string());
    });
}

CRegistry::~CRegistry() {
    if (m_lngKeyHandle != 0) RegCloseKey(m_lngKeyHandle);
}

// ---- Key state ----

HKEY CRegistry::GetKeyHandle(HKEY vlngParentKey, std::string vstrSubKey) {
    HKEY result = 0;
    Trap("Name.GetKeyHandle",
         [&] { result = cvb::registry::CreateKeyHandle(vlngParentKey, vstrSubKey); });
    return result;
}

int16_t CRegistry::CreateEx() {
    LONG answer = 0;
    try {
        HKEY handle = 0;
        DWORD disposition = 0;
        answer =
            RegCreateKeyExA(m_lngRoot, cvb::ToAnsi(m_strKey).c_str(), 0, kKeyClass,
                            REG_OPTION_NON_VOLATILE, kAccessAll, nullptr, &handle, &disposition);
        if (answer == ERROR_SUCCESS) {
            if (m_lngKeyHandle != 0) RegCloseKey(m_lngKeyHandle);
            m_lngKeyHandle = handle;
            return static_cast<int16_t>(disposition);
        }
        if (answer == ERROR_BADKEY) {
            throw Failure(kCannotOpenParentKey, "CreateEx", "Cannot Open Parent Key");
        }
        throw Failure(kUnknownError, "CreateEx", "Unknown Error: " + std::to_string(answer));
    } catch (...) {
        RaiseError("Name.CreateEx", CurrentFailure());
        throw Failure(kUnknownError, "CreateEx", "Unknown Error: " + std::to_string(answer));
    }
}

int16_t CRegistry::OpenKey(REGSAM vlngAccess) {
    const char* procedure = "Name.OpenKey";
    int16_t result = 0;
    if (m_strKey.empty() || m_lngRoot == 0) {
        CloseKey();
        return result;
    }
    CloseKey();
    if (m_blnAutoCreate != 0) {
        Trap(procedure, [&] {
            int16_t disposition = CreateEx();
            result = disposition == REG_OPENED_EXISTING_KEY || disposition == REG_CREATED_NEW_KEY
                         ? -1
                         : 0;
        });
    } else {
        Trap(procedure, [&] {
            HKEY handle = 0;
            LONG answer =
                RegOpenKeyExA(m_lngRoot, cvb::ToAnsi(m_strKey).c_str(), 0, vlngAccess, &handle);
            if (answer == ERROR_SUCCESS) m_lngKeyHandle = handle;
            result = answer == ERROR_SUCCESS ? -1 : 0;
        });
    }
    return result;
}

void CRegistry::CloseKey() {
    Trap("Name.CloseKey", [&] {
        if (m_lngKeyHandle != 0) {
            RegCloseKey(m_lngKeyHandle);
            m_lngKeyHandle = 0;
        }
    });
}

void CRegistry::GetKeyInfo() {
    try {
        m_astrValues.assign(1, ValueRow{});
        m_astrSubKeys.assign(1, std::string());
        m_intValueCount = 0;
        m_intSubKeyCount = 0;
        CloseKey();
        if (m_blnAutoCreate != 0) {
            if (CreateEx() == 0) {
                throw Failure(kUnableToCreateKey, "GetKeyInfo", "Unable to create Key");
            }
        } else {
            HKEY handle = 0;
            LONG answer =
                RegOpenKeyExA(m_lngRoot, cvb::ToAnsi(m_strKey).c_str(), 0, kAccessList, &handle);
            if (answer != ERROR_SUCCESS) {
                throw Failure(kUnableToOpenKey, "GetKeyInfo", "Unable to open Key");
            }
            m_lngKeyHandle = handle;
        }
        ListHeldKey();
        CloseKey();
    } catch (...) {
        RaiseError("Name.GetKeyInfo", CurrentFailure());
        throw Failure(kUnableToOpenKey, "GetKeyInfo", "Unable to open Key");
    }
}

// The listing proper of GetKeyInfo, on the key it holds open; its failures are GetKeyInfo's.
void CRegistry::ListHeldKey() {
    cvb::registry::ListKey(m_lngKeyHandle, m_astrValues, m_intValueCount, m_astrSubKeys,
                           m_intSubKeyCount);
}

void CRegistry::Refresh() {
    Trap("Name.Refresh", [&] { GetKeyInfo(); });
}

// ---- Properties ----

HKEY CRegistry::Root() {
    return m_lngRoot;
}

void CRegistry::Root(HKEY vlngRoot) {
    Trap("Name.Root", [&] { m_lngRoot = vlngRoot; });
    Trap("Name.Root", [&] { OpenKey(kAccessRoot); });
}

std::string CRegistry::Key() {
    return m_strKey;
}

void CRegistry::Key(std::string vstrKey) {
    Trap("Name.Key", [&] { m_strKey = std::move(vstrKey); });
    Trap("Name.Key", [&] { GetKeyInfo(); });
}

int16_t CRegistry::AutoCreate() {
    return m_blnAutoCreate;
}

void CRegistry::AutoCreate(int16_t vblnAutoCreate) {
    m_blnAutoCreate = vblnAutoCreate;
}

int16_t CRegistry::SubKeyCount() {
    return m_intSubKeyCount;
}

void CRegistry::SubKeyCount(int16_t vintSubKeyCount) {
    m_intSubKeyCount = vintSubKeyCount;
}

int16_t CRegistry::ValueCount() {
    return m_intValueCount;
}

void CRegistry::ValueCount(int16_t /*vintValueCount*/) {
    Trap("Name.ValueCount", [] {
        throw Failure(kLetNotAvailable, "CRegistry.Let ValueCount",
                      "The Let Property is not available");
    });
}

std::string CRegistry::ProcdureName() {
    return m_strProcdureName;
}

void CRegistry::Default(std::string vstrDefault) {
    Trap("Name.Default", [&] { m_strProcdureName = std::move(vstrDefault); });
}

// ---- Value and key operations ----

std::string CRegistry::GetName(int16_t vintPosition) {
    std::string result;
    Trap("Name.GetName", [&] { result = cvb::registry::NameAt(m_astrValues, vintPosition); });
    return result;
}

std::string CRegistry::GetSubKey(int16_t vintPosition) {
    std::string result;
    Trap("Name.GetSubKey", [&] { result = cvb::registry::SubKeyAt(m_astrSubKeys, vintPosition); });
    return result;
}

std::string CRegistry::GetValue(Selector vvarSelector) {
    try {
        return cvb::registry::FindValueData(m_astrValues, vvarSelector);
    } catch (...) {
        RaiseError("Name.GetValue", CurrentFailure());
        return std::string();
    }
}

int16_t CRegistry::SetValue(Selector vvarValueName, std::string vstrData) {
    const char* procedure = "Name.SetValue";
    std::string data;
    Trap(procedure, [&] { data = cvb::ToAnsi(vstrData); });

    std::string name;
    bool resolved =
        Trap(procedure, [&] { name = cvb::registry::ValueNameFor(m_astrValues, vvarValueName); });
    // Carrying on with the empty name would overwrite the key's default value.
    if (!resolved) return 0;

    if (OpenKey(kAccessWrite) == 0) return 0;

    int16_t result = 0;
    Trap(procedure, [&] {
        if (data.size() + 1 > UINT32_MAX) throw cvb::registry::Overflow();
        LONG answer = RegSetValueExA(m_lngKeyHandle, cvb::ToAnsi(name).c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>(data.size() + 1));
        result = answer == ERROR_SUCCESS ? -1 : 0;
    });
    CloseKey();
    return result;
}

int16_t CRegistry::Create(std::string vstrKeyPath, std::optional<Selector> vvarValueName,
                          std::optional<std::string> vstrData) {
    const char* procedure = "Name.Create";
    int16_t result = 0;
    Trap(procedure, [&] { m_strKey = cvb::registry::JoinKeyPath(m_strKey, vstrKeyPath); });
    CloseKey();
    Trap(procedure, [&] { result = CreateEx() != 0 ? -1 : 0; });
    if (result != 0) {
        Trap(procedure, [&] {
            if (vvarValueName) SetValue(*vvarValueName, vstrData.value_or(std::string()));
        });
        result = -1;
    }
    CloseKey();
    return result;
}

int16_t CRegistry::DeleteValue(std::string vstrValueName) {
    try {
        OpenKey(kAccessRoot);
        LONG answer = RegDeleteValueA(m_lngKeyHandle, cvb::ToAnsi(vstrValueName).c_str());
        int16_t result = answer == ERROR_SUCCESS ? -1 : 0;
        CloseKey();
        GetKeyInfo();
        return result;
    } catch (...) {
        RaiseError("Name.DeleteValue", CurrentFailure());
        return 0;
    }
}

int16_t CRegistry::DeleteKey(std::string vstrSubKey) {
    try {
        DeleteKeyAdv(std::move(vstrSubKey));
        return -1;
    } catch (...) {
        RaiseError("Name.DeleteKey", CurrentFailure());
        return 0;
    }
}

int32_t CRegistry::DeleteKeyAdv(std::string vstrSubKey) {
    return cvb::registry::DeleteKeyTree(
        m_lngRoot, m_strKey, vstrSubKey,
        [this](const Failure& failure) { RaiseError("Name.DeleteKeyAdv", failure); });
}

int16_t CRegistry::SaveRegistryValue(HKEY vlngParentKey, std::string vstrNewKeyPath,
                                     std::string vstrValueName, std::string vstrValue) {
    try {
        Root(vlngParentKey);
        Key(std::move(vstrNewKeyPath));
        return SetValue(std::move(vstrValueName), std::move(vstrValue));
    } catch (...) {
        RaiseError("Name.SaveRegistryValue", CurrentFailure());
        return 0;
    }
}

std::string CRegistry::GetRegistryValue(HKEY vlngParentKey, std::string vstrValueKeyPath,
                                        std::string vstrValueName, std::string vstrDefaultValue) {
    const char* procedure = "Name.GetRegistryValue";
    std::string found;
    std::string result;
    Trap(procedure, [&] { AutoCreate(0); });
    Trap(procedure, [&] { Root(vlngParentKey); });
    Trap(procedure, [&] { Key(std::move(vstrValueKeyPath)); });
    Trap(procedure, [&] { found = GetValue(std::move(vstrValueName)); });
    Trap(procedure, [&] { result = found.empty() ? vstrDefaultValue : found; });
    return result;
}

int16_t CRegistry::ValueExists(HKEY vlngParentKey, std::string vstrValueKeyPath,
                               std::string vstrValueName) {
    const char* procedure = "Name.ValueExists";
    std::string found;
    Trap(procedure, [&] { AutoCreate(0); });
    Trap(procedure, [&] { Root(vlngParentKey); });
    Trap(procedure, [&] { Key(std::move(vstrValueKeyPath)); });
    Trap(procedure, [&] { found = GetValue(std::move(vstrValueName)); });
    return found.empty() ? 0 : -1;
}
