// An independent checker of XML 1.0 well-formedness for the tests and the fuzzer of CVXML.
//
// The oracle is pugixml's whole-document parse plus the rules of XML 1.0 that pugixml does not
// check, written here on pugixml's tree of the raw (unescaped) text: exactly one root element, no
// character data or CDATA outside it, a declaration only at the very start and with its
// pseudo-attributes in the grammar's order, at most one doctype and that before the root, only
// characters an XML document may hold, attributes unique per element, no '<' in an attribute
// value, no "]]>" in character data, no "--" in a comment, every '&' a reference to a predefined
// entity, a character that may occur, or an entity that the internal subset declares and whose
// replacement text may stand where it is used, and no conditional section or parameter-entity
// reference in the internal subset. An independent checker, so that CVXML (libxml2) is compared
// with something other than itself; what it cannot judge (a declaration naming another encoding)
// is counted apart.
#pragma once

#include <cctype>
#include <cstdint>
#include <map>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <string>
#include <string_view>

namespace wellformed_oracle {

constexpr unsigned kDomOptions = pugi::parse_full | pugi::parse_ws_pcdata;

inline bool IsBlank(std::string_view s) {
    return s.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// XML 1.0's Char production over well-formed UTF-8.
inline bool OnlyXmlChars(std::string_view s) {
    size_t i = 0;
    while (i < s.size()) {
        const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
        uint32_t cp = byte(0);
        size_t n = 1;
        if (cp >= 0x80) {
            if (cp >= 0xF0 && cp <= 0xF4)
                n = 4, cp &= 0x07;
            else if (cp >= 0xE0)
                n = cp <= 0xEF ? 3 : 0, cp &= 0x0F;
            else if (cp >= 0xC2)
                n = 2, cp &= 0x1F;
            else
                n = 0;
            if (n == 0 || i + n > s.size()) return false;
            for (size_t k = 1; k < n; ++k) {
                if ((byte(k) & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (byte(k) & 0x3F);
            }
            const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
            if (cp < least[n]) return false;
        }
        const bool ok = cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
                        (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
        if (!ok) return false;
        i += n;
    }
    return true;
}

inline bool IsNameChar(unsigned char c, bool first) {
    if (c >= 0x80 || std::isalpha(c) || c == '_' || c == ':') return true;
    return !first && (std::isdigit(c) || c == '-' || c == '.');
}

// Appends the UTF-8 form of `cp`.
inline void AppendUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

inline bool IsCharCode(uint64_t cp) {
    return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
           (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// The general entities the internal subset declares: name -> where each may be referenced.
struct Entity {
    bool inContent = false;
    bool inAttribute = false;
};
using Entities = std::map<std::string, Entity>;

// Checks every '&' of `raw`; in an attribute value when `attribute`. Empty when sound.
inline std::string CheckReferences(std::string_view raw, const Entities& entities, bool attribute) {
    static const std::set<std::string, std::less<>> predefined = {"lt", "gt", "amp", "apos",
                                                                  "quot"};
    for (size_t i = raw.find('&'); i != std::string_view::npos; i = raw.find('&', i + 1)) {
        const size_t semi = raw.find(';', i);
        if (semi == std::string_view::npos) return "'&' that starts no reference";
        const std::string_view name = raw.substr(i + 1, semi - i - 1);
        if (name.starts_with('#')) {
            const bool hex = name.size() > 1 && name[1] == 'x';
            const std::string_view digits = name.substr(hex ? 2 : 1);
            if (digits.empty() || digits.size() > 8) return "bad character reference";
            uint64_t cp = 0;
            for (const char c : digits) {
                const auto u = static_cast<unsigned char>(c);
                if (hex ? !std::isxdigit(u) : !std::isdigit(u)) return "bad character reference";
                cp = cp * (hex ? 16 : 10) +
                     static_cast<uint64_t>(std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10);
            }
            if (!IsCharCode(cp)) return "character reference to a character that may not occur";
            continue;
        }
        if (name.empty() || !IsNameChar(static_cast<unsigned char>(name[0]), true))
            return "'&' that starts no reference";
        for (const char c : name)
            if (!IsNameChar(static_cast<unsigned char>(c), false))
                return "'&' that starts no reference";
        if (predefined.count(name)) continue;
        const auto it = entities.find(std::string(name));
        if (it == entities.end()) return "undeclared entity";
        if (attribute ? !it->second.inAttribute : !it->second.inContent)
            return "entity whose replacement text may not stand there";
    }
    return {};
}

// The internal subset's general entities, from the doctype's raw text; an error when the subset
// holds what only an external subset may (a conditional section, a parameter-entity reference).
inline std::string ReadEntities(std::string_view doctype, Entities& entities) {
    const size_t open = doctype.find('[');
    if (open == std::string_view::npos) return {};
    const std::string subset(doctype.substr(open));
    if (subset.find("<![") != std::string::npos)
        return "conditional section in the internal subset";
    static const std::regex declaration(
        R"(<!ENTITY\s+(%\s+)?([^\s%]+)\s+(?:("[^"]*"|'[^']*')|(SYSTEM|PUBLIC)))");
    std::string rest = subset;
    // Parameter-entity references between declarations, outside literals and comments.
    {
        std::string outside;
        char quote = 0;
        for (size_t i = 0; i < subset.size(); ++i) {
            const char c = subset[i];
            if (quote) {
                if (c == quote) quote = 0;
                continue;
            }
            if (subset.compare(i, 4, "<!--") == 0) {
                const size_t end = subset.find("-->", i + 4);
                i = end == std::string::npos ? subset.size() : end + 2;
                continue;
            }
            if (subset.compare(i, 2, "<?") == 0) {
                const size_t end = subset.find("?>", i + 2);
                i = end == std::string::npos ? subset.size() : end + 1;
                continue;
            }
            if (c == '"' || c == '\'') quote = c;
            if (c == '%' && i + 1 < subset.size() &&
                IsNameChar(static_cast<unsigned char>(subset[i + 1]), true))
                return "parameter-entity reference in the internal subset";
        }
    }
    for (std::sregex_iterator it(rest.begin(), rest.end(), declaration), end; it != end; ++it) {
        const std::smatch& m = *it;
        if (m[1].matched) continue;  // a parameter entity
        const std::string name = m[2];
        if (entities.count(name)) continue;  // the first declaration binds
        Entity entity;
        if (m[3].matched) {
            const std::string literal = m[3].str().substr(1, m[3].length() - 2);
            // The replacement text: character references are replaced where declared.
            std::string replacement;
            bool decoded = CheckReferences(literal, entities, false).empty() ||
                           CheckReferences(literal, entities, false) == "undeclared entity";
            for (size_t i = 0; decoded && i < literal.size(); ++i) {
                if (literal.compare(i, 2, "&#") == 0) {
                    const size_t semi = literal.find(';', i);
                    const bool hex = literal[i + 2] == 'x';
                    const uint32_t cp = static_cast<uint32_t>(
                        std::stoul(literal.substr(i + (hex ? 3 : 2), semi - i - (hex ? 3 : 2)),
                                   nullptr, hex ? 16 : 10));
                    AppendUtf8(replacement, cp);
                    i = semi;
                } else {
                    replacement += literal[i];
                }
            }
            Entities none;
            pugi::xml_document fragment;
            const bool parses = fragment.load_buffer(
                replacement.data(), replacement.size(),
                (pugi::parse_full | pugi::parse_fragment) & ~pugi::parse_escapes,
                pugi::encoding_utf8);
            const bool references = CheckReferences(replacement, none, false).empty();
            entity.inContent = decoded && parses && references;
            entity.inAttribute =
                decoded && references && replacement.find('<') == std::string::npos;
        } else {
            entity.inContent = true;  // an external entity: kept as a reference, never read
        }
        entities[name] = entity;
    }
    return {};
}

// The declaration's pseudo-attributes: version, then encoding, then standalone.
inline std::string CheckDeclaration(const pugi::xml_node& declaration) {
    // XML 1.0 asks for at least one digit after "1." (libxml2 would take "1." alone).
    static const std::regex version(R"(1\.[0-9]+)");
    static const std::regex encoding(R"([A-Za-z][A-Za-z0-9._-]*)");
    pugi::xml_attribute a = declaration.first_attribute();
    if (!a || std::string_view(a.name()) != "version" || !std::regex_match(a.value(), version))
        return "declaration without a version first";
    a = a.next_attribute();
    if (a && std::string_view(a.name()) == "encoding") {
        if (!std::regex_match(a.value(), encoding)) return "bad encoding name";
        a = a.next_attribute();
    }
    if (a && std::string_view(a.name()) == "standalone") {
        if (std::string_view(a.value()) != "yes" && std::string_view(a.value()) != "no")
            return "bad standalone value";
        a = a.next_attribute();
    }
    if (a) return "declaration's pseudo-attributes out of order or unknown";
    return {};
}

// The rules above, on a raw tree of the document.
inline std::string CheckNodes(const pugi::xml_node& parent, const Entities& entities) {
    for (pugi::xml_node n = parent.first_child(); n; n = n.next_sibling()) {
        std::string broken;
        switch (n.type()) {
            case pugi::node_element: {
                std::set<std::string_view> names;
                for (pugi::xml_attribute a = n.first_attribute(); a; a = a.next_attribute()) {
                    if (!names.insert(a.name()).second) return "duplicate attribute";
                    const std::string_view value = a.value();
                    if (value.find('<') != std::string_view::npos)
                        return "'<' in an attribute value";
                    broken = CheckReferences(value, entities, true);
                    if (!broken.empty()) return broken;
                }
                broken = CheckNodes(n, entities);
                break;
            }
            case pugi::node_pcdata: {
                const std::string_view value = n.value();
                if (value.find("]]>") != std::string_view::npos) return "']]>' in character data";
                broken = CheckReferences(value, entities, false);
                break;
            }
            case pugi::node_comment: {
                const std::string_view value = n.value();
                if (value.find("--") != std::string_view::npos || value.ends_with('-'))
                    return "'--' in a comment";
                break;
            }
            case pugi::node_pi: {
                std::string target = n.name();
                for (char& c : target)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (target == "xml") return "processing instruction named xml";
                break;
            }
            default:
                break;
        }
        if (!broken.empty()) return broken;
    }
    return {};
}

// The grammar of a document type declaration is larger than this oracle: it judges only those
// written from the generator's sound parts (see Doctype() and Large()), and leaves the others,
// mutated ones mostly, unjudged.
inline bool IsGeneratedDoctype(std::string_view value) {
    static const std::regex grammar(
        R"([ \t\r\n]*(Sub|sap:Sub|r))"
        R"(( SYSTEM "sub.dtd"| PUBLIC "-//X//Sub//EN" 'sub.dtd')?[ \t\r\n]*)"
        R"((\[([ \t\r\n]|<!ENTITY e "expanded &#38; <b>x</b>">|<!ENTITY % pe 'x\]>'>)"
        R"(|<!ELEMENT Sub ANY>|<!ATTLIST Sub a CDATA "\]>">|<!-- \]> ' " -->|<\?pi \]>\?>)"
        R"(|%pe;|<!ENTITY lt2 '&#60;'>|<!NOTATION n SYSTEM 'n'>|<!\[IGNORE\[ <!x> <!\[ \]\]> \]\]>)"
        R"(|<!ENTITY e 'x'>)*\][ \t\r\n]*)?)");
    return std::regex_match(value.begin(), value.end(), grammar);
}

struct Verdict {
    bool pugixml = false;      // pugixml's whole-document parse
    bool xml = false;          // and the rules of XML 1.0 above
    bool judged = true;        // false: a document this oracle cannot judge
    std::string rule;          // the rule broken, when pugixml accepts and XML 1.0 does not
    bool knownDoctype = true;  // no doctype, or one of the generator's (see IsGeneratedDoctype)
};

inline bool IsUtf8Name(std::string_view name) {
    if (name.size() != 5) return false;
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "utf-8";
}

// True when `text` opens with a declaration that names an encoding other than UTF-8. Read on
// the raw bytes, so that it holds whether or not pugixml can parse them: in another encoding the
// same bytes are another text (in UTF-7, "+'" is a lone "'").
inline bool DeclaresOtherEncoding(std::string_view text) {
    static const std::regex declared(
        R"(<\?xml[ \t\r\n][^>]*?encoding[ \t\r\n]*=[ \t\r\n]*["']([^"']*)["'])");
    std::match_results<std::string_view::const_iterator> m;
    const std::string_view head = text.substr(0, text.find('>'));
    return std::regex_search(head.begin(), head.end(), m, declared,
                             std::regex_constants::match_continuous) &&
           !IsUtf8Name(m[1].str());
}

// `whole` is left holding pugixml's tree of the document.
inline Verdict Oracle(std::string_view text, pugi::xml_document& whole) {
    Verdict v;
    // The bytes are always read as UTF-8 here; a declaration naming another encoding makes them
    // a different text (or none), which pugixml, told they are UTF-8, cannot see.
    if (DeclaresOtherEncoding(text)) {
        v.judged = false;
        return v;
    }
    v.pugixml = static_cast<bool>(
        whole.load_buffer(text.data(), text.size(), kDomOptions, pugi::encoding_utf8));
    if (!v.pugixml) return v;
    if (!OnlyXmlChars(text)) {
        v.rule = "characters";
        return v;
    }
    // A fragment parse keeps what a document parse drops at the top level; without escapes, so
    // that a reference there is seen as the text it is.
    pugi::xml_document top;
    const unsigned options = (kDomOptions & ~pugi::parse_escapes) | pugi::parse_fragment;
    if (!top.load_buffer(text.data(), text.size(), options, pugi::encoding_utf8)) {
        v.rule = "fragment parse fails where the document parse passed";
        return v;
    }
    int elements = 0, doctypes = 0, index = 0;
    for (pugi::xml_node n = top.first_child(); n; n = n.next_sibling(), ++index) {
        switch (n.type()) {
            case pugi::node_element:
                ++elements;
                break;
            case pugi::node_pcdata:
                if (!IsBlank(n.value())) v.rule = "text outside the root";
                break;
            case pugi::node_cdata:
                v.rule = "CDATA outside the root";
                break;
            case pugi::node_declaration:
                if (index != 0 || n.offset_debug() != 2) v.rule = "declaration not at the start";
                break;
            case pugi::node_doctype:
                if (elements > 0 || ++doctypes > 1) v.rule = "doctype after the root or twice";
                break;
            default:
                break;
        }
    }
    if (elements != 1) v.rule = "not exactly one root";
    Entities entities;
    for (pugi::xml_node n = top.first_child(); n && v.rule.empty(); n = n.next_sibling()) {
        if (n.type() == pugi::node_doctype) v.rule = ReadEntities(n.value(), entities);
        if (n.type() == pugi::node_declaration) v.rule = CheckDeclaration(n);
    }
    if (v.rule.empty()) v.rule = CheckNodes(top, entities);
    v.xml = v.rule.empty();
    for (pugi::xml_node n = top.first_child(); n; n = n.next_sibling())
        if (n.type() == pugi::node_doctype && !IsGeneratedDoctype(n.value()))
            v.knownDoctype = false;
    if (v.xml && !v.knownDoctype) v.judged = false;
    return v;
}

}  // namespace wellformed_oracle
