// The document keeps the delivered text and nothing else once it is loaded. pugixml checks that
// the text is well formed, but no tree is kept: a tree costs several times the text it was built
// from, and nothing after the load needs one. A large document is checked in pieces for the same
// reason (see CheckDocument), so the load needs memory for the delivered bytes, the kept text and
// about a megabyte, whatever the document's shape. Elements are found again by a scan of the kept
// text from the root, which is sound because the text was checked. Edits are kept apart, as
// replacements of ranges of the kept text, and spliced in only when the text is asked for, so
// setting a text never copies the document.
//
// A UTF-8 byte order mark is dropped at load: the text is a Unicode string from then on and the
// mark is an artefact of the file, not content. Every other byte of a UTF-8 document is kept.

#include "CVXML.h"

#include <iconv.h>

#include <cerrno>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Failure.h"

namespace {

// The classic runtime's "Invalid procedure call or argument".
constexpr int32_t kInvalidCall = 5;
constexpr char kSource[] = "CVXML";

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

char AsciiLower(char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

// True when `text` is UTF-8 made only of characters an XML 1.0 document may hold: no NUL, no
// control character but tab, line feed and carriage return, no surrogate, no U+FFFE or U+FFFF.
bool IsXmlCharacterData(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') return false;
            ++p;
            continue;
        }
        size_t length;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            length = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            length = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            length = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (static_cast<size_t>(end - p) < length) return false;
        for (size_t i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        const bool overlong = (length == 3 && cp < 0x800) || (length == 4 && cp < 0x10000);
        if (overlong || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE ||
            cp == 0xFFFF)
            return false;
        p += length;
    }
    return true;
}

// Where the XML declaration at the very start of `text` names the encoding.
struct Declaration {
    bool present = false;
    size_t encodingBegin = 0;  // the value between the quotes; both 0 without an encoding
    size_t encodingEnd = 0;
    std::string_view Encoding(std::string_view text) const {
        return text.substr(encodingBegin, encodingEnd - encodingBegin);
    }
    bool NamesEncoding() const { return encodingEnd > encodingBegin; }
};

// Reads the pseudo-attributes of an XML declaration at offset 0. nullopt when the declaration is
// there but malformed.
std::optional<Declaration> ReadDeclaration(std::string_view text) {
    Declaration result;
    if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !IsXmlSpace(text[5])) return result;
    result.present = true;
    size_t i = 5;
    while (true) {
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        if (i + 1 < text.size() && text[i] == '?' && text[i + 1] == '>') return result;
        const size_t nameBegin = i;
        while (i < text.size() && text[i] != '=' && !IsXmlSpace(text[i]) && text[i] != '?') ++i;
        const std::string_view name = text.substr(nameBegin, i - nameBegin);
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        if (name.empty() || i >= text.size() || text[i] != '=') return std::nullopt;
        ++i;
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::nullopt;
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (name == "encoding") {
            result.encodingBegin = i + 1;
            result.encodingEnd = close;
            if (result.encodingEnd == result.encodingBegin) return std::nullopt;
        }
        i = close + 1;
    }
}

// Converts `in` from the character set `from` to UTF-8. False when iconv does not know the
// character set or the bytes do not decode in it.
bool ConvertToUtf8(std::string_view in, const char* from, std::string& out) {
    iconv_t cd = iconv_open("UTF-8", from);
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    out.clear();
    out.resize(in.size() + in.size() / 2 + 16);
    char* inPtr = const_cast<char*>(in.data());
    size_t inLeft = in.size();
    size_t produced = 0;
    bool ok = true;
    while (true) {
        char* outPtr = out.data() + produced;
        size_t outLeft = out.size() - produced;
        const size_t rc = iconv(cd, inLeft > 0 ? &inPtr : nullptr, &inLeft, &outPtr, &outLeft);
        produced = out.size() - outLeft;
        if (rc != static_cast<size_t>(-1)) {
            if (inLeft == 0) break;
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2);
            continue;
        }
        ok = false;  // EILSEQ or EINVAL: the bytes are not text in that character set
        break;
    }
    iconv_close(cd);
    out.resize(ok ? produced : 0);
    return ok;
}

// The character set of a document, from its byte order mark or the pattern of its first bytes
// (as XML's own detection does), else from its declaration. `skip` is the length of a byte order
// mark. An empty result means UTF-8.
struct DetectedEncoding {
    std::string charset;
    size_t skip = 0;
    bool fromBytes = false;  // a mark or 16/32-bit pattern, which outranks the declaration
};

std::optional<DetectedEncoding> DetectEncoding(std::string_view bytes) {
    auto starts = [&](std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; };
    using namespace std::string_view_literals;
    if (starts("\xEF\xBB\xBF"sv)) return DetectedEncoding{"", 3, true};
    if (starts("\xFF\xFE\x00\x00"sv)) return DetectedEncoding{"UTF-32LE", 4, true};
    if (starts("\x00\x00\xFE\xFF"sv)) return DetectedEncoding{"UTF-32BE", 4, true};
    if (starts("\xFF\xFE"sv)) return DetectedEncoding{"UTF-16LE", 2, true};
    if (starts("\xFE\xFF"sv)) return DetectedEncoding{"UTF-16BE", 2, true};
    if (starts("\x3C\x00\x00\x00"sv)) return DetectedEncoding{"UTF-32LE", 0, true};
    if (starts("\x00\x00\x00\x3C"sv)) return DetectedEncoding{"UTF-32BE", 0, true};
    if (starts("\x3C\x00\x3F\x00"sv)) return DetectedEncoding{"UTF-16LE", 0, true};
    if (starts("\x00\x3C\x00\x3F"sv)) return DetectedEncoding{"UTF-16BE", 0, true};

    const std::optional<Declaration> declaration = ReadDeclaration(bytes);
    if (!declaration) return std::nullopt;
    if (!declaration->NamesEncoding()) return DetectedEncoding{};
    const std::string_view name = declaration->Encoding(bytes);
    if (EqualsNoCase(name, "UTF-8")) return DetectedEncoding{};
    // Bytes that read as ASCII cannot be in a 16- or 32-bit encoding, whatever the declaration
    // says; decoding them as one would only make up text.
    if (StartsWithNoCase(name, "UTF-16") || StartsWithNoCase(name, "UTF-32") ||
        StartsWithNoCase(name, "UCS-2") || StartsWithNoCase(name, "UCS-4") ||
        EqualsNoCase(name, "UNICODE"))
        return std::nullopt;
    return DetectedEncoding{std::string(name), 0, false};
}

// One piece of markup or the end of the text, as the scan of a loaded document meets it.
struct Token {
    enum Kind { kStartTag, kEmptyTag, kEndTag, kOther, kEnd, kBad } kind = kEnd;
    size_t begin = 0;  // the '<'
    size_t end = 0;    // just past the '>'
    size_t slash = 0;  // the '/' of an empty-element tag
    std::string_view name;
};

Token MakeToken(Token::Kind kind, size_t begin = 0, size_t end = 0) {
    Token tok;
    tok.kind = kind;
    tok.begin = begin;
    tok.end = end;
    return tok;
}

Token Bad() {
    return MakeToken(Token::kBad);
}

// Reads the start tag or empty-element tag at `lt`. Attribute values may hold '>' and '/'.
Token ReadStartTag(std::string_view t, size_t lt) {
    Token tok = MakeToken(Token::kStartTag, lt);
    size_t i = lt + 1;
    while (i < t.size() && !IsXmlSpace(t[i]) && t[i] != '/' && t[i] != '>') ++i;
    tok.name = t.substr(lt + 1, i - lt - 1);
    if (tok.name.empty()) return Bad();
    while (true) {
        while (i < t.size() && IsXmlSpace(t[i])) ++i;
        if (i >= t.size()) return Bad();
        if (t[i] == '>') {
            tok.end = i + 1;
            return tok;
        }
        if (t[i] == '/') {
            if (i + 1 >= t.size() || t[i + 1] != '>') return Bad();
            tok.kind = Token::kEmptyTag;
            tok.slash = i;
            tok.end = i + 2;
            return tok;
        }
        while (i < t.size() && t[i] != '=' && !IsXmlSpace(t[i]) && t[i] != '>' && t[i] != '/') ++i;
        while (i < t.size() && IsXmlSpace(t[i])) ++i;
        if (i >= t.size() || t[i] != '=') return Bad();
        ++i;
        while (i < t.size() && IsXmlSpace(t[i])) ++i;
        if (i >= t.size() || (t[i] != '"' && t[i] != '\'')) return Bad();
        const size_t close = t.find(t[i], i + 1);
        if (close == std::string_view::npos) return Bad();
        i = close + 1;
    }
}

// The next piece of markup at or after `pos`, which must lie outside any markup.
Token NextToken(std::string_view t, size_t pos) {
    const size_t lt = t.find('<', pos);
    if (lt == std::string_view::npos) return MakeToken(Token::kEnd, t.size(), t.size());
    auto skipTo = [&](size_t from, std::string_view close) {
        const size_t at = t.find(close, from);
        if (at == std::string_view::npos) return Bad();
        return MakeToken(Token::kOther, lt, at + close.size());
    };
    const std::string_view rest = t.substr(lt);
    if (rest.starts_with("<!--")) return skipTo(lt + 4, "-->");
    if (rest.starts_with("<![CDATA[")) return skipTo(lt + 9, "]]>");
    if (rest.starts_with("<?")) return skipTo(lt + 2, "?>");
    if (rest.starts_with("<!")) return Bad();  // a declaration belongs in the prolog only
    if (rest.starts_with("</")) {
        const size_t gt = t.find('>', lt + 2);
        if (gt == std::string_view::npos) return Bad();
        Token tok = MakeToken(Token::kEndTag, lt, gt + 1);
        size_t nameEnd = lt + 2;
        while (nameEnd < gt && !IsXmlSpace(t[nameEnd])) ++nameEnd;
        tok.name = t.substr(lt + 2, nameEnd - lt - 2);
        return tok;
    }
    return ReadStartTag(t, lt);
}

std::string_view LocalName(std::string_view qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// A name with a prefix asks for that qualified name; a bare name for that local name.
bool NameMatches(std::string_view qualified, std::string_view wanted) {
    if (wanted.find(':') != std::string_view::npos) return qualified == wanted;
    return LocalName(qualified) == wanted;
}

void AppendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            // A literal carriage return would come back as a line feed from any parser.
            case '\r':
                out += "&#13;";
                break;
            default:
                out += c;
        }
    }
}

// Where the document type declaration at `lt` ends, just past its '>'; npos when it does not
// end. The end is found as pugixml finds it, so that both read the same text as the doctype:
// markup declarations nest by "<!" and ">", quoted literals, comments and processing
// instructions are skipped whole, "<![" sections run to their matching "]]>", and any other '<'
// is an error. Brackets do not count: pugixml does not check the internal subset's grammar.
size_t DoctypeEnd(std::string_view t, size_t lt) {
    constexpr size_t npos = std::string_view::npos;
    auto at = [&t](size_t k) { return k < t.size() ? t[k] : '\0'; };
    size_t depth = 0;
    size_t i = lt + 2;
    while (i < t.size()) {
        const char c = t[i];
        if (c == '<' && at(i + 1) == '!' && at(i + 2) == '[') {
            size_t nested = 0;
            i += 3;
            while (true) {
                if (i >= t.size()) return npos;
                if (t.compare(i, 3, "<![") == 0) {
                    i += 3;
                    ++nested;
                } else if (t.compare(i, 3, "]]>") == 0) {
                    i += 3;
                    if (nested == 0) break;
                    --nested;
                } else {
                    ++i;
                }
            }
        } else if (c == '<' && at(i + 1) == '!' && at(i + 2) != '-') {
            i += 2;
            ++depth;
        } else if (c == '"' || c == '\'') {
            const size_t close = t.find(c, i + 1);
            if (close == npos) return npos;
            i = close + 1;
        } else if (c == '<' && at(i + 1) == '?') {
            const size_t close = t.find("?>", i + 2);
            if (close == npos) return npos;
            i = close + 2;
        } else if (c == '<') {
            if (t.compare(i, 4, "<!--") != 0) return npos;
            const size_t close = t.find("-->", i + 4);
            if (close == npos) return npos;
            i = close + 3;
        } else if (c == '>') {
            if (depth == 0) return i + 1;
            --depth;
            ++i;
        } else {
            ++i;
        }
    }
    return npos;
}

bool IsBlank(std::string_view text) {
    for (const char c : text)
        if (!IsXmlSpace(c)) return false;
    return true;
}

// A processing instruction whose target is "xml": a declaration.
bool IsDeclarationPI(std::string_view t, size_t lt) {
    return lt + 5 < t.size() && EqualsNoCase(t.substr(lt + 2, 3), "xml") &&
           (IsXmlSpace(t[lt + 5]) || t[lt + 5] == '?');
}

// Text that pugixml checks at one go. A tree costs several times the text it was built from, so a
// large document is checked piece by piece, each piece a balanced run of markup and text; this
// file's own scan matches the tags that cross the pieces' borders.
constexpr size_t kPieceLimit = 1 << 20;

class PieceChecker {
public:
    bool Accepts(std::string_view piece) {
        if (piece.empty()) return true;
        // No escapes, end-of-line or attribute processing: only the grammar is checked.
        // pugixml never expands DTD entities.
        // Processing instructions are parsed so that their targets are checked.
        const unsigned options = pugi::parse_minimal | pugi::parse_embed_pcdata |
                                 pugi::parse_fragment | pugi::parse_declaration |
                                 pugi::parse_doctype | pugi::parse_pi;
        return static_cast<bool>(
            m_document.load_buffer(piece.data(), piece.size(), options, pugi::encoding_utf8));
    }

    // A start tag on its own, as the empty-element tag it would be.
    bool AcceptsStartTag(std::string_view tag) {
        m_tag.assign(tag.substr(0, tag.size() - 1));
        m_tag += "/>";
        return Accepts(m_tag);
    }

    // A doctype on its own: pugixml must read all of it, and only it, as one doctype.
    bool AcceptsDoctype(std::string_view doctype) {
        if (!Accepts(doctype)) return false;
        const pugi::xml_node node = m_document.first_child();
        if (node.type() != pugi::node_doctype || node.next_sibling()) return false;
        // The value runs from its offset to the '>' that pugixml ended it with.
        const size_t end = static_cast<size_t>(node.offset_debug()) +
                           std::char_traits<char>::length(node.value()) + 1;
        return end == doctype.size();
    }

private:
    pugi::xml_document m_document;
    std::string m_tag;
};

// True when `t` is one well-formed document: markup pugixml accepts, exactly one root element,
// nothing but blanks, comments, processing instructions and one doctype (before the root) outside
// it, and a declaration only at the very start. Gives the root's '<' and its name.
bool CheckDocument(std::string_view t, size_t& root, std::string_view& rootName) {
    struct Open {
        std::string_view name;
        size_t tagBegin;
        size_t tagEnd;
    };
    std::vector<Open> open;
    PieceChecker checker;
    size_t pieceStart = 0;
    size_t pieceDepth = 0;  // elements open where the piece starts
    bool seenRoot = false;
    bool seenDoctype = false;
    size_t pos = 0;
    while (true) {
        const size_t lt = t.find('<', pos);
        const size_t textEnd = lt == std::string_view::npos ? t.size() : lt;
        if (open.empty() && !IsBlank(t.substr(pos, textEnd - pos))) return false;
        if (lt == std::string_view::npos) break;

        if (open.empty() && t.substr(lt, 9) == "<!DOCTYPE") {
            if (seenRoot || seenDoctype) return false;
            seenDoctype = true;
            pos = DoctypeEnd(t, lt);
            if (pos == std::string_view::npos || !checker.AcceptsDoctype(t.substr(lt, pos - lt)))
                return false;
            continue;
        }
        const Token tok = NextToken(t, lt);
        switch (tok.kind) {
            case Token::kBad:
            case Token::kEnd:
                return false;
            case Token::kOther:
                if (t[lt + 1] == '?' && IsDeclarationPI(t, lt) && lt != 0) return false;
                // Character data, CDATA sections included, belongs inside the root only.
                if (open.empty() && t[lt + 1] == '!' && t[lt + 2] == '[') return false;
                break;
            case Token::kStartTag:
            case Token::kEmptyTag:
                if (open.empty()) {
                    if (seenRoot) return false;
                    seenRoot = true;
                    root = lt;
                    rootName = tok.name;
                }
                if (tok.kind == Token::kStartTag) open.push_back({tok.name, lt, tok.end});
                break;
            case Token::kEndTag:
                if (open.empty() || open.back().name != tok.name) return false;
                // pugixml never sees the end tags at the pieces' borders.
                if (const size_t nameEnd = lt + 2 + tok.name.size();
                    !IsBlank(t.substr(nameEnd, tok.end - 1 - nameEnd)))
                    return false;
                if (open.size() <= pieceDepth) {
                    // The element began before this piece: the piece ends with its content.
                    if (!checker.Accepts(t.substr(pieceStart, lt - pieceStart))) return false;
                    open.pop_back();
                    pieceStart = tok.end;
                    pieceDepth = open.size();
                } else {
                    open.pop_back();
                }
                break;
        }
        pos = tok.end;

        if (pos - pieceStart > kPieceLimit) {
            // Elements still open are cut at their start tags, which are checked on their own.
            size_t from = pieceStart;
            for (size_t k = pieceDepth; k < open.size(); ++k) {
                if (!checker.Accepts(t.substr(from, open[k].tagBegin - from))) return false;
                if (!checker.AcceptsStartTag(
                        t.substr(open[k].tagBegin, open[k].tagEnd - open[k].tagBegin)))
                    return false;
                from = open[k].tagEnd;
            }
            if (!checker.Accepts(t.substr(from, pos - from))) return false;
            pieceStart = pos;
            pieceDepth = open.size();
        }
    }
    return seenRoot && open.empty() && checker.Accepts(t.substr(pieceStart));
}

}  // namespace

struct CVXML::Impl {
    // Replaces the kept text's range [begin, end) in XMLText().
    struct Edit {
        size_t end;
        std::string replacement;
    };

    bool loaded = false;
    std::string text;
    size_t root = 0;  // the root element's '<'
    std::string typeName;
    std::vector<size_t> handles;  // handle - 1 -> the element's '<'
    std::unordered_map<size_t, int32_t> handleAt;
    std::map<size_t, Edit> edits;  // by begin; never overlapping

    void Clear() {
        loaded = false;
        text.clear();
        text.shrink_to_fit();
        root = 0;
        typeName.clear();
        handles.clear();
        handleAt.clear();
        edits.clear();
    }

    // `owned`, when given, holds `bytes` and may be taken as the kept text.
    bool Load(std::string_view bytes, std::string* owned);

    // The edit whose replaced range holds `pos`, or edits.end().
    std::map<size_t, Edit>::const_iterator EditHolding(size_t pos) const {
        auto it = edits.upper_bound(pos);
        if (it == edits.begin()) return edits.end();
        --it;
        return pos < it->second.end ? it : edits.end();
    }

    int32_t HandleFor(size_t at) {
        const auto [it, inserted] = handleAt.emplace(at, static_cast<int32_t>(handles.size() + 1));
        if (inserted) handles.push_back(at);
        return it->second;
    }
};

bool CVXML::Impl::Load(std::string_view bytes, std::string* owned) {
    Clear();
    const std::optional<DetectedEncoding> encoding = DetectEncoding(bytes);
    if (!encoding) return false;

    // The text pugixml checks: the delivered bytes themselves when they are UTF-8, so that no
    // copy of them is made before the check.
    std::string converted;
    std::string_view source = bytes.substr(encoding->skip);
    if (!encoding->charset.empty()) {
        if (!ConvertToUtf8(source, encoding->charset.c_str(), converted)) return false;
        source = converted;
    }
    if (!IsXmlCharacterData(source)) return false;
    const std::optional<Declaration> declaration = ReadDeclaration(source);
    if (!declaration) return false;

    std::string_view name;
    if (!CheckDocument(source, root, name)) return false;
    typeName = std::string(LocalName(name));

    // Only now, with the check done, is the text kept: the delivered string itself when the
    // caller gave it away, so that a large document is never held twice.
    if (!converted.empty()) {
        text = std::move(converted);
    } else if (owned) {
        owned->erase(0, encoding->skip);
        text = std::move(*owned);
    } else {
        text.assign(source);
    }
    if (declaration->NamesEncoding() && !EqualsNoCase(declaration->Encoding(text), "UTF-8")) {
        const size_t length = declaration->encodingEnd - declaration->encodingBegin;
        text.replace(declaration->encodingBegin, length, "UTF-8");
        root = root + 5 - length;
    }
    loaded = true;
    return true;
}

CVXML::CVXML() : m_impl(std::make_unique<Impl>()) {}
CVXML::~CVXML() = default;
CVXML::CVXML(CVXML&&) noexcept = default;
CVXML& CVXML::operator=(CVXML&&) noexcept = default;

bool CVXML::LoadXML(std::string_view bytes) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    if (m_impl->Load(bytes, nullptr)) return true;
    m_impl->Clear();
    return false;
}

bool CVXML::LoadXML(std::string&& bytes) {
    if (!m_impl) m_impl = std::make_unique<Impl>();
    if (m_impl->Load(bytes, &bytes)) return true;
    m_impl->Clear();
    return false;
}

int32_t CVXML::Status() const {
    return m_impl && m_impl->loaded ? kLoaded : 0;
}

std::string CVXML::TypeName() const {
    return Status() == kLoaded ? m_impl->typeName : "";
}

int32_t CVXML::FindNode(const std::string& name) {
    if (Status() != kLoaded || name.empty()) return 0;
    Impl& d = *m_impl;
    // The text after the root holds no element, and replaced content no longer exists.
    size_t pos = d.root;
    while (true) {
        const Token tok = NextToken(d.text, pos);
        if (tok.kind == Token::kEnd || tok.kind == Token::kBad) return 0;
        const auto holding = d.EditHolding(tok.begin);
        if (holding != d.edits.end()) {
            pos = holding->second.end;
            continue;
        }
        if ((tok.kind == Token::kStartTag || tok.kind == Token::kEmptyTag) &&
            NameMatches(tok.name, name))
            return d.HandleFor(tok.begin);
        pos = tok.end;
    }
}

void CVXML::SetNodeText(int32_t handle, const std::string& text) {
    if (Status() != kLoaded || handle < 1 || static_cast<size_t>(handle) > m_impl->handles.size())
        throw Failure(
            kInvalidCall, kSource,
            "node handle " + std::to_string(handle) + " names no element of the document");
    Impl& d = *m_impl;
    const size_t at = d.handles[static_cast<size_t>(handle) - 1];
    if (d.EditHolding(at) != d.edits.end())
        throw Failure(kInvalidCall, kSource,
                      "node " + std::to_string(handle) +
                          " was removed when the text of an enclosing element was set");
    if (!IsXmlCharacterData(text))
        throw Failure(kInvalidCall, kSource,
                      "the text for node " + std::to_string(handle) +
                          " is not UTF-8 or holds characters an XML document cannot hold");

    const Token tag = NextToken(d.text, at);
    if (tag.kind != Token::kStartTag && tag.kind != Token::kEmptyTag)
        throw Failure(kInvalidCall, kSource, "node " + std::to_string(handle) + " is unreadable");

    size_t begin;
    size_t end;
    std::string replacement;
    if (tag.kind == Token::kEmptyTag) {
        begin = tag.slash;
        end = tag.end;
        if (text.empty()) {
            replacement = "/>";
        } else {
            replacement.reserve(text.size() + tag.name.size() + 4);
            replacement += '>';
            AppendEscaped(replacement, text);
            replacement += "</";
            replacement += tag.name;
            replacement += '>';
        }
    } else {
        begin = tag.end;
        size_t depth = 1;
        size_t pos = tag.end;
        while (true) {
            const Token tok = NextToken(d.text, pos);
            if (tok.kind == Token::kEnd || tok.kind == Token::kBad)
                throw Failure(kInvalidCall, kSource,
                              "node " + std::to_string(handle) + " has no readable end");
            if (tok.kind == Token::kStartTag) ++depth;
            if (tok.kind == Token::kEndTag && --depth == 0) {
                end = tok.begin;
                break;
            }
            pos = tok.end;
        }
        replacement.reserve(text.size());
        AppendEscaped(replacement, text);
    }
    // Edits inside the element, its earlier text included, are replaced with the rest of it.
    d.edits.erase(d.edits.lower_bound(begin), d.edits.lower_bound(end));
    d.edits.insert_or_assign(begin, Impl::Edit{end, std::move(replacement)});
}

std::string CVXML::XMLText() const {
    if (Status() != kLoaded) return "";
    const Impl& d = *m_impl;
    size_t size = d.text.size();
    for (const auto& [begin, edit] : d.edits)
        size = size - (edit.end - begin) + edit.replacement.size();
    std::string out;
    out.reserve(size);
    size_t pos = 0;
    for (const auto& [begin, edit] : d.edits) {
        out.append(d.text, pos, begin - pos);
        out += edit.replacement;
        pos = edit.end;
    }
    out.append(d.text, pos);
    return out;
}
