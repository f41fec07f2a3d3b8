// CRegistry: reads, writes and deletes text values and keys below one registry root.
//
// An object holds one current key, given by a root handle (Root) and a path below it (Key). It
// opens or creates that key, caches the key's REG_SZ values and sub-key names, and reports every
// failure of its own steps through its Error event instead of throwing: after the event an
// operation either carries on with its next step or returns a failure result (false, an empty
// text, the caller's default). Nothing thrown inside ever leaves a public operation.
//
// The public interface is SaveRegistryValue, GetRegistryValue, ValueExists and the Error event;
// everything else is internal and reached through the setters of Root, Key and AutoCreate. The
// object's state is a cvb::registry::KeyState, and each internal member forwards to the free
// function of the same name in RegistrySteps.h, which takes that state and reports through
// RaiseError; the steps are tested there, on a state of their own.
//
// The Error event's date and time come from the object's clock: the system's unless one is given.
// The object owns the key handle its state holds (m_lngKeyHandle) and closes it when it ends; it
// cannot be copied. One object is used from one thread; Error handlers run synchronously inside the
// failing operation and see the object as it is at that moment.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/Clock.h"
#include "platform/registry/Registry.h"
#include "support/RegistrySteps.h"

class Failure;

// The Error event: handlers receive the date, time, failure number, description and procedure
// texts, in that order, the same five texts that CErrorLog::WriteError takes.
class CRegistryErrorEvent {
public:
    using Handler = std::function<void(std::string vstrErrorDate, std::string vstrErrorTime,
                                       std::string vstrErrorValue, std::string vstrErrorDescription,
                                       std::string vstrErrorProcedure)>;

    // Adds a handler; the answer identifies it for Unsubscribe.
    int Subscribe(Handler handler);
    void Unsubscribe(int id);

private:
    friend class CRegistry;
    void Raise(const std::string& date, const std::string& time, const std::string& value,
               const std::string& description, const std::string& procedure);

    std::vector<std::pair<int, Handler>> m_handlers;
    int m_nextId = 1;
};

class CRegistry {
public:
    explicit CRegistry(cvb::Clock clock = cvb::SystemClock());
    ~CRegistry();
    CRegistry(const CRegistry&) = delete;
    CRegistry& operator=(const CRegistry&) = delete;

    // Writes `vstrValue` as the REG_SZ value `vstrValueName` of `vstrNewKeyPath` under
    // `vlngParentKey`, creating the key while AutoCreate is true. -1 when written, 0 otherwise.
    int16_t SaveRegistryValue(HKEY vlngParentKey, std::string vstrNewKeyPath,
                              std::string vstrValueName, std::string vstrValue);
    // The data of the REG_SZ value, or `vstrDefaultValue` when it is missing or empty. Leaves
    // AutoCreate false, so the object creates no missing key from then on.
    std::string GetRegistryValue(HKEY vlngParentKey, std::string vstrValueKeyPath,
                                 std::string vstrValueName, std::string vstrDefaultValue);
    // -1 when the REG_SZ value exists with non-empty data, 0 otherwise. Leaves AutoCreate false.
    int16_t ValueExists(HKEY vlngParentKey, std::string vstrValueKeyPath,
                        std::string vstrValueName);

    CRegistryErrorEvent Error;

    // Selects a value (RegistrySteps.h): a 16-bit integer by its row in the values table,
    // anything else by its text; NullValue has none.
    using NullValue = cvb::registry::NullValue;
    using Selector = cvb::registry::Selector;

private:
    // Key state and listing.
    uint8_t RaiseError(const std::string& vstrProcedure, const Failure& failure);
    // The created or opened key, which the caller owns, or static_cast<HKEY>(-1).
    HKEY GetKeyHandle(HKEY vlngParentKey, std::string vstrSubKey);
    int16_t CreateEx();
    int16_t OpenKey(REGSAM vlngAccess);
    void CloseKey();
    void GetKeyInfo();
    void Refresh();

    HKEY Root();
    void Root(HKEY vlngRoot);
    std::string Key();
    void Key(std::string vstrKey);
    int16_t AutoCreate();
    void AutoCreate(int16_t vblnAutoCreate);
    int16_t SubKeyCount();
    void SubKeyCount(int16_t vintSubKeyCount);
    int16_t ValueCount();
    void ValueCount(int16_t vintValueCount);
    std::string ProcdureName();
    void Default(std::string vstrDefault);

    // Value and key operations.
    std::string GetValue(Selector vvarSelector);
    int16_t SetValue(Selector vvarValueName, std::string vstrData);
    int16_t Create(std::string vstrKeyPath, std::optional<Selector> vvarValueName = std::nullopt,
                   std::optional<std::string> vstrData = std::nullopt);
    std::string GetName(int16_t vintPosition);
    std::string GetSubKey(int16_t vintPosition);
    int16_t DeleteValue(std::string vstrValueName);
    int16_t DeleteKey(std::string vstrSubKey);
    int32_t DeleteKeyAdv(std::string vstrSubKey);

    cvb::Clock m_clock;
    cvb::registry::KeyState m_state;
    // RaiseError, as the steps take it.
    cvb::registry::ErrorReport m_report;
};
