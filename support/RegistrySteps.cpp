#include "support/RegistrySteps.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/AnsiCodePage.h"
#include "platform/Utf8.h"

namespace cvb::registry {

namespace {

constexpr const char* kRuntimeSource = "CRegistry";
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

// Upper-cases each character as the locale in force says; bytes that are not UTF-8 stay.
std::string UpperCase(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    char32_t code;
    for (size_t i = 0; i < text.size();) {
        const size_t length = cvb::utf8::Decode(text, i, code);
        if (length == 0) {
            out.push_back(text[i++]);
            continue;
        }
        cvb::utf8::Append(static_cast<char32_t>(std::towupper(static_cast<wint_t>(code))), out);
        i += length;
    }
    return out;
}

// The registry answers lengths it was asked to fill; never read past what the buffer holds.
std::string BufferText(const std::vector<char>& buffer, size_t length) {
    return cvb::FromAnsi(std::string_view(buffer.data(), std::min(length, buffer.size())));
}

}  // namespace

Failure SubscriptOutOfRange() {
    return Failure(kFailureSubscriptOutOfRange, kRuntimeSource, "Subscript out of range");
}
Failure Overflow() {
    return Failure(kFailureOverflow, kRuntimeSource, "Overflow");
}
Failure TypeMismatch() {
    return Failure(kFailureTypeMismatch, kRuntimeSource, "Type mismatch");
}
Failure InvalidCall() {
    return Failure(kFailureInvalidArgument, kRuntimeSource, "Invalid procedure call or argument");
}

Failure CurrentFailure() {
    try {
        throw;
    } catch (const Failure& failure) {
        return failure;
    } catch (const std::out_of_range&) {
        return SubscriptOutOfRange();
    } catch (...) {
        return InvalidCall();
    }
}

std::string SelectorText(const Selector& selector) {
    if (auto* number = std::get_if<int16_t>(&selector)) return std::to_string(*number);
    if (auto* number = std::get_if<int32_t>(&selector)) return std::to_string(*number);
    if (auto* text = std::get_if<std::string>(&selector)) return *text;
    throw TypeMismatch();
}

std::string FindValueData(const std::vector<ValueRow>& rows, const Selector& selector) {
    if (auto* position = std::get_if<int16_t>(&selector)) {
        if (*position < 0) throw SubscriptOutOfRange();
        return rows.at(static_cast<size_t>(*position)).Data;
    }
    std::string wanted = UpperCase(SelectorText(selector));
    for (const ValueRow& row : rows) {
        if (UpperCase(row.Name) == wanted) return row.Data;
    }
    return std::string();
}

std::string ValueNameFor(const std::vector<ValueRow>& rows, const Selector& selector) {
    if (auto* position = std::get_if<int16_t>(&selector)) {
        if (*position >= 0 && static_cast<size_t>(*position) < rows.size())
            return rows[static_cast<size_t>(*position)].Name;
        return std::string();
    }
    return SelectorText(selector);
}

std::string NameAt(const std::vector<ValueRow>& rows, int16_t position) {
    if (position < 0 || static_cast<size_t>(position) >= rows.size()) return std::string();
    return rows[static_cast<size_t>(position)].Name;
}

std::string SubKeyAt(const std::vector<std::string>& subKeys, int16_t position) {
    const size_t element = static_cast<size_t>(position) + 1;
    if (position < 0 || element >= subKeys.size()) return std::string();
    return subKeys[element];
}

std::string JoinKeyPath(const std::string& key, const std::string& path) {
    return path != key ? key + "\\" + path : key;
}

HKEY CreateKeyHandle(HKEY parent, const std::string& subKey) {
    HKEY handle = 0;
    DWORD disposition = 0;
    LONG answer =
        RegCreateKeyExA(parent, cvb::ToAnsi(subKey).c_str(), 0, kKeyClass, REG_OPTION_NON_VOLATILE,
                        kAccessAll, nullptr, &handle, &disposition);
    return answer == ERROR_SUCCESS ? handle : static_cast<HKEY>(-1);
}

void ListKey(HKEY handle, std::vector<ValueRow>& values, int16_t& valueCount,
             std::vector<std::string>& subKeys, int16_t& subKeyCount) {
    char className[25] = {};
    DWORD classLength = sizeof className;
    DWORD subKeyTotal = 0, maxSubKeyLength = 0, maxClassLength = 0, valueTotal = 0;
    DWORD maxValueNameLength = 0, maxValueLength = 0, securityDescriptor = 0;
    FILETIME lastWrite{};
    RegQueryInfoKeyA(handle, className, &classLength, nullptr, &subKeyTotal, &maxSubKeyLength,
                     &maxClassLength, &valueTotal, &maxValueNameLength, &maxValueLength,
                     &securityDescriptor, &lastWrite);

    int32_t position = 0;
    for (;;) {
        // The probe only learns the type: a zero-capacity name buffer holds no name.
        char probeName[1] = {};
        DWORD probeNameLength = 0;
        DWORD probeDataLength = 0;
        DWORD type = REG_NONE;
        LONG answer = RegEnumValueA(handle, static_cast<DWORD>(position), probeName,
                                    &probeNameLength, nullptr, &type, nullptr, &probeDataLength);
        if (answer == ERROR_NO_MORE_ITEMS || type != REG_SZ) break;

        std::vector<char> name(static_cast<size_t>(maxValueNameLength) + 1, '\0');
        std::vector<char> data(static_cast<size_t>(maxValueLength) + 1, '\0');
        DWORD nameLength = static_cast<DWORD>(name.size());
        DWORD dataLength = static_cast<DWORD>(data.size());
        answer = RegEnumValueA(handle, static_cast<DWORD>(position), name.data(), &nameLength,
                               nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &dataLength);
        std::string valueName = BufferText(name, nameLength);
        if (dataLength == 0) throw InvalidCall();  // no terminating zero to cut off
        std::string valueData = BufferText(data, dataLength - 1);

        values.emplace_back();
        values.at(static_cast<size_t>(position)) = {std::move(valueName), std::move(valueData)};
        ++position;
        if (answer != ERROR_SUCCESS) break;
    }
    if (position > INT16_MAX) throw Overflow();
    valueCount = static_cast<int16_t>(position);

    int32_t subKeyPosition = 0;
    for (;;) {
        std::vector<char> name(static_cast<size_t>(maxSubKeyLength) + 1, '\0');
        DWORD nameLength = static_cast<DWORD>(name.size());
        FILETIME written{};
        LONG answer = RegEnumKeyExA(handle, static_cast<DWORD>(subKeyPosition), name.data(),
                                    &nameLength, nullptr, nullptr, nullptr, &written);
        if (answer == ERROR_NO_MORE_ITEMS) break;
        // Any other failing answer (a key deleted meanwhile answers it at every position) ends
        // the listing; its buffer holds no name.
        if (answer != ERROR_SUCCESS) break;
        subKeys.push_back(BufferText(name, nameLength));
        ++subKeyPosition;
    }
    if (subKeyPosition > INT16_MAX) throw Overflow();
    subKeyCount = static_cast<int16_t>(subKeyPosition);
}

int32_t DeleteKeyTree(HKEY root, std::string& key, const std::string& name,
                      const std::function<void(const Failure&)>& report) {
    int32_t status = -1;
    const std::string remembered = key;
    HKEY handle = 0;
    try {
        LONG answer =
            RegOpenKeyExA(root, cvb::ToAnsi(key + "\\" + name).c_str(), 0, kAccessAll, &handle);
        if (answer != ERROR_SUCCESS) return -1;
        for (;;) {
            // Position 0 throughout: each sub-key found is gone before the next enumeration.
            std::vector<char> subKey(255, '\0');
            DWORD subKeyLength = 255;
            FILETIME written{};
            answer = RegEnumKeyExA(handle, 0, subKey.data(), &subKeyLength, nullptr, nullptr,
                                   nullptr, &written);
            if (answer == ERROR_NO_MORE_ITEMS) {
                RegCloseKey(handle);
                handle = 0;
                if (RegOpenKeyExA(root, cvb::ToAnsi(key).c_str(), 0, kAccessAll, &handle) ==
                    ERROR_SUCCESS) {
                    status = RegDeleteKeyA(handle, cvb::ToAnsi(name).c_str());
                } else {
                    handle = 0;
                }
                break;
            }
            // The same failing answer would come back at position 0 for ever (a name that
            // does not fit the buffer, a key deleted meanwhile).
            if (answer != ERROR_SUCCESS) {
                status = answer;
                break;
            }
            key = key + "\\" + name;
            status = DeleteKeyTree(root, key, BufferText(subKey, subKeyLength), report);
            key = remembered;
            // A sub-key that could not be deleted would be found at position 0 again.
            if (status != ERROR_SUCCESS) break;
        }
    } catch (...) {
        key = remembered;
        report(CurrentFailure());
    }
    if (handle != 0) RegCloseKey(handle);
    return status;
}

// ---- The steps on an object's state ----

void ClassInitialize(KeyState& state, const ErrorReport& report) {
    const char* procedure = "Name.Class_Initialize";
    Trap(report, procedure, [&] { state.m_blnAutoCreate = -1; });
    Trap(report, procedure, [&] { SetRoot(state, HKEY_LOCAL_MACHINE, report); });
    Trap(report, procedure, [&] {
        state.m_astrValues.assign(1, ValueRow{});
        state.m_astrSubKeys.assign(1, std::string());
    });
}

HKEY GetKeyHandle(HKEY vlngParentKey, const std::string& vstrSubKey, const ErrorReport& report) {
    HKEY result = 0;
    Trap(report, "Name.GetKeyHandle", [&] { result = CreateKeyHandle(vlngParentKey, vstrSubKey); });
    return result;
}

int16_t CreateEx(KeyState& state, const ErrorReport& report) {
    LONG answer = 0;
    try {
        HKEY handle = 0;
        DWORD disposition = 0;
        answer =
            RegCreateKeyExA(state.m_lngRoot, cvb::ToAnsi(state.m_strKey).c_str(), 0, kKeyClass,
                            REG_OPTION_NON_VOLATILE, kAccessAll, nullptr, &handle, &disposition);
        if (answer == ERROR_SUCCESS) {
            if (state.m_lngKeyHandle != 0) RegCloseKey(state.m_lngKeyHandle);
            state.m_lngKeyHandle = handle;
            return static_cast<int16_t>(disposition);
        }
        if (answer == ERROR_BADKEY) {
            throw Failure(kCannotOpenParentKey, "CreateEx", "Cannot Open Parent Key");
        }
        throw Failure(kUnknownError, "CreateEx", "Unknown Error: " + std::to_string(answer));
    } catch (...) {
        report("Name.CreateEx", CurrentFailure());
        throw Failure(kUnknownError, "CreateEx", "Unknown Error: " + std::to_string(answer));
    }
}

int16_t OpenKey(KeyState& state, REGSAM vlngAccess, const ErrorReport& report) {
    const char* procedure = "Name.OpenKey";
    int16_t result = 0;
    if (state.m_strKey.empty() || state.m_lngRoot == 0) {
        CloseKey(state, report);
        return result;
    }
    CloseKey(state, report);
    if (state.m_blnAutoCreate != 0) {
        Trap(report, procedure, [&] {
            int16_t disposition = CreateEx(state, report);
            result = disposition == REG_OPENED_EXISTING_KEY || disposition == REG_CREATED_NEW_KEY
                         ? -1
                         : 0;
        });
    } else {
        Trap(report, procedure, [&] {
            HKEY handle = 0;
            LONG answer = RegOpenKeyExA(state.m_lngRoot, cvb::ToAnsi(state.m_strKey).c_str(), 0,
                                        vlngAccess, &handle);
            if (answer == ERROR_SUCCESS) state.m_lngKeyHandle = handle;
            result = answer == ERROR_SUCCESS ? -1 : 0;
        });
    }
    return result;
}

void CloseKey(KeyState& state, const ErrorReport& report) {
    Trap(report, "Name.CloseKey", [&] {
        if (state.m_lngKeyHandle != 0) {
            RegCloseKey(state.m_lngKeyHandle);
            state.m_lngKeyHandle = 0;
        }
    });
}

void GetKeyInfo(KeyState& state, const ErrorReport& report) {
    try {
        state.m_astrValues.assign(1, ValueRow{});
        state.m_astrSubKeys.assign(1, std::string());
        state.m_intValueCount = 0;
        state.m_intSubKeyCount = 0;
        CloseKey(state, report);
        if (state.m_blnAutoCreate != 0) {
            if (CreateEx(state, report) == 0) {
                throw Failure(kUnableToCreateKey, "GetKeyInfo", "Unable to create Key");
            }
        } else {
            HKEY handle = 0;
            LONG answer = RegOpenKeyExA(state.m_lngRoot, cvb::ToAnsi(state.m_strKey).c_str(), 0,
                                        kAccessList, &handle);
            if (answer != ERROR_SUCCESS) {
                throw Failure(kUnableToOpenKey, "GetKeyInfo", "Unable to open Key");
            }
            state.m_lngKeyHandle = handle;
        }
        ListKey(state.m_lngKeyHandle, state.m_astrValues, state.m_intValueCount,
                state.m_astrSubKeys, state.m_intSubKeyCount);
        CloseKey(state, report);
    } catch (...) {
        report("Name.GetKeyInfo", CurrentFailure());
        throw Failure(kUnableToOpenKey, "GetKeyInfo", "Unable to open Key");
    }
}

void Refresh(KeyState& state, const ErrorReport& report) {
    Trap(report, "Name.Refresh", [&] { GetKeyInfo(state, report); });
}

void SetRoot(KeyState& state, HKEY vlngRoot, const ErrorReport& report) {
    Trap(report, "Name.Root", [&] { state.m_lngRoot = vlngRoot; });
    Trap(report, "Name.Root", [&] { OpenKey(state, kAccessRoot, report); });
}

void SetKey(KeyState& state, std::string vstrKey, const ErrorReport& report) {
    Trap(report, "Name.Key", [&] { state.m_strKey = std::move(vstrKey); });
    Trap(report, "Name.Key", [&] { GetKeyInfo(state, report); });
}

void SetAutoCreate(KeyState& state, int16_t vblnAutoCreate) {
    state.m_blnAutoCreate = vblnAutoCreate;
}

void SetSubKeyCount(KeyState& state, int16_t vintSubKeyCount) {
    state.m_intSubKeyCount = vintSubKeyCount;
}

void SetValueCount(KeyState& /*state*/, int16_t /*vintValueCount*/, const ErrorReport& report) {
    Trap(report, "Name.ValueCount", [] {
        throw Failure(kLetNotAvailable, "CRegistry.Let ValueCount",
                      "The Let Property is not available");
    });
}

void SetDefault(KeyState& state, std::string vstrDefault, const ErrorReport& report) {
    Trap(report, "Name.Default", [&] { state.m_strProcdureName = std::move(vstrDefault); });
}

std::string GetName(const KeyState& state, int16_t vintPosition, const ErrorReport& report) {
    std::string result;
    Trap(report, "Name.GetName", [&] { result = NameAt(state.m_astrValues, vintPosition); });
    return result;
}

std::string GetSubKey(const KeyState& state, int16_t vintPosition, const ErrorReport& report) {
    std::string result;
    Trap(report, "Name.GetSubKey", [&] { result = SubKeyAt(state.m_astrSubKeys, vintPosition); });
    return result;
}

std::string GetValue(const KeyState& state, const Selector& vvarSelector,
                     const ErrorReport& report) {
    try {
        return FindValueData(state.m_astrValues, vvarSelector);
    } catch (...) {
        report("Name.GetValue", CurrentFailure());
        return std::string();
    }
}

int16_t SetValue(KeyState& state, const Selector& vvarValueName, const std::string& vstrData,
                 const ErrorReport& report) {
    const char* procedure = "Name.SetValue";
    std::string data;
    Trap(report, procedure, [&] { data = cvb::ToAnsi(vstrData); });

    std::string name;
    bool resolved =
        Trap(report, procedure, [&] { name = ValueNameFor(state.m_astrValues, vvarValueName); });
    // Carrying on with the empty name would overwrite the key's default value.
    if (!resolved) return 0;

    if (OpenKey(state, kAccessWrite, report) == 0) return 0;

    int16_t result = 0;
    Trap(report, procedure, [&] {
        if (data.size() + 1 > UINT32_MAX) throw Overflow();
        LONG answer = RegSetValueExA(state.m_lngKeyHandle, cvb::ToAnsi(name).c_str(), 0, REG_SZ,
                                     reinterpret_cast<const BYTE*>(data.c_str()),
                                     static_cast<DWORD>(data.size() + 1));
        result = answer == ERROR_SUCCESS ? -1 : 0;
    });
    CloseKey(state, report);
    return result;
}

int16_t Create(KeyState& state, const std::string& vstrKeyPath,
               const std::optional<Selector>& vvarValueName,
               const std::optional<std::string>& vstrData, const ErrorReport& report) {
    const char* procedure = "Name.Create";
    int16_t result = 0;
    Trap(report, procedure, [&] { state.m_strKey = JoinKeyPath(state.m_strKey, vstrKeyPath); });
    CloseKey(state, report);
    Trap(report, procedure, [&] { result = CreateEx(state, report) != 0 ? -1 : 0; });
    if (result != 0) {
        Trap(report, procedure, [&] {
            if (vvarValueName)
                SetValue(state, *vvarValueName, vstrData.value_or(std::string()), report);
        });
        result = -1;
    }
    CloseKey(state, report);
    return result;
}

int16_t DeleteValue(KeyState& state, const std::string& vstrValueName, const ErrorReport& report) {
    try {
        OpenKey(state, kAccessRoot, report);
        LONG answer = RegDeleteValueA(state.m_lngKeyHandle, cvb::ToAnsi(vstrValueName).c_str());
        int16_t result = answer == ERROR_SUCCESS ? -1 : 0;
        CloseKey(state, report);
        GetKeyInfo(state, report);
        return result;
    } catch (...) {
        report("Name.DeleteValue", CurrentFailure());
        return 0;
    }
}

int16_t DeleteKey(KeyState& state, const std::string& vstrSubKey, const ErrorReport& report) {
    try {
        DeleteKeyAdv(state, vstrSubKey, report);
        return -1;
    } catch (...) {
        report("Name.DeleteKey", CurrentFailure());
        return 0;
    }
}

int32_t DeleteKeyAdv(KeyState& state, const std::string& vstrSubKey, const ErrorReport& report) {
    return DeleteKeyTree(
        state.m_lngRoot, state.m_strKey, vstrSubKey,
        [&report](const Failure& failure) { report("Name.DeleteKeyAdv", failure); });
}

}  // namespace cvb::registry
