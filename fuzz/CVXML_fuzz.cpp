// The document check: a document is loaded only if the independent checker of the tests finds it
// well formed, and a loaded document gives its text back unchanged.
#include <cstddef>
#include <cstdint>
#include <pugixml.hpp>
#include <string>

#include "WellFormedOracle.h"
#include "middleware/CVXML.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    CVXML document;
    if (!document.LoadXML(text)) return 0;
    // The oracle reads UTF-8 text, without the byte order mark that CVXML drops.
    const bool mark = text.starts_with("\xEF\xBB\xBF");
    pugi::xml_document dom;
    const wellformed_oracle::Verdict verdict =
        wellformed_oracle::Oracle(std::string_view(text).substr(mark ? 3 : 0), dom);
    // Bytes in another encoding than UTF-8 are beyond the oracle, and so are the doctypes it
    // cannot read.
    const bool utf8 = size < 2 || (data[0] != 0xFF && data[0] != 0xFE && data[0] != 0x00 &&
                                   !(size > 1 && data[1] == 0x00));
    if (utf8 && verdict.judged && verdict.knownDoctype && !verdict.xml) __builtin_trap();
    if (utf8 && verdict.judged && !mark && document.XMLText() != text) __builtin_trap();
    return 0;
}
