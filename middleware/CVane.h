// CVane: the gate through which the middleware delivers documents to the host.
//
// A gate has an identity (company, product and program name and three 16-bit version numbers,
// with ProgramVersion "major.minor.build" read only) and raises two events, DataRead and LogOff,
// to the one sink that is subscribed with Advise(). Gates are made by a transport
// (CVaneHttpTransport::CreateGate), which raises their events on its owner thread, one at a time;
// every member is called on that thread only, except IdentityNow() and Sink(), which the
// transport calls on a thread of its own to answer the identity while a handler runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

class CVXML;

// What a delivered document carries beside it, for a handler that recognises a delivery sent
// again (CVaneHttpTransport::CurrentDelivery). A handler that sets `refusal` (an HTTP status,
// such as 422) has the request answered with that status and `refusalText` instead of the
// document and a result.
struct CVaneDelivery {
    std::string idempotencyKey;  // the request's Idempotency-Key; empty: none
    // DeliveryDigest() of the delivered bytes; empty when the transport was not asked to make it.
    std::string digest;
    int refusal = 0;
    std::string refusalText;
};

// The receiver of a gate's events. Handlers run on the gate's owner thread.
class CVaneEvents {
public:
    // A document arrived. `r_lngCVaneResult` holds the preset result on entry; what the handler
    // leaves in it is the host's answer.
    virtual void DataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult) = 0;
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
