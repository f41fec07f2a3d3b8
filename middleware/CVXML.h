// CVXML: one delivered XML document.
//
// A document is loaded once from the bytes the middleware delivered and then read and edited on
// the gate's owner thread. Loading checks that the bytes are a well-formed XML 1.0 document:
// libxml2 checks the grammar (DTD entities are never expanded or fetched), and the loader itself
// checks that the whole text, wherever each byte stands, is UTF-8 of characters XML allows and
// that the declaration follows XML's grammar whatever encoding it names, where libxml2 is lax.
// The delivered text is kept, and XMLText() gives it back with only the content of the elements
// set through SetNodeText() replaced, byte for byte elsewhere. A document in an encoding other
// than UTF-8 is converted to UTF-8 once, at load, its declaration saying so; a UTF-8 byte order
// mark is not kept.
// Not thread-safe: one thread at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

class CVXML {
public:
    // Status of a loaded document.
    static constexpr int32_t kLoaded = 2;

    CVXML();
    ~CVXML();
    CVXML(CVXML&&) noexcept;
    CVXML& operator=(CVXML&&) noexcept;

    // Parses `bytes`. Returns true and Status() 2 for a well-formed document; otherwise false,
    // Status() 0 and an empty XMLText(). A second load replaces the first document.
    bool LoadXML(std::string_view bytes);
    // The same, taking the delivered string as the kept text where it can (a UTF-8 document), so
    // that no copy of it is made; `bytes` is left empty then, and as it was when refused.
    bool LoadXML(std::string&& bytes);
    bool LoadXML(const char* bytes) { return LoadXML(std::string_view(bytes)); }

    // 2 when a document is loaded, 0 otherwise.
    int32_t Status() const;

    // The root element's local name (any namespace prefix removed); empty with no document.
    std::string TypeName() const;

    // A handle (>= 1) to the first element of that local name in document order; 0 when there is
    // none or no document is loaded. The same element always gets the same handle.
    int32_t FindNode(const std::string& name);

    // Replaces the character content of the element `handle` names with `text` (escaped as XML
    // needs; an empty element such as <APPNO/> becomes <APPNO>text</APPNO>).
    // Throws Failure on an unknown handle.
    void SetNodeText(int32_t handle, const std::string& text);

    // The whole document as delivered, with the texts set so far; empty with no document.
    std::string XMLText() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
