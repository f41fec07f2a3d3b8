// The document keeps the delivered text and nothing else once it is loaded. libxml2's push
// parser checks that the text is well formed (see CheckDocument) without building a tree: a tree
// costs several times the text it was built from, and nothing after the load needs one. So the
// load needs memory for the delivered bytes, the kept text and the parser's window, whatever the
// document's shape. Elements are found again by a scan of the kept text from the root, which is
// sound because the text was checked. Edits are kept apart, as replacements of ranges of the kept
// text, and spliced in only when the text is asked for, so setting a text never copies the
// document.
//
// A UTF-8 byte order mark is dropped at load: the text is a Unicode string from then on and the
// mark is an artefact of the file, not content. Every other byte of a UTF-8 document is kept.

#include "middleware/CVXML.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/Failure.h"
#include "platform/Text.h"
#include "platform/Utf8.h"

namespace {

constexpr char kSource[] = "CVXML";

bool IsXmlSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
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

bool IsAsciiLetter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

bool IsAsciiDigit(char c) {
    return c >= '0' && c <= '9';
}

// Reads the XML declaration at offset 0 as XML 1.0's grammar has it:
//   '<?xml' S 'version' Eq ('1.' digits) [S 'encoding' Eq EncName] [S 'standalone' Eq (yes|no)]
//   S? '?>', each value in single or double quotes, Eq being S? '=' S?.
// nullopt when the declaration is there but breaks the grammar. The parser checks this too, but
// only after the text was converted; a document whose declaration names another encoding must
// not be converted and rewritten on the strength of a declaration that is not sound.
std::optional<Declaration> ReadDeclaration(std::string_view text) {
    Declaration result;
    if (text.size() < 6 || text.substr(0, 5) != "<?xml" || !IsXmlSpace(text[5])) return result;
    result.present = true;
    size_t i = 5;
    auto skipSpace = [&] {
        const size_t from = i;
        while (i < text.size() && IsXmlSpace(text[i])) ++i;
        return i > from;
    };
    // After the space before it: `name` Eq and a quoted value, whose bounds it gives.
    auto pseudoAttribute = [&](std::string_view name, size_t& begin, size_t& end) {
        if (text.substr(i, name.size()) != name) return false;
        i += name.size();
        skipSpace();
        if (i >= text.size() || text[i] != '=') return false;
        ++i;
        skipSpace();
        if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return false;
        const size_t close = text.find(text[i], i + 1);
        if (close == std::string_view::npos) return false;
        begin = i + 1;
        end = close;
        i = close + 1;
        return true;
    };
    size_t begin = 0;
    size_t end = 0;
    skipSpace();
    if (!pseudoAttribute("version", begin, end)) return std::nullopt;
    const std::string_view version = text.substr(begin, end - begin);
    if (version.size() < 3 || !version.starts_with("1.") ||
        !std::all_of(version.begin() + 2, version.end(), IsAsciiDigit))
        return std::nullopt;
    bool spaced = skipSpace();
    if (spaced && text.substr(i).starts_with("encoding")) {
        if (!pseudoAttribute("encoding", begin, end)) return std::nullopt;
        const std::string_view name = text.substr(begin, end - begin);
        const auto nameChar = [](char c) {
            return IsAsciiLetter(c) || IsAsciiDigit(c) || c == '.' || c == '_' || c == '-';
        };
        if (name.empty() || !IsAsciiLetter(name[0]) ||
            !std::all_of(name.begin(), name.end(), nameChar))
            return std::nullopt;
        result.encodingBegin = begin;
        result.encodingEnd = end;
        spaced = skipSpace();
    }
    if (spaced && text.substr(i).starts_with("standalone")) {
        if (!pseudoAttribute("standalone", begin, end)) return std::nullopt;
        const std::string_view value = text.substr(begin, end - begin);
        if (value != "yes" && value != "no") return std::nullopt;
        skipSpace();
    }
    if (text.substr(i, 2) != "?>") return std::nullopt;
    return result;
}

// Converts `in` from the character set `from` to UTF-8. False when iconv does not know the
// character set or the bytes do not decode in it.
bool ConvertToUtf8(std::string_view in, const char* from, std::string& out) {
    std::optional<std::string> converted = cvb::ConvertCharset(in, "UTF-8", from);
    out = converted ? std::move(*converted) : std::string();
    return converted.has_value();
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
    if (cvb::EqualsIgnoringAsciiCase(name, "UTF-8")) return DetectedEncoding{};
    // Bytes that read as ASCII cannot be in a 16- or 32-bit encoding, whatever the declaration
    // says; decoding them as one would only make up text.
    if (cvb::StartsWithIgnoringAsciiCase(name, "UTF-16") ||
        cvb::StartsWithIgnoringAsciiCase(name, "UTF-32") ||
        cvb::StartsWithIgnoringAsciiCase(name, "UCS-2") ||
        cvb::StartsWithIgnoringAsciiCase(name, "UCS-4") ||
        cvb::EqualsIgnoringAsciiCase(name, "UNICODE"))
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

// The well-formedness check is libxml2's push parser with SAX callbacks and no tree: it checks
// all of XML 1.0's well-formedness constraints while it streams through the text, so memory
// stays bounded by its input window whatever the document's size or shape. It reads no external
// DTD or entity (no loader, XML_PARSE_NONET), substitutes no entity, and keeps its own limits
// (entity amplification, nesting depth, the size of one name, attribute value or comment). The
// text is given as UTF-8 whatever its declaration says, because it is the converted text that is
// kept and spliced; the declaration's grammar is still checked.
//
// An entity that is declared nowhere is an error here even where XML 1.0 makes it only a
// validity error (a document with an external subset): that subset is never read, so such a
// reference could not be resolved by anyone reading the stored submission.
struct WellFormedness {
    xmlParserCtxtPtr document = nullptr;  // the document's own parser (an entity gets another)
    bool ok = true;
    bool rootSeen = false;
    size_t rootInside = 0;  // an offset inside the root's start tag, past its name
    size_t doctypeEnd = 0;  // the doctype's '[' or closing '>'; 0 without a doctype
    internalSubsetSAXFunc internalSubset = nullptr;  // libxml2's own
};

// The push parser holds back a start tag until its '>' has come and then checks its attributes
// for duplicates pairwise, so an element with a great many attributes costs quadratic time
// (300,000 of them: 25 s). The text is given in small chunks, and a start tag still held back
// with more attributes than any submission has is refused before it is parsed.
constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMostAttributes = 10000;

// True when the parser holds back a start tag with more than kMostAttributes attributes.
bool HoldsHugeStartTag(xmlParserCtxtPtr ctxt) {
    const xmlParserInputPtr input = ctxt->input;
    if (!input || !input->cur || !input->end) return false;
    const auto* p = reinterpret_cast<const char*>(input->cur);
    const auto* const end = reinterpret_cast<const char*>(input->end);
    if (end - p < 2 || p[0] != '<' || p[1] == '!' || p[1] == '?' || p[1] == '/') return false;
    size_t attributes = 0;
    char quote = 0;
    for (++p; p < end; ++p) {
        if (quote) {
            if (*p == quote) quote = 0;
        } else if (*p == '"' || *p == '\'') {
            quote = *p;
        } else if (*p == '=') {
            if (++attributes > kMostAttributes) return true;
        } else if (*p == '>') {
            return false;
        }
    }
    return false;
}

WellFormedness& StateOf(void* context) {
    return *static_cast<WellFormedness*>(static_cast<xmlParserCtxtPtr>(context)->_private);
}

void OnError(void* context, xmlErrorPtr error) {
    if (error->level == XML_ERR_FATAL || error->code == XML_WAR_UNDECLARED_ENTITY ||
        error->code == XML_ERR_UNDECLARED_ENTITY) {
        WellFormedness& state = StateOf(context);
        state.ok = false;
        // An entity's parser is left to end by itself: its failure reaches the document's
        // parser as its result, and stopping it early would hide that.
        if (context == state.document) xmlStopParser(state.document);
    }
}

// libxml2 checks an internal entity's content the first time it is referenced, with a parser of
// its own, and keeps what the callbacks built there as the entity's content. Where they built
// nothing, it parses the content again at every reference, so that nested references to entities
// would cost exponential time. One empty node stands for the content instead: each entity is
// then checked once, and no tree of it is kept.
void MarkEntityContent(void* context) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    if (ctxt == StateOf(context).document || !ctxt->node || ctxt->node->children) return;
    xmlAddChild(ctxt->node, xmlNewDocText(ctxt->myDoc, BAD_CAST ""));
}

void OnStartElement(void* context, const xmlChar*, const xmlChar*, const xmlChar*, int,
                    const xmlChar**, int, int, const xmlChar**) {
    WellFormedness& state = StateOf(context);
    MarkEntityContent(context);
    if (state.rootSeen || context != state.document) return;
    state.rootSeen = true;
    const long consumed = xmlByteConsumed(state.document);
    state.rootInside = consumed > 0 ? static_cast<size_t>(consumed) : 0;
}

// libxml2 2.9 reads an internal subset also after a doctype already closed by its '>'
// ("<!DOCTYPE r>[...]>"); where the doctype ends is noted here, so that such text is refused.
void OnInternalSubset(void* context, const xmlChar* name, const xmlChar* externalId,
                      const xmlChar* systemId) {
    WellFormedness& state = StateOf(context);
    if (context == state.document) {
        const long consumed = xmlByteConsumed(state.document);
        state.doctypeEnd = consumed > 0 ? static_cast<size_t>(consumed) : 0;
    }
    state.internalSubset(context, name, externalId, systemId);
}

void OnText(void* context, const xmlChar*, int) {
    MarkEntityContent(context);
}
void OnMarkup(void* context, const xmlChar*) {
    MarkEntityContent(context);
}
void OnInstruction(void* context, const xmlChar*, const xmlChar*) {
    MarkEntityContent(context);
}

// The SAX handler: libxml2's own for the document type declaration (so that internal-subset
// entities are known), nothing kept of the content, errors kept quiet and counted.
xmlSAXHandler MakeHandler() {
    xmlSAXHandler sax;
    xmlSAXVersion(&sax, 2);
    sax.internalSubset = OnInternalSubset;
    sax.resolveEntity = nullptr;
    sax.externalSubset = nullptr;
    sax.startElementNs = OnStartElement;
    sax.endElementNs = nullptr;
    sax.startElement = nullptr;
    sax.endElement = nullptr;
    sax.characters = OnText;
    sax.ignorableWhitespace = OnText;
    sax.cdataBlock = OnText;
    sax.comment = OnMarkup;
    sax.processingInstruction = OnInstruction;
    sax.reference = OnMarkup;
    sax.warning = nullptr;
    sax.error = nullptr;
    sax.fatalError = nullptr;
    sax.serror = OnError;
    return sax;
}

void Quiet(void*, const char*, ...) {}

// True when the UTF-8 text `t` is one well-formed XML 1.0 document. Gives the root's '<'.
bool CheckDocument(std::string_view t, size_t& root) {
    static const bool initialised = (xmlInitParser(), true);
    (void)initialised;
    // Some of libxml2's messages bypass the parser's handlers; none belongs on standard error.
    xmlSetGenericErrorFunc(nullptr, Quiet);
    xmlSAXHandler sax = MakeHandler();
    xmlParserCtxtPtr ctxt = xmlCreatePushParserCtxt(&sax, nullptr, nullptr, 0, nullptr);
    if (!ctxt) return false;
    WellFormedness state;
    state.document = ctxt;
    state.internalSubset = xmlSAX2InternalSubset;
    ctxt->_private = &state;
    xmlCtxtUseOptions(
        ctxt, XML_PARSE_NONET | XML_PARSE_IGNORE_ENC | XML_PARSE_NOERROR | XML_PARSE_NOWARNING);
    xmlSwitchEncoding(ctxt, XML_CHAR_ENCODING_UTF8);
    // Validity errors (a notation declared twice) are no concern of well-formedness; quiet.
    ctxt->vctxt.error = nullptr;
    ctxt->vctxt.warning = nullptr;
    size_t pos = 0;
    do {
        if (HoldsHugeStartTag(ctxt)) {
            state.ok = false;
            break;
        }
        const size_t n = std::min(kChunk, t.size() - pos);
        const bool last = pos + n == t.size();
        xmlParseChunk(ctxt, t.data() + pos, static_cast<int>(n), last ? 1 : 0);
        pos += n;
    } while (state.ok && pos < t.size());
    const bool wellFormed = state.ok && ctxt->wellFormed && state.rootSeen;
    if (ctxt->myDoc) xmlFreeDoc(ctxt->myDoc);
    ctxt->myDoc = nullptr;
    xmlFreeParserCtxt(ctxt);
    if (!wellFormed) return false;
    if (state.doctypeEnd > 0 && state.doctypeEnd + 1 < t.size() && t[state.doctypeEnd] == '>' &&
        t[state.doctypeEnd + 1] == '[')
        return false;
    // Attribute values hold no '<' in a well-formed document, so the last '<' before a place
    // inside the start tag is the tag's own.
    root = t.rfind('<', std::min(state.rootInside, t.size() - 1));
    return root != std::string_view::npos;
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

    // The text checked: the delivered bytes themselves when they are UTF-8, so that no
    // copy of them is made before the check.
    std::string converted;
    std::string_view source = bytes.substr(encoding->skip);
    if (!encoding->charset.empty()) {
        if (!ConvertToUtf8(source, encoding->charset.c_str(), converted)) return false;
        source = converted;
    }
    const std::optional<Declaration> declaration = ReadDeclaration(source);
    if (!declaration) return false;
    // The parser lets some malformed UTF-8 through in places (overlong forms in CDATA), so the
    // whole text is checked on its own first, wherever each byte stands.
    if (cvb::utf8::FirstNonXmlChar(source) != std::string_view::npos) return false;

    if (!CheckDocument(source, root)) return false;
    typeName = std::string(LocalName(NextToken(source, root).name));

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
    if (declaration->NamesEncoding() &&
        !cvb::EqualsIgnoringAsciiCase(declaration->Encoding(text), "UTF-8")) {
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
            kFailureInvalidArgument, kSource,
            "node handle " + std::to_string(handle) + " names no element of the document");
    Impl& d = *m_impl;
    const size_t at = d.handles[static_cast<size_t>(handle) - 1];
    if (d.EditHolding(at) != d.edits.end())
        throw Failure(kFailureInvalidArgument, kSource,
                      "node " + std::to_string(handle) +
                          " was removed when the text of an enclosing element was set");
    if (cvb::utf8::FirstNonXmlChar(text) != std::string::npos)
        throw Failure(kFailureInvalidArgument, kSource,
                      "the text for node " + std::to_string(handle) +
                          " is not UTF-8 or holds characters an XML document cannot hold");

    const Token tag = NextToken(d.text, at);
    if (tag.kind != Token::kStartTag && tag.kind != Token::kEmptyTag)
        throw Failure(kFailureInvalidArgument, kSource,
                      "node " + std::to_string(handle) + " is unreadable");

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
                throw Failure(kFailureInvalidArgument, kSource,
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
