// The registry functions against a real store file, one per test.
#include "platform/registry/Registry.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "FaultInjectingRegistry.h"
#include "TempFolder.h"

// Handed to posix_spawn, so that the child process starts with this process's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The six low bits of the access mask. It includes the query, set and enumerate rights that a
// handle opened with access 0 lacks in the answer table.
constexpr REGSAM kAccess63 = 63;

// A failure is reported but does not stop the test: the caller then gets handle 0, which later
// calls answer with ERROR_INVALID_HANDLE. Tests mostly leave the handle open, since changing the
// store path closes the handles of the old store.
HKEY Create(HKEY parent, const char* path, REGSAM sam = kAccess63, const char* cls = "1",
            DWORD* disposition = nullptr) {
    HKEY h = 0;
    LONG status = RegCreateKeyExA(parent, path, 0, cls, REG_OPTION_NON_VOLATILE, sam, nullptr, &h,
                                  disposition);
    EXPECT_EQ(status, ERROR_SUCCESS) << path;
    return h;
}

// Some tests drop the result and call this just for its expectation, as a check that the key
// exists.
HKEY Open(HKEY parent, const char* path, REGSAM sam = kAccess63) {
    HKEY h = 0;
    EXPECT_EQ(RegOpenKeyExA(parent, path, 0, sam, &h), ERROR_SUCCESS) << path;
    return h;
}

// The length includes the terminating NUL, so "hello" is stored as 6 bytes. Tests that need a
// string without its NUL call RegSetValueExA directly.
LONG SetSz(HKEY h, const char* name, const std::string& text) {
    return RegSetValueExA(h, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                          static_cast<DWORD>(text.size() + 1));
}

LONG SetDword(HKEY h, const char* name, DWORD v) {
    return RegSetValueExA(h, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v), sizeof v);
}

// The data is kept as raw bytes in a std::string, with any NULs they contain, so the defaulted
// comparison also catches a terminator that is missing or one too many.
struct Value {
    std::string name;
    DWORD type;
    std::string data;
    bool operator==(const Value&) const = default;
};

// Lists the values in enumeration order, which the order tests rely on. Data longer than 4096
// bytes would answer ERROR_MORE_DATA, which fails the expectation and ends the list early.
std::vector<Value> Values(HKEY h) {
    std::vector<Value> out;
    for (DWORD i = 0;; ++i) {
        // Room for the longest value name the registry takes, 16383 characters, and its NUL.
        char name[16384];
        // Both sizes are capacities on the way in and actual lengths on the way out, so they have
        // to be set afresh for each index.
        DWORD cch = sizeof name;
        DWORD type = 0;
        BYTE data[4096];
        DWORD cb = sizeof data;
        LONG status = RegEnumValueA(h, i, name, &cch, nullptr, &type, data, &cb);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        // An error such as a bad handle would come back for any index, so without this exit the
        // loop would not end.
        if (status != ERROR_SUCCESS) break;
        out.push_back(
            {std::string(name, cch), type, std::string(reinterpret_cast<char*>(data), cb)});
    }
    return out;
}

std::vector<std::string> SubKeys(HKEY h) {
    std::vector<std::string> out;
    for (DWORD i = 0;; ++i) {
        // Room for the longest key name, 255 characters, and its NUL.
        char name[256];
        DWORD cch = sizeof name;
        FILETIME ft;
        LONG status = RegEnumKeyExA(h, i, name, &cch, nullptr, nullptr, nullptr, &ft);
        if (status == ERROR_NO_MORE_ITEMS) break;
        EXPECT_EQ(status, ERROR_SUCCESS);
        if (status != ERROR_SUCCESS) break;
        out.emplace_back(name, cch);
    }
    return out;
}

// The bytes SetSz stores for `text`: strlen leaves out the NUL, so one is added to take it along.
// Sz("hello") has size 6.
std::string Sz(const char* text) {
    return std::string(text, std::strlen(text) + 1);
}

// The framework builds a new fixture for each test, so each starts on a store file in a folder of
// its own, with fresh hooks. Tests that switch the store or change hook settings need not undo
// that for the next one.
class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { cvb::RegistrySetStorePath(m_dir.path() / "registry.db"); }
    // Moves the registry off registry.db while the folder still exists, since m_dir is destroyed
    // only after TearDown. This also closes the handles the test left open.
    void TearDown() override { cvb::RegistrySetStorePath(m_dir.path() / "closed.db"); }
    TempFolder m_dir{"cvb-registry-"};
    FaultInjectingRegistry hooks;
};

// ---------------------------------------------------------------------------------------------
// The answers, one row per case.

struct Keys {
    HKEY full;      // HKCU\Software\T, access 63, holding a value "V" and a sub-key "Sub"
    HKEY noRights;  // the same key with access 0
    HKEY leaf;      // HKCU\Software\T\Sub
    HKEY deleted;   // HKCU\Software\Gone, deleted behind the handle
    HKEY closed;    // a handle already closed
};

// `run` is a plain function pointer, so the lambdas in the table cannot capture anything. What a
// case needs beyond constants has to come through Keys.
struct AnswerCase {
    const char* name;
    LONG expected;
    LONG (*run)(const Keys&);
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) {
    *out << c.name;
}

// The output starts as a non-zero pattern, so that Checked can tell a call that wrote 0 on failure
// from one that left the output alone.
LONG OpenInto(HKEY parent, const char* path, HKEY* out) {
    *out = 0xDEADBEEF;
    return RegOpenKeyExA(parent, path, 0, kAccess63, out);
}

LONG CreateInto(HKEY parent, const char* path, HKEY* out) {
    *out = 0xDEADBEEF;
    return RegCreateKeyExA(parent, path, 0, "1", 0, kAccess63, nullptr, out, nullptr);
}

// Runs an open or create and checks that a failure leaves the output handle 0.
template <LONG (*F)(HKEY, const char*, HKEY*)>
LONG Checked(HKEY parent, const char* path) {
    // Needs no initial value, because F fills it with a pattern before the registry call.
    HKEY h;
    LONG status = F(parent, path, &h);
    // The negative results match no expected status in the tables, so a broken handle rule fails
    // the case even when the status itself is right: -999 for a failure that left a handle, -998
    // for a success with an unusable one.
    if (status != ERROR_SUCCESS && h != 0) return -999;
    // A successful call has to return a handle of its own, neither 0 nor one of the predefined
    // values 0x80000000 to 0x80000006, even when the path is empty and names the parent itself.
    if (status == ERROR_SUCCESS && (h == 0 || (h >= 0x80000000u && h <= 0x80000006u))) return -998;
    if (status == ERROR_SUCCESS) RegCloseKey(h);
    return status;
}

// Each row runs as a separate test on a fresh store and fresh Keys, so a row may delete or close
// what it likes without affecting the others. The first field becomes part of the test's name and
// so has to be unique and free of spaces and punctuation.
const AnswerCase kAnswers[] = {
    {"OpenExisting", ERROR_SUCCESS,
     [](const Keys&) { return Checked<OpenInto>(HKEY_CURRENT_USER, "Software\\T"); }},
    {"OpenTrailingSeparator", ERROR_SUCCESS,
     [](const Keys&) { return Checked<OpenInto>(HKEY_CURRENT_USER, "Software\\T\\"); }},
    {"CreateTrailingSeparator", ERROR_SUCCESS,
     [](const Keys&) { return Checked<CreateInto>(HKEY_CURRENT_USER, "Software\\New\\"); }},
    {"OpenMissing", ERROR_FILE_NOT_FOUND,
     [](const Keys&) { return Checked<OpenInto>(HKEY_CURRENT_USER, "Software\\Missing"); }},
    {"OpenBelowMissing", ERROR_FILE_NOT_FOUND,
     [](const Keys&) { return Checked<OpenInto>(HKEY_CURRENT_USER, "Software\\Missing\\X"); }},
    {"OpenOtherHive", ERROR_FILE_NOT_FOUND,
     [](const Keys&) { return Checked<OpenInto>(HKEY_LOCAL_MACHINE, "Software\\T"); }},
    {"DeleteMissingValue", ERROR_FILE_NOT_FOUND,
     [](const Keys& k) { return RegDeleteValueA(k.full, "Missing"); }},
    {"DeleteMissingKey", ERROR_FILE_NOT_FOUND,
     [](const Keys& k) { return RegDeleteKeyA(k.full, "Missing"); }},
    {"DeleteKeyWithSubKeys", ERROR_ACCESS_DENIED,
     [](const Keys&) { return RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\T"); }},
    {"DeleteHive", ERROR_ACCESS_DENIED, [](const Keys&) { return RegDeleteKeyA(HKEY_USERS, ""); }},
    {"QueryInfoWithoutQueryRight", ERROR_ACCESS_DENIED,
     [](const Keys& k) {
         // May stay uninitialised, since only the status is looked at.
         DWORD n;
         return RegQueryInfoKeyA(k.noRights, nullptr, nullptr, nullptr, &n, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumValueWithoutQueryRight", ERROR_ACCESS_DENIED,
     [](const Keys& k) {
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumValueA(k.noRights, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumKeyWithoutEnumerateRight", ERROR_ACCESS_DENIED,
     [](const Keys& k) {
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumKeyExA(k.noRights, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"SetValueWithoutSetRight", ERROR_ACCESS_DENIED,
     [](const Keys& k) { return SetSz(k.noRights, "V", "x"); }},
    {"DeleteValueWithoutSetRight", ERROR_ACCESS_DENIED,
     [](const Keys& k) { return RegDeleteValueA(k.noRights, "V"); }},
    {"CreateChildIgnoresParentMask", ERROR_SUCCESS,
     [](const Keys& k) { return Checked<CreateInto>(k.noRights, "Child"); }},
    {"OpenChildIgnoresParentMask", ERROR_SUCCESS,
     [](const Keys& k) { return Checked<OpenInto>(k.noRights, "Sub"); }},
    {"OpenNullOutput", ERROR_INVALID_PARAMETER,
     [](const Keys& k) { return RegOpenKeyExA(k.full, "Sub", 0, kAccess63, nullptr); }},
    {"CreateNullOutput", ERROR_INVALID_PARAMETER,
     [](const Keys& k) {
         return RegCreateKeyExA(k.full, "Sub", 0, "1", 0, kAccess63, nullptr, nullptr, nullptr);
     }},
    {"OpenLeadingSeparator", ERROR_BAD_PATHNAME,
     [](const Keys&) { return Checked<OpenInto>(HKEY_CURRENT_USER, "\\Software\\T"); }},
    {"CreateLeadingSeparator", ERROR_BAD_PATHNAME,
     [](const Keys&) { return Checked<CreateInto>(HKEY_CURRENT_USER, "\\Software\\T"); }},
    {"CreateEmptyPart", ERROR_BAD_PATHNAME,
     [](const Keys&) { return Checked<CreateInto>(HKEY_CURRENT_USER, "Software\\\\T"); }},
    {"CreateName255", ERROR_SUCCESS,
     [](const Keys& k) { return Checked<CreateInto>(k.full, std::string(255, 'n').c_str()); }},
    {"CreateName256", ERROR_INVALID_PARAMETER,
     [](const Keys& k) { return Checked<CreateInto>(k.full, std::string(256, 'n').c_str()); }},
    {"OpenName256", ERROR_INVALID_PARAMETER,
     [](const Keys& k) { return Checked<OpenInto>(k.full, std::string(256, 'n').c_str()); }},
    {"ValueName16384", ERROR_INVALID_PARAMETER,
     [](const Keys& k) { return SetSz(k.full, std::string(16384, 'v').c_str(), "x"); }},
    {"ValueName16383", ERROR_SUCCESS,
     [](const Keys& k) { return SetSz(k.full, std::string(16383, 'v').c_str(), "x"); }},
    {"EnumKeyNameBufferTooSmall", ERROR_MORE_DATA,
     [](const Keys& k) {
         char name[3];  // "Sub" needs 4 with its NUL
         DWORD cch = sizeof name;
         return RegEnumKeyExA(k.full, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumValueNameBufferTooSmall", ERROR_MORE_DATA,
     [](const Keys& k) {
         // The value's name "V" needs 2 with its NUL, so a capacity of 1 is too small.
         char name[1];
         DWORD cch = sizeof name;
         return RegEnumValueA(k.full, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumValueDataBufferTooSmall", ERROR_MORE_DATA,
     [](const Keys& k) {
         // The name fits here, which leaves the data as the only cause: "data" is stored as 5
         // bytes and the buffer takes 2.
         char name[8];
         DWORD cch = sizeof name;
         BYTE data[2];
         DWORD cb = sizeof data;
         return RegEnumValueA(k.full, 0, name, &cch, nullptr, nullptr, data, &cb);
     }},
    {"QueryInfoClassBufferTooSmall", ERROR_MORE_DATA,
     [](const Keys& k) {
         // The key was made with Create's default class "1", which needs 2 characters with its
         // NUL.
         char cls[1];
         DWORD cch = sizeof cls;
         return RegQueryInfoKeyA(k.full, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumKeyPastEnd", ERROR_NO_MORE_ITEMS,
     [](const Keys& k) {
         // The key has the single sub-key "Sub" at index 0, so index 1 is the first one past the
         // end.
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumKeyExA(k.full, 1, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumValuePastEnd", ERROR_NO_MORE_ITEMS,
     [](const Keys& k) {
         // "V" at index 0 is the only value of the key.
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumValueA(k.full, 1, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumKeyOfLeafPastEnd", ERROR_NO_MORE_ITEMS,
     [](const Keys& k) {
         // The leaf has no sub-keys, so index 0 is already past the end.
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumKeyExA(k.leaf, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"CreateUnderPerformanceData", ERROR_BADKEY,
     [](const Keys&) { return Checked<CreateInto>(HKEY_PERFORMANCE_DATA, "X"); }},
    {"CreateUnderDynData", ERROR_BADKEY,
     [](const Keys&) { return Checked<CreateInto>(HKEY_DYN_DATA, "X"); }},
    {"OpenUnderPerformanceData", ERROR_BADKEY,
     [](const Keys&) { return Checked<OpenInto>(HKEY_PERFORMANCE_DATA, "X"); }},
    {"OpenUnderDynData", ERROR_BADKEY,
     [](const Keys&) { return Checked<OpenInto>(HKEY_DYN_DATA, ""); }},
    {"CreateUnderUnknownPredefined", ERROR_INVALID_HANDLE,
     [](const Keys&) { return Checked<CreateInto>(0x80000007u, "X"); }},
    {"CreateThroughDeleted", ERROR_KEY_DELETED,
     [](const Keys& k) { return Checked<CreateInto>(k.deleted, "X"); }},
    {"CloseDeleted", ERROR_SUCCESS, [](const Keys& k) { return RegCloseKey(k.deleted); }},
    {"CloseClosed", ERROR_INVALID_HANDLE, [](const Keys& k) { return RegCloseKey(k.closed); }},
    {"CloseZero", ERROR_INVALID_HANDLE, [](const Keys&) { return RegCloseKey(0); }},
    {"ClosePredefined", ERROR_SUCCESS, [](const Keys&) { return RegCloseKey(HKEY_USERS); }},
};

class RegistryAnswers : public RegistryTest, public ::testing::WithParamInterface<AnswerCase> {};

// Builds the same five handles for every row, then runs the row once and compares its status. The
// set-up must match the comments on Keys, because rows depend on details such as the single value
// and the single sub-key.
TEST_P(RegistryAnswers, AnswerAsWindowsDoes) {
    Keys k{};
    k.full = Create(HKEY_CURRENT_USER, "Software\\T");
    ASSERT_EQ(SetSz(k.full, "V", "data"), ERROR_SUCCESS);
    k.leaf = Create(k.full, "Sub");
    // Opening with no rights at all succeeds. The lack shows only when the handle is used to
    // query, enumerate or write.
    k.noRights = Open(HKEY_CURRENT_USER, "Software\\T", 0);
    k.deleted = Create(HKEY_CURRENT_USER, "Software\\Gone");
    // Deletes the key while its handle stays open, so that calls through the handle answer
    // ERROR_KEY_DELETED and not ERROR_INVALID_HANDLE.
    hooks.DeleteKeyBehindHandles(HKEY_CURRENT_USER, "Software\\Gone");
    // Made and closed last, so that no other handle of the set-up is created after the close.
    k.closed = Create(HKEY_CURRENT_USER, "Software\\Closed");
    ASSERT_EQ(RegCloseKey(k.closed), ERROR_SUCCESS);
    EXPECT_EQ(GetParam().run(k), GetParam().expected);
}

// Names each test after its row instead of its index, so that a failure points to the case
// directly.
INSTANTIATE_TEST_SUITE_P(Cases, RegistryAnswers, ::testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.name); });

// Every function that takes a handle, called through it with harmless arguments.
struct HandleCall {
    const char* name;
    LONG (*run)(HKEY);
};

// RegCloseKey is left out on purpose: it succeeds on the handle of a deleted key, so it would not
// fit the test that expects ERROR_KEY_DELETED from the whole list.
const HandleCall kHandleCalls[] = {
    {"Create", [](HKEY h) { return Checked<CreateInto>(h, "X"); }},
    {"Open", [](HKEY h) { return Checked<OpenInto>(h, ""); }},
    {"QueryInfo",
     [](HKEY h) {
         DWORD n;
         return RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &n, nullptr, nullptr, nullptr,
                                 nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumValue",
     [](HKEY h) {
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumValueA(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"EnumKey",
     [](HKEY h) {
         char name[32];
         DWORD cch = sizeof name;
         return RegEnumKeyExA(h, 0, name, &cch, nullptr, nullptr, nullptr, nullptr);
     }},
    {"SetValue", [](HKEY h) { return SetSz(h, "V", "x"); }},
    {"DeleteValue", [](HKEY h) { return RegDeleteValueA(h, "V"); }},
    {"DeleteKey", [](HKEY h) { return RegDeleteKeyA(h, "Sub"); }},
};

TEST_F(RegistryTest, BadHandlesAnswerSixForEveryFunction) {
    HKEY closed = Create(HKEY_CURRENT_USER, "Software\\Closed");
    ASSERT_EQ(RegCloseKey(closed), ERROR_SUCCESS);
    // Four kinds of bad handle: zero, one that was valid and is closed, one that no call here
    // returned, and the first value after the predefined range.
    for (HKEY bad : {HKEY{0}, closed, HKEY{0x12345678}, HKEY{0x80000007u}}) {
        for (const HandleCall& call : kHandleCalls)
            EXPECT_EQ(call.run(bad), ERROR_INVALID_HANDLE) << call.name << " " << bad;
    }
}

TEST_F(RegistryTest, DeletedKeyAnswers1018ForEveryFunction) {
    HKEY root = Create(HKEY_CURRENT_USER, "Software\\App");
    // Two levels below the key that gets deleted, to show that the hook takes the whole subtree
    // and that handles deep inside it go stale as well. ERROR_KEY_DELETED is 1018.
    HKEY below = Create(root, "Deep\\Deeper");
    ASSERT_EQ(SetSz(below, "V", "x"), ERROR_SUCCESS);
    // Spelled in another case than at creation, since the hook finds the key the way the registry
    // functions do.
    hooks.DeleteKeyBehindHandles(HKEY_CURRENT_USER, "software\\APP");
    for (HKEY h : {root, below}) {
        for (const HandleCall& call : kHandleCalls)
            EXPECT_EQ(call.run(h), ERROR_KEY_DELETED) << call.name;
    }
    // A key made again under the same name is another key: the old handles stay dangling.
    HKEY again = Create(HKEY_CURRENT_USER, "Software\\App\\Deep\\Deeper");
    EXPECT_EQ(SetSz(below, "V", "x"), ERROR_KEY_DELETED);
    // Empty, so the write just refused through the old handle has not landed in the new key that
    // bears the same name.
    EXPECT_EQ(Values(again), std::vector<Value>{});
    // A handle to a deleted key still has to be closed, and that works exactly once. After that
    // the number is simply invalid.
    EXPECT_EQ(RegCloseKey(below), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(below), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryTest, KeyDeletedThroughAnotherHandleAnswers1018) {
    HKEY held = Create(HKEY_CURRENT_USER, "Software\\Leaf");
    // The same stale state as with the hook, but reached by the registry's own delete, made
    // through the predefined handle while `held` is open.
    ASSERT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Leaf"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(held, "V", "x"), ERROR_KEY_DELETED);
    // Starts non-zero, so that the 0 expected below proves the failed open has written it.
    HKEY out = 0xDEADBEEF;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Leaf", 0, kAccess63, &out),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(out, 0u);
}

TEST_F(RegistryTest, HandlesAreDistinctAndNeverPredefined) {
    std::set<HKEY> seen;
    for (int i = 0; i < 50; ++i) {
        // The 50 handles all name the same hive root and stay open together, so the set shows that
        // one key can have many handles at once, all with different values.
        HKEY h = Open(HKEY_LOCAL_MACHINE, "");
        EXPECT_NE(h, 0u);
        EXPECT_FALSE(h >= 0x80000000u && h <= 0x80000006u);
        EXPECT_TRUE(seen.insert(h).second);
    }
}

// ---------------------------------------------------------------------------------------------
// Names, order and sizes

TEST_F(RegistryTest, NamesAreCaseInsensitiveAndKeepTheirCase) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, "Software\\MixedCase");
    HKEY same = Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\mixedcase");
    DWORD disposition = 0;
    Create(HKEY_LOCAL_MACHINE, "software\\MIXEDCASE", kAccess63, "1", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    // One entry, in the spelling of the first creation: neither opening nor creating it again in
    // another case added a key or renamed this one.
    EXPECT_EQ(SubKeys(Open(HKEY_LOCAL_MACHINE, "Software")), std::vector<std::string>{"MixedCase"});

    ASSERT_EQ(SetSz(h, "ValueName", "first"), ERROR_SUCCESS);
    // Written through the other handle and in another case. The data is replaced while the name
    // keeps its first spelling, as the next line shows.
    ASSERT_EQ(SetSz(same, "VALUENAME", "second"), ERROR_SUCCESS);
    EXPECT_EQ(Values(h), (std::vector<Value>{{"ValueName", REG_SZ, Sz("second")}}));
    EXPECT_EQ(RegDeleteValueA(h, "valuename"), ERROR_SUCCESS);
    EXPECT_EQ(Values(h), std::vector<Value>{});
    EXPECT_EQ(RegDeleteKeyA(HKEY_LOCAL_MACHINE, "SOFTWARE\\MIXEDCASE"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, NonAsciiNamesFoldInTheCodePage) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied at once, because the next setlocale call may overwrite the storage that the returned
    // pointer refers to.
    std::string saved = previous ? previous : "C";
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "no C.UTF-8 locale";
    // The upper and lower case letters differ in their second byte, 84 against A4, and both are
    // outside ASCII. Folding only A to Z would make these two different keys and the Open below
    // would fail.
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\\xC3\x84rger");                 // Ärger
    HKEY same = Open(HKEY_CURRENT_USER, "software\\\xC3\xA4RGER");                // äRGER
    ASSERT_EQ(SetSz(h, "\xD0\x98\xD0\xBC\xD1\x8F", "x"), ERROR_SUCCESS);          // Имя
    EXPECT_EQ(RegDeleteValueA(same, "\xD0\xB8\xD0\xBC\xD1\x8F"), ERROR_SUCCESS);  // имя
    // The locale belongs to the whole process, so it is put back for the tests that follow.
    std::setlocale(LC_ALL, saved.c_str());
}

TEST_F(RegistryTest, SubKeysInNameOrderValuesInCreationOrder) {
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Order");
    // Made out of order and in mixed case. Comparing without case gives a, b, B2, C, whereas plain
    // byte order would put B2 and C first.
    for (const char* name : {"b", "C", "a", "B2"}) Create(h, name);
    EXPECT_EQ(SubKeys(h), (std::vector<std::string>{"a", "b", "B2", "C"}));

    ASSERT_EQ(SetSz(h, "z", "1"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(h, "A", 7), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(h, "m", "3"), ERROR_SUCCESS);
    // "Z" is the existing value "z". It keeps both its first place and its spelling, while "A",
    // deleted and set again, moves behind "m".
    ASSERT_EQ(SetSz(h, "Z", "again"), ERROR_SUCCESS);  // overwriting keeps the place
    ASSERT_EQ(RegDeleteValueA(h, "A"), ERROR_SUCCESS);
    ASSERT_EQ(SetSz(h, "A", "new"), ERROR_SUCCESS);  // deleted and made again: at the end
    std::vector<Value> expected{
        {"z", REG_SZ, Sz("again")}, {"m", REG_SZ, Sz("3")}, {"A", REG_SZ, Sz("new")}};
    EXPECT_EQ(Values(h), expected);
}

TEST_F(RegistryTest, EnumValueTooSmallStillGivesTypeAndSizes) {
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Sizes");
    ASSERT_EQ(SetSz(h, "Name", "hello"), ERROR_SUCCESS);  // 6 bytes with the NUL
    ASSERT_EQ(SetDword(h, "Number", 42), ERROR_SUCCESS);

    // The listing's probe: capacity 0, no data buffer.
    for (DWORD index : {0u, 1u}) {
        // The type and data size start at 99, so a call that failed without filling them in would
        // be noticed. The expected answers are "Name" with 4 characters and 6 bytes, and "Number"
        // with 6 characters and 4 bytes.
        DWORD cch = 0, type = 99, cb = 99;
        EXPECT_EQ(RegEnumValueA(h, index, nullptr, &cch, nullptr, &type, nullptr, &cb),
                  ERROR_MORE_DATA);
        EXPECT_EQ(type, index == 0 ? REG_SZ : REG_DWORD);
        EXPECT_EQ(cb, index == 0 ? 6u : 4u);
        EXPECT_EQ(cch, index == 0 ? 4u : 6u);
    }
    {  // a name of 4 characters needs 5 with its NUL
        // The capacity equals the length of "Name" and so leaves no place for the NUL. The outputs
        // still report the length without the NUL, 4, and the full data size.
        char name[4] = {'x', 'x', 'x', 'x'};
        DWORD cch = 4, type = 0, cb = 0;
        EXPECT_EQ(RegEnumValueA(h, 0, name, &cch, nullptr, &type, nullptr, &cb), ERROR_MORE_DATA);
        EXPECT_EQ(cch, 4u);
        EXPECT_EQ(cb, 6u);
        EXPECT_EQ(type, REG_SZ);
    }
    {  // the name fits, the data does not
        // The name has exactly the 5 places it needs, so ERROR_MORE_DATA comes from the data
        // alone: 5 bytes offered, 6 stored.
        char name[5];
        BYTE data[5];
        DWORD cch = 5, type = 0, cb = 5;
        EXPECT_EQ(RegEnumValueA(h, 0, name, &cch, nullptr, &type, data, &cb), ERROR_MORE_DATA);
        EXPECT_EQ(cb, 6u);
        EXPECT_EQ(type, REG_SZ);
    }
    {  // exact sizes
        char name[5];
        BYTE data[6];
        // With exact capacities the name length comes back as 4, without the NUL, although the NUL
        // is written at name[4]. The data size does include the stored NUL.
        DWORD cch = 5, type = 0, cb = 6;
        EXPECT_EQ(RegEnumValueA(h, 0, name, &cch, nullptr, &type, data, &cb), ERROR_SUCCESS);
        EXPECT_EQ(std::string(name, cch), "Name");
        EXPECT_EQ(name[4], '\0');
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data), cb), Sz("hello"));
    }
}

TEST_F(RegistryTest, EnumKeyNeedsRoomForTheNul) {
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Long");
    std::string longName(255, 'k');
    Create(h, longName.c_str());
    std::vector<char> name(256, '\0');
    // 255 places hold the characters but not the NUL, so the call fails. With 256 it succeeds and
    // reports a length of 255.
    DWORD cch = 255;
    EXPECT_EQ(RegEnumKeyExA(h, 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(cch, 255u);
    cch = 256;
    EXPECT_EQ(RegEnumKeyExA(h, 0, name.data(), &cch, nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(cch, 255u);
    EXPECT_EQ(std::string(name.data(), cch), longName);

    char cls[1];
    DWORD cchClass = sizeof cls;
    EXPECT_EQ(RegEnumKeyExA(h, 0, name.data(), &cch, nullptr, cls, &cchClass, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(cchClass, 1u);
}

TEST_F(RegistryTest, QueryInfoReportsCountsAndLongestSizes) {
    // The class is given here because the query below reads it back. The longest class, by
    // contrast, is taken over the sub-keys.
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Info", kAccess63, "Class");
    // The sub-keys give a longest name of 4 from "abcd" and a longest class of 3 from "xyz", so
    // the two maxima come from different keys.
    Create(h, "ab", kAccess63, "xyz");
    Create(h, "abcd", kAccess63, "");
    // Seven characters and the NUL make 8 bytes, the longest data, while the longest name, 10
    // characters, belongs to the 4-byte number. The two maxima are therefore independent of each
    // other.
    ASSERT_EQ(SetSz(h, "Short", "1234567"), ERROR_SUCCESS);
    ASSERT_EQ(SetDword(h, "LongerName", 1), ERROR_SUCCESS);

    char cls[25];
    DWORD cchClass = sizeof cls, subKeys = 0, maxSubKey = 0, maxClass = 0, values = 0,
          maxValueName = 0, maxValue = 0, security = 99;
    FILETIME ft{};
    ASSERT_EQ(RegQueryInfoKeyA(h, cls, &cchClass, nullptr, &subKeys, &maxSubKey, &maxClass, &values,
                               &maxValueName, &maxValue, &security, &ft),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(cls, cchClass), "Class");
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(maxSubKey, 4u);
    EXPECT_EQ(maxClass, 3u);
    EXPECT_EQ(values, 2u);
    EXPECT_EQ(maxValueName, 10u);
    EXPECT_EQ(maxValue, 8u);
    // A time after 2020-01-01 (FILETIME 132223104000000000).
    uint64_t t = (uint64_t{ft.dwHighDateTime} << 32) | ft.dwLowDateTime;
    EXPECT_GT(t, 132223104000000000ull);

    cchClass = 5;  // "Class" needs 6 with its NUL
    // Cleared so that the 2 expected below must come from this call: the counts are filled in even
    // though the class does not fit.
    subKeys = 0;
    EXPECT_EQ(RegQueryInfoKeyA(h, cls, &cchClass, nullptr, &subKeys, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_MORE_DATA);
    EXPECT_EQ(cchClass, 5u);
    EXPECT_EQ(subKeys, 2u);

    // The sub-key exists already, so this only opens it. It has neither sub-keys nor values.
    HKEY empty = Create(h, "ab");
    ASSERT_EQ(RegQueryInfoKeyA(empty, nullptr, nullptr, nullptr, &subKeys, &maxSubKey, nullptr,
                               &values, &maxValueName, &maxValue, nullptr, nullptr),
              ERROR_SUCCESS);
    // The outputs still held non-zero numbers from the queries above, so a sum of 0 shows that all
    // five have been written.
    EXPECT_EQ(subKeys + maxSubKey + values + maxValueName + maxValue, 0u);
}

TEST_F(RegistryTest, StoresExactlyTheBytesGiven) {
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Bytes");
    // The byte count decides what is stored, not the NUL in the text. The four string cases store
    // 0, 1, 3 and 2 bytes, and nothing is added or trimmed.
    ASSERT_EQ(RegSetValueExA(h, "Zero", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 0),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "One", 0, REG_SZ, reinterpret_cast<const BYTE*>(""), 1),
              ERROR_SUCCESS);
    ASSERT_EQ(RegSetValueExA(h, "NoNul", 0, REG_SZ, reinterpret_cast<const BYTE*>("abc"), 3),
              ERROR_SUCCESS);
    const BYTE binary[] = {0, 1, 0, 0xFF};
    ASSERT_EQ(RegSetValueExA(h, "Bin", 0, REG_BINARY, binary, sizeof binary), ERROR_SUCCESS);
    // A null name stands for the key's default value, which is listed under the empty name and can
    // be deleted with "".
    ASSERT_EQ(RegSetValueExA(h, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>("d"), 2),
              ERROR_SUCCESS);
    std::vector<Value> expected{{"Zero", REG_SZ, ""},
                                {"One", REG_SZ, std::string(1, '\0')},
                                {"NoNul", REG_SZ, "abc"},
                                {"Bin", REG_BINARY, std::string("\0\1\0\xFF", 4)},
                                {"", REG_SZ, Sz("d")}};
    EXPECT_EQ(Values(h), expected);
    EXPECT_EQ(RegDeleteValueA(h, ""), ERROR_SUCCESS);  // the default value
    EXPECT_EQ(Values(h).size(), 4u);
    // Null data with a non-zero length is refused.
    EXPECT_EQ(RegSetValueExA(h, "Null", 0, REG_SZ, nullptr, 3), ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryTest, CreateGivesDispositionMakesParentsAndKeepsClass) {
    DWORD disposition = 0;
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\A\\B\\C", kAccess63, "1", &disposition);
    EXPECT_EQ(disposition, REG_CREATED_NEW_KEY);
    // The class of an existing key is left as it was: "other" is ignored, and the query through
    // this handle still answers "1".
    HKEY again = Create(HKEY_CURRENT_USER, "Software\\A\\B\\C", kAccess63, "other", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_NE(h, again);
    // These two calls check that the missing parents were created on the way to the innermost key.
    Open(HKEY_CURRENT_USER, "Software\\A");
    Open(HKEY_CURRENT_USER, "Software\\A\\B");

    char cls[25];
    DWORD cch = sizeof cls;
    ASSERT_EQ(RegQueryInfoKeyA(again, cls, &cch, nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr),
              ERROR_SUCCESS);
    EXPECT_EQ(std::string(cls, cch), "1");

    // An empty path opens a new handle to the same key.
    for (const char* path : {"", static_cast<const char*>(nullptr)}) {
        HKEY same = Create(h, path, kAccess63, "1", &disposition);
        EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
        EXPECT_NE(same, h);
        HKEY opened = Open(h, path);
        ASSERT_EQ(SetSz(same, "Via", "same"), ERROR_SUCCESS);
        EXPECT_EQ(Values(opened), (std::vector<Value>{{"Via", REG_SZ, Sz("same")}}));
        // Closing this handle leaves `h` usable, as the next line shows: handles to one key are
        // independent.
        EXPECT_EQ(RegCloseKey(same), ERROR_SUCCESS);
        EXPECT_EQ(Values(h).size(), 1u);
    }
}

TEST_F(RegistryTest, HivesAreSeparateTrees) {
    HKEY h = Create(HKEY_CLASSES_ROOT, "Shared");
    ASSERT_EQ(SetSz(h, "V", "classes"), ERROR_SUCCESS);
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_USERS, HKEY_CURRENT_CONFIG}) {
        // A key of that name exists in HKEY_CLASSES_ROOT only, so these hives must not find it,
        // and creating it there has to give an empty key.
        HKEY out = 1;
        EXPECT_EQ(RegOpenKeyExA(root, "Shared", 0, kAccess63, &out), ERROR_FILE_NOT_FOUND);
        HKEY other = Create(root, "Shared");
        EXPECT_EQ(Values(other), std::vector<Value>{});
    }
    // A predefined handle can be enumerated without opening it first.
    EXPECT_EQ(SubKeys(HKEY_CURRENT_CONFIG), std::vector<std::string>{"Shared"});
}

// ---------------------------------------------------------------------------------------------
// Deleting keys

TEST_F(RegistryTest, DeleteKeyOnlyWithoutSubKeys) {
    // The handle belongs to the last part of the path, "Leaf". That is why writing through it
    // answers ERROR_KEY_DELETED once the leaf is deleted.
    HKEY parent = Create(HKEY_CURRENT_USER, "Software\\Tree\\Leaf");
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Tree"), ERROR_ACCESS_DENIED);
    // Checks that the refused delete has not removed the sub-key.
    Open(HKEY_CURRENT_USER, "Software\\Tree\\Leaf");
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "software\\tree\\leaf"), ERROR_SUCCESS);
    // The same call that was refused above now works, because the last sub-key is gone.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Tree"), ERROR_SUCCESS);
    EXPECT_EQ(SetSz(parent, "V", "x"), ERROR_KEY_DELETED);
    // Null is not a short form of "" here: it is refused, while "" deletes the key that the handle
    // itself names.
    EXPECT_EQ(RegDeleteKeyA(HKEY_CURRENT_USER, nullptr), ERROR_INVALID_PARAMETER);
    HKEY self = Create(HKEY_CURRENT_USER, "Software\\Self");  // an empty path: the key itself
    EXPECT_EQ(RegDeleteKeyA(self, ""), ERROR_SUCCESS);
    EXPECT_EQ(RegDeleteKeyA(self, ""), ERROR_KEY_DELETED);
    HKEY out = 1;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Self", 0, kAccess63, &out),
              ERROR_FILE_NOT_FOUND);
}

// ---------------------------------------------------------------------------------------------
// Faults injected through the hooks

TEST_F(RegistryTest, RefuseWritesAtOrBelowTheKey) {
    HKEY locked = Create(HKEY_CURRENT_USER, "Software\\Locked");
    Create(locked, "Existing");
    ASSERT_EQ(SetSz(locked, "V", "old"), ERROR_SUCCESS);
    HKEY free = Create(HKEY_CURRENT_USER, "Software\\Free");
    hooks.RefuseWrites(HKEY_CURRENT_USER, "software\\LOCKED");

    HKEY out = 1;
    // Two levels are missing below the locked key. The refusal must not leave the first of them
    // behind, which the open of "New" checks.
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Locked\\New\\Deeper", 0, "1", 0,
                              kAccess63, nullptr, &out, nullptr),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(RegOpenKeyExA(locked, "New", 0, kAccess63, &out), ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(SetSz(locked, "V", "new"), ERROR_ACCESS_DENIED);
    // Opening the sub-key succeeds, and only the write through the new handle is refused, so the
    // block reaches keys below the one named.
    EXPECT_EQ(SetSz(Open(locked, "Existing"), "V", "new"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteValueA(locked, "V"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(RegDeleteKeyA(locked, "Existing"), ERROR_ACCESS_DENIED);
    // Reading and opening existing keys go on; a sibling stays writable.
    EXPECT_EQ(Values(locked), (std::vector<Value>{{"V", REG_SZ, Sz("old")}}));
    DWORD disposition = 0;
    // Creating a key that exists writes nothing, so it is allowed even under the block.
    Create(HKEY_CURRENT_USER, "Software\\Locked\\Existing", kAccess63, "1", &disposition);
    EXPECT_EQ(disposition, REG_OPENED_EXISTING_KEY);
    EXPECT_EQ(SetSz(free, "V", "x"), ERROR_SUCCESS);
    // The name starts with the text "Locked" but is a sibling, not a key below. Matching by plain
    // text prefix would wrongly refuse it.
    Create(HKEY_CURRENT_USER, "Software\\LockedNot");

    hooks.RefuseWrites(HKEY_CURRENT_USER, "Software\\Locked", false);
    EXPECT_EQ(SetSz(locked, "V", "new"), ERROR_SUCCESS);
    // The empty path blocks the whole of HKEY_CURRENT_USER, and the write under HKEY_LOCAL_MACHINE
    // shows that other hives are unaffected.
    hooks.RefuseWrites(HKEY_CURRENT_USER, "");  // the whole hive
    EXPECT_EQ(SetSz(free, "V", "y"), ERROR_ACCESS_DENIED);
    EXPECT_EQ(SetSz(Create(HKEY_LOCAL_MACHINE, "Other"), "V", "y"), ERROR_SUCCESS);
    hooks.Reset();
    EXPECT_EQ(SetSz(free, "V", "y"), ERROR_SUCCESS);
}

TEST_F(RegistryTest, FailNextCallAnswersOnceForAnyCall) {
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\Fail");
    // The key exists, so the failure can come only from the hook. The same open works right
    // afterwards because the setting is used up by one call.
    hooks.FailNextCall(ERROR_ACCESS_DENIED);
    HKEY out = 1;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Fail", 0, kAccess63, &out),
              ERROR_ACCESS_DENIED);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Fail", 0, kAccess63, &out),
              ERROR_SUCCESS);

    hooks.FailNextCall(ERROR_BADKEY);
    out = 1;
    EXPECT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Fail\\New", 0, "1", 0, kAccess63,
                              nullptr, &out, nullptr),
              ERROR_BADKEY);
    EXPECT_EQ(out, 0u);
    // The injected failure comes instead of the call's effect, not after it: the key has not been
    // made.
    EXPECT_EQ(RegOpenKeyExA(h, "New", 0, kAccess63, &out), ERROR_FILE_NOT_FOUND);

    // Any number can be chosen and comes back unchanged, even one the registry functions would not
    // give here.
    hooks.FailNextCall(1234);
    EXPECT_EQ(RegCloseKey(h), 1234);  // and the handle stays open
    hooks.FailNextCall(ERROR_MORE_DATA);
    EXPECT_EQ(SetSz(h, "V", "x"), ERROR_MORE_DATA);
    EXPECT_EQ(Values(h), std::vector<Value>{});
    EXPECT_EQ(RegCloseKey(h), ERROR_SUCCESS);

    // Skipping lets the chosen number of calls through, of any kind, and fails the one after.
    hooks.FailNextCall(ERROR_KEY_DELETED, 2);
    // With two calls to skip, this close is the first and the open of a missing key the second,
    // since a call that fails by itself counts too. The third call gets the injected answer, and
    // the fourth is normal again.
    EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);
    out = 1;
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Missing", 0, kAccess63, &out),
              ERROR_FILE_NOT_FOUND);
    EXPECT_EQ(RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Fail", 0, kAccess63, &out),
              ERROR_KEY_DELETED);
    EXPECT_EQ(out, 0u);
    EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);

    // Reset has to cancel both forms: a failure still waiting behind a skipped call and one due at
    // once.
    hooks.FailNextCall(5, 1);
    hooks.Reset();
    EXPECT_EQ(RegCloseKey(HKEY_USERS), ERROR_SUCCESS);
    hooks.FailNextCall(5);
    hooks.Reset();
    EXPECT_EQ(RegCloseKey(HKEY_CURRENT_USER), ERROR_SUCCESS);
}

// ---------------------------------------------------------------------------------------------
// The store

TEST_F(RegistryTest, ValuesOutliveTheConnection) {
    HKEY h = Create(HKEY_LOCAL_MACHINE, "Software\\Persist");
    ASSERT_EQ(SetSz(h, "V", "kept"), ERROR_SUCCESS);
    // Switching the store ends the connection, and with it the handles made on the old file. The
    // key itself stays in registry.db and is found again once the path is set back.
    cvb::RegistrySetStorePath(m_dir.path() / "other.db");
    EXPECT_EQ(SetSz(h, "V", "x"), ERROR_INVALID_HANDLE);  // handles closed with the store
    HKEY out = 1;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Persist", 0, kAccess63, &out),
              ERROR_FILE_NOT_FOUND);
    cvb::RegistrySetStorePath(m_dir.path() / "registry.db");
    EXPECT_EQ(cvb::RegistryStorePath(), m_dir.path() / "registry.db");
    EXPECT_EQ(Values(Open(HKEY_LOCAL_MACHINE, "SOFTWARE\\PERSIST")),
              (std::vector<Value>{{"V", REG_SZ, Sz("kept")}}));
}

TEST_F(RegistryTest, DefaultStoreUnderTheDataFolder) {
    const char* old = std::getenv("XDG_DATA_HOME");
    // The text is copied because setenv may invalidate the pointer from getenv. Afterwards `old`
    // serves only to tell whether the variable was set at all.
    std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", (m_dir.path() / "data").c_str(), 1);
    // An empty path selects the default location, which depends on XDG_DATA_HOME, so the variable
    // has to be set before this.
    cvb::RegistrySetStorePath({});
    EXPECT_EQ(cvb::RegistryStorePath(), m_dir.path() / "data" / "cvbhost" / "registry.db");
    // A single create is enough to bring the missing folders and the store file into being.
    Create(HKEY_CURRENT_USER, "Software\\Default");
    EXPECT_TRUE(fs::exists(m_dir.path() / "data" / "cvbhost" / "registry.db"));
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

TEST_F(RegistryTest, ReadOnlyStoreRefusesWritesOnly) {
    // File permissions do not stop root, so the refusals expected below would not occur.
    if (geteuid() == 0) GTEST_SKIP() << "root writes to read-only files";
    HKEY h = Create(HKEY_CURRENT_USER, "Software\\RO");
    ASSERT_EQ(SetSz(h, "V", "old"), ERROR_SUCCESS);
    cvb::RegistrySetStorePath(m_dir.path() / "other.db");  // let go of the file
    // The -wal and -shm files are SQLite's companions of a database in WAL mode. They may be
    // absent at this point, so only those that exist are changed.
    for (const char* name : {"registry.db", "registry.db-wal", "registry.db-shm"})
        if (fs::exists(m_dir.path() / name)) chmod((m_dir.path() / name).c_str(), 0444);
    // Without write permission on the folder no new file can be made beside the store either.
    chmod(m_dir.path().c_str(), 0555);
    cvb::RegistrySetStorePath(m_dir.path() / "registry.db");
    HKEY ro = Open(HKEY_CURRENT_USER, "Software\\RO");
    EXPECT_EQ(Values(ro), (std::vector<Value>{{"V", REG_SZ, Sz("old")}}));
    EXPECT_EQ(SetSz(ro, "V", "new"), ERROR_ACCESS_DENIED);
    HKEY out = 1;
    EXPECT_EQ(RegCreateKeyExA(ro, "New", 0, "1", 0, kAccess63, nullptr, &out, nullptr),
              ERROR_ACCESS_DENIED);
    // Gives back write permission, without which the files in the folder could not be deleted
    // afterwards.
    chmod(m_dir.path().c_str(), 0755);
}

TEST_F(RegistryTest, ThreadsShareTheRegistry) {
    HKEY parent = Create(HKEY_CURRENT_USER, "Software\\Threads");
    std::vector<std::thread> threads;
    // Sized before the threads start, so the inner lists stay where they are. Each thread appends
    // to its own list, so no lock is needed.
    std::vector<std::vector<HKEY>> made(4);
    for (int t = 0; t < 4; ++t) {
        // `t` is captured by value because the loop goes on changing it while the threads run.
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                std::string name = "K" + std::to_string(t) + "_" + std::to_string(i);
                HKEY h = 0;
                if (RegCreateKeyExA(parent, name.c_str(), 0, "1", 0, kAccess63, nullptr, &h,
                                    nullptr) == ERROR_SUCCESS)
                    made[t].push_back(h);
            }
        });
    }
    // The lists may be read only after all threads have ended.
    for (auto& thread : threads) thread.join();
    std::set<HKEY> all;
    for (const auto& list : made) all.insert(list.begin(), list.end());
    // 4 threads with 20 keys each make 80. A smaller set would mean that a create failed or that
    // two threads were given the same handle.
    EXPECT_EQ(all.size(), 80u);
    EXPECT_EQ(SubKeys(parent).size(), 80u);
}

// ---------------------------------------------------------------------------------------------
// Two processes on one store. The child is this program run again with --registry-child.

int RunChild(const fs::path& store) {
    cvb::RegistrySetStorePath(store);
    HKEY shared = 0;
    // ERROR_SUCCESS is 0, so any other status counts as true and leads to the return.
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Shared", 0, kAccess63, &shared)) return 10;
    char name[32];
    DWORD cch = sizeof name, type = 0;
    BYTE data[32];
    DWORD cb = sizeof data;
    if (RegEnumValueA(shared, 0, name, &cch, nullptr, &type, data, &cb)) return 11;
    if (std::string(name, cch) != "FromParent" ||
        std::string(reinterpret_cast<char*>(data), cb) != Sz("hello"))
        return 12;
    if (SetSz(shared, "FromChild", "world")) return 13;
    HKEY child = 0;
    if (RegCreateKeyExA(shared, "ChildKey", 0, "1", 0, kAccess63, nullptr, &child, nullptr))
        return 14;
    // The parent holds an open handle to this key and checks later that it has gone stale.
    if (RegDeleteKeyA(shared, "Doomed")) return 15;
    return 0;
}

// Starts this same program on `store` and waits for it. The result is the child's exit code, or -1
// if it could not be started or waited for, or was ended by a signal. -1 differs from all codes
// that RunChild returns.
int RunSelf(const fs::path& store) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string flag = "--registry-child=" + store.string();
    // The argument list needs writable char pointers and a null at the end. The strings behind it
    // have to live until the spawn call returns.
    char* argv[] = {self.data(), flag.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv, environ) != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(RegistryTest, TwoProcessesSeeEachOthersChanges) {
    HKEY shared = Create(HKEY_CURRENT_USER, "Software\\Shared");
    ASSERT_EQ(SetSz(shared, "FromParent", "hello"), ERROR_SUCCESS);
    // Opened before the child runs, so that its deletion by another process has to show through an
    // existing handle.
    HKEY doomed = Create(shared, "Doomed");

    ASSERT_EQ(RunSelf(m_dir.path() / "registry.db"), 0);

    // Seen through the handles held all along.
    EXPECT_EQ(Values(shared), (std::vector<Value>{{"FromParent", REG_SZ, Sz("hello")},
                                                  {"FromChild", REG_SZ, Sz("world")}}));
    // "Doomed" is gone and "ChildKey" has come, both seen without reopening the parent key.
    EXPECT_EQ(SubKeys(shared), std::vector<std::string>{"ChildKey"});
    EXPECT_EQ(SetSz(doomed, "V", "x"), ERROR_KEY_DELETED);
}

TEST_F(RegistryTest, ForkedChildUsesAConnectionOfItsOwn) {
    HKEY shared = Create(HKEY_CURRENT_USER, "Software\\Forked");
    // Makes sure the connection is in use before the fork, which is the situation under test: the
    // child inherits a copy of that state.
    ASSERT_EQ(SetSz(shared, "Before", "1"), ERROR_SUCCESS);
    pid_t pid = fork();
    ASSERT_NE(pid, -1);
    if (pid == 0) {
        // Only the registry here: the handle made before the fork still names the key.
        int code = SetSz(shared, "FromChild", "2") == ERROR_SUCCESS &&
                           RegDeleteValueA(shared, "Before") == ERROR_SUCCESS
                       ? 0
                       : 1;
        // Leaves without running destructors or exit handlers. Otherwise the child's copy of the
        // process would also clean up what belongs to the parent.
        _exit(code);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent sees both changes the child made: "Before" is deleted and "FromChild" is there.
    EXPECT_EQ(Values(shared), (std::vector<Value>{{"FromChild", REG_SZ, Sz("2")}}));
}

}  // namespace

int main(int argc, char** argv) {
    const std::string childFlag = "--registry-child=";
    // rfind with position 0 is a test for the prefix. It comes before the test framework starts,
    // so a child process only does its registry work and does not run the tests, which would start
    // children again.
    if (argc == 2 && std::string(argv[1]).rfind(childFlag, 0) == 0)
        return RunChild(std::string(argv[1]).substr(childFlag.size()));
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
