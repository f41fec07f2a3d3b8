#include "middleware/CVane.h"

std::string CVane::ProgramVersion() const {
    return std::to_string(m_intMajor) + "." + std::to_string(m_intMinor) + "." +
           std::to_string(m_intBuild);
}

bool CVane::RaiseDataRead(CVXML& r_objCVXML, int32_t v_lngRequest, int32_t& r_lngCVaneResult) {
    if (!m_sink) return false;
    m_sink->DataRead(r_objCVXML, v_lngRequest, r_lngCVaneResult);
    return true;
}

bool CVane::RaiseLogOff(int16_t& r_blnCancel) {
    if (!m_sink) return false;
    m_sink->LogOff(r_blnCancel);
    return true;
}
