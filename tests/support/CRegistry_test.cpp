// CRegistry on a registry store of its own in a temporary folder: key state, listing, the
// Error event chains, value and key operations and the three public operations.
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

// POSIX leaves the declaration of environ to the program. It is handed to posix_spawn in the last
// test so that the child gets the same environment.
extern char** environ;

// The class's internals, for its own tests only.
class CRegistryTestAccess {
public:
    // Keeps a reference and no copy, so the registry object has to outlive its accessor.
    explicit CRegistryTestAccess(CRegistry& registry) : r(registry) {}

    HKEY Root() { return r.Root(); }
    void Root(HKEY root) { r.Root(root); }
    std::string Key() { return r.Key(); }
    void Key(std::string key) { r.Key(std::move(key)); }
    // Sets the path alone. The Key setter also lists the key at once, which may create it or raise
    // events; tests that need neither go through here.
    void SetKeyField(std::string key) { r.m_strKey = std::move(key); }
    int16_t AutoCreate() { return r.AutoCreate(); }
    void AutoCreate(int16_t flag) { r.AutoCreate(flag); }
    int16_t SubKeyCount() { return r.SubKeyCount(); }
    void SubKeyCount(int16_t count) { r.SubKeyCount(count); }
    int16_t ValueCount() { return r.ValueCount(); }
    void ValueCount(int16_t count) { r.ValueCount(count); }
    std::string ProcdureName() { return r.ProcdureName(); }
    void Default(std::string text) { r.Default(std::move(text)); }
    HKEY KeyHandle() { return r.m_lngKeyHandle; }
    // Places a handle opened by the test in the held-key field, from where CloseKey later closes
    // it.
    void SetKeyHandle(HKEY handle) { r.m_lngKeyHandle = handle; }

    // Copies the whole table, including the empty row that follows the last value, so expected
    // rows end with a pair of empty strings.
    std::vector<std::pair<std::string, std::string>> Values() {
        std::vector<std::pair<std::string, std::string>> rows;
        for (const auto& row : r.m_astrValues) rows.emplace_back(row.Name, row.Data);
        return rows;
    }
    std::vector<std::string> SubKeys() { return r.m_astrSubKeys; }

    HKEY GetKeyHandle(HKEY parent, std::string path) { return r.GetKeyHandle(parent, path); }
    int16_t CreateEx() { return r.CreateEx(); }
    int16_t OpenKey(REGSAM access) { return r.OpenKey(access); }
    void CloseKey() { r.CloseKey(); }
    void GetKeyInfo() { r.GetKeyInfo(); }
    void ListHeldKey() { r.ListHeldKey(); }
    void Refresh() { r.Refresh(); }
    // The type inside the selector decides its meaning: int16_t is a position in the listing,
    // int32_t and string are a value name, so int32_t 42 looks for a value called "42". NullValue
    // has no text form and leads to a type mismatch event.
    std::string GetValue(CRegistry::Selector selector) { return r.GetValue(selector); }
    int16_t SetValue(CRegistry::Selector name, std::string data) { return r.SetValue(name, data); }
    int16_t Create(std::string path, std::optional<CRegistry::Selector> name = std::nullopt,
                   std::optional<std::string> data = std::nullopt) {
        return r.Create(path, name, data);
    }
    std::string GetName(int16_t position) { return r.GetName(position); }
    std::string GetSubKey(int16_t position) { return r.GetSubKey(position); }
    int16_t DeleteValue(std::string name) { return r.DeleteValue(name); }
    int16_t DeleteKey(std::string name) { return r.DeleteKey(name); }
    int32_t DeleteKeyAdv(std::string name) { return r.DeleteKeyAdv(name); }

private:
    CRegistry& r;
};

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
// Goes with the text "Unknown Error: n", where n is the status the registry answered, such as 5
// for access denied.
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

// Creates the key when it is missing and stores exactly the given type and size, which lets a test
// write text without its terminator.
void PutRaw(const std::string& path, const std::string& name, DWORD type, const void* data,
            DWORD size) {
    HKEY key = CreateRawKey(HKEY_LOCAL_MACHINE, path);
    EXPECT_EQ(RegSetValueExA(key, name.c_str(), 0, type, static_cast<const BYTE*>(data), size),
              ERROR_SUCCESS);
    RegCloseKey(key);
}

void PutText(const std::string& path, const std::string& name, const std::string& text) {
    // The stored size includes the terminating zero, so "a" takes two bytes.
    PutRaw(path, name, REG_SZ, text.c_str(), static_cast<DWORD>(text.size() + 1));
}

void PutNumber(const std::string& path, const std::string& name, uint32_t number) {
    PutRaw(path, name, REG_DWORD, &number, sizeof number);
}

bool KeyExists(const std::string& path, HKEY root = HKEY_LOCAL_MACHINE) {
    HKEY handle = 0;
    // Opens and never creates, so asking whether a key exists leaves the store as it was.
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
        // Both lengths go in as buffer sizes and come back as the sizes used, so they are set anew
        // for each value. Otherwise a short value would shrink the room for the next one.
        DWORD nameLength = sizeof valueName;
        BYTE data[4096];
        DWORD dataLength = sizeof data;
        DWORD type = 0;
        if (RegEnumValueA(key, i, valueName, &nameLength, nullptr, &type, data, &dataLength) !=
            ERROR_SUCCESS) {
            break;
        }
        // The name is compared exactly, upper and lower case included, and "" finds the default
        // value. The loop ends at the first enumeration failure, whether that is the end of the
        // list or a value larger than the buffers.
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
    // The buffer size goes in and the length of the class name comes back, which then bounds the
    // returned string.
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
        // Comes before the first registry call of the test, so the base key made next lands in
        // this test's own folder.
        cvb::RegistrySetStorePath(m_folder.path() / "registry.db");
        MakeKey(kBase);
    }

    // Records the Error events of `registry` from now on.
    void Watch(CRegistry& registry) {
        // The handler keeps a pointer to the fixture, so it may only fire while the test runs.
        // Events raised before Watch are not recorded; several tests use that to leave their
        // set-up out.
        registry.Error.Subscribe([this](std::string date, std::string time, std::string value,
                                        std::string description, std::string procedure) {
            // Date and time come from the running clock here and are checked for presence alone;
            // the test with a fixed clock checks their form.
            EXPECT_FALSE(date.empty());
            EXPECT_FALSE(time.empty());
            m_events.emplace_back(value, description, procedure);
        });
    }

    // Declared first and therefore destroyed last, after the fault injector and the recorded
    // events.
    TempFolder m_folder{"creg-"};
    FaultInjectingRegistry m_faults;
    Events m_events;
};

// --- Key state and its set-up ---

TEST_F(RegistryStore, NewObjectHoldsNothingAndMakesNoRegistryCall) {
    // A pending forced answer survives the set-up only if the set-up made no registry call.
    m_faults.FailNextCall(ERROR_BADKEY);
    CRegistry registry;
    HKEY handle = 0;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, kBase.c_str(), 0, KEY_QUERY_VALUE, &handle),
              ERROR_BADKEY);

    CRegistryTestAccess r(registry);
    EXPECT_EQ(r.Root(), HKEY_LOCAL_MACHINE);
    EXPECT_EQ(r.Key(), "");
    EXPECT_EQ(r.AutoCreate(), -1);
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_EQ(r.ValueCount(), 0);
    EXPECT_EQ(r.SubKeyCount(), 0);
    // A new object already holds one blank entry in each table. In the values it is the row after
    // the last one; in the sub-keys it is the unused first element.
    EXPECT_EQ(r.Values(), (Rows{{"", ""}}));
    EXPECT_EQ(r.SubKeys(), (Strings{""}));
    EXPECT_EQ(r.ProcdureName(), "");
}

TEST_F(RegistryStore, SimplePropertiesStoreTheirArgumentOnly) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Default("Some text");
    EXPECT_EQ(r.ProcdureName(), "Some text");
    r.SubKeyCount(7);
    EXPECT_EQ(r.SubKeyCount(), 7);
    r.AutoCreate(0);
    EXPECT_EQ(r.AutoCreate(), 0);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, MissingKeyIsCreatedWithClassOneUnderAutoCreate) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    // The setter lists the key straight away. With AutoCreate on, opening makes both missing
    // levels, and the handle is closed again once the listing is done.
    r.Key(kBase + "\\New\\Deeper");
    EXPECT_TRUE(KeyExists(kBase + "\\New\\Deeper"));
    EXPECT_EQ(KeyClass(kBase + "\\New\\Deeper"), "1");
    EXPECT_EQ(r.ValueCount(), 0);
    EXPECT_EQ(r.SubKeyCount(), 0);
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, MissingKeyWithoutAutoCreateGivesTwoEventsAndEmptyTables) {
    PutText(kBase + "\\Full", "A", "a");
    MakeKey(kBase + "\\Full\\Sub");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    // Fills both tables first, so that the empty tables expected after the failure prove they were
    // cleared and not just never filled.
    r.Key(kBase + "\\Full");
    ASSERT_EQ(r.ValueCount(), 1);
    r.AutoCreate(0);
    r.Key(kBase + "\\Missing");
    // The same failure is reported at two levels: by the listing, then by the setter that called
    // it, each under its own procedure name.
    EXPECT_THAT(m_events, ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
    EXPECT_EQ(r.Values(), (Rows{{"", ""}}));
    EXPECT_EQ(r.SubKeys(), (Strings{""}));
    EXPECT_EQ(r.ValueCount(), 0);
    EXPECT_EQ(r.SubKeyCount(), 0);
}

TEST_F(RegistryStore, RefusedCreationGivesThreeEvents) {
    PutText(kBase + "\\Full", "A", "a");
    MakeKey(kBase + "\\Full\\Sub");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\Full");
    ASSERT_EQ(r.SubKeyCount(), 1);
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, kBase.c_str());
    r.Key(kBase + "\\New");
    // The refusal, status 5, passes up through the calls. CreateEx and GetKeyInfo report the
    // number they got, and the Key setter turns it into its own message.
    EXPECT_THAT(m_events, ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                      Event{kUnknownNumber, "Unknown Error: 5", "Name.GetKeyInfo"},
                                      Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    EXPECT_FALSE(KeyExists(kBase + "\\New"));
    EXPECT_EQ(r.KeyHandle(), 0u);
    // The failed listing emptied the cache of the key listed before.
    EXPECT_EQ(r.Values(), (Rows{{"", ""}}));
    EXPECT_EQ(r.SubKeys(), (Strings{""}));
    EXPECT_EQ(r.ValueCount(), 0);
    EXPECT_EQ(r.SubKeyCount(), 0);
}

TEST_F(RegistryStore, BadKeyChainOfOpenKey) {
    // Status 1010 is ERROR_BADKEY. CreateEx words it as a parent that cannot be opened, while
    // OpenKey above it reports the bare number.
    const Events chain{{kUnableToOpenNumber, "Cannot Open Parent Key", "Name.CreateEx"},
                       {kUnknownNumber, "Unknown Error: 1010", "Name.OpenKey"}};
    {
        // A root that names no hive, reached through the setter of Root.
        CRegistry registry;
        CRegistryTestAccess r(registry);
        // Listed before Watch, so the recorded chain holds just the events of the change of root.
        r.Key(kBase);
        Watch(registry);
        r.Root(HKEY_PERFORMANCE_DATA);
        EXPECT_EQ(m_events, chain);
        // The setter keeps the new root even though opening the key under it failed.
        EXPECT_EQ(r.Root(), HKEY_PERFORMANCE_DATA);
        EXPECT_EQ(r.KeyHandle(), 0u);
    }
    m_events.clear();
    {
        // The registry answering 1010 to the creation itself.
        CRegistry registry;
        CRegistryTestAccess r(registry);
        r.Key(kBase);
        Watch(registry);
        m_faults.FailNextCall(ERROR_BADKEY);
        // OpenKey answers 0 for a failure and -1 when it holds an open key.
        EXPECT_EQ(r.OpenKey(31), 0);
        EXPECT_EQ(m_events, chain);
        EXPECT_EQ(r.KeyHandle(), 0u);
    }
}

TEST_F(RegistryStore, OpenKeyWithoutPathOrRootClosesTheHeldKeySilently) {
    for (bool emptyKey : {true, false}) {
        CRegistry registry;
        Watch(registry);
        CRegistryTestAccess r(registry);
        r.Key(kBase);
        EXPECT_EQ(r.OpenKey(31), -1);
        HKEY held = r.KeyHandle();
        ASSERT_NE(held, 0u);
        // Both ways of having nothing to open are tried, an empty path and a zero root; each must
        // release the key held before.
        if (emptyKey) {
            r.SetKeyField("");
        } else {
            r.Root(0);  // its own OpenKey already finds no root
        }
        EXPECT_EQ(r.OpenKey(31), 0);
        EXPECT_EQ(r.KeyHandle(), 0u);
        // Closing the saved handle a second time must be refused. Success would mean OpenKey had
        // forgotten the handle without closing it.
        EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE) << "the held key was not closed";
        EXPECT_THAT(m_events, IsEmpty());
    }
}

TEST_F(RegistryStore, OpenKeyWithoutAutoCreateUsesTheAccessAsked) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase);
    r.AutoCreate(0);
    // With AutoCreate off the key is opened with exactly the access asked for, so the write tried
    // next through this read handle must be denied.
    ASSERT_EQ(r.OpenKey(KEY_QUERY_VALUE), -1);
    // A handle opened for reading only may not write.
    EXPECT_EQ(RegSetValueExA(r.KeyHandle(), "V", 0, REG_SZ, reinterpret_cast<const BYTE*>("x"), 2),
              ERROR_ACCESS_DENIED);
    r.CloseKey();
    r.SetKeyField(kBase + "\\Missing");
    // OpenKey stays silent about a missing key when it may not create one. The events seen in
    // other tests come from its callers.
    EXPECT_EQ(r.OpenKey(31), 0);
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_FALSE(KeyExists(kBase + "\\Missing"));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, SettingRootCreatesTheCurrentPathThereAndHoldsIt) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\Moved");
    ASSERT_FALSE(KeyExists(kBase + "\\Moved", HKEY_CURRENT_USER));
    // The Root setter opens the current path under the new root and keeps the handle, unlike the
    // Key setter, which closes it after a successful listing.
    r.Root(HKEY_CURRENT_USER);
    EXPECT_TRUE(KeyExists(kBase + "\\Moved", HKEY_CURRENT_USER));
    EXPECT_NE(r.KeyHandle(), 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ObjectThatEndsClosesItsHeldKey) {
    HKEY held = 0;
    {
        CRegistry registry;
        CRegistryTestAccess r(registry);
        r.Key(kBase);
        r.Root(HKEY_LOCAL_MACHINE);
        // Copied out of the block so that the handle can be tried once the destructor has run; it
        // must no longer be valid.
        held = r.KeyHandle();
        ASSERT_NE(held, 0u);
    }
    EXPECT_EQ(RegCloseKey(held), ERROR_INVALID_HANDLE);
}

TEST_F(RegistryStore, GetKeyHandleBelongsToTheCallerAndFailsQuietly) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    HKEY handle = r.GetKeyHandle(HKEY_LOCAL_MACHINE, kBase + "\\ByHandle");
    // Failure is answered with -1, not with 0. On success the handle is separate from the one the
    // object holds, so the caller has to close it.
    EXPECT_NE(handle, static_cast<HKEY>(-1));
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_EQ(RegCloseKey(handle), ERROR_SUCCESS);
    EXPECT_TRUE(KeyExists(kBase + "\\ByHandle"));
    EXPECT_EQ(KeyClass(kBase + "\\ByHandle"), "1");

    // No root at all, two predefined roots that are refused and a number that is no open handle:
    // each must give -1 without an event.
    for (HKEY refused : {HKEY(0), HKEY_PERFORMANCE_DATA, HKEY_DYN_DATA, HKEY(12345)}) {
        EXPECT_EQ(r.GetKeyHandle(refused, "Anything"), static_cast<HKEY>(-1)) << refused;
    }
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, CreateExAnswersTheDisposition) {
    CRegistry registry;
    CRegistryTestAccess r(registry);
    r.SetKeyField(kBase + "\\Disposition");
    // The two dispositions are 1 for a key just made and 2 for one that was there, so both answers
    // are nonzero.
    EXPECT_EQ(r.CreateEx(), REG_CREATED_NEW_KEY);
    // CreateEx leaves its handle in the object, so the first one is closed before the second call
    // takes its place.
    r.CloseKey();
    EXPECT_EQ(r.CreateEx(), REG_OPENED_EXISTING_KEY);
    EXPECT_NE(r.KeyHandle(), 0u);
    r.CloseKey();
}

// --- Listing ---

TEST_F(RegistryStore, ListingStopsAtTheFirstValueThatIsNotText) {
    const std::string key = kBase + "\\Mixed";
    PutText(key, "A", "first");
    PutNumber(key, "B", 42);
    PutText(key, "C", "third");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);
    // The number in B ends the listing, so C is not listed although it is text. This is no
    // failure: the count is set to the rows read before it and no event is raised.
    EXPECT_EQ(r.ValueCount(), 1);
    EXPECT_EQ(r.Values(), (Rows{{"A", "first"}, {"", ""}}));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, ListingHoldsValuesAndSubKeysInEnumerationOrder) {
    const std::string key = kBase + "\\Both";
    PutText(key, "Zeta", "last letter");
    PutText(key, "Alpha", "");
    MakeKey(key + "\\Gamma");
    MakeKey(key + "\\alpha");
    MakeKey(key + "\\Beta\\Below");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);
    EXPECT_EQ(r.ValueCount(), 2);
    EXPECT_EQ(r.SubKeyCount(), 3);
    // Values keep the order in which they were written, Zeta before Alpha.
    EXPECT_EQ(r.Values(), (Rows{{"Zeta", "last letter"}, {"Alpha", ""}, {"", ""}}));
    // Sub-keys come in name order without regard to case, and the first element stays blank. The
    // count of 3 leaves that element out.
    EXPECT_EQ(r.SubKeys(), (Strings{"", "alpha", "Beta", "Gamma"}));
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, SecondListingLeavesNothingOfTheFirst) {
    PutText(kBase + "\\Big", "One", "1");
    PutText(kBase + "\\Big", "Two", "2");
    PutText(kBase + "\\Big", "Three", "3");
    MakeKey(kBase + "\\Big\\S1");
    MakeKey(kBase + "\\Big\\S2");
    PutText(kBase + "\\Small", "Only", "o");
    MakeKey(kBase + "\\Small\\T");
    CRegistry registry;
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\Big");
    ASSERT_EQ(r.ValueCount(), 3);
    r.Key(kBase + "\\Small");
    // The first key had more values and sub-keys than this one, so a table that was only
    // overwritten would still show Two, Three or S2.
    EXPECT_EQ(r.ValueCount(), 1);
    EXPECT_EQ(r.SubKeyCount(), 1);
    EXPECT_EQ(r.Values(), (Rows{{"Only", "o"}, {"", ""}}));
    EXPECT_EQ(r.SubKeys(), (Strings{"", "T"}));
    // Refresh lists again, to the same result.
    r.Refresh();
    EXPECT_EQ(r.Values(), (Rows{{"Only", "o"}, {"", ""}}));
}

TEST_F(RegistryStore, TextOfSizeOneIsEmptyAndSizeZeroEndsTheListingWithAFailure) {
    const std::string key = kBase + "\\Sizes";
    PutText(key, "Before", "b");
    PutRaw(key, "EmptyText", REG_SZ, "", 1);
    // The size counts a terminating zero that another program may have left out.
    PutRaw(key, "Unterminated", REG_SZ, "abc", 3);
    PutRaw(key, "NoTerminator", REG_SZ, "", 0);
    PutText(key, "After", "a");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);
    // The listing takes one byte less than the stored size: size 1 gives empty text, size 3 turns
    // "abc" into "ab", and size 0 has no valid length and raises error 5. After is therefore not
    // read.
    EXPECT_THAT(m_events,
                ElementsAre(Event{" 5", "Invalid procedure call or argument", "Name.GetKeyInfo"},
                            Event{kUnableToOpenNumber, kUnableToOpen, "Name.Key"}));
    // The rows stored before stay; the count of the failed listing is never set.
    EXPECT_EQ(r.Values(),
              (Rows{{"Before", "b"}, {"EmptyText", ""}, {"Unterminated", "ab"}, {"", ""}}));
    EXPECT_EQ(r.ValueCount(), 0);
    // The key opened for the listing stays held until the next CloseKey.
    EXPECT_NE(r.KeyHandle(), 0u);
    r.CloseKey();
    EXPECT_EQ(r.KeyHandle(), 0u);
}

TEST_F(RegistryStore, ListingOfAKeyDeletedMeanwhileEnds) {
    const std::string key = kBase + "\\Vanishing";
    PutText(key, "V", "v");
    MakeKey(key + "\\S1");
    MakeKey(key + "\\S2");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    HKEY handle = 0;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, 25, &handle), ERROR_SUCCESS);
    // From here the handle belongs to the object; the CloseKey further down releases it.
    r.SetKeyHandle(handle);
    // Every call through the handle now answers 1018, at every position.
    m_faults.DeleteKeyBehindHandles(HKEY_LOCAL_MACHINE, key.c_str());
    r.ListHeldKey();
    // With each call failing at each position, the listing must still come to an end, with both
    // counts at zero and no event.
    EXPECT_EQ(r.ValueCount(), 0);
    EXPECT_EQ(r.SubKeyCount(), 0);
    EXPECT_EQ(r.SubKeys(), (Strings{""}));
    r.CloseKey();
    EXPECT_THAT(m_events, IsEmpty());
}

// The event's date and time are the short date and the time of the time locale (C.UTF-8 here)
// at the instant the object's clock gives.
TEST_F(RegistryStore, ErrorEventIsStampedByTheObjectsClock) {
    CRegistry registry(FixedClock(LocalInstant(2026, 3, 4, 13, 5, 9)));
    std::vector<std::pair<std::string, std::string>> stamps;
    registry.Error.Subscribe([&](std::string date, std::string time, std::string, std::string,
                                 std::string) { stamps.emplace_back(date, time); });
    CRegistryTestAccess r(registry);
    // Raises the first of the three expected events, because this setter refuses its argument.
    r.ValueCount(5);
    r.AutoCreate(0);
    r.Key(kBase + "\\Missing");  // the listing and the setter report it
    // The short date is month, day and two-digit year, so 4 March 2026 reads 03/04/26. The
    // parentheses make three equal pairs, one for the refused count and two for the missing key.
    EXPECT_EQ(stamps, Rows(3, {"03/04/26", "13:05:09"}));
}

TEST_F(RegistryStore, ValueCountCannotBeSet) {
    PutText(kBase + "\\Count", "A", "a");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\Count");
    r.ValueCount(5);
    // The setter reports an event and drops its argument; the count stays what the listing found.
    EXPECT_THAT(m_events, ElementsAre(Event{"-2147220985", "The Let Property is not available",
                                            "Name.ValueCount"}));
    EXPECT_EQ(r.ValueCount(), 1);
}

// --- Positions and selectors ---

TEST_F(RegistryStore, NamesAndSubKeysOutsideTheTablesAreEmptyWithoutEvents) {
    const std::string key = kBase + "\\Positions";
    PutText(key, "First", "1");
    PutText(key, "Second", "2");
    MakeKey(key + "\\K1");
    MakeKey(key + "\\K2");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);

    // Positions start at 0 in both tables, so GetSubKey has to step over the blank first element
    // to give K1 for 0. For names, 2 is the blank last row and 3 lies beyond the table, yet both
    // read as empty.
    const struct {
        int16_t position;
        const char* name;
        const char* subKey;
    } cases[] = {
        {0, "First", "K1"}, {1, "Second", "K2"}, {2, "", ""},         {3, "", ""},
        {-1, "", ""},       {INT16_MIN, "", ""}, {INT16_MAX, "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(r.GetName(c.position), c.name) << c.position;
        EXPECT_EQ(r.GetSubKey(c.position), c.subKey) << c.position;
    }
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, GetValueByPositionNumberAndName) {
    const std::string key = kBase + "\\Lookup";
    PutText(key, "", "default data");
    PutText(key, "MixedCase", "found");
    PutText(key, "42", "by number");
    PutText(key, "Straße", "umlaut");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    // The table now holds the default value at 0, MixedCase at 1, "42" at 2, Straße at 3 and the
    // blank row at 4. Position 5 is the first one out of range.
    r.Key(key);
    ASSERT_EQ(r.ValueCount(), 4);

    const struct {
        CRegistry::Selector selector;
        const char* data;
    } found[] = {
        {int16_t{1}, "found"},
        {int16_t{4}, ""},  // the empty row after the last value
        {int32_t{42}, "by number"},
        {std::string("MIXEDcase"), "found"},
        {std::string("mixedcase"), "found"},
        {std::string(" MixedCase"), ""},  // no trimming
        {std::string(""), "default data"},
        {std::string("STRASSE"), ""},
        {std::string("straße"), "umlaut"},
        {std::string("Missing"), ""},
    };
    // A name that is not found gives empty text without an event. Case is ignored in the match,
    // but ß does not match SS.
    for (const auto& c : found) EXPECT_EQ(r.GetValue(c.selector), c.data);
    EXPECT_THAT(m_events, IsEmpty());

    EXPECT_EQ(r.GetValue(int16_t{5}), "");
    EXPECT_EQ(r.GetValue(int16_t{-1}), "");
    EXPECT_EQ(r.GetValue(CRegistry::NullValue{}), "");
    // Positions outside the table raise error 9 here, whereas GetName and GetSubKey answer such
    // positions silently.
    EXPECT_THAT(m_events, ElementsAre(Event{" 9", "Subscript out of range", "Name.GetValue"},
                                      Event{" 9", "Subscript out of range", "Name.GetValue"},
                                      Event{" 13", "Type mismatch", "Name.GetValue"}));
}

// --- Writing values ---

TEST_F(RegistryStore, SetValueWritesTextOverAnyTypeAndHoldsNoKey) {
    const std::string key = kBase + "\\Write";
    PutNumber(key, "Number", 7);
    PutText(key, "Listed", "old");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);

    EXPECT_EQ(r.SetValue(std::string("Number"), "now text"), -1);
    // The explicit length keeps the terminating zero in the expected data: 8 letters and the zero
    // make 9. The type changes from number to text along with the data.
    EXPECT_EQ(ReadRaw(key, "Number"), (std::pair<DWORD, std::string>{REG_SZ, {"now text\0", 9}}));
    EXPECT_EQ(r.SetValue(int32_t{12}, ""), -1);
    EXPECT_EQ(ReadRaw(key, "12"), (std::pair<DWORD, std::string>{REG_SZ, {"\0", 1}}));
    // Listing stopped at "Number", so "Listed" is not in the table: position 0 is out of range.
    EXPECT_EQ(r.ValueCount(), 0);
    // A position outside the table leaves no name to use, so the text goes to the unnamed default
    // value, and the answer is still -1.
    EXPECT_EQ(r.SetValue(int16_t{0}, "into the default"), -1);
    EXPECT_EQ(ReadRaw(key, "").second, std::string("into the default\0", 17));
    EXPECT_EQ(r.KeyHandle(), 0u);
    // The cache is not renewed by a write.
    EXPECT_EQ(r.ValueCount(), 0);
    r.Refresh();
    // Number now holds text, so the renewed listing no longer stops at it, and the lookup finds it
    // whatever its case.
    EXPECT_EQ(r.GetValue(std::string("number")), "now text");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, SetValueByPositionUsesTheListedName) {
    const std::string key = kBase + "\\ByPosition";
    PutText(key, "Kept", "old");
    CRegistry registry;
    CRegistryTestAccess r(registry);
    r.Key(key);
    EXPECT_EQ(r.SetValue(int16_t{0}, "new"), -1);
    EXPECT_EQ(ReadRaw(key, "Kept").second, std::string("new\0", 4));
    // The write went to the name found at position 0; the default value must not have been made
    // beside it.
    EXPECT_EQ(ReadRaw(key, "").first, REG_NONE);
}

TEST_F(RegistryStore, SetValueFailures) {
    const std::string key = kBase + "\\Refusing";
    MakeKey(key);
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);

    // A name without a text form writes nothing, not even the default value.
    EXPECT_EQ(r.SetValue(CRegistry::NullValue{}, "data"), 0);
    EXPECT_THAT(m_events, ElementsAre(Event{" 13", "Type mismatch", "Name.SetValue"}));
    EXPECT_EQ(ReadRaw(key, "").first, REG_NONE);
    m_events.clear();

    // The registry refusing the write.
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, key.c_str());
    // With AutoCreate off, CreateEx and its event stay out of the way, so the test sees the answer
    // of a refused write alone: 0, no event and no key left open.
    r.AutoCreate(0);
    EXPECT_EQ(r.SetValue(std::string("V"), "data"), 0);
    EXPECT_EQ(r.KeyHandle(), 0u);
    m_faults.Reset();

    // An empty Key gives no handle.
    r.SetKeyField("");
    // The faults are lifted by now, so the 0 comes from the empty path, which opens nothing.
    EXPECT_EQ(r.SetValue(std::string("V"), "data"), 0);
    EXPECT_THAT(m_events, IsEmpty());
    EXPECT_EQ(ReadRaw(key, "V").first, REG_NONE);
}

TEST_F(RegistryStore, CreateJoinsThePathAndWritesTheValue) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\X");

    EXPECT_EQ(r.Create("Sub", CRegistry::Selector(std::string("Name")), std::string("data")), -1);
    // A path that differs from Key is taken as relative and joined to it with a separator, and Key
    // moves on to the result.
    EXPECT_EQ(r.Key(), kBase + "\\X\\Sub");
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub", "Name").second, std::string("data\0", 5));
    EXPECT_EQ(r.KeyHandle(), 0u);

    // The same path again: Key unchanged, the key opened; a name without data writes "".
    EXPECT_EQ(r.Create(kBase + "\\X\\Sub", CRegistry::Selector(std::string("Other"))), -1);
    EXPECT_EQ(r.Key(), kBase + "\\X\\Sub");
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub", "Other").second, std::string("\0", 1));

    // Without a name only the key is made.
    EXPECT_EQ(r.Create("Bare"), -1);
    // Bare was joined to the path the calls above left in Key, which puts it below Sub and not
    // below X.
    EXPECT_TRUE(KeyExists(kBase + "\\X\\Sub\\Bare"));
    EXPECT_EQ(ReadRaw(kBase + "\\X\\Sub\\Bare", "").first, REG_NONE);
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, CreateUnderAnEmptyKeyOrARefusingParentWritesNothing) {
    {
        CRegistry registry;
        Watch(registry);
        CRegistryTestAccess r(registry);
        // The joined path begins with the separator, which the registry refuses.
        EXPECT_EQ(r.Create("Sub", CRegistry::Selector(std::string("V")), std::string("d")), 0);
        // Key keeps the joined path although the creation failed, so the next call on this object
        // starts from there.
        EXPECT_EQ(r.Key(), "\\Sub");
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnknownNumber, "Unknown Error: 161", "Name.CreateEx"},
                                Event{kUnknownNumber, "Unknown Error: 161", "Name.Create"}));
        EXPECT_EQ(r.KeyHandle(), 0u);
    }
    m_events.clear();
    {
        CRegistry registry;
        CRegistryTestAccess r(registry);
        r.Key(kBase + "\\Locked");
        Watch(registry);
        m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (kBase + "\\Locked").c_str());
        EXPECT_EQ(r.Create("Sub", CRegistry::Selector(std::string("V")), std::string("d")), 0);
        // Create raises its own event after that of CreateEx. The chain has two links, because a
        // refused creation does not go through the listing.
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnknownNumber, "Unknown Error: 5", "Name.CreateEx"},
                                Event{kUnknownNumber, "Unknown Error: 5", "Name.Create"}));
        EXPECT_FALSE(KeyExists(kBase + "\\Locked\\Sub"));
        EXPECT_EQ(r.KeyHandle(), 0u);
    }
}

// --- Deleting ---

TEST_F(RegistryStore, DeleteValueListsTheKeyAgain) {
    const std::string key = kBase + "\\Del";
    PutText(key, "Gone", "g");
    PutText(key, "Stays", "s");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(key);
    // The name is matched without regard to case. After a successful delete the key is listed
    // again, so the tables are current, unlike after SetValue.
    EXPECT_EQ(r.DeleteValue("GONE"), -1);
    EXPECT_EQ(r.Values(), (Rows{{"Stays", "s"}, {"", ""}}));
    // The value is already gone, which answers 0 but raises no event.
    EXPECT_EQ(r.DeleteValue("Gone"), 0);
    EXPECT_EQ(r.KeyHandle(), 0u);
    // An empty Key opens nothing, so nothing is deleted.
    r.SetKeyField("");
    EXPECT_EQ(r.DeleteValue("Stays"), 0);
    EXPECT_EQ(ReadRaw(key, "Stays").second, std::string("s\0", 2));
    EXPECT_EQ(r.KeyHandle(), 0u);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, DeleteValueWhoseListingFailsAnswersFalseThoughTheValueIsGone) {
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
        CRegistry registry;
        CRegistryTestAccess r(registry);
        r.AutoCreate(c.autoCreate);
        // Set after AutoCreate and before Watch: the tables are filled with two rows and none of
        // the set-up's events count.
        r.Key(key);
        ASSERT_EQ(r.ValueCount(), 2);
        Watch(registry);
        m_events.clear();
        // Lets three calls pass, the open, the delete and the close, and refuses the fourth, which
        // is the open of the listing.
        m_faults.FailNextCall(c.refusal, 3);
        EXPECT_EQ(r.DeleteValue("Gone"), 0);
        EXPECT_EQ(m_events, c.events);
        // The delete itself is not undone: the answer 0 speaks of the failed listing, and the
        // tables are left empty.
        EXPECT_EQ(ReadRaw(key, "Gone").first, REG_NONE);
        EXPECT_EQ(r.Values(), (Rows{{"", ""}}));
        EXPECT_EQ(r.ValueCount(), 0);
        EXPECT_EQ(r.KeyHandle(), 0u);
    }
}

TEST_F(RegistryStore, DeleteValueOnAMissingKey) {
    {
        CRegistry registry;
        Watch(registry);
        CRegistryTestAccess r(registry);
        r.SetKeyField(kBase + "\\Absent");
        EXPECT_EQ(r.DeleteValue("V"), 0);
        // Opening with AutoCreate on makes the missing key, even for a delete. It has no values,
        // so the answer is still 0.
        EXPECT_TRUE(KeyExists(kBase + "\\Absent"));
        EXPECT_EQ(r.Values(), (Rows{{"", ""}}));
        EXPECT_EQ(r.SubKeys(), (Strings{""}));
        EXPECT_THAT(m_events, IsEmpty());
    }
    {
        CRegistry registry;
        Watch(registry);
        CRegistryTestAccess r(registry);
        r.AutoCreate(0);
        r.SetKeyField(kBase + "\\StillAbsent");
        EXPECT_EQ(r.DeleteValue("V"), 0);
        EXPECT_FALSE(KeyExists(kBase + "\\StillAbsent"));
        // OpenKey raises nothing for a missing key, so the first event shows that the listing is
        // tried even after the open for the delete has failed.
        EXPECT_THAT(m_events,
                    ElementsAre(Event{kUnableToOpenNumber, kUnableToOpen, "Name.GetKeyInfo"},
                                Event{kUnableToOpenNumber, kUnableToOpen, "Name.DeleteValue"}));
    }
}

TEST_F(RegistryStore, DeleteKeyAdvRemovesTwoLevelsAndKeepsKey) {
    const std::string top = kBase + "\\Tree\\Top";
    // Two sub-keys at one level matter: once A1 is deleted A2 moves to the front, and a walk that
    // went on to the next index would miss it and then fail to delete A.
    MakeKey(top + "\\A\\A1");
    MakeKey(top + "\\A\\A2");
    PutText(top + "\\B", "V", "v");
    MakeKey(kBase + "\\Tree\\Sibling");
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.Key(kBase + "\\Tree");
    EXPECT_EQ(r.DeleteKeyAdv("Top"), ERROR_SUCCESS);
    EXPECT_FALSE(KeyExists(top));
    EXPECT_TRUE(KeyExists(kBase + "\\Tree\\Sibling"));
    // The walk works on paths below Top, yet Key must read afterwards as it did before the call.
    EXPECT_EQ(r.Key(), kBase + "\\Tree");
    EXPECT_EQ(r.KeyHandle(), 0u);
    // The cache still describes the key as listed.
    EXPECT_EQ(r.SubKeys(), (Strings{"", "Sibling", "Top"}));
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, DeleteKeyAdvGoesDeepestFirstAndStopsAtAKeyItCannotDelete) {
    // Sub-keys enumerate in name order: A (with A1), then B, which refuses to go.
    const std::string top = kBase + "\\Order\\Top";
    MakeKey(top + "\\A\\A1");
    MakeKey(top + "\\B");
    MakeKey(top + "\\C");
    m_faults.RefuseWrites(HKEY_LOCAL_MACHINE, (top + "\\B").c_str());
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.SetKeyField(kBase + "\\Order");
    // The status of the key that would not go is passed up through the walk. C comes after B and
    // is not reached, Top still has sub-keys and stays, and what was deleted before is not
    // restored.
    EXPECT_EQ(r.DeleteKeyAdv("Top"), ERROR_ACCESS_DENIED);
    EXPECT_FALSE(KeyExists(top + "\\A\\A1"));
    EXPECT_FALSE(KeyExists(top + "\\A"));
    EXPECT_TRUE(KeyExists(top + "\\B"));
    EXPECT_TRUE(KeyExists(top + "\\C"));
    EXPECT_TRUE(KeyExists(top));
    EXPECT_EQ(r.Key(), kBase + "\\Order");
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, DeleteKeyAdvEndsWhenTheEnumerationKeepsFailing) {
    // A name of the full 255 characters never fits the walk's buffer with its terminator.
    const std::string top = kBase + "\\Long";
    const std::string longName(255, 'n');
    MakeKey(top + "\\" + longName);
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.SetKeyField(kBase);
    // The status of the enumeration is handed back as the answer. A walk that waited for the end
    // of the list alone would ask for the same name forever.
    EXPECT_EQ(r.DeleteKeyAdv("Long"), ERROR_MORE_DATA);
    EXPECT_TRUE(KeyExists(top + "\\" + longName));
    EXPECT_EQ(r.Key(), kBase);
    EXPECT_THAT(m_events, IsEmpty());
}

TEST_F(RegistryStore, DeleteKeyAdvStatusWhenTheEndGoesWrong) {
    // Calls of one walk over Top: open it, enumerate (with A: open A, enumerate, close, open Top,
    // delete A, close), close, open the parent, delete Top, close.
    const struct {
        const char* name;
        bool withSubKey;
        // Number of calls let through before the refusal. Without a sub-key, opening, enumerating
        // and closing Top make 3, so 3 hits the parent's open and 4 the delete. With A there are 6
        // calls more and a second enumeration, which makes 10.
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
        CRegistry registry;
        Watch(registry);
        CRegistryTestAccess r(registry);
        r.SetKeyField(parent);
        m_faults.FailNextCall(c.refusal, c.skip);
        // The status is that of the last delete tried, or -1 when none was. With the parent not
        // opened, the row without a sub-key gives -1, while the row with A gives the success of
        // deleting A although Top stays.
        EXPECT_EQ(r.DeleteKeyAdv("Top"), c.status);
        // Withdraws a refusal that has not fired yet, as in the row that skips 100 calls; it would
        // otherwise wait for one of the registry calls below.
        m_faults.Reset();
        EXPECT_EQ(KeyExists(parent + "\\Top"), c.topStays);
        EXPECT_FALSE(KeyExists(parent + "\\Top\\A"));
        EXPECT_EQ(r.Key(), parent);
        EXPECT_THAT(m_events, IsEmpty());
        // Removes what the row left behind, so the next row starts without Top.
        if (c.topStays) RegDeleteKeyA(HKEY_LOCAL_MACHINE, (parent + "\\Top").c_str());
    }
}

TEST_F(RegistryStore, DeletingAMissingKey) {
    CRegistry registry;
    Watch(registry);
    CRegistryTestAccess r(registry);
    r.SetKeyField(kBase);
    // For DeleteKeyAdv a success is 0, so -1 says that no delete was tried. DeleteKey answers -1
    // both here, for a missing key, and below, for one it removed with its sub-key.
    EXPECT_EQ(r.DeleteKeyAdv("Nothing"), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Nothing"));
    EXPECT_EQ(r.DeleteKey("Nothing"), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Nothing"));
    MakeKey(kBase + "\\Something\\Below");
    EXPECT_EQ(r.DeleteKey("Something"), -1);
    EXPECT_FALSE(KeyExists(kBase + "\\Something"));
    // With an empty Key the path begins with the separator and opens nothing.
    r.SetKeyField("");
    // The path becomes "\Software", which does not name the real Software key, so the tree below
    // it must survive.
    EXPECT_EQ(r.DeleteKeyAdv("Software"), -1);
    EXPECT_TRUE(KeyExists(kBase));
    EXPECT_EQ(r.Key(), "");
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
    // Read through a second object, so the text must come from the store and not from the writer's
    // tables. The name differs in case on purpose.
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
        // Empty text counts as no data, and AfterNumber is hidden because the listing stops at
        // Number, so both give the fallback as a missing value does.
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
            // Reading and the existence check each list the key anew, so the missing key is
            // reported twice with two events each time.
            EXPECT_EQ(m_events, (Events{open, key, open, key}));
        } else {
            EXPECT_THAT(m_events, IsEmpty());
        }
        // Readers switch AutoCreate off, so looking for a value does not leave a new key behind.
        EXPECT_FALSE(KeyExists(kBase + "\\NoSuchKey"));
        CRegistryTestAccess r(registry);
        EXPECT_EQ(r.AutoCreate(), 0);
    }
    CRegistry registry;
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, key, "Text", "fallback"), "t");
}

TEST_F(RegistryStore, SaveAfterReadCreatesNoMissingKey) {
    // Either reader leaves AutoCreate false for what follows on the same object.
    const struct {
        const char* name;
        // A plain function pointer is enough because the lambdas capture nothing; what they need
        // is the object passed in and a constant of this namespace.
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
        // The end of each round writes V into the base key. It is deleted here, or the second
        // reader would find "x" where it expects no value.
        HKEY base = CreateRawKey(HKEY_LOCAL_MACHINE, kBase);
        RegDeleteValueA(base, "V");
        RegCloseKey(base);
        CRegistry registry;
        Watch(registry);
        reader.read(registry);
        m_events.clear();
        // AutoCreate is still off from the read, so saving to a missing key answers 0 and reports
        // the failed listing in place of creating the key.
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
    // The root is set before the path. At that moment Key still names First, so First is created
    // under HKEY_USERS as well, and then Second is created and written.
    EXPECT_EQ(registry.SaveRegistryValue(HKEY_USERS, kBase + "\\Second", "V", "2"), -1);
    EXPECT_TRUE(KeyExists(kBase + "\\First", HKEY_USERS));
    EXPECT_TRUE(KeyExists(kBase + "\\Second", HKEY_USERS));
    EXPECT_THAT(m_events, IsEmpty());
}

// --- Two processes on one store ---

TEST_F(RegistryStore, ValuesWrittenByOneProcessAreReadByAnother) {
    CRegistry registry;
    // Reads before the other process writes, so this object has already used the store and found
    // nothing there.
    EXPECT_EQ(registry.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "none");

    // The other process is cregistry_writer, with a CRegistry and a connection of its own.
    std::string program = CVB_CREGISTRY_WRITER;
    std::string store = (m_folder.path() / "registry.db").string();
    std::string key = kBase + "\\Shared";
    char name[] = "From";
    char value[] = "child";
    // The list starts with the program itself and ends with a null pointer, as an argument vector
    // must. Its entries are pointers to writable characters, which is why the two texts are arrays
    // and not literals.
    char* arguments[] = {program.data(), store.data(), key.data(), name, value, nullptr};
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, program.c_str(), nullptr, nullptr, arguments, environ), 0);
    int status = 0;
    // Waits for the child to finish before anything is read, so the value is written by then; a
    // child that crashed or reported failure stops the test in the next check.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    CRegistry again;
    EXPECT_EQ(again.GetRegistryValue(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From", "none"),
              "child");
    // The object that read before sees the change on its next listing.
    EXPECT_EQ(registry.ValueExists(HKEY_LOCAL_MACHINE, kBase + "\\Shared", "From"), -1);
}

}  // namespace
