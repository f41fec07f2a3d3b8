// CRegistry on a registry store of its own in a temporary folder: its three public operations
// and the Error event chains they raise, arranged and inspected through the store beside the
// class and failed through FaultInjectingRegistry; the steps that stand alone
// (support/RegistrySteps.h): the listing of a key, the lookups in its tables, the tree walk; and
// the steps on an object's state, driven on a KeyState of the test's own as the members run them.
#include "support/CRegistry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "FaultInjectingRegistry.h"
#include "FixedClock.h"
#include "TempFolder.h"
#include "platform/Failure.h"
#include "platform/registry/Registry.h"
#include "support/RegistrySteps.h"

// Exercises registry reading, writing, creation and deletion against a store file in a temporary
// folder, first through CRegistry's public operations, then through the free functions of
// cvb::registry. The fixture RegistryStore points the registry at its own store file and makes
// kBase there before a test runs; raw helpers arrange and inspect that store without the code
// under test. KeyTree adds a recorder for the tree deletion, and KeySteps a KeyState whose reports
// land in m_events in the form Watch records. Helpers make registry calls too, so faults are armed
// after a test has arranged its keys. The last test starts a second process on the same store file
// and hands it this environment.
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

// Parent of the keys the tests make. SetUp creates it under HKEY_LOCAL_MACHINE only, so a test
// that uses another root starts there without it.
const std::string kBase = "Software\\CRegTest";
const std::string kUnableToOpen = "Unable to open Key";
// Kept as text because the Error event carries its number as text. It goes with two descriptions,
// "Unable to open Key" and "Cannot Open Parent Key", so expectations have to compare the
// description as well.
const std::string kUnableToOpenNumber = "-2147220991";
// Shared by the statuses that are reported as "Unknown Error: n". The refusals 5, 161 and 1010 all
// arrive under this one number, and only the description tells them apart.
const std::string kUnknownNumber = "-2147220983";

// --- Direct registry access, to arrange and inspect the store beside the class ---

HKEY CreateRawKey(HKEY root, const std::string& path) {
    HKEY handle = 0;
    DWORD disposition = 0;
    // Creates missing parents on the way and simply opens a key that is already there, so callers
    // need not care which case they have. The access mask must allow writing, since PutRaw sets
    // values through this handle.
    EXPECT_EQ(RegCreateKeyExA(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, 63, nullptr,
                              &handle, &disposition),
              ERROR_SUCCESS)
        << path;
    // The caller owns the handle and has to close it. A failed creation is recorded as a test
    // failure but does not end the test; the handle is then given back as it stands.
    return handle;
}

// Closes the handle at once, so only the key itself remains. Because parents are made too, a path
// such as "Beta\\Below" yields the sub-key Beta and the key below it in one call.
void MakeKey(const std::string& path, HKEY root = HKEY_LOCAL_MACHINE) {
    RegCloseKey(CreateRawKey(root, path));
}

// Hands type, bytes and size to the registry unchanged. That is what lets a test store a text
// whose size leaves out its terminating zero, or counts no bytes at all, which PutText cannot do.
void PutRaw(const std::string& path, const std::string& name, DWORD type, const void* data,
            DWORD size) {
    HKEY key = CreateRawKey(HKEY_LOCAL_MACHINE, path);
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

// Counts the terminating zero in the size, as the registry expects for text: "b" is stored as 2
// bytes and an empty text as 1. c_str() guarantees that the extra byte exists.
void PutText(const std::string& path, const std::string& name, const std::string& text) {
    PutRaw(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

// Stores the four bytes of the number as they lie in memory. The tests use such a value as
// something that is not text, at which a listing stops.
void PutNumber(const std::string& path, const std::string& name, uint32_t number) {
    PutRaw(path, name, REG_DWORD, &number, sizeof number);
}

// Only opens and never creates, so asking does not change the store. Whatever makes the open fail
// counts as absent, including a forced answer still pending in m_faults, so a test has to use up
// or reset that answer first.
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
    // Walks the values by position until the name turns up. Both lengths are set anew in each
    // round because the call overwrites them with the actual lengths. A failing call ends the
    // walk, whether it is the end of the list or a value too large for these buffers, and the
    // result then stays REG_NONE.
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
        // The comparison is exact, letter case included, unlike the lookups under test. The
        // default value is enumerated with an empty name, so asking for "" finds it. The bytes
        // come back with their terminating zero when one was stored.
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
    // The length goes in as the size of the buffer and comes back as the number of characters
    // without the terminator, which is what the returned string is cut to.
    char className[25] = {};
    DWORD classLength = sizeof className;
    RegQueryInfoKeyA(key, className, &classLength, nullptr, nullptr, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr);
    RegCloseKey(key);
    return std::string(className, classLength);
}

// Keys that the operations and the steps are both tried on; each function answers the key's path.
// Text values of data size 1 (empty), 3 without its terminating zero, and 0, between two others.
std::string PutSizesKey() {
    const std::string key = kBase + "\\Sizes";
    // Values are enumerated in the order they were made, so the order of these calls is part of
    // the fixture: what stands before NoTerminator is listed and what stands after it is not.
    PutText(key, "Before", "b");
    // One byte, the terminating zero alone. It lists as an empty text, and GetRegistryValue then
    // answers its default for it.
    PutRaw(key, "EmptyText", REG_SZ, "", 1);
    // The size counts a terminating zero that another program may have left out.
    PutRaw(key, "Unterminated", REG_SZ, "abc", 3);
    PutRaw(key, "NoTerminator", REG_SZ, "", 0);
    // Perfectly readable, yet never listed, because the listing has already failed at the value of
    // size 0 before it gets here.
    PutText(key, "After", "a");
    return key;
}

// A number value between two text values.
std::string PutMixedKey() {
    // The number in the middle ends the listing, so A is found while C, a sound text, is not.
    const std::string key = kBase + "\\Mixed";
    PutText(key, "A", "first");
    PutNumber(key, "B", 42);
    PutText(key, "C", "third");
    return key;
}

// A default value, names in mixed case, a number for a name and a letter beyond ASCII.
std::string PutLookupKey() {
    // The order fixes the positions that the tests ask for: 0 is the default value, 1 MixedCase, 2
    // the value named "42", 3 the name with ß. Position 4 is then the empty row that a listing
    // keeps after its last value.
    const std::string key = kBase + "\\Lookup";
    PutText(key, "", "default data");
    PutText(key, "MixedCase", "found");
    PutText(key, "42", "by number");
    PutText(key, "Straße", "umlaut");
    return key;
}

// Gives a test a registry store of its own, a switchboard for faults and a record of Error events.
// GoogleTest builds a new fixture object per test, so neither keys nor events pass from one test
// to the next.
class RegistryStore : public ::testing::Test {
protected:
    void SetUp() override {
        // Texts go to the registry in the locale's code page, here UTF-8.
        ASSERT_NE(std::setlocale(LC_ALL, "C.UTF-8"), nullptr);
        // Has to come before the first registry call, which is MakeKey just below; otherwise kBase
        // would not be made in the temporary store.
        cvb::RegistrySetStorePath(m_folder.path() / "registry.db");
        MakeKey(kBase);
    }

    // Records the Error events of `registry` from now on.
    void Watch(CRegistry& registry) {
        // The handler writes into this fixture, so the watched object must not outlive it; the
        // tests keep theirs as locals. Date and time come from the real clock here, so they are
        // only checked for being present and are left out of the recorded event.
        registry.Error.Subscribe([this](std::string date, std::string time, std::string value,
                                        std::string description, std::string procedure) {
            EXPECT_FALSE(date.empty());
            EXPECT_FALSE(time.empty());
            m_events.emplace_back(value, description, procedure);
        });
    }

    // Holds the store file. Declared first and therefore destroyed last, after the fault injector
    // and the events.
    TempFolder m_folder{"creg-"};
    // FailNextCall forces the answer of one call, after letting as many calls pass as its second
    // argument says. RefuseWrites stays in force for a key and what lies below it until Reset.
    FaultInjectingRegistry m_faults;
    // Events in the order raised, filled by Watch for a CRegistry and by m_report for the steps on
    // a state. Tests clear it between an arranging step and the step they judge.
    Events m_events;
};

// --- The public operations on the store ---

TEST_F(RegistryStore, NewObjectMakesNoRegistryCall) {
    // A pending forced answer survives the set-up only if the set-up made no registry call.
    m_faults.FailNextCall(ERROR_BADKEY);
    CRegistry registry;
    HKEY handle = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, KEY_QUERY_VALUE, &handle),
              ERROR_BADKEY);
}

// Neither New nor Deeper exists, so one save makes two levels. The operations answer -1 for
// success and 0 for failure. The expected bytes are built with an explicit length of 2, because a
// plain literal would end at the zero that belongs to the stored text.
TEST_F(RegistryStore, SaveCreatesAMissingKeyWithClassOne) {
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\New\\Deeper", "V", "x"),
              -1);
    EXPECT_TRUE(KeyExists(kBase + "\\New\\Deeper"));
    EXPECT_EQ(KeyClass(kBase + "\\New\\Deeper"), "1");
    EXPECT_EQ(ReadRaw(kBase + "\\New\\Deeper", "V"),
              (std::pair<DWORD, std::string>{REG_SZ, {"x\0", 2}}));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, SaveThenReadBack) {
    CRegistry writer;
    Watch(writer);
    EXPECT_EQ(writer.SaveRegistryValue(HKEY_CURRENT_USER, kBase + "\\App", "Setting", "Wert ä"),
              -1);
    EXPECT_EQ(ReadRaw(kBase + "\\App", "Setting").first, REG_NONE);  // not under HKLM

    // A second object starts with an empty cache, so what it finds must have come from the store.
    // It asks in other letter cases than the one written, and the letter beyond ASCII has to
    // survive the way there and back.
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
    // Stored after Number on purpose: the listing ends at the number, so this text is in the store
    // but out of reach for a reader.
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
        // A new object for each case, so that no cached table of the case before can answer.
        CRegistry registry;
        Watch(registry);
        m_events.clear();
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, path, c.name, "fallback"),
                  "fallback");
        EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, path, c.name), 0);
        if (c.eventsExpected) {
            // The read and the existence check each list the key again, and each failed listing
            // raises the same two events, first from GetKeyInfo and then from the setter of Key.
            // Two operations make four events.
            const Event open{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"};
            const Event key{kUnableToOpenNumber, kUnableToOpen, "Name.Key"};
            EXPECT_EQ(m_events, (Events{open, key, open, key}));
        } else {
            EXPECT_THAT(m_events, IsEmpty());
        }
        EXPECT_FALSE(KeyExists(kBase + "\\NoSuchKey"));
    }
    // The counterpart of the cases above: Text stands before the number in the same key and is
    // found, so the defaults there come from the individual values and not from a key that could
    // not be read.
    CRegistry registry;
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "Text", "fallback"), "t");
}

TEST_F(RegistryStore, ReadingFindsANameInAnyLetterCaseAndNothingElse) {
    const std::string key = PutLookupKey();
    // Letter case is ignored, but a leading blank counts and ß is not the same as SS: "STRAßE"
    // matches because only its ASCII letters differ in case, while "STRASSE" falls back. The empty
    // name reaches the default value.
    const struct {
        const char* name;
        const char* data;
    } cases[] = {
        {"MIXEDcase", "found"}, {"mixedcase", "found"}, {" MixedCase", "fallback"},  // no trim
        {"", "default data"},   {"42", "by number"},    {"STRASSE", "fallback"},
        {"straße", "umlaut"},   {"STRAßE", "umlaut"},   {"Missing", "fallback"},
    };
    CRegistry registry;
    Watch(registry);
    for (const auto& c : cases)
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, c.name, "fallback"), c.data)
            << c.name;
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ReadingAMissingKeyForgetsTheKeyReadBefore) {
    PutText(kBase + "\\Full", "A", "a");
    CRegistry registry;
    Watch(registry);
    // Puts A into the object's table first. A lookup that went on with this old table after the
    // failed listing would answer "a" below instead of the default.
    ASSERT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Full", "A", "none"), "a");
    // The failed listing empties the cache, so the value of the key listed before is not found.
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Missing", "A", "none"),
              "none");
    EXPECT_THAT(m_events, ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
}

TEST_F(RegistryStore, ASecondKeyReadLeavesNothingOfTheFirst) {
    PutText(kBase + "\\Big", "One", "1");
    PutText(kBase + "\\Big", "Two", "2");
    PutText(kBase + "\\Small", "Only", "o");
    CRegistry registry;
    Watch(registry);
    // Two stands at the second position of the longer list. If the shorter listing overwrote only
    // its own rows, Two would still be found under Small.
    ASSERT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Big", "Two"), -1);
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Small", "Two"), 0);
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Small", "Only", ""), "o");
    // A value written meanwhile is found by the next read, which lists the key again.
    PutText(kBase + "\\Small", "Later", "l");
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Small", "Later", ""), "l");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ReadingStopsAtTheFirstValueThatIsNotText) {
    const std::string key = PutMixedKey();
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "A", "none"), "first");
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "C", "none"), "none");
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, key, "C"), 0);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, TextOfSizeOneIsEmptyAndSizeZeroFailsTheListingKeepingWhatCameBefore) {
    const std::string key = PutSizesKey();
    // Every case lists the whole key, so even Before, whose text is found, raises both events when
    // the listing reaches NoTerminator. The listing drops the last byte as the terminator, which
    // turns the three stored bytes "abc" into "ab". The blank in " 5" stands where a negative
    // number has its sign.
    const struct {
        const char* name;
        const char* data;
    } cases[] = {
        {"Before", "b"},          {"EmptyText", "none"}, {"Unterminated", "ab"},
        {"NoTerminator", "none"}, {"After", "none"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRegistry registry;
        Watch(registry);
        m_events.clear();
        EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, c.name, "none"), c.data);
        EXPECT_THAT(m_events, ElementsAre(Event{" 5", "Invalid procedure call or argument",
                                                "Name.GetKeyInfo"},
                                          Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    }
}

// The event's date and time are the short date and the time of the time locale (C.UTF-8 here)
// at the instant the object's clock gives.
TEST_F(RegistryStore, ErrorEventIsStampedByTheObjectsClock) {
    // With a fixed instant the stamp can be compared exactly: 4 March 2026, 13:05:09 comes out as
    // "03/04/26", month first and the year in two digits, and "13:05:09".
    CRegistry registry(FixedClock(LocalInstant(2026, 3, 4, 13, 5, 9)));
    std::vector<std::pair<std::string, std::string>> stamps;
    registry.Error.Subscribe([&](std::string date, std::string time, std::string, std::string,
                                 std::string) { stamps.emplace_back(date, time); });
    // The listing and the setter of Key report the missing key.
    registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Missing", "V", "");
    // Two equal stamps, one for each of the two events of a missing key.
    EXPECT_EQ(stamps, Rows(2, {"03/04/26", "13:05:09"}));
}

TEST_F(RegistryStore, RefusedCreationOfTheKeyToSaveIsReportedAtEachStep) {
    CRegistry registry;
    Watch(registry);
    // Refusing writes at kBase also covers the keys below it, so the creation of New meets status
    // 5, which is access denied.
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, kBase.c_str());
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\New", "V", "x"), 0);
    // The setter of Key lists the key it cannot create, then the write opens it for itself.
    const Event refused{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"};
    EXPECT_THAT(m_events,
                ElementsAre(refused, Event{kUnknownNumber, "Unknown Error: 5", "Name.GetKeyInfo"},
                            Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}, refused,
                            Event{kUnknownNumber, "Unknown Error: 5", "Name.OpenKey"}));
    EXPECT_FALSE(KeyExists(kBase + "\\New"));
}

TEST_F(RegistryStore, ARootThatNamesNoHiveOrRefusesTheCreationIsReportedByOpenKey) {
    // CreateEx describes the bad key in words of its own, and OpenKey then reports the same
    // failure again as status 1010. The order of the two events is the order in which the failure
    // travels outwards.
    const Events chain{{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"},
                       {kUnknownNumber, "Unknown Error: 1010", "Name.OpenKey"}};
    {
        // The setter of Root opens the path saved before under a root that names no hive.
        CRegistry registry;
        // This save leaves kBase behind as the object's path. Without a path the setter of Root
        // would find nothing to open and would raise no event.
        ASSERT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "1"), -1);
        Watch(registry);
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_PERFORMANCE_DATA, kBase, "V", "2"), 0);
        // Stops the test here if there are fewer than two events, because the range built next
        // reaches two places past the beginning. Only these two are compared; the remaining steps
        // of the save may add events of their own.
        ASSERT_GE(m_events.size(), 2u);
        EXPECT_EQ(Events(m_events.begin(), m_events.begin() + 2), chain);
    }
    m_events.clear();
    {
        // The registry answering 1010 to that creation itself, the first call of the save; the
        // save goes on with its next steps and writes.
        CRegistry registry;
        ASSERT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "1"), -1);
        Watch(registry);
        // Answers one call only. The setter of Root takes it and reports it, and the calls after
        // it reach the store as usual, which is why this save still succeeds while the one above
        // answers 0.
        m_faults.FailNextCall(ERROR_BADKEY);
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "2"), -1);
        EXPECT_EQ(m_events, chain);
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("2\0", 2));
    }
}

TEST_F(RegistryStore, AnObjectThatEndsClosesTheKeyAFailedListingLeftOpen) {
    PutRaw(kBase + "\\Broken", "NoTerminator", REG_SZ, "", 0);
    PutText(kBase + "\\Sound", "V", "v");
    for (const char* path : {"\\Broken", "\\Sound"}) {
        SCOPED_TRACE(path);
        // Only the key whose listing fails leaves a handle open in the object; a listing that runs
        // to its end closes its key.
        const bool holds = std::string(path) == "\\Broken";
        {
            // The inner scope makes the object end before the check below. For Broken its close
            // uses up the forced answer, so the test's own open succeeds. For Sound there is no
            // close, and the test's own open receives ERROR_BADKEY.
            CRegistry registry;
            registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + path, "V", "");
            // A forced answer pending when the object ends is taken by its close, if it makes one.
            m_faults.FailNextCall(ERROR_BADKEY);
        }
        HKEY handle = 0;
        const LONG answer =
            RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, KEY_QUERY_VALUE, &handle);
        EXPECT_EQ(answer, holds ? ERROR_SUCCESS : ERROR_BADKEY);
        if (answer == ERROR_SUCCESS) RegCloseKey(handle);
        // Disarms whatever is left, so that the next round's listing does not run into an answer
        // meant for this one.
        m_faults.Reset();
    }
}

TEST_F(RegistryStore, SaveWritesTextOverAValueOfAnyType) {
    const std::string key = kBase + "\\Write";
    // The number ends the listing at the first value, yet saving works, because the write goes by
    // the name it is given and not by the table.
    PutNumber(key, "Number", 7);
    CRegistry registry;
    Watch(registry);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "Number", "now text"), -1);
    // The sizes count the terminating zero: "now text" has 8 characters and is stored as 9 bytes,
    // the empty text as 1, and "into the default" with 16 characters as 17. The type changes from
    // number to text along with the data.
    EXPECT_EQ(ReadRaw(key, "Number"), (std::pair<DWORD, std::string>{REG_SZ, {"now text\0", 9}}));
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "Empty", ""), -1);
    EXPECT_EQ(ReadRaw(key, "Empty"), (std::pair<DWORD, std::string>{REG_SZ, {"\0", 1}}));
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "", "into the default"), -1);
    EXPECT_EQ(ReadRaw(key, "").second, std::string("into the default\0", 17));
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "number", ""), "now text");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, SaveThatTheRegistryRefusesWritesNothing) {
    const std::string key = kBase + "\\Refusing";
    MakeKey(key);
    CRegistry registry;
    Watch(registry);
    // After a read the object creates no key, so only the write itself meets the refusal.
    ASSERT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, key, "V"), 0);
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, key.c_str());
    // The refusal of the write itself shows only in the answer 0. No Error event is raised, in
    // contrast to a refused creation.
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "V", "data"), 0);
    EXPECT_EQ(ReadRaw(key, "V").first, REG_NONE);
    EXPECT_THAT(m_events, IsEmpty());
    m_faults.Reset();
    // The same object saves once the refusal is lifted, so a failed save leaves nothing behind
    // that would block the next one.
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, key, "V", "data"), -1);
}

TEST_F(RegistryStore, SaveAfterReadCreatesNoMissingKey) {
    // Either reader leaves AutoCreate false for what follows on the same object.
    const struct {
        const char* name;
        // Plain function pointers are enough because the lambdas capture nothing. Each reader also
        // checks its own answer, which relies on V being absent from kBase.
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
        // The round before ended by saving V into kBase, and the readers expect it to be missing.
        // In the first round there is nothing to delete, so the answer is not checked.
        RegDeleteValueA(base, "V");
        RegCloseKey(base);
        CRegistry registry;
        Watch(registry);
        reader.read(registry);
        m_events.clear();
        // Only the setter of Key reports the missing key here. The write that follows fails to
        // open it without an event, which leaves two events and the answer 0.
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Later", "V", "x"), 0);
        EXPECT_FALSE(KeyExists(kBase + "\\Later"));
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
        // An existing key is still written: the write opens it with the access it asks for.
        m_events.clear();
        EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase, "V", "x"), -1);
        EXPECT_EQ(ReadRaw(kBase, "V").second, std::string("x\0", 2));
        EXPECT_THAT(m_events, IsEmpty());
    }
}

TEST_F(RegistryStore, SaveOpensTheOldPathUnderTheNewRootFirst) {
    CRegistry registry;
    Watch(registry);
    // Leaves First behind as the object's path. The next call sets its root before its path, so
    // for a moment the object stands at First under HKEY_USERS and, with AutoCreate still on,
    // creates it there before it comes to Second.
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\First", "V", "1"), -1);
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_USERS, kBase + "\\Second", "V", "2"), -1);
    EXPECT_TRUE(KeyExists(kBase + "\\First", HKEY_USERS));
    EXPECT_TRUE(KeyExists(kBase + "\\Second", HKEY_USERS));
    EXPECT_THAT(m_events, IsEmpty());
}

// --- The steps alone (support/RegistrySteps.h) ---

namespace steps = cvb::registry;
using ValueRows = std::vector<steps::ValueRow>;

// Reduces the rows to pairs of name and data, which can be compared with a literal list.
Rows RowsOf(const ValueRows& rows) {
    Rows out;
    for (const steps::ValueRow& row : rows) out.emplace_back(row.Name, row.Data);
    return out;
}

// The tables as GetKeyInfo leaves them before it lists.
struct Listing {
    // Starts with one empty row. A listing keeps such a row behind its last value, so a table of n
    // values has n + 1 rows.
    ValueRows values{steps::ValueRow{}};
    int16_t valueCount = 0;
    // Here the empty entry stands in front: the first sub-key is element 1, while the first value
    // is element 0. SubKeyAt hides that difference, so position 0 means the first one in both
    // tables.
    Strings subKeys{""};
    int16_t subKeyCount = 0;
};

// Lists `path` as GetKeyInfo does, on a handle opened for listing; a failure of the listing is
// given back in `failure`.
Listing ListPath(const std::string& path, std::optional<Failure>* failure = nullptr) {
    Listing listing;
    HKEY handle = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, 25, &handle), ERROR_SUCCESS);
    try {
        // The tables are handed over by reference and filled as the listing goes on. That is why
        // rows stored before a failure can still be inspected afterwards.
        steps::ListKey(handle, listing.values, listing.valueCount, listing.subKeys,
                       listing.subKeyCount);
    } catch (const Failure& caught) {
        // A caller that expects a failure passes a place for it; for the others an unexpected one
        // is recorded as a test failure. Either way it goes no further, so the handle is closed
        // below.
        if (failure)
            *failure = caught;
        else
            ADD_FAILURE() << caught.Description();
    }
    RegCloseKey(handle);
    return listing;
}

TEST_F(RegistryStore, ListKeyHoldsValuesAndSubKeysInEnumerationOrder) {
    const std::string key = kBase + "\\Both";
    PutText(key, "Zeta", "last letter");
    PutText(key, "Alpha", "");
    MakeKey(key + "\\Gamma");
    MakeKey(key + "\\alpha");
    MakeKey(key + "\\Beta\\Below");
    // Values come in the order they were made, Zeta before Alpha, but sub-keys in name order
    // without regard to letter case, whatever order they were made in. Only direct sub-keys count:
    // Below is not listed. The counts leave out the empty entries, so 2 values go with 3 rows and
    // 3 sub-keys with 4 entries.
    const Listing listing = ListPath(key);
    EXPECT_EQ(listing.valueCount, 2);
    EXPECT_EQ(listing.subKeyCount, 3);
    EXPECT_EQ(RowsOf(listing.values), (Rows{{"Zeta", "last letter"}, {"Alpha", ""}, {"", ""}}));
    EXPECT_EQ(listing.subKeys, (Strings{"", "alpha", "Beta", "Gamma"}));
}

TEST_F(RegistryStore, ListKeyStopsAtTheFirstValueThatIsNotText) {
    const std::string key = PutMixedKey();
    const Listing listing = ListPath(key);
    // Ending at a value that is not text is a normal end: no failure is thrown, and the count is
    // set to the rows stored so far.
    EXPECT_EQ(listing.valueCount, 1);
    EXPECT_EQ(RowsOf(listing.values), (Rows{{"A", "first"}, {"", ""}}));
}

TEST_F(RegistryStore, ListKeyFailsAtATextOfSizeZeroKeepingTheRowsBefore) {
    const std::string key = PutSizesKey();
    std::optional<Failure> failure;
    const Listing listing = ListPath(key, &failure);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->Number(), kFailureInvalidArgument);
    EXPECT_EQ(failure->Description(), "Invalid procedure call or argument");
    // Three rows were stored before the failure while the count still has its starting value 0.
    // After a failed listing the count therefore does not tell how many rows there are.
    EXPECT_EQ(RowsOf(listing.values),
              (Rows{{"Before", "b"}, {"EmptyText", ""}, {"Unterminated", "ab"}, {"", ""}}));
    // The count of the failed listing is never set.
    EXPECT_EQ(listing.valueCount, 0);
}

TEST_F(RegistryStore, ListKeyOfAKeyDeletedMeanwhileEnds) {
    const std::string key = kBase + "\\Vanishing";
    PutText(key, "V", "v");
    MakeKey(key + "\\S1");
    MakeKey(key + "\\S2");
    HKEY handle = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, 25, &handle), ERROR_SUCCESS);
    // Every call through the handle now answers 1018, at every position.
    m_faults.DeleteKeyBehindHandles(HKEY_LOCAL_MACHINE, key.c_str());
    Listing listing;
    // Neither enumeration will ever answer that there are no more items, so the listing has to end
    // on any other status as well. A loop that waited for the end of the list would keep asking
    // for the next position.
    steps::ListKey(handle, listing.values, listing.valueCount, listing.subKeys,
                   listing.subKeyCount);
    EXPECT_EQ(listing.valueCount, 0);
    EXPECT_EQ(listing.subKeyCount, 0);
    EXPECT_EQ(listing.subKeys, (Strings{""}));
    RegCloseKey(handle);
}

TEST_F(RegistryStore, NamesAndSubKeysOutsideTheTablesAreEmpty) {
    const std::string key = kBase + "\\Positions";
    PutText(key, "First", "1");
    PutText(key, "Second", "2");
    MakeKey(key + "\\K1");
    MakeKey(key + "\\K2");
    const Listing listing = ListPath(key);
    const struct {
        int16_t position;
        const char* name;
        const char* subKey;
    } cases[] = {
        {0, "First", "K1"}, {1, "Second", "K2"}, {2, "", ""},         {3, "", ""},
        {-1, "", ""},       {INT16_MIN, "", ""}, {INT16_MAX, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(steps::NameAt(listing.values, c.position), c.name) << c.position;
        EXPECT_EQ(steps::SubKeyAt(listing.subKeys, c.position), c.subKey) << c.position;
    }
}

TEST_F(RegistryStore, FindValueDataByPositionNumberAndName) {
    const std::string key = PutLookupKey();
    const Listing listing = ListPath(key);
    ASSERT_EQ(listing.valueCount, 4);

    // The type of the selector decides its meaning: an int16_t is a position in the table, while
    // an int32_t is turned into text and looked up as a name, so 42 finds the value named "42" and
    // not a 43rd row. A name that is not there gives an empty text and no failure.
    const struct {
        steps::Selector selector;
        const char* data;
    } found[] = {
        {int16_t{1}, "found"},
        {int16_t{4}, ""},  // the empty row after the last value
        {int32_t{42}, "by number"},
        {std::string("MIXEDcase"), "found"},
        {std::string(" MixedCase"), ""},  // no trimming
        {std::string(""), "default data"},
        {std::string("STRASSE"), ""},
        {std::string("straße"), "umlaut"},
        {std::string("Missing"), ""},
    };
    for (const auto& c : found) EXPECT_EQ(steps::FindValueData(listing.values, c.selector), c.data);

    const struct {
        steps::Selector selector;
        int32_t number;
        const char* description;
    } refused[] = {
        {int16_t{5}, kFailureSubscriptOutOfRange, "Subscript out of range"},
        {int16_t{-1}, kFailureSubscriptOutOfRange, "Subscript out of range"},
        {steps::NullValue{}, kFailureTypeMismatch, "Type mismatch"},
    };
    // Four values make five rows, so position 4 is still inside the table and 5 is the first one
    // outside.
    for (const auto& c : refused) {
        try {
            steps::FindValueData(listing.values, c.selector);
            ADD_FAILURE() << "no failure for " << c.description;
        } catch (...) {
            // As CRegistry reports it: an index past the table comes as 9 too.
            const Failure failure = steps::CurrentFailure();
            EXPECT_EQ(failure.Number(), c.number);
            EXPECT_EQ(failure.Description(), c.description);
            EXPECT_EQ(failure.Source(), "CRegistry");
        }
    }
}

TEST_F(RegistryStore, ValueNameForAPositionIsTheListedNameOrTheDefaultValue) {
    // Unlike FindValueData, a position outside the table is no failure here: 2 and -1 give the
    // empty name, which stands for the default value. A number of 32 bits becomes its own text, 12
    // giving "12", and a text passes through unchanged.
    const ValueRows rows{{"Kept", "old"}, {"", ""}};
    const struct {
        steps::Selector selector;
        const char* name;
    } cases[] = {
        {int16_t{0}, "Kept"},  {int16_t{1}, ""},    {int16_t{2}, ""},
        {int16_t{-1}, ""},     {int32_t{12}, "12"}, {std::string("Other"), "Other"},
        {std::string(""), ""},
    };
    for (const auto& c : cases) EXPECT_EQ(steps::ValueNameFor(rows, c.selector), c.name);
    // A name without a text form: SetValue then writes nothing, not even the default value.
    try {
        steps::ValueNameFor(rows, steps::NullValue{});
        ADD_FAILURE() << "no failure";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.Number(), kFailureTypeMismatch);
    }
}

TEST_F(RegistryStore, JoinKeyPathAddsThePathBelowTheKeyUnlessItIsTheKey) {
    const struct {
        const char* key;
        const char* path;
        const char* joined;
    } cases[] = {
        {"Software\\X", "Sub", "Software\\X\\Sub"},
        {"Software\\X", "Software\\X", "Software\\X"},
        {"", "Sub", "\\Sub"},  // which the registry refuses: a path may not begin with "\"
        {"Software\\X", "software\\x", "Software\\X\\software\\x"},
    };
    // The check for an equal path is exact although the registry ignores letter case, so
    // "software\\x" is appended to "Software\\X" and not taken for the same key.
    for (const auto& c : cases) EXPECT_EQ(steps::JoinKeyPath(c.key, c.path), c.joined) << c.path;
    EXPECT_EQ(steps::CreateKeyHandle(HKEY_LOCAL_MACHINE, "\\Sub"), static_cast<HKEY>(-1));
}

TEST_F(RegistryStore, CreateKeyHandleBelongsToTheCallerAndFailsQuietly) {
    HKEY handle = steps::CreateKeyHandle(HKEY_LOCAL_MACHINE, kBase + "\\ByHandle");
    EXPECT_NE(handle, static_cast<HKEY>(-1));
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(kBase + "\\ByHandle"));
    EXPECT_EQ(KeyClass(kBase + "\\ByHandle"), "1");
    // A zero root, two roots under which nothing can be created and a number that is no open
    // handle all give -1 and throw nothing, so a caller has to test for -1 before using or closing
    // the handle.
    for (HKEY refused : {HKEY(0), HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA, HKEY(12345)}) {
        EXPECT_EQ(steps::CreateKeyHandle(refused, "Anything"), static_cast<HKEY>(-1)) << refused;
    }
}

// DeleteKeyTree, with a report that records what it is handed and the path it sees then.
class KeyTree : public RegistryStore {
protected:
    // The path is handed over by reference because the walk works on the caller's own string. The
    // tests compare it afterwards to show that it comes back unchanged, even from a walk that
    // ended early.
    int32_t Delete(std::string& key, const std::string& name) {
        return steps::DeleteKeyTree(HKEY_LOCAL_MACHINE, key, name, [&](const Failure& failure) {
            m_reports.push_back(failure.Description() + " at " + key);
        });
    }
    // One line per reported failure, made of its description and the path at that moment. A
    // refused delete or open is told by the returned status, so the tests here expect this list to
    // stay empty.
    Strings m_reports;
};

TEST_F(KeyTree, RemovesTwoLevelsAndKeepsTheKey) {
    const std::string top = kBase + "\\Tree\\Top";
    MakeKey(top + "\\A\\A1");
    MakeKey(top + "\\A\\A2");
    PutText(top + "\\B", "V", "v");
    MakeKey(kBase + "\\Tree\\Sibling");
    std::string key = kBase + "\\Tree";
    EXPECT_EQ(Delete(key, "Top"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(top));
    EXPECT_TRUE(KeyExists(kBase + "\\Tree\\Sibling"));
    EXPECT_EQ(key, kBase + "\\Tree");
    EXPECT_THAT(m_reports, IsEmpty());
}

TEST_F(KeyTree, GoesDeepestFirstAndStopsAtAKeyItCannotDelete) {
    // Sub-keys enumerate in name order: A (with A1), then B, which refuses to go.
    const std::string top = kBase + "\\Order\\Top";
    MakeKey(top + "\\A\\A1");
    MakeKey(top + "\\B");
    MakeKey(top + "\\C");
    // Refuses only B. A and A1 are already gone when the walk reaches it, and C is never tried:
    // the first refusal ends the walk, its status becomes the answer, and Top stays because it
    // still has sub-keys.
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (top + "\\B").c_str());
    std::string key = kBase + "\\Order";
    EXPECT_EQ(Delete(key, "Top"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KeyExists(top + "\\A\\A1"));
    EXPECT_FALSE(KeyExists(top + "\\A"));
    EXPECT_TRUE(KeyExists(top + "\\B"));
    EXPECT_TRUE(KeyExists(top + "\\C"));
    EXPECT_TRUE(KeyExists(top));
    EXPECT_EQ(key, kBase + "\\Order");
    EXPECT_THAT(m_reports, IsEmpty());
}

TEST_F(KeyTree, EndsWhenTheEnumerationKeepsFailing) {
    // A name of the full 255 characters never fits the walk's buffer with its terminator.
    const std::string top = kBase + "\\Long";
    // With its terminator the name needs 256 bytes. The enumeration therefore answers
    // ERROR_MORE_DATA for this sub-key, and the walk has to give that status back; asking again
    // would bring the same answer.
    const std::string longName(255, 'n');
    MakeKey(top + "\\" + longName);
    std::string key = kBase;
    EXPECT_EQ(Delete(key, "Long"), ERROR_MORE_DATA);
    EXPECT_TRUE(KeyExists(top + "\\" + longName));
    EXPECT_EQ(key, kBase);
    EXPECT_THAT(m_reports, IsEmpty());
}

TEST_F(KeyTree, StatusWhenTheEndGoesWrong) {
    // Calls of one walk over Top: open it, enumerate (with A: open A, enumerate, close, open Top,
    // delete A, close), close, open the parent, delete Top, close.
    const struct {
        const char* name;
        bool withSubKey;
        unsigned skip;
        LONG refusal;
        int32_t status;
        bool topStays;
    } cases[] = {
        {"parent not opened, no sub-key", false, 3, ERROR_FILE_NOT_FOUND, -1, true},
        {"parent not opened, after a sub-key", true, 10, ERROR_FILE_NOT_FOUND, ERROR_SUCCESS, true},
        {"the delete itself refused", false, 4, ERROR_ACCESS_DENIED, ERROR_ACCESS_DENIED, true},
        {"nothing goes wrong", true, 100, ERROR_ACCESS_DENIED, ERROR_SUCCESS, false},
    };
    const std::string parent = kBase + "\\Status";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MakeKey(parent + (c.withSubKey ? "\\Top\\A" : "\\Top"));
        std::string key = parent;
        m_faults.FailNextCall(c.refusal, c.skip);
        EXPECT_EQ(Delete(key, "Top"), c.status);
        // Has to come before the checks: in the last case the forced answer is still pending, and
        // KeyExists makes registry calls of its own.
        m_faults.Reset();
        EXPECT_EQ(KeyExists(parent + "\\Top"), c.topStays);
        EXPECT_FALSE(KeyExists(parent + "\\Top\\A"));
        EXPECT_EQ(key, parent);
        EXPECT_THAT(m_reports, IsEmpty());
        // Clears away what this round left, so that the next one starts with exactly the keys it
        // makes. Sub-key A is gone by then in every case, so a plain delete is enough.
        if (c.topStays) RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parent + "\\Top").c_str());
    }
}

TEST_F(KeyTree, AMissingKeyChangesNothing) {
    std::string key = kBase;
    // The answer -1 means that the walk never opened its key, which sets a missing key apart from
    // one that refused to go, where the registry's own status comes back.
    EXPECT_EQ(Delete(key, "Nothing"), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Nothing"));
    // With an empty key the path begins with the separator and opens nothing.
    key.clear();
    EXPECT_EQ(Delete(key, "Software"), -1);
    EXPECT_TRUE(KeyExists(kBase));
    EXPECT_EQ(key, "");
    EXPECT_THAT(m_reports, IsEmpty());
}

// --- The steps on a state (support/RegistrySteps.h), as CRegistry's members run them ---

// The number text the Error event gives a failure: a blank stands for the sign of one that is not
// negative.
std::string EventNumber(int32_t number) {
    return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

// A state as a new object's set-up leaves it, with the failures its steps report recorded as the
// Error event would carry them.
class KeySteps : public RegistryStore {
protected:
    void SetUp() override {
        // The base has to run first, since it sets the locale and the store that the steps will
        // work on.
        RegistryStore::SetUp();
        steps::ClassInitialize(m_state, m_report);
    }
    // Some tests end with a handle still held, for example after SetRoot. Closing it here happens
    // before the fixture's members, and with them the temporary folder, go away. States from
    // NewState are not covered by this.
    void TearDown() override { steps::CloseKey(m_state, m_report); }

    // Another state, as the set-up leaves it.
    steps::KeyState NewState() {
        // For tests that try several cases: path, root, AutoCreate and tables of one case must not
        // reach the next, as they would with m_state.
        steps::KeyState state;
        steps::ClassInitialize(state, m_report);
        return state;
    }

    // Stores the same three texts in the same order as Watch does, so an expected chain is written
    // the same way whether it comes from a CRegistry or from the steps.
    steps::ErrorReport m_report = [this](const std::string& procedure, const Failure& failure) {
        m_events.emplace_back(EventNumber(failure.Number()), failure.Description(), procedure);
    };
    steps::KeyState m_state;
};

// --- Key state and its set-up ---

TEST_F(KeySteps, SetUpLeavesANewObjectsStateWithoutARegistryCall) {
    // A pending forced answer survives the set-up only if the set-up made no registry call.
    m_faults.FailNextCall(ERROR_BADKEY);
    // Needs a state of its own, because SetUp has already initialized m_state before the forced
    // answer was armed.
    steps::KeyState state;
    steps::ClassInitialize(state, m_report);
    HKEY handle = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, KEY_QUERY_VALUE, &handle),
              ERROR_BADKEY);

    EXPECT_EQ(state.m_lngRoot, HKEY_LOCAL_MACHINE);
    EXPECT_EQ(state.m_strKey, "");
    // -1 is true here. A new object therefore creates a missing key as soon as its path is set,
    // until something turns AutoCreate off.
    EXPECT_EQ(state.m_blnAutoCreate, -1);
    EXPECT_EQ(state.m_lngKeyHandle, 0u);
    EXPECT_EQ(state.m_intValueCount, 0);
    EXPECT_EQ(state.m_intSubKeyCount, 0);
    EXPECT_EQ(RowsOf(state.m_astrValues), (Rows{{"", ""}}));
    EXPECT_EQ(state.m_astrSubKeys, (Strings{""}));
    EXPECT_EQ(state.m_strProcdureName, "");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, SimpleSettersStoreTheirArgumentOnly) {
    // None of these three setters opens or lists a key, unlike SetKey, which lists, and SetRoot,
    // which opens. The handle and the path checked at the end show that they did not.
    steps::SetDefault(m_state, "Some text", m_report);
    EXPECT_EQ(m_state.m_strProcdureName, "Some text");
    steps::SetSubKeyCount(m_state, 7);
    EXPECT_EQ(m_state.m_intSubKeyCount, 7);
    steps::SetAutoCreate(m_state, 0);
    EXPECT_EQ(m_state.m_blnAutoCreate, 0);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_EQ(m_state.m_strKey, "");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, ValueCountCannotBeSet) {
    PutText(kBase + "\\Count", "A", "a");
    steps::SetKey(m_state, kBase + "\\Count", m_report);
    steps::SetValueCount(m_state, 5, m_report);
    EXPECT_THAT(m_events, ElementsAre(Event{"-2147220985", "The Let Property is not available",
                                            "Name.ValueCount"}));
    // The refused setter reports and leaves the count as the listing set it: 1 for the single
    // value A, not 5.
    EXPECT_EQ(m_state.m_intValueCount, 1);
}

TEST_F(KeySteps, MissingKeyIsCreatedWithClassOneUnderAutoCreate) {
    steps::SetKey(m_state, kBase + "\\New\\Deeper", m_report);
    EXPECT_TRUE(KeyExists(kBase + "\\New\\Deeper"));
    EXPECT_EQ(KeyClass(kBase + "\\New\\Deeper"), "1");
    EXPECT_EQ(m_state.m_intValueCount, 0);
    EXPECT_EQ(m_state.m_intSubKeyCount, 0);
    // The handle used to create and list the key is closed again once the listing is done, so
    // setting the path leaves nothing held.
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, MissingKeyWithoutAutoCreateGivesTwoEventsAndEmptyTables) {
    // Fills both tables first. Otherwise the empty tables expected below would prove nothing,
    // since a new state starts with empty ones.
    PutText(kBase + "\\Full", "A", "a");
    MakeKey(kBase + "\\Full\\Sub");
    steps::SetKey(m_state, kBase + "\\Full", m_report);
    ASSERT_EQ(m_state.m_intValueCount, 1);
    steps::SetAutoCreate(m_state, 0);
    steps::SetKey(m_state, kBase + "\\Missing", m_report);
    EXPECT_THAT(m_events, ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
    EXPECT_EQ(RowsOf(m_state.m_astrValues), (Rows{{"", ""}}));
    EXPECT_EQ(m_state.m_astrSubKeys, (Strings{""}));
    EXPECT_EQ(m_state.m_intValueCount, 0);
    EXPECT_EQ(m_state.m_intSubKeyCount, 0);
}

TEST_F(KeySteps, RefusedCreationGivesThreeEventsAndEmptiesTheTables) {
    PutText(kBase + "\\Full", "A", "a");
    MakeKey(kBase + "\\Full\\Sub");
    steps::SetKey(m_state, kBase + "\\Full", m_report);
    ASSERT_EQ(m_state.m_intSubKeyCount, 1);
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, kBase.c_str());
    steps::SetKey(m_state, kBase + "\\New", m_report);
    // The creation is tried because AutoCreate is on, which adds an event to the two of a key that
    // is merely missing. GetKeyInfo passes on number and text of CreateEx, while the setter of Key
    // replaces them with its own.
    EXPECT_THAT(m_events, ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                      Event{kUnknownNumber, "Unknown Error: 5", "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\New"));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    // The failed listing emptied the cache of the key listed before.
    EXPECT_EQ(RowsOf(m_state.m_astrValues), (Rows{{"", ""}}));
    EXPECT_EQ(m_state.m_astrSubKeys, (Strings{""}));
    EXPECT_EQ(m_state.m_intValueCount, 0);
    EXPECT_EQ(m_state.m_intSubKeyCount, 0);
}

TEST_F(KeySteps, BadKeyChainOfOpenKey) {
    const Events chain{{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"},
                       {kUnknownNumber, "Unknown Error: 1010", "Name.OpenKey"}};
    {
        // A root that names no hive, reached through the setter of Root.
        steps::KeyState state = NewState();
        steps::SetKey(state, kBase, m_report);
        m_events.clear();
        steps::SetRoot(state, HKEY_PERFORMANCE_DATA, m_report);
        EXPECT_EQ(m_events, chain);
        // The new root is stored although nothing could be opened under it, so later steps on this
        // state go on using it.
        EXPECT_EQ(state.m_lngRoot, HKEY_PERFORMANCE_DATA);
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
    }
    m_events.clear();
    {
        // The registry answering 1010 to the creation itself.
        steps::KeyState state = NewState();
        steps::SetKey(state, kBase, m_report);
        m_events.clear();
        m_faults.FailNextCall(ERROR_BADKEY);
        // With AutoCreate on, the first registry call of OpenKey is the creation, so that is the
        // one that takes the forced answer. OpenKey reports the failure and answers 0; it does not
        // throw it on to the caller.
        EXPECT_EQ(steps::OpenKey(state, 31, m_report), 0);
        EXPECT_EQ(m_events, chain);
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
    }
}

TEST_F(KeySteps, OpenKeyWithoutPathOrRootClosesTheHeldKeySilently) {
    for (bool emptyKey : {true, false}) {
        SCOPED_TRACE(emptyKey ? "empty Key" : "root 0");
        steps::KeyState state = NewState();
        steps::SetKey(state, kBase, m_report);
        EXPECT_EQ(steps::OpenKey(state, 31, m_report), -1);
        // A copy of the handle kept for the proof below: closing it again gives
        // ERROR_INVALID_HANDLE only if the step has already closed it. No key may be opened in
        // between, because the number could then belong to another key.
        HKEY held = state.m_lngKeyHandle;
        ASSERT_NE(held, 0u);
        if (emptyKey) {
            state.m_strKey.clear();
        } else {
            steps::SetRoot(state, 0, m_report);  // its own OpenKey already finds no root
        }
        EXPECT_EQ(steps::OpenKey(state, 31, m_report), 0);
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
        EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE) << "the held key was not closed";
        EXPECT_THAT(m_events, IsEmpty());
    }
}

TEST_F(KeySteps, OpenKeyWithoutAutoCreateUsesTheAccessAsked) {
    steps::SetKey(m_state, kBase, m_report);
    steps::SetAutoCreate(m_state, 0);
    // With AutoCreate off the key is opened with exactly the mask handed in, which is why the
    // write through this handle is denied.
    ASSERT_EQ(steps::OpenKey(m_state, KEY_QUERY_VALUE, m_report), -1);
    // A handle opened for reading only may not write.
    EXPECT_EQ(RegSetValueExA(m_state.m_lngKeyHandle, "V", 0, REG_SZ,
                             reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_ACCESS_DENIED);
    steps::CloseKey(m_state, m_report);
    // Assigned directly, because SetKey would list the missing key and raise events. OpenKey alone
    // answers 0 for it without any.
    m_state.m_strKey = kBase + "\\Missing";
    EXPECT_EQ(steps::OpenKey(m_state, 31, m_report), 0);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, SettingRootCreatesTheCurrentPathThereAndHoldsIt) {
    steps::SetKey(m_state, kBase + "\\Moved", m_report);
    ASSERT_FALSE(KeyExists(kBase + "\\Moved", HKEY_CURRENT_USER));
    steps::SetRoot(m_state, HKEY_CURRENT_USER, m_report);
    EXPECT_TRUE(KeyExists(kBase + "\\Moved", HKEY_CURRENT_USER));
    // SetRoot keeps the key it opened, while SetKey leaves the handle at 0. TearDown closes this
    // one.
    EXPECT_NE(m_state.m_lngKeyHandle, 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, GetKeyHandleLeavesTheStateAloneAndFailsQuietly) {
    // Takes a root and a path instead of a state, so it cannot disturb what an object holds. The
    // handle it gives back belongs to the caller. The report is handed in but hears nothing, even
    // when the answer is -1.
    HKEY handle = steps::GetKeyHandle(HKEY_LOCAL_MACHINE, kBase + "\\ByHandle", m_report);
    EXPECT_NE(handle, static_cast<HKEY>(-1));
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(kBase + "\\ByHandle"));
    for (HKEY refused : {HKEY(0), HKEY_PERFORMANCE_DATA, HKEY(12345)}) {
        EXPECT_EQ(steps::GetKeyHandle(refused, "Anything", m_report), static_cast<HKEY>(-1))
            << refused;
    }
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, CreateExAnswersTheDisposition) {
    m_state.m_strKey = kBase + "\\Disposition";
    // The answer tells creating from opening: the same call says the key is new the first time and
    // existing from the second time on, as nothing has deleted it in between.
    EXPECT_EQ(steps::CreateEx(m_state, m_report), REG_CREATED_NEW_KEY);
    steps::CloseKey(m_state, m_report);
    EXPECT_EQ(steps::CreateEx(m_state, m_report), REG_OPENED_EXISTING_KEY);
    EXPECT_NE(m_state.m_lngKeyHandle, 0u);
    // Once more while holding it: the key held before is closed, not left open.
    const HKEY held = m_state.m_lngKeyHandle;
    EXPECT_EQ(steps::CreateEx(m_state, m_report), REG_OPENED_EXISTING_KEY);
    // The close fails only because CreateEx gave up the old handle itself and the new one has
    // another number.
    EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, CreateExReportsARefusalAndPassesItOn) {
    m_state.m_strKey = kBase + "\\Refused";
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, m_state.m_strKey.c_str());
    // CreateEx both reports and throws. Its callers catch the failure and report it again under
    // their own names, which is how the chains of events in the other tests come about.
    try {
        steps::CreateEx(m_state, m_report);
        ADD_FAILURE() << "no failure passed on";
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.Number(), -2147220983);
        EXPECT_EQ(failure.Description(), "Unknown Error: 5");
    }
    EXPECT_THAT(m_events, ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"}));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
}

// --- Listing ---

TEST_F(KeySteps, SecondListingLeavesNothingOfTheFirst) {
    PutText(kBase + "\\Big", "One", "1");
    PutText(kBase + "\\Big", "Two", "2");
    PutText(kBase + "\\Big", "Three", "3");
    MakeKey(kBase + "\\Big\\S1");
    MakeKey(kBase + "\\Big\\S2");
    PutText(kBase + "\\Small", "Only", "o");
    MakeKey(kBase + "\\Small\\T");
    // The first key has more values and more sub-keys than the second, 3 and 2 against 1 and 1, so
    // rows left over from it would show up in both tables.
    steps::SetKey(m_state, kBase + "\\Big", m_report);
    ASSERT_EQ(m_state.m_intValueCount, 3);
    steps::SetKey(m_state, kBase + "\\Small", m_report);
    EXPECT_EQ(m_state.m_intValueCount, 1);
    EXPECT_EQ(m_state.m_intSubKeyCount, 1);
    EXPECT_EQ(RowsOf(m_state.m_astrValues), (Rows{{"Only", "o"}, {"", ""}}));
    EXPECT_EQ(m_state.m_astrSubKeys, (Strings{"", "T"}));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    // Refresh lists again, to the same result.
    steps::Refresh(m_state, m_report);
    EXPECT_EQ(RowsOf(m_state.m_astrValues), (Rows{{"Only", "o"}, {"", ""}}));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, AListingThatFailsKeepsItsRowsAndTheKeyItOpened) {
    const std::string key = PutSizesKey();
    steps::SetKey(m_state, key, m_report);
    EXPECT_THAT(m_events,
                ElementsAre(Event{" 5", "Invalid procedure call or argument", "Name.GetKeyInfo"},
                            Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    // The rows stored before stay; the count of the failed listing is never set.
    EXPECT_EQ(RowsOf(m_state.m_astrValues),
              (Rows{{"Before", "b"}, {"EmptyText", ""}, {"Unterminated", "ab"}, {"", ""}}));
    EXPECT_EQ(m_state.m_intValueCount, 0);
    // The key opened for the listing stays held until the next CloseKey.
    const HKEY held = m_state.m_lngKeyHandle;
    EXPECT_NE(held, 0u);
    steps::CloseKey(m_state, m_report);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE);
}

// --- Lookups in the state's tables ---

TEST_F(KeySteps, LookupsReportOnlyAValueSelectorTheyCannotUse) {
    const std::string key = PutLookupKey();
    MakeKey(key + "\\K1");
    steps::SetKey(m_state, key, m_report);
    ASSERT_EQ(m_state.m_intValueCount, 4);
    EXPECT_EQ(steps::GetName(m_state, 1, m_report), "MixedCase");
    EXPECT_EQ(steps::GetSubKey(m_state, 0, m_report), "K1");
    // The lookups of names and sub-keys treat a position outside their table as empty and report
    // nothing. GetValue, tried with the same 5 and -1 further down, also answers an empty text but
    // raises an event each time.
    for (int16_t outside : {int16_t{-1}, int16_t{5}, int16_t{INT16_MAX}}) {
        EXPECT_EQ(steps::GetName(m_state, outside, m_report), "");
        EXPECT_EQ(steps::GetSubKey(m_state, outside, m_report), "");
    }
    EXPECT_EQ(steps::GetValue(m_state, std::string("mixedcase"), m_report), "found");
    EXPECT_THAT(m_events, IsEmpty());

    EXPECT_EQ(steps::GetValue(m_state, int16_t{5}, m_report), "");
    EXPECT_EQ(steps::GetValue(m_state, int16_t{-1}, m_report), "");
    EXPECT_EQ(steps::GetValue(m_state, steps::NullValue{}, m_report), "");
    EXPECT_THAT(m_events, ElementsAre(Event{" 9", "Subscript out of range", "Name.GetValue"},
                                      Event{" 9", "Subscript out of range", "Name.GetValue"},
                                      Event{" 13", "Type mismatch", "Name.GetValue"}));
}

// --- Writing values ---

TEST_F(KeySteps, SetValueWritesTextOverAnyTypeAndHoldsNoKey) {
    const std::string key = kBase + "\\Write";
    PutNumber(key, "Number", 7);
    PutText(key, "Listed", "old");
    // Number is the first value and not text, so this listing ends with an empty table. The calls
    // below depend on that.
    steps::SetKey(m_state, key, m_report);

    EXPECT_EQ(steps::SetValue(m_state, std::string("Number"), "now text", m_report), -1);
    EXPECT_EQ(ReadRaw(key, "Number"), (std::pair<DWORD, std::string>{REG_SZ, {"now text\0", 9}}));
    EXPECT_EQ(steps::SetValue(m_state, int32_t{12}, "", m_report), -1);
    EXPECT_EQ(ReadRaw(key, "12"), (std::pair<DWORD, std::string>{REG_SZ, {"\0", 1}}));
    // Listing stopped at "Number", so "Listed" is not in the table: position 0 is out of range.
    EXPECT_EQ(m_state.m_intValueCount, 0);
    // The table holds only its empty row, so position 0 has the empty name and the text goes into
    // the default value, not into Number, which is first in the store.
    EXPECT_EQ(steps::SetValue(m_state, int16_t{0}, "into the default", m_report), -1);
    EXPECT_EQ(ReadRaw(key, "").second, std::string("into the default\0", 17));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    // The cache is not renewed by a write.
    EXPECT_EQ(m_state.m_intValueCount, 0);
    steps::Refresh(m_state, m_report);
    EXPECT_EQ(steps::GetValue(m_state, std::string("number"), m_report), "now text");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, SetValueByPositionUsesTheListedName) {
    const std::string key = kBase + "\\ByPosition";
    PutText(key, "Kept", "old");
    steps::SetKey(m_state, key, m_report);
    // Here position 0 is a listed value, so its name is used and the value is overwritten; the
    // default value stays absent.
    EXPECT_EQ(steps::SetValue(m_state, int16_t{0}, "new", m_report), -1);
    EXPECT_EQ(ReadRaw(key, "Kept").second, std::string("new\0", 4));
    EXPECT_EQ(ReadRaw(key, "").first, REG_NONE);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, SetValueFailures) {
    const std::string key = kBase + "\\Refusing";
    MakeKey(key);
    steps::SetKey(m_state, key, m_report);

    // A name without a text form writes nothing, not even the default value.
    EXPECT_EQ(steps::SetValue(m_state, steps::NullValue{}, "data", m_report), 0);
    EXPECT_THAT(m_events, ElementsAre(Event{" 13", "Type mismatch", "Name.SetValue"}));
    EXPECT_EQ(ReadRaw(key, "").first, REG_NONE);
    m_events.clear();

    // The registry refusing the write.
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, key.c_str());
    // With AutoCreate off the write makes a plain open and no creation, so no CreateEx report is
    // raised. That is why the refusal may be expected to pass without an event.
    steps::SetAutoCreate(m_state, 0);
    EXPECT_EQ(steps::SetValue(m_state, std::string("V"), "data", m_report), 0);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    m_faults.Reset();

    // An empty Key gives no handle.
    m_state.m_strKey.clear();
    EXPECT_EQ(steps::SetValue(m_state, std::string("V"), "data", m_report), 0);
    EXPECT_THAT(m_events, IsEmpty());
    EXPECT_EQ(ReadRaw(key, "V").first, REG_NONE);
}

TEST_F(KeySteps, CreateJoinsThePathAndWritesTheValue) {
    steps::SetKey(m_state, kBase + "\\X", m_report);

    // "Sub" is joined to the current path, and the result becomes the new path of the state: X
    // turns into X\Sub. The calls below build on this, and the path "Bare" ends up under X\Sub and
    // not under X.
    EXPECT_EQ(steps::Create(m_state, "Sub", steps::Selector(std::string("Name")),
                            std::string("data"), m_report),
              -1);
    EXPECT_EQ(m_state.m_strKey, kBase + "\\X\\Sub");
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub", "Name").second, std::string("data\0", 5));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);

    // The same path again: Key unchanged, the key opened; a name without data writes "".
    EXPECT_EQ(steps::Create(m_state, kBase + "\\X\\Sub", steps::Selector(std::string("Other")),
                            std::nullopt, m_report),
              -1);
    EXPECT_EQ(m_state.m_strKey, kBase + "\\X\\Sub");
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub", "Other").second, std::string("\0", 1));

    // Without a name only the key is made.
    EXPECT_EQ(steps::Create(m_state, "Bare", std::nullopt, std::nullopt, m_report), -1);
    EXPECT_TRUE(KeyExists(kBase + "\\X\\Sub\\Bare"));
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub\\Bare", "").first, REG_NONE);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, CreateWhoseCreationFailsWritesNothing) {
    {
        // Under an empty Key the joined path begins with the separator, which the registry
        // refuses.
        steps::KeyState state = NewState();
        EXPECT_EQ(steps::Create(state, "Sub", steps::Selector(std::string("V")), std::string("d"),
                                m_report),
                  0);
        // The joined path has already been stored when the creation fails and is not taken back,
        // so the state now points at a key that does not exist.
        EXPECT_EQ(state.m_strKey, "\\Sub");
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnknownNumber, "Unknown Error: 161", "Name.CreateEx"},
                                Event{kUnknownNumber, "Unknown Error: 161", "Name.Create"}));
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
    }
    m_events.clear();
    {
        // A parent that refuses the creation; the key held before is closed all the same.
        steps::KeyState state = NewState();
        // Creates Locked through AutoCreate, so it has to come before the refusal is armed.
        steps::SetKey(state, kBase + "\\Locked", m_report);
        ASSERT_EQ(steps::OpenKey(state, 31, m_report), -1);
        const HKEY held = state.m_lngKeyHandle;
        m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (kBase + "\\Locked").c_str());
        EXPECT_EQ(steps::Create(state, "Sub", steps::Selector(std::string("V")), std::string("d"),
                                m_report),
                  0);
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                Event{kUnknownNumber, "Unknown Error: 5", "Name.Create"}));
        EXPECT_FALSE(KeyExists(kBase + "\\Locked\\Sub"));
        // The value must not slip into the parent either, although that key exists and was held
        // open when Create was called.
        EXPECT_EQ(ReadRaw(kBase + "\\Locked", "V").first, REG_NONE);
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
        EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE);
    }
}

// --- Deleting ---

TEST_F(KeySteps, DeleteValueListsTheKeyAgain) {
    const std::string key = kBase + "\\Del";
    PutText(key, "Gone", "g");
    PutText(key, "Stays", "s");
    steps::SetKey(m_state, key, m_report);
    // The name matches in any letter case. The table is listed again after the delete, so the
    // remaining value moves up to position 0; positions remembered from before no longer hold.
    EXPECT_EQ(steps::DeleteValue(m_state, "GONE", m_report), -1);
    EXPECT_EQ(RowsOf(m_state.m_astrValues), (Rows{{"Stays", "s"}, {"", ""}}));
    // The value is already gone, so the answer is 0, without an event: a failed delete is told by
    // the answer alone.
    EXPECT_EQ(steps::DeleteValue(m_state, "Gone", m_report), 0);
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    // An empty Key opens nothing, so nothing is deleted.
    m_state.m_strKey.clear();
    EXPECT_EQ(steps::DeleteValue(m_state, "Stays", m_report), 0);
    EXPECT_EQ(ReadRaw(key, "Stays").second, std::string("s\0", 2));
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, DeleteValueWhoseListingFailsAnswersFalseThoughTheValueIsGone) {
    // The listing's open is the fourth registry call: open, delete, close, open again.
    const struct {
        int16_t autoCreate;
        LONG refusal;
        Events events;
    } cases[] = {
        {-1,
         ERROR_ACCESS_DENIED,
         {{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
          {kUnknownNumber, "Unknown Error: 5", "Name.GetKeyInfo"},
          {kUnableToOpenNumber, kUnableToOpen, "Name.DeleteValue"}}},
        {0,
         ERROR_FILE_NOT_FOUND,
         {{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
          {kUnableToOpenNumber, kUnableToOpen, "Name.DeleteValue"}}},
    };
    const std::string key = kBase + "\\DelThenFail";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.autoCreate);
        PutText(key, "Gone", "g");
        PutText(key, "Stays", "s");
        steps::KeyState state = NewState();
        steps::SetAutoCreate(state, c.autoCreate);
        steps::SetKey(state, key, m_report);
        ASSERT_EQ(state.m_intValueCount, 2);
        m_events.clear();
        // Lets three calls pass and fails the fourth. With AutoCreate on that call is a creation,
        // so the refusal runs through CreateEx. With AutoCreate off it is a plain open, and a
        // missing key is then described as "Unable to open Key" and not as an unknown error.
        m_faults.FailNextCall(c.refusal, 3);
        EXPECT_EQ(steps::DeleteValue(state, "Gone", m_report), 0);
        EXPECT_EQ(m_events, c.events);
        EXPECT_EQ(ReadRaw(key, "Gone").first, REG_NONE);
        // The value that stays in the store is missing from the table as well, because the failed
        // open emptied it. An answer of 0 here therefore does not mean that the value still
        // exists.
        EXPECT_EQ(RowsOf(state.m_astrValues), (Rows{{"", ""}}));
        EXPECT_EQ(state.m_intValueCount, 0);
        EXPECT_EQ(state.m_lngKeyHandle, 0u);
    }
}

TEST_F(KeySteps, DeleteValueOnAMissingKey) {
    {
        // AutoCreate true: OpenKey creates the key, which then has nothing to delete.
        steps::KeyState state = NewState();
        // Set directly, since SetKey would already create the key and there would be no missing
        // one for DeleteValue to meet.
        state.m_strKey = kBase + "\\Absent";
        EXPECT_EQ(steps::DeleteValue(state, "V", m_report), 0);
        EXPECT_TRUE(KeyExists(kBase + "\\Absent"));
        EXPECT_EQ(RowsOf(state.m_astrValues), (Rows{{"", ""}}));
        EXPECT_EQ(state.m_astrSubKeys, (Strings{""}));
        EXPECT_THAT(m_events, IsEmpty());
    }
    {
        steps::KeyState state = NewState();
        steps::SetAutoCreate(state, 0);
        state.m_strKey = kBase + "\\StillAbsent";
        EXPECT_EQ(steps::DeleteValue(state, "V", m_report), 0);
        EXPECT_FALSE(KeyExists(kBase + "\\StillAbsent"));
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                Event{kUnableToOpenNumber, kUnableToOpen, "Name.DeleteValue"}));
    }
}

TEST_F(KeySteps, DeleteKeyAdvLeavesTheKeyTheHeldKeyAndTheTables) {
    const std::string top = kBase + "\\Tree\\Top";
    MakeKey(top + "\\A\\A1");
    PutText(top + "\\B", "V", "v");
    MakeKey(kBase + "\\Tree\\Sibling");
    // Lists Tree while Top still exists, which is what the comparison with the old table at the
    // end relies on.
    steps::SetKey(m_state, kBase + "\\Tree", m_report);
    EXPECT_EQ(steps::DeleteKeyAdv(m_state, "Top", m_report), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(top));
    EXPECT_TRUE(KeyExists(kBase + "\\Tree\\Sibling"));
    EXPECT_EQ(m_state.m_strKey, kBase + "\\Tree");
    EXPECT_EQ(m_state.m_lngKeyHandle, 0u);
    // The cache still describes the key as listed.
    EXPECT_EQ(m_state.m_astrSubKeys, (Strings{"", "Sibling", "Top"}));
    EXPECT_EQ(m_state.m_intSubKeyCount, 2);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(KeySteps, DeleteKeyAnswersTrueWhateverItDeleted) {
    m_state.m_strKey = kBase;
    // Both steps answer -1 here, but for different reasons: DeleteKeyAdv gives the status of the
    // walk, in which -1 stands for a key never opened, while DeleteKey gives true.
    EXPECT_EQ(steps::DeleteKeyAdv(m_state, "Nothing", m_report), -1);
    EXPECT_EQ(steps::DeleteKey(m_state, "Nothing", m_report), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Nothing"));
    MakeKey(kBase + "\\Something\\Below");
    EXPECT_EQ(steps::DeleteKey(m_state, "Something", m_report), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Something"));
    // A key that refuses to go: the walk answers 5, DeleteKey true all the same.
    MakeKey(kBase + "\\Kept");
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (kBase + "\\Kept").c_str());
    EXPECT_EQ(steps::DeleteKey(m_state, "Kept", m_report), -1);
    EXPECT_TRUE(KeyExists(kBase + "\\Kept"));
    m_faults.Reset();
    // With an empty Key the path begins with the separator and opens nothing.
    m_state.m_strKey.clear();
    EXPECT_EQ(steps::DeleteKeyAdv(m_state, "Software", m_report), -1);
    EXPECT_EQ(steps::DeleteKey(m_state, "Software", m_report), -1);
    EXPECT_TRUE(KeyExists(kBase));
    EXPECT_EQ(m_state.m_strKey, "");
    EXPECT_THAT(m_events, IsEmpty());
}

// --- Two processes on one store ---

TEST_F(RegistryStore, ValuesWrittenByOneProcessAreReadByAnother) {
    // Reads before the other process writes, so this object already holds a table without the
    // value. The last check asks the same object again.
    CRegistry registry;
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "none");

    // The other process is cregistry_writer, with a CRegistry and a connection of its own.
    std::string program = CVB_CREGISTRY_WRITER;
    std::string store = (m_folder.path() / "registry.db").string();
    std::string key = kBase + "\\Shared";
    char name[] = "From";
    char value[] = "child";
    // The argument list needs writable character pointers and a null pointer at its end. It points
    // into the strings above, so they have to stay alive and unchanged until the process has been
    // started.
    char* arguments[] = {program.data(), store.data(), key.data(), name, value, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    // Waits for the other process to end, so its write is finished before anything is read. The
    // check of the exit status then keeps a failed helper from being mistaken for a value that did
    // not arrive.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CRegistry again;
    EXPECT_EQ(again.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "child");
    // The object that read before sees the change on its next listing.
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From"), -1);
}

}  // namespace
