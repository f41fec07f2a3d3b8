// CRegistry through its three operations and its Error event, on a registry store of its own in
// a temporary folder that the tests arrange and inspect beside it: the current key and its
// creation, the listing that reads find, the Error event chains and writing values.
#include "support/CRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "FaultInjectingRegistry.h"
#include "FixedClock.h"
#include "TempFolder.h"
#include "platform/registry/Registry.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Rows = std::vector<std::pair<std::string, std::string>>;
using Strings = std::vector<std::string>;

// Number text, description and procedure text of one Error event.
using Event = std::tuple<std::string, std::string, std::string>;
using Events = std::vector<Event>;

const std::string kBase = "Software\\CRegTest";
const std::string kUnableToOpen = "Unable to open Key";
const std::string kUnableToOpenNumber = "-2147220991";
const std::string kUnknownNumber = "-2147220983";

// --- Direct registry access, to arrange and inspect the store beside the class ---

HKEY CreateRawKey(HKEY root, const std::string& path) {
    HKEY handle = 0;
    DWORD disposition = 0;
    EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 63, nullptr,
                              &handle, &disposition),
              ERROR_SUCCESS)
        << path;
    return handle;
}

void MakeKey(const std::string& path, HKEY root = HKEY_LOCAL_MACHINE) {
    RegCloseKey(CreateRawKey(root, path));
}

void PutRaw(const std::string& path, const std::string& name, DWORD type, const void* data,
            DWORD size) {
    HKEY key = CreateRawKey(HKEY_LOCAL_MACHINE, path);
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void PutText(const std::string& path, const std::string& name, const std::string& text) {
    PutRaw(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void PutNumber(const std::string& path, const std::string& name, uint32_t number) {
    PutRaw(path, name, REG_DWORD, &number, sizeof number);
}

bool KeyExists(const std::string& path, HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY handle = 0;
    if (RegOpenKeyExA(root, path.c_str(), 0, KEY_QUERY_VALUE, &handle) != ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

// Type and bytes of a value; type REG_NONE and no bytes when it cannot be read.
std::pair<DWORD, std::string> ReadRaw(const std::string& path, const std::string& name) {
    HKEY key = 0;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != 0) {
        return {REG_NONE, ""};
    }
    std::pair<DWORD, std::string> result{REG_NONE, ""};
    for (DWORD i = 0;; ++i) {
        char valueName[512];
        DWORD nameLength = sizeof valueName;
        BYTE data[4096];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, valueName, &nameLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS) {
            break;
        }
        if (std::string(valueName, nameLength) == name) {
            result = {type, std::string(reinterpret_cast<char*>(data), dataLength)};
            break;
        }
    }
    RegCloseKey(key);
    return result;
}

std::string KeyClass(const std::string& path) {
    HKEY key = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key), 0);
    char className[25] = {};
    DWORD classLength = sizeof className;
    RegQueryInfoKeyA(key, className, &classLength, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return std::string(className, classLength);
}

class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Texts go to the registry in the locale's code page, here UTF-8.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        cvb::RegistrySetStorePath(m_folder.path() / "registry.db");
        MakeKey(kBase);
    }

    // Records the Error events of `registry` from now on.
    void Watch(CRegistry& registry) {
        registry.Error.Subscribe([this](std::string date, std::string time, std::string value,
                                        std::string description, std::string procedure) {
            EXPECT_FALSE(date.empty());
            EXPECT_FALSE(time.empty());
            m_events.emplace_back(value, description, procedure);
        });
    }

    TempFolder m_folder{"creg-"};
    FaultInjectingRegistry m_faults;
    Events m_events;
};

// --- Set-up and the current key ---

TEST_F(RegistryStore, NewObjectMakesNoRegistryCall) {
    // A pending forced answer survives the set-up only if the set-up made no registry call.
    m_faults.FailNextCall(ERROR_BADKEY);
    CRegistry registry;
    HKEY handle = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, KEY_QUERY_VALUE, &handle),
              ERROR_BADKEY);
}

TEST_F(RegistryStore, SavingCreatesAMissingKeyWithClassOne) {
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\New\\Deeper", "V", "v"),
              -1);
    EXPECT_TRUE(KeyExists(kBase + "\\New\\Deeper"));
    EXPECT_EQ(KeyClass(kBase + "\\New\\Deeper"), "1");
    EXPECT_EQ(ReadRaw(kBase + "\\New\\Deeper", "V"),
              (std::pair<DWORD, std::string>{REG_SZ, {"v\0", 2}}));
    EXPECT_THAT(m_events, IsEmpty());
}

// On a fresh object the key step is the first to reach the registry (the root step has no path
// to open yet), so a creation answered 1010 is reported by the creation, the listing and the
// key; the value's own open then creates the key and writes.
TEST_F(RegistryStore, ARootThatNamesNoHiveIsReportedByEveryStepThatOpens) {
    {
        CRegistry registry;
        Watch(registry);
        m_faults.FailNextCall(ERROR_BADKEY);
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "1"), -1);
        EXPECT_EQ(m_events,
                  (Events{{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"},
                          {kUnknownNumber, "Unknown Error: 1010", "Name.GetKeyInfo"},
                          {kUnableToOpenNumber, kUnableToOpen, "Name.Key"}}));
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("1\0", 2));
    }
    m_events.clear();
    {
        // With a path already held, the root step opens it under the new root first.
        CRegistry registry;
        ASSERT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "1"), -1);
        Watch(registry);
        m_faults.FailNextCall(ERROR_BADKEY);
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "2"), -1);
        EXPECT_EQ(m_events,
                  (Events{{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"},
                          {kUnknownNumber, "Unknown Error: 1010", "Name.OpenKey"}}));
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("2\0", 2));
    }
    m_events.clear();
    {
        // A root that names no hive: every step that opens the key fails, nothing is written.
        CRegistry registry;
        ASSERT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "3"), -1);
        Watch(registry);
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_PERFORMANCE_DATA, kBase, "V", "4"), 0);
        const Event parent{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"};
        const Event unknown{kUnknownNumber, "Unknown Error: 1010", ""};
        auto in = [](Event event, const char* procedure) {
            std::get<2>(event) = procedure;
            return event;
        };
        EXPECT_EQ(m_events, (Events{parent,
                                    in(unknown, "Name.OpenKey"),
                                    parent,
                                    in(unknown, "Name.GetKeyInfo"),
                                    {kUnableToOpenNumber, kUnableToOpen, "Name.Key"},
                                    parent,
                                    in(unknown, "Name.OpenKey")}));
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("3\0", 2));
    }
}

// A root of 0 opens nothing: the root step and the value's open make no registry call at all.
TEST_F(RegistryStore, SavingUnderNoRootWritesNothing) {
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(0, kBase + "\\NoRoot", "V", "v"), 0);
    EXPECT_EQ(m_events, (Events{{kUnknownNumber, "Unknown Error: 6", "Name.CreateEx"},
                                {kUnknownNumber, "Unknown Error: 6", "Name.GetKeyInfo"},
                                {kUnableToOpenNumber, kUnableToOpen, "Name.Key"}}));
    EXPECT_FALSE(KeyExists(kBase + "\\NoRoot"));
}

// An empty path lists the root itself, but the value's open gives no handle for it: nothing is
// written into the root.
TEST_F(RegistryStore, SavingUnderAnEmptyPathWritesNothing) {
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, "", "V", "v"), 0);
    EXPECT_EQ(ReadRaw("", "V").first, REG_NONE);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ReadingAMissingKeyGivesTwoEventsAndForgetsTheKeyListedBefore) {
    PutText(kBase + "\\Full", "A", "a");
    MakeKey(kBase + "\\Full\\Sub");
    CRegistry registry;
    Watch(registry);
    ASSERT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Full", "A", "d"), "a");
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Missing", "A", "d"), "d");
    EXPECT_THAT(m_events, ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
}

TEST_F(RegistryStore, RefusedCreationIsReportedByTheListingAndByTheValuesOpen) {
    CRegistry registry;
    ASSERT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Full", "A", "a"), -1);
    Watch(registry);
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (kBase + "\\New").c_str());
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\New", "V", "v"), 0);
    EXPECT_THAT(m_events, ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                      Event{kUnknownNumber, "Unknown Error: 5", "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"},
                                      Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                      Event{kUnknownNumber, "Unknown Error: 5", "Name.OpenKey"}));
    EXPECT_FALSE(KeyExists(kBase + "\\New"));
}

// --- Listing: what a read finds ---

TEST_F(RegistryStore, ReadingFindsTheTextValuesListedBeforeTheFirstOfAnotherType) {
    const std::string key = kBase + "\\Mixed";
    PutText(key, "Zeta", "last letter");
    PutText(key, "Alpha", "");
    PutNumber(key, "Number", 42);
    PutText(key, "After", "hidden");
    MakeKey(key + "\\Gamma");
    const struct {
        const char* name;
        const char* found;
    } cases[] = {
        {"Zeta", "last letter"},
        {"Alpha", "fallback"},
        {"Number", "fallback"},
        {"After", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegistry registry;
        Watch(registry);
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, c.name, "fallback"), c.found);
        EXPECT_THAT(m_events, IsEmpty());
    }
}

TEST_F(RegistryStore, ASecondReadFindsNothingOfTheKeyReadFirst) {
    PutText(kBase + "\\Big", "One", "1");
    PutText(kBase + "\\Big", "Two", "2");
    PutText(kBase + "\\Small", "Only", "o");
    CRegistry registry;
    ASSERT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Big", "Two", "none"), "2");
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Small", "Two", "none"),
              "none");
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Small", "One"), 0);
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Small", "Only", "none"),
              "o");
}

// A text's size counts its terminating zero: size 1 is the empty text, and a size of 0, which
// has no zero to cut off, ends the listing with a failure; what was listed before it is found.
TEST_F(RegistryStore, ATextOfSizeZeroEndsTheListingWithAFailure) {
    const std::string key = kBase + "\\Sizes";
    PutText(key, "Before", "b");
    PutRaw(key, "EmptyText", REG_SZ, "", 1);
    // Another program may have left the terminating zero out.
    PutRaw(key, "Unterminated", REG_SZ, "abc", 3);
    PutRaw(key, "NoTerminator", REG_SZ, "", 0);
    PutText(key, "After", "a");
    const struct {
        const char* name;
        const char* found;
    } cases[] = {
        {"Before", "b"},        {"EmptyText", "fallback"},
        {"Unterminated", "ab"}, {"NoTerminator", "fallback"},
        {"After", "fallback"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegistry registry;
        Watch(registry);
        m_events.clear();
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, c.name, "fallback"), c.found);
        EXPECT_THAT(m_events, ElementsAre(Event{" 5", "Invalid procedure call or argument",
                                                "Name.GetKeyInfo"},
                                          Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    }
}

// Every call through the listing's handle answering 1018 (the key deleted by another program)
// ends both enumerations at once, without an event.
TEST_F(RegistryStore, TheListingOfAKeyDeletedMeanwhileEnds) {
    const std::string key = kBase + "\\Vanishing";
    PutText(key, "V", "v");
    MakeKey(key + "\\S1");
    MakeKey(key + "\\S2");
    CRegistry registry;
    Watch(registry);
    // A read's first registry call is the listing's open.
    m_faults.FailEveryCall(ERROR_KEY_DELETED, 1);
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "V", "gone"), "gone");
    m_faults.Reset();
    EXPECT_THAT(m_events, IsEmpty());
}

// The event's date and time are the short date and the time of the time locale (C.UTF-8 here)
// at the instant the object's clock gives.
TEST_F(RegistryStore, ErrorEventIsStampedByTheObjectsClock) {
    CRegistry registry(FixedClock(LocalInstant(2026, 3, 4, 13, 5, 9)));
    std::vector<std::pair<std::string, std::string>> stamps;
    registry.Error.Subscribe([&](std::string date, std::string time, std::string, std::string,
                                 std::string) { stamps.emplace_back(date, time); });
    // The listing and the key step report the missing key.
    registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Missing", "V", "");
    EXPECT_EQ(stamps, Rows(2, {"03/04/26", "13:05:09"}));
}

TEST_F(RegistryStore, ReadingLooksTheNameUpIgnoringCase) {
    const std::string key = kBase + "\\Lookup";
    PutText(key, "", "default data");
    PutText(key, "MixedCase", "found");
    PutText(key, "42", "by number");
    PutText(key, "Straße", "umlaut");
    const struct {
        const char* name;
        const char* found;
    } cases[] = {
        {"MIXEDcase", "found"}, {"mixedcase", "found"}, {" MixedCase", ""},  // no trimming
        {"", "default data"},   {"42", "by number"},    {"STRASSE", ""},
        {"straße", "umlaut"},   {"STRAßE", "umlaut"},   {"Missing", ""},
    };
    CRegistry registry;
    Watch(registry);
    for (const auto& c : cases)
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, c.name, ""), c.found)
            << c.name;
    EXPECT_THAT(m_events, IsEmpty());
}

// --- Writing values ---

TEST_F(RegistryStore, SavingWritesTextOverAnyType) {
    const std::string key = kBase + "\\Write";
    PutNumber(key, "Number", 7);
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "Number", "now text"), -1);
    EXPECT_EQ(ReadRaw(key, "Number"), (std::pair<DWORD, std::string>{REG_SZ, {"now text\0", 9}}));
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "12", ""), -1);
    EXPECT_EQ(ReadRaw(key, "12"), (std::pair<DWORD, std::string>{REG_SZ, {"\0", 1}}));
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "number", ""), "now text");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ARefusedWriteAnswersFalse) {
    const std::string key = kBase + "\\Refusing";
    PutText(key, "V", "old");
    CRegistry registry;
    // Reading first leaves the object opening keys without creating them.
    ASSERT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "V", ""), "old");
    Watch(registry);
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, key.c_str());
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "V", "new"), 0);
    m_faults.Reset();
    EXPECT_EQ(ReadRaw(key, "V").second, std::string("old\0", 4));
    EXPECT_THAT(m_events, IsEmpty());
}

// --- The public operations ---

TEST_F(RegistryStore, SaveThenReadBack) {
    CRegistry writer;
    Watch(writer);
    EXPECT_EQ(writer.SaveRegistryValue(HKEY_CURRENT_USER, kBase + "\\App", "Setting", "Wert ä"),
              -1);
    EXPECT_EQ(ReadRaw(kBase + "\\App", "Setting").first, REG_NONE);  // not under HKLM

    CRegistry reader;
    Watch(reader);
    EXPECT_EQ(reader.GetRegistryValue(HKEY_CURRENT_USER, kBase + "\\App", "setting", "default"),
              "Wert ä");
    EXPECT_EQ(reader.ValueExists(HKEY_CURRENT_USER, kBase + "\\App", "SETTING"), -1);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ReadingGivesTheDefaultInEveryCaseWithoutData) {
    const std::string key = kBase + "\\Defaults";
    PutText(key, "Empty", "");
    PutText(key, "Text", "t");
    PutNumber(key, "Number", 1);
    PutText(key, "AfterNumber", "hidden");

    const struct {
        const char* path;
        const char* name;
        bool eventsExpected;
    } cases[] = {
        {"\\Defaults", "Missing", false},  {"\\Defaults", "Empty", false},
        {"\\Defaults", "Number", false},   {"\\Defaults", "AfterNumber", false},
        {"\\NoSuchKey", "Anything", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = kBase + c.path;
        CRegistry registry;
        Watch(registry);
        m_events.clear();
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, path, c.name, "fallback"),
                  "fallback");
        EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, path, c.name), 0);
        if (c.eventsExpected) {
            const Event open{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"};
            const Event key{kUnableToOpenNumber, kUnableToOpen, "Name.Key"};
            EXPECT_EQ(m_events, (Events{open, key, open, key}));
        } else {
            EXPECT_THAT(m_events, IsEmpty());
        }
        EXPECT_FALSE(KeyExists(kBase + "\\NoSuchKey"));
    }
    CRegistry registry;
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "Text", "fallback"), "t");
}

TEST_F(RegistryStore, SaveAfterReadCreatesNoMissingKey) {
    // Either reader leaves AutoCreate false for what follows on the same object.
    const struct {
        const char* name;
        void (*read)(CRegistry&);
    } readers[] = {
        {"GetRegistryValue",
         [](CRegistry& registry) {
             EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "d"), "d");
         }},
        {"ValueExists",
         [](CRegistry& registry) {
             EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase, "V"), 0);
         }},
    };
    for (const auto& reader : readers) {
        SCOPED_TRACE(reader.name);
        HKEY base = CreateRawKey(HKEY_LOCAL_MACHINE, kBase);
        RegDeleteValueA(base, "V");
        RegCloseKey(base);
        CRegistry registry;
        Watch(registry);
        reader.read(registry);
        m_events.clear();
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Later", "V", "x"), 0);
        EXPECT_FALSE(KeyExists(kBase + "\\Later"));
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
        // An existing key is still written.
        m_events.clear();
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "x"), -1);
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("x\0", 2));
        EXPECT_THAT(m_events, IsEmpty());
    }
}

TEST_F(RegistryStore, SaveOpensTheOldPathUnderTheNewRootFirst) {
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\First", "V", "1"), -1);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_USERS, kBase + "\\Second", "V", "2"), -1);
    EXPECT_TRUE(KeyExists(kBase + "\\First", HKEY_USERS));
    EXPECT_TRUE(KeyExists(kBase + "\\Second", HKEY_USERS));
    EXPECT_THAT(m_events, IsEmpty());
}

// --- Two processes on one store ---

TEST_F(RegistryStore, ValuesWrittenByOneProcessAreReadByAnother) {
    CRegistry registry;
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "none");

    // The other process is cregistry_writer, with a CRegistry and a connection of its own.
    std::string program = CVB_CREGISTRY_WRITER;
    std::string store = (m_folder.path() / "registry.db").string();
    std::string key = kBase + "\\Shared";
    char name[] = "From";
    char value[] = "child";
    char* arguments[] = {program.data(), store.data(), key.data(), name, value, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CRegistry again;
    EXPECT_EQ(again.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "child");
    // The object that read before sees the change on its next listing.
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From"), -1);
}

}  // namespace
