#include "middleware/CVane.h"

std::string CVane::ProgramVersion() const {
    return std::to_string(m_intMajor) + "." + std::to_string(m_intMinor) + "." +
           std::to_string(m_intBuild);
}

bool CVane::RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult) {
    CVaneEvents* sink = m_sink;
    if (!sink) return false;
    sink->DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult);
    return true;
}

bool CVane::RaiseLogOff(int16_t& r_blnCancel) {
    CVaneEvents* sink = m_sink;
    if (!sink) return false;
    sink->LogOff(r_blnCancel);
    return true;
}
