/*
 * Events are plain synchronous calls into the subscribed sink, so whatever the handler leaves in
 * the reference arguments is there when the raise returns true.
 */
#include "middleware/CVane.h"

std::string CVane::ProgramVersion() const {
    return IdentityNow().Version();
}

namespace {

// The context of a DataRead raised without a transport.
class NoTransport final : public CVaneEventContext {
public:
    CVaneDelivery& Delivery() override { return m_delivery; }
    CVaneHeldAnswer HoldAnswer() override { return {}; }
    size_t DeliveriesWaiting() const override { return 0; }
    bool AfterWaiting(std::function<void()>) override { return false; }

private:
    CVaneDelivery m_delivery;
};

}  // namespace

bool CVane::RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult,
                          CVaneEventContext& context) {
    // One load of the atomic pointer serves both the null test and the call, so an Advise(nullptr)
    // in between cannot turn it into a null call.
    CVaneEvents* sink = m_sink;
    if (!sink) return false;
    sink->DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult, context);
    return true;
}

bool CVane::RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult) {
    // Lives only for this call: a refusal the handler sets in Delivery() is discarded with it and
    // never reaches the caller.
    NoTransport context;
    return RaiseDataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult, context);
}

bool CVane::RaiseLogOff(int16_t& r_blnCancel) {
    CVaneEvents* sink = m_sink;
    if (!sink) return false;
    sink->LogOff(r_blnCancel);
    return true;
}
