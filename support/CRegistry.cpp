/*
 * Gives callers one object through which to work on a registry key, while the cvb::registry steps
 * do the actual work. The chosen root, key, flags, counts and open handle live in m_state, so what
 * one call sets is still in force for the next. Failures travel through m_report to RaiseError,
 * which adds the date and time and hands five texts to the handlers subscribed to Error. The
 * combined operations at the end select the root, then the key, and only then touch the value.
 */
#include "support/CRegistry.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/Failure.h"
#include "support/RegistrySteps.h"

namespace {

namespace steps = cvb::registry;
using steps::CurrentFailure;
using steps::Trap;

// A non-negative number gets the blank that stands for its sign.
std::string NumberText(int32_t number) {
    // The sign column is kept for zero too: 5 gives " 5", 0 gives " 0" and -5 gives "-5".
    return number < 0 ? std::to_string(number) : " " + std::to_string(number);
}

}  // namespace

// ---- Error event ----

int CRegistryErrorEvent::Subscribe(Handler handler) {
    // Ids come from a counter that Unsubscribe does not wind back, so an old id cannot remove a
    // handler added later.
    int id = m_nextId++;
    m_handlers.emplace_back(id, std::move(handler));
    return id;
}

void CRegistryErrorEvent::Unsubscribe(int id) {
    // An id that is unknown or already removed matches no entry and changes nothing.
    std::erase_if(m_handlers, [id](const auto& entry) { return entry.first == id; });
}

void CRegistryErrorEvent::Raise(const std::string& date, const std::string& time,
                                const std::string& value, const std::string& description,
                                const std::string& procedure) {
    // A handler may subscribe or unsubscribe while it runs.
    auto handlers = m_handlers;
    // Going through the copy means that a handler removed by an earlier one still gets this
    // report, and one added now first hears the next.
    for (auto& entry : handlers) {
        try {
            entry.second(date, time, value, description, procedure);
        } catch (...) {
            // A handler's own failure must not undo the report nor stop the other handlers.
        }
    }
}

// ---- Error report ----

uint8_t CRegistry::RaiseError(const std::string& vstrProcedure, const Failure& failure) {
    // One reading for both texts, so that a failure at midnight gets a date and time that match.
    const auto now = m_clock();
    std::string date = cvb::LocalTimeText(now, "%x");
    std::string time = cvb::LocalTimeText(now, "%X");
    Error.Raise(date, time, NumberText(failure.Number()), failure.Description(), vstrProcedure);
    // The callers in this file, the m_report lambda and SaveRegistryValue, both discard this
    // result.
    return 2;
}

// ---- Set-up and end ----

CRegistry::CRegistry(cvb::Clock clock)
    : m_clock(std::move(clock)),
      m_report([this](const std::string& vstrProcedure, const Failure& failure) {
          // The lambda holds `this`, so m_report is valid only while this object lives at the same
          // address.
          RaiseError(vstrProcedure, failure);
      }) {
    // Runs in the body, once m_clock and m_report are set, because a failure reported here already
    // goes through both.
    steps::ClassInitialize(m_state, m_report);
}

CRegistry::~CRegistry() {
    // Zero stands for no open key. The handle is closed directly instead of through CloseKey(), so
    // no Error event is raised from a half-destroyed object.
    if (m_state.m_lngKeyHandle != 0) RegCloseKey(m_state.m_lngKeyHandle);
}

// ---- Key state: each member is the step of its name on the object's state ----

HKEY CRegistry::GetKeyHandle(HKEY vlngParentKey, std::string vstrSubKey) {
    // Works from its arguments alone: m_state is not passed, so the object's own root, key and
    // handle stay as they are.
    return steps::GetKeyHandle(vlngParentKey, vstrSubKey, m_report);
}

int16_t CRegistry::CreateEx() {
    return steps::CreateEx(m_state, m_report);
}

int16_t CRegistry::OpenKey(REGSAM vlngAccess) {
    return steps::OpenKey(m_state, vlngAccess, m_report);
}

void CRegistry::CloseKey() {
    steps::CloseKey(m_state, m_report);
}

void CRegistry::GetKeyInfo() {
    steps::GetKeyInfo(m_state, m_report);
}

void CRegistry::Refresh() {
    steps::Refresh(m_state, m_report);
}

// ---- Properties ----

HKEY CRegistry::Root() {
    return m_state.m_lngRoot;
}

void CRegistry::Root(HKEY vlngRoot) {
    // Goes through the step instead of assigning m_lngRoot, and passes m_report so that a failure
    // while changing the root can be reported.
    steps::SetRoot(m_state, vlngRoot, m_report);
}

std::string CRegistry::Key() {
    return m_state.m_strKey;
}

void CRegistry::Key(std::string vstrKey) {
    steps::SetKey(m_state, std::move(vstrKey), m_report);
}

int16_t CRegistry::AutoCreate() {
    return m_state.m_blnAutoCreate;
}

void CRegistry::AutoCreate(int16_t vblnAutoCreate) {
    // Takes no m_report, unlike the setters for Root and Key, so this step has no way to raise the
    // Error event.
    steps::SetAutoCreate(m_state, vblnAutoCreate);
}

int16_t CRegistry::SubKeyCount() {
    return m_state.m_intSubKeyCount;
}

void CRegistry::SubKeyCount(int16_t vintSubKeyCount) {
    steps::SetSubKeyCount(m_state, vintSubKeyCount);
}

int16_t CRegistry::ValueCount() {
    return m_state.m_intValueCount;
}

void CRegistry::ValueCount(int16_t vintValueCount) {
    steps::SetValueCount(m_state, vintValueCount, m_report);
}

std::string CRegistry::ProcdureName() {
    return m_state.m_strProcdureName;
}

void CRegistry::Default(std::string vstrDefault) {
    steps::SetDefault(m_state, std::move(vstrDefault), m_report);
}

// ---- Value and key operations ----

std::string CRegistry::GetName(int16_t vintPosition) {
    return steps::GetName(m_state, vintPosition, m_report);
}

std::string CRegistry::GetSubKey(int16_t vintPosition) {
    return steps::GetSubKey(m_state, vintPosition, m_report);
}

std::string CRegistry::GetValue(Selector vvarSelector) {
    return steps::GetValue(m_state, vvarSelector, m_report);
}

int16_t CRegistry::SetValue(Selector vvarValueName, std::string vstrData) {
    return steps::SetValue(m_state, vvarValueName, vstrData, m_report);
}

int16_t CRegistry::Create(std::string vstrKeyPath, std::optional<Selector> vvarValueName,
                          std::optional<std::string> vstrData) {
    // The optionals are handed on unopened, which lets the step tell an omitted name or text from
    // an empty one.
    return steps::Create(m_state, vstrKeyPath, vvarValueName, vstrData, m_report);
}

int16_t CRegistry::DeleteValue(std::string vstrValueName) {
    return steps::DeleteValue(m_state, vstrValueName, m_report);
}

int16_t CRegistry::DeleteKey(std::string vstrSubKey) {
    return steps::DeleteKey(m_state, vstrSubKey, m_report);
}

int32_t CRegistry::DeleteKeyAdv(std::string vstrSubKey) {
    return steps::DeleteKeyAdv(m_state, vstrSubKey, m_report);
}

// ---- The public operations ----

int16_t CRegistry::SaveRegistryValue(HKEY vlngParentKey, std::string vstrNewKeyPath,
                                     std::string vstrValueName, std::string vstrValue) {
    // One try covers all three steps, so a throw from Root or Key skips SetValue and nothing is
    // written under a wrongly selected key. AutoCreate is not set here: the write runs with
    // whatever the object last had, which is 0 after GetRegistryValue or ValueExists.
    try {
        Root(vlngParentKey);
        Key(std::move(vstrNewKeyPath));
        return SetValue(std::move(vstrValueName), std::move(vstrValue));
    } catch (...) {
        // CurrentFailure() takes no argument and relies on the exception being handled, so it has
        // to be called inside this catch block.
        RaiseError("Name.SaveRegistryValue", CurrentFailure());
        return 0;
    }
}

std::string CRegistry::GetRegistryValue(HKEY vlngParentKey, std::string vstrValueKeyPath,
                                        std::string vstrValueName, std::string vstrDefaultValue) {
    const char* procedure = "Name.GetRegistryValue";
    std::string found;
    std::string result;
    // Each step has a Trap of its own, where SaveRegistryValue has one try for all. The flag is
    // cleared before the root and key are selected, so that the whole lookup runs with it off; it
    // is not restored afterwards.
    Trap(m_report, procedure, [&] { AutoCreate(0); });
    Trap(m_report, procedure, [&] { Root(vlngParentKey); });
    Trap(m_report, procedure, [&] { Key(std::move(vstrValueKeyPath)); });
    Trap(m_report, procedure, [&] { found = GetValue(std::move(vstrValueName)); });
    // Empty text counts as not found: with the default "x", a stored "abc" gives "abc", while an
    // empty stored text gives "x".
    Trap(m_report, procedure, [&] { result = found.empty() ? vstrDefaultValue : found; });
    return result;
}

// Looks the value up with the same sequence as GetRegistryValue, and likewise leaves the object on
// the given root and key with AutoCreate at 0.
int16_t CRegistry::ValueExists(HKEY vlngParentKey, std::string vstrValueKeyPath,
                               std::string vstrValueName) {
    const char* procedure = "Name.ValueExists";
    std::string found;
    Trap(m_report, procedure, [&] { AutoCreate(0); });
    Trap(m_report, procedure, [&] { Root(vlngParentKey); });
    Trap(m_report, procedure, [&] { Key(std::move(vstrValueKeyPath)); });
    Trap(m_report, procedure, [&] { found = GetValue(std::move(vstrValueName)); });
    // The answer rests on the text read: -1 when it has at least one character, 0 when `found` is
    // still empty, as it is after a failed step.
    return found.empty() ? 0 : -1;
}
