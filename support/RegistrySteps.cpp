#include "support/RegistrySteps.h"

#include <algorithm>
#include <cwctype>
#include <stdexcept>
#include <string_view>

#include "platform/AnsiCodePage.h"
#include "platform/Utf8.h"

namespace cvb::registry {

namespace {

constexpr const char* kRuntimeSource = "CRegistry";
constexpr REGSAM kAccessAll = KEY_QUERY_VALUE | KEY_SET_VALUE | KEY_CREATE_SUB_KEY |
                              KEY_ENUMERATE_SUB_KEYS | KEY_NOTIFY | KEY_CREATE_LINK;  // 63
constexpr const char* kKeyClass = "1";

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

}  // namespace cvb::registry
