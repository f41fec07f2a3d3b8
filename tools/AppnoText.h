// AppnoText: the application number a document carries, as the department's tools read it (the
// text of the first element whose local name is APPNO, in document order, whatever its
// namespace prefix). The tools read answered and stored documents with pugixml; the host itself
// finds the node through CVXML.
#pragma once

#include <optional>
#include <pugixml.hpp>
#include <string>
#include <string_view>

// The APPNO element's text (empty when the element is); nullopt when the document has no such
// element or cannot be read at all.
inline std::optional<std::string> AppnoText(const std::string& document) {
    pugi::xml_document tree;
    if (!tree.load_buffer(document.data(), document.size(), pugi::parse_default))
        return std::nullopt;
    const pugi::xml_node appno = tree.find_node([](const pugi::xml_node& node) {
        if (node.type() != pugi::node_element) return false;
        std::string_view name = node.name();
        const size_t colon = name.find(':');
        if (colon != std::string_view::npos) name = name.substr(colon + 1);
        return name == "APPNO";
    });
    if (!appno) return std::nullopt;
    return std::string(appno.text().get());
}
