// CVane: the gate through which the middleware delivers documents to the host.
//
// A gate has an identity (company, product and program name and three 16-bit version numbers,
// with ProgramVersion "major.minor.build" read only) and raises two events, DataRead and LogOff,
// to the one sink that is subscribed with Advise(). Gates are made by a transport
// (CVaneHttpTransport::CreateGate), which raises their events on its owner thread, one at a time;
// every member is called on that thread only, except IdentityNow() and Sink(), which the
// transport calls on a thread of its own to answer the identity while a handler runs.
//
// Each DataRead comes with its CVaneEventContext: what the delivery carries beside the document,
// and what the handler may ask of the transport that raised it (hold its answer back, see how many
// deliveries wait behind it, queue work behind them). A DataRead raised without a transport gets a
// context that holds nothing back and counts nothing waiting.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

class CVXML;

// What a delivered document carries beside it, for a handler that recognises a delivery sent
// again (CVaneEventContext::Delivery). A handler that sets `refusal` (an HTTP status,
// such as 422) has the request answered with that status and `refusalText` instead of the
// document and a result.
struct CVaneDelivery {
    std::string idempotencyKey;  // the request's Idempotency-Key; empty: none
    // DeliveryDigest() of the delivered bytes; empty when the transport was not asked to make it.
    std::string digest;
    int refusal = 0;
    std::string refusalText;
};

// An answer held back by its handler. Release() (or the end of the holder) sends it; it may be
// called on any thread. A held answer of a transport that has stopped is dropped.
class CVaneHeldAnswer {
public:
    struct State;
    CVaneHeldAnswer() = default;
    explicit CVaneHeldAnswer(std::shared_ptr<State> state) : m_state(std::move(state)) {}
    CVaneHeldAnswer(CVaneHeldAnswer&&) noexcept = default;
    CVaneHeldAnswer& operator=(CVaneHeldAnswer&& other) noexcept;
    ~CVaneHeldAnswer() { Release(); }

    void Release();
    // Sends the answer with `result` as its CVane-Result in place of the one the handler left
    // (e.g. 1 when what it answered for could not be made durable).
    void Release(int32_t result);
    explicit operator bool() const { return m_state != nullptr; }

private:
    std::shared_ptr<State> m_state;
};

// Handed to a DataRead handler with its arguments; valid until the handler returns, and used on
// the owner thread only.
class CVaneEventContext {
public:
    // What the delivery carries beside the document.
    virtual CVaneDelivery& Delivery() = 0;
    // The answer is not sent when the handler returns, but when the returned hold is released.
    // Empty on a second call, or where nothing can be held.
    virtual CVaneHeldAnswer HoldAnswer() = 0;
    // How many documents have arrived after this one whose DataRead has not been raised yet,
    // parsed or still being parsed. A handler can leave the flush of its work to the last of them
    // (group commit).
    virtual size_t DeliveriesWaiting() const = 0;
    // How many of those are parsed already and wait for the owner thread: the next of them is
    // raised right after this one, with no parse to wait for. (Where documents are parsed on the
    // owner thread, all of them.)
    virtual size_t DeliveriesReady() const { return DeliveriesWaiting(); }
    // Posts `task` to the owner thread behind the events of every document counted by
    // DeliveriesWaiting() now. False (task dropped) where there is no transport or it has
    // stopped; the owner thread may drop it too.
    virtual bool AfterWaiting(std::function<void()> task) = 0;

protected:
    ~CVaneEventContext() = default;
};

// The receiver of a gate's events. Handlers run on the gate's owner thread.
class CVaneEvents {
public:
    // A document arrived. `r_lngCVaneResult` holds the preset result on entry; what the handler
    // leaves in it is the host's answer.
    virtual void DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                          CVaneEventContext& context) = 0;
    // The gate has logged off. `r_blnCancel` (16-bit Boolean, -1 true) may be changed.
    virtual void LogOff(int16_t& r_blnCancel) = 0;

protected:
    ~CVaneEvents() = default;
};

class CVane {
public:
    CVane() = default;
    CVane(const CVane&) = delete;
    CVane& operator=(const CVane&) = delete;

    const std::string& CompanyName() const { return m_strCompanyName; }
    void CompanyName(const std::string& value) { Set(m_strCompanyName, value); }
    const std::string& ProductName() const { return m_strProductName; }
    void ProductName(const std::string& value) { Set(m_strProductName, value); }
    const std::string& ProgramName() const { return m_strProgramName; }
    void ProgramName(const std::string& value) { Set(m_strProgramName, value); }
    int16_t ProgramVersionMajor() const { return m_intMajor; }
    void ProgramVersionMajor(int16_t value) { Set(m_intMajor, value); }
    int16_t ProgramVersionMinor() const { return m_intMinor; }
    void ProgramVersionMinor(int16_t value) { Set(m_intMinor, value); }
    int16_t ProgramVersionBuild() const { return m_intBuild; }
    void ProgramVersionBuild(int16_t value) { Set(m_intBuild, value); }
    // "major.minor.build" in decimal, e.g. "1.0.7" or "-1.2.3".
    std::string ProgramVersion() const;

    // A copy of the six values, safe to take on any thread.
    struct Identity {
        std::string companyName, productName, programName;
        int16_t major = 0, minor = 0, build = 0;
        // "major.minor.build"
        std::string Version() const {
            return std::to_string(major) + "." + std::to_string(minor) + "." +
                   std::to_string(build);
        }
    };
    Identity IdentityNow() const {
        std::lock_guard lock(m_identityMutex);
        return {m_strCompanyName, m_strProductName, m_strProgramName,
                m_intMajor,       m_intMinor,       m_intBuild};
    }

    // Subscribes `sink` to the gate's events, replacing any earlier one; nullptr unsubscribes.
    void Advise(CVaneEvents* sink) { m_sink = sink; }
    CVaneEvents* Sink() const { return m_sink; }

    // Raise the events on the subscribed sink. Return false, touching nothing, with no sink.
    bool RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                       CVaneEventContext& context);
    // Without a transport: a context that holds nothing and carries nothing beside the document.
    bool RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult);
    bool RaiseLogOff(int16_t& r_blnCancel);

private:
    // The owner thread writes under the lock and reads without it (it is the only writer).
    template <typename T>
    void Set(T& field, const T& value) {
        std::lock_guard lock(m_identityMutex);
        field = value;
    }

    mutable std::mutex m_identityMutex;
    std::string m_strCompanyName;
    std::string m_strProductName;
    std::string m_strProgramName;
    int16_t m_intMajor = 0;
    int16_t m_intMinor = 0;
    int16_t m_intBuild = 0;
    std::atomic<CVaneEvents*> m_sink{nullptr};
};
