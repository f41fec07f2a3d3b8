// Differential test of CVXML against pugixml's own parse of the whole document.
//
// Documents are generated from a fixed seed (element trees, attributes in both quote styles,
// comments, CDATA, processing instructions, doctypes with internal subsets, references,
// namespaces, non-ASCII text), some with faults written in and some mutated byte by byte, and
// some larger than the piece CVXML checks at one go, with structures placed across the border.
//
// The oracle (WellFormedOracle.h) is an independent checker of XML 1.0 well-formedness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <pugixml.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "WellFormedOracle.h"
#include "middleware/CVXML.h"

namespace {

// splitmix64: the same sequence on every platform and standard library.
class Rng {
public:
    explicit Rng(uint64_t seed) : m_state(seed) {}
    uint64_t Next() {
        uint64_t z = (m_state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Takes the remainder of one draw, so the result lies in 0 to n - 1. A zero n would divide by
    // zero, which is why callers guard against empty input first or pass a nonzero constant or
    // size.
    size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
    // Uses one draw whatever p is: 0 gives false, 100 gives true. Adding or removing a draw
    // anywhere shifts the documents generated after it under the same seed.
    bool Percent(unsigned p) { return Below(100) < p; }
    template <size_t N>
    const char* Pick(const char* const (&options)[N]) {
        return options[Below(N)];
    }

private:
    uint64_t m_state;
};

// ---------------------------------------------------------------------------------------------
// The generator. `faults` is the per-mille chance that any one construct is written wrongly.

class Generator {
public:
    // Keeps a reference to the caller's generator of numbers, so successive Generators continue
    // one sequence and the Rng must outlive them.
    Generator(Rng& rng, unsigned faults) : m_rng(rng), m_faults(faults) {}

    // Writes the parts in the order XML prescribes: declaration, comments and instructions,
    // doctype, more of those, one root element, then more again. Nothing precedes the declaration,
    // because XML allows it only at the first byte.
    std::string Document() {
        std::string out;
        if (m_rng.Percent(60)) Declaration(out);
        Misc(out);
        if (m_rng.Percent(35)) {
            Doctype(out);
            Misc(out);
        }
        // How many descendants Name may call APPNO: none in a fifth of the documents, otherwise
        // one or two. It must be set before Element runs, since Name spends it. It is a ceiling,
        // not a promise, and a root named APPNO does not count against it.
        m_appnoLeft = m_rng.Percent(80) ? 1 + m_rng.Below(2) : 0;
        Element(out, 0, true);
        Misc(out);
        // Text, a second root, CDATA, a character reference and a late declaration are all
        // forbidden after the root element.
        if (Fault()) out += m_rng.Pick({"tail", "<r/>", "<![CDATA[x]]>", "&#65;", "<?xml?>"});
        return out;
    }

    // A document with `filler` bytes of small elements in the root around `structure`, which
    // begins `before` bytes into the root's content.
    std::string Large(size_t before, size_t after, const std::string& structure) {
        std::string out =
            "<?xml version=\"1.0\" encoding='UTF-8'?>\n<!DOCTYPE Sub [<!ENTITY e 'x'>]>\n"
            "<sap:Sub xmlns:sap=\"urn:s\" kind='large'>";
        const size_t start = out.size();
        Filler(out, start + before);
        out += structure;
        const size_t middle = out.size();
        Filler(out, middle + after);
        out += "<APPNO/></sap:Sub>\n<!--end-->";
        return out;
    }

    // Appends whole, balanced units until the length reaches `until`, so the filler never ends
    // inside a tag. If the text is already that long, nothing is added.
    void Filler(std::string& out, size_t until) {
        static const char* const kUnits[] = {
            "<i a='1'>w</i>\n", "<Item code=\"A&amp;1\"><N>n&#163;</N></Item>",
            "<!--c-->",         "<e/>",
            "text &e; ",        "<![CDATA[<c>]]>",
            "<?p d?>",          "<d><d><d/></d></d>"};
        while (out.size() < until) out += m_rng.Pick(kUnits);
    }

private:
    // Draws even when the rate is zero. A rate of 25 means a 2.5 percent chance at each place that
    // asks.
    bool Fault() { return m_rng.Below(1000) < m_faults; }

    // Optional space is left out 60 percent of the time; required space is at least one piece.
    // Both kinds mix line ends, so carriage returns occur inside tags too.
    void Space(std::string& out, bool required) {
        if (!required && m_rng.Percent(60)) return;
        const size_t n = 1 + m_rng.Below(3);
        for (size_t i = 0; i < n; ++i) out += m_rng.Pick({" ", "\n", "\t", "\r\n", "  "});
    }

    char Quote() { return m_rng.Percent(50) ? '"' : '\''; }

    void Declaration(std::string& out) {
        out += "<?xml";
        const char q = Quote();
        out += std::string(" version=") + q + "1.0" + q;
        if (m_rng.Percent(50)) {
            const char e = Quote();
            out += std::string(" encoding=") + e + m_rng.Pick({"UTF-8", "utf-8"}) + e;
        }
        if (m_rng.Percent(30)) {
            const char s = Quote();
            out += std::string(" standalone=") + s + m_rng.Pick({"yes", "no"}) + s;
        }
        if (Fault()) out += m_rng.Pick({" encoding=UTF-8", " version", "x='1'", " ?"});
        Space(out, false);
        out += "?>";
        if (m_rng.Percent(70)) Space(out, true);
    }

    void Misc(std::string& out) {
        const size_t n = m_rng.Below(3);
        for (size_t i = 0; i < n; ++i) {
            Space(out, false);
            if (m_rng.Percent(50))
                Comment(out);
            else
                Pi(out);
            Space(out, false);
        }
    }

    void Comment(std::string& out) {
        out += "<!--";
        out +=
            m_rng.Pick({"", " note ", " <APPNO/> ", "a-b", " - ", "\xC3\xA9", "'\"", "<![CDATA["});
        // Each of these puts a double hyphen inside the comment or a hyphen right before its end.
        // After " note ", for instance, a single "-" makes the comment finish with three hyphens,
        // which XML forbids.
        if (Fault()) out += m_rng.Pick({"--", "-", "--->"});
        out += "-->";
    }

    void Pi(std::string& out) {
        out += "<?";
        // The target xml is reserved in any letter case, but only as the whole name, so
        // xml-stylesheet and xmlfoo are legal neighbours of the faulty names. The other faults are
        // a space, a digit or nothing where the name should begin.
        out += Fault() ? m_rng.Pick({"xml", "XmL", " x", "1a", ""})
                       : m_rng.Pick({"pi", "audit", "xml-stylesheet", "a.b", "xmlfoo"});
        if (m_rng.Percent(60)) {
            Space(out, true);
            out += m_rng.Pick({"d", "stamp=\"1\"", "<APPNO/>", "a > b", "?", "href='s.xsl'"});
        }
        out += "?>";
    }

    void Doctype(std::string& out) {
        out += "<!DOCTYPE";
        Space(out, true);
        out += m_rng.Pick({"Sub", "sap:Sub", "r"});
        if (m_rng.Percent(30)) {
            out +=
                m_rng.Percent(50) ? " SYSTEM \"sub.dtd\"" : " PUBLIC \"-//X//Sub//EN\" 'sub.dtd'";
        }
        if (m_rng.Percent(70)) {
            Space(out, false);
            out += '[';
            const size_t n = m_rng.Below(5);
            for (size_t i = 0; i < n; ++i) {
                Space(out, false);
                // Several of these carry "]>" inside a quoted value, a comment or an instruction,
                // where it does not end the subset. A scanner that stops at the first "]>" would
                // cut the doctype short.
                out +=
                    m_rng.Pick({"<!ENTITY e \"expanded &#38; <b>x</b>\">", "<!ENTITY % pe 'x]>'>",
                                "<!ELEMENT Sub ANY>", "<!ATTLIST Sub a CDATA \"]>\">",
                                "<!-- ]> ' \" -->", "<?pi ]>?>", "%pe;", "<!ENTITY lt2 '&#60;'>",
                                "<!NOTATION n SYSTEM 'n'>", "<![IGNORE[ <!x> <![ ]]> ]]>"});
                if (Fault())
                    out += m_rng.Pick({">", "]", "<!ENTITY x \"open>", "[", "\"", "<a>", "<!-x>",
                                       "<![", "<!-- '"});
            }
            Space(out, false);
            out += ']';
        }
        Space(out, false);
        out += '>';
    }

    std::string Name(bool root) {
        // A faulty name leaves before the APPNO budget is touched. Element reuses the same string
        // in the end tag, so the two still match and the fault is confined to the name itself.
        if (Fault()) return m_rng.Pick({"1a", "-a", ".b", "a<b", "", "a&b", "a=b"});
        // The repeated empty entries are weights: three names in five get no prefix. The index
        // drawn below has to stay within this array's five entries.
        static const char* const kPrefixes[] = {"", "", "", "p:", "sap:"};
        std::string prefix = kPrefixes[m_rng.Below(5)];
        if (root) return prefix + m_rng.Pick({"CVSAPApplication1_0", "Sub", "r", "APPNO"});
        if (m_appnoLeft > 0 && m_rng.Percent(15)) {
            --m_appnoLeft;
            return prefix + "APPNO";
        }
        // APPNOX, XAPPNO and appno are near misses: a search that matched by prefix, by suffix or
        // without regard to case would pick the wrong element.
        return prefix + m_rng.Pick({"Item", "Site", "APPNOX", "XAPPNO", "a", "b-c", "d.e", "_f",
                                    "Caf\xC3\xA9", "\xE5\x90\x8D\xE5\x89\x8D", "x1", "appno"});
    }

    void Text(std::string& out) {
        const size_t n = m_rng.Below(4);
        for (size_t i = 0; i < n; ++i) {
            if (Fault()) {
                // Among the faults are bytes that are not UTF-8: a lead byte with no continuation,
                // a byte that UTF-8 never uses, and an encoded surrogate. A control character and
                // references to nothing or to character zero are there as well.
                out += m_rng.Pick(
                    {"<", "&", "]]>", "&#;", "\x01", "\xC3", "\xFF", "&#0;", "\xED\xA0\x80"});
                continue;
            }
            // Pieces are joined blindly, so "]]" followed by ">" spells the forbidden "]]>" even
            // when no fault is asked for, and &e; appears whether or not a doctype declared it.
            // The expected verdict therefore comes from the oracle, not from how the text was
            // generated.
            out += m_rng.Pick({"word",
                               " ",
                               "\n",
                               "\t",
                               "\r\n",
                               "&amp;",
                               "&lt;",
                               "&gt;",
                               "&quot;",
                               "&apos;",
                               "&e;",
                               "&#163;",
                               "&#x20AC;",
                               "&#65;",
                               "\xC3\xA9",
                               "\xE2\x82\xAC",
                               "\xF0\x9F\x8F\xA0",
                               ">",
                               "]]",
                               "]",
                               "'\"",
                               "/",
                               "="});
        }
    }

    void Attributes(std::string& out, bool root) {
        size_t n = m_rng.Below(4);
        if (root && m_rng.Percent(60)) {
            Space(out, true);
            out += m_rng.Percent(50) ? "xmlns:sap=\"urn:s\"" : "xmlns='urn:x'";
        }
        for (size_t i = 0; i < n; ++i) {
            Space(out, true);
            // Names are drawn independently from six, so up to three attributes on one element can
            // repeat a name with no fault asked for.
            out += m_rng.Pick({"a", "code", "p:k", "x-y", "\xC3\xA9t\xC3\xA9", "b"});
            Space(out, false);
            out += '=';
            Space(out, false);
            const char q = Quote();
            if (Fault()) {
                out += m_rng.Pick({"1", "\"1'", "'1\"", ""});
                continue;
            }
            out += q;
            const size_t parts = m_rng.Below(4);
            for (size_t k = 0; k < parts; ++k) {
                if (Fault()) {
                    // Writing the value's own quote character ends the value early. The temporary
                    // string lives until the whole statement is done, so the pointer is still
                    // valid when += copies from it.
                    out += m_rng.Pick({"<", std::string(1, q).c_str()});
                    continue;
                }
                // Apart from its own quote, a value may not hold a raw less-than sign or a bare
                // ampersand. Ends of tags, comments, CDATA and instructions are plain text here,
                // which catches scanners that ignore quotes.
                out += m_rng.Pick({"v", "a>b", "/", "/>", "&amp;", "&#x41;", "&#10;", " ",
                                   "\xC3\xA9", "]]>", "-->", "?>"});
                out += q == '"' ? m_rng.Pick({"", "'"}) : m_rng.Pick({"", "\""});
            }
            out += q;
        }
        if (Fault()) out += m_rng.Pick({"a='1'b='2'", " a", " ='1'", " a='1' a='2'"});
    }

    // Writes one element and recurses for its children. Depth 6 forces an empty element and depth
    // 5 allows at most one child slot, which bounds both the recursion and the document size.
    void Element(std::string& out, int depth, bool root) {
        const std::string name = Name(root);
        out += '<';
        out += name;
        Attributes(out, root);
        Space(out, false);
        const bool empty = depth > 5 || m_rng.Percent(root ? 10 : 30);
        if (empty) {
            out += "/>";
            return;
        }
        out += '>';
        const size_t children = depth > 4 ? m_rng.Below(2) : m_rng.Below(5);
        for (size_t i = 0; i < children; ++i) {
            Text(out);
            switch (m_rng.Below(6)) {
                case 0:
                    Comment(out);
                    break;
                case 1:
                    out += "<![CDATA[";
                    out += m_rng.Pick({"", "<APPNO/>", "]]", "]", "a & b", "<!--", "\xC3\xA9"});
                    // The short ending does not always break the document. After the content "]]"
                    // it yields "]]]>", which still closes the section with "]" as its content;
                    // after "a & b" the section runs on to a later "]]>" or to the end of the
                    // text.
                    out += Fault() ? "]>" : "]]>";
                    break;
                case 2:
                    Pi(out);
                    break;
                // Three of the six outcomes land here, so about half of the children are elements.
                default:
                    Element(out, depth + 1, false);
            }
        }
        Text(out);
        if (Fault()) {
            // The empty choice, when the end tag is still written afterwards, leaves the element
            // sound; the others put a stray or broken tag in front of it.
            out += m_rng.Pick({"", "</x>", "</>", "</ ", "<"});
            if (m_rng.Percent(50)) return;  // an unclosed element
        }
        out += "</";
        out += name;
        Space(out, false);
        out += '>';
    }

    Rng& m_rng;
    unsigned m_faults;
    size_t m_appnoLeft = 0;
};

// Byte mutations around `near` (anywhere when npos).
void Mutate(Rng& rng, std::string& text, size_t near) {
    // There is no valid position in an empty text, and Below(0) would divide by zero.
    if (text.empty()) return;
    const size_t at =
        near == std::string::npos
            ? rng.Below(text.size())
            : std::min(text.size() - 1, near - std::min(near, size_t{64}) + rng.Below(128));
    switch (rng.Below(5)) {
        case 0:
            text.erase(at, 1);
            break;
        case 1:
            // Repeats one to eight bytes on the spot; substr shortens the piece at the end of the
            // text and returns a copy, so inserting it into its own source is fine.
            text.insert(at, text.substr(at, 1 + rng.Below(8)));
            break;
        case 2:
            if (at + 1 < text.size()) std::swap(text[at], text[at + 1]);
            break;
        case 3:
            text.insert(at, rng.Pick({"<", ">", "&", "\"", "'", "/", "--", "]]>", "=", " ", "\x01",
                                      "\xC3", "<!--", "<![CDATA[", "<?", "</a>", "<a>", "?>"}));
            break;
        default:
            // The byte drawn may equal the one already there, so a mutated document can come out
            // unchanged.
            text[at] = rng.Pick({"<", ">", "x", " ", "-", "]", ":", "!", "?"})[0];
    }
}

using namespace wellformed_oracle;

// Cuts at the first colon, so sap:Sub gives Sub and a name without a colon is returned whole. The
// result is a view into the argument and is valid only as long as that text is.
std::string_view LocalName(std::string_view qname) {
    const size_t colon = qname.find(':');
    return colon == std::string_view::npos ? qname : qname.substr(colon + 1);
}

// find_node walks depth first, each parent before its children, so this is the first APPNO in
// document order. It returns an empty node, which tests as false, when there is none.
pugi::xml_node FirstAppno(const pugi::xml_document& doc) {
    return doc.find_node([](const pugi::xml_node& n) {
        return n.type() == pugi::node_element && LocalName(n.name()) == "APPNO";
    });
}

// Every node's type, name, value and attributes, in document order; the children of `skip`
// are left out.
void Dump(const pugi::xml_node& node, const pugi::xml_node& skip, std::string& out) {
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        out += std::to_string(static_cast<int>(c.type()));
        out += '|';
        out += c.name();
        out += '|';
        out += c.value();
        for (pugi::xml_attribute a = c.first_attribute(); a; a = a.next_attribute()) {
            out += '|';
            out += a.name();
            out += '=';
            out += a.value();
        }
        out += '(';
        if (c != skip) Dump(c, skip, out);
        out += ")\n";
    }
}

// The end of the element whose '<' is at `lt` in a document pugixml accepted: a scan that is
// simple because the document is known to be sound.
size_t ElementEnd(std::string_view t, size_t lt) {
    auto tagEnd = [&](size_t at) {  // just past the '>' of the tag at `at`, quotes respected
        char quote = 0;
        for (size_t i = at + 1; i < t.size(); ++i) {
            if (quote) {
                if (t[i] == quote) quote = 0;
            } else if (t[i] == '"' || t[i] == '\'') {
                quote = t[i];
            } else if (t[i] == '>') {
                return i + 1;
            }
        }
        return t.size();
    };
    size_t pos = tagEnd(lt);
    // `pos` is just past the closing '>', so the byte two back is the slash of an empty element. A
    // slash ending an attribute value cannot be mistaken for it, because the value's quote stands
    // between.
    if (t[pos - 2] == '/') return pos;
    int depth = 1;
    while (true) {
        const size_t at = t.find('<', pos);
        const std::string_view rest = t.substr(at);
        // Comments, CDATA and instructions are jumped over whole, since tags inside them must not
        // change the depth. These tests have to come before the last branch, which takes whatever
        // is left for a start tag.
        if (rest.starts_with("<!--")) {
            pos = t.find("-->", at + 4) + 3;
        } else if (rest.starts_with("<![CDATA[")) {
            pos = t.find("]]>", at + 9) + 3;
        } else if (rest.starts_with("<?")) {
            pos = t.find("?>", at + 2) + 2;
        } else if (rest.starts_with("</")) {
            pos = t.find('>', at) + 1;
            if (--depth == 0) return pos;
        } else {
            pos = tagEnd(at);
            if (t[pos - 2] != '/') ++depth;
        }
    }
}

// Makes text fit for a failure message. Control characters other than newline become escapes, so
// byte 1 shows as \x1. Going through unsigned char keeps bytes from 0x80 up from counting as
// negative, so they pass unchanged.
std::string Shown(std::string_view text) {
    if (text.size() > 1500) return "(" + std::to_string(text.size()) + " bytes)";
    std::ostringstream out;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 && c != '\n')
            out << "\\x" << std::hex << int(u) << std::dec;
        else
            out << c;
    }
    return out.str();
}

// Running totals for one test. Unjudged cases are in none of the other counts except `cases`, and
// `withAppno` is a subset of `accepted`.
struct Tally {
    int cases = 0;
    int accepted = 0;
    int refusedByPugixml = 0;
    int refusedByXmlRules = 0;
    int unjudged = 0;
    int withAppno = 0;
    std::vector<std::string> faults;
    void Fault(const std::string& what, std::string_view text) {
        // Only the first twelve messages are kept, so a widespread failure does not flood the log;
        // one is enough for Report to fail the test.
        if (faults.size() < 12) faults.push_back(what + ":\n" + Shown(text));
    }
};

// Values that must survive being written and read back: empty, blanks only, line ends, both
// quotes, and markup. The literal &amp; must return as those five characters, and the end tag must
// not close the element.
const char* const kTexts[] = {
    "BCUID-7", "1",  "",      "a&b<c>]]>", "\r\n\tx ", "Caf\xC3\xA9 \xE2\x82\xAC",
    "'\"",     "  ", "&amp;", "</APPNO>"};

// Judges one text with both sides, then, if it loads and has an APPNO, edits that element and
// compares the result with the original as a tree and byte for byte. It stops at the first
// disagreement, so a text adds at most one fault.
void Check(const std::string& text, Rng& rng, Tally& tally) {
    ++tally.cases;
    pugi::xml_document dom;
    const Verdict oracle = Oracle(text, dom);
    if (!oracle.judged) {
        ++tally.unjudged;
        return;
    }
    if (!oracle.pugixml) ++tally.refusedByPugixml;
    if (oracle.pugixml && !oracle.xml) ++tally.refusedByXmlRules;
    if (oracle.rule.starts_with("fragment")) return tally.Fault(oracle.rule, text);

    CVXML document;
    const bool loaded = document.LoadXML(text);
    if (loaded != (document.Status() == CVXML::kLoaded))
        return tally.Fault("LoadXML and Status disagree", text);
    // The order of tests picks the message. Once both refusals by the oracle are ruled out, the
    // oracle has accepted the text, so the mismatch must be a refusal by CVXML.
    if (loaded != oracle.xml) {
        if (!oracle.pugixml) return tally.Fault("CVXML accepts what pugixml refuses", text);
        if (!oracle.xml) return tally.Fault("CVXML accepts despite: " + oracle.rule, text);
        return tally.Fault("CVXML refuses a sound document", text);
    }
    if (!loaded) return;
    ++tally.accepted;

    if (document.TypeName() != LocalName(dom.document_element().name()))
        return tally.Fault("TypeName " + document.TypeName(), text);
    // Before any edit the text must come back exactly, including line ends, quote styles and
    // references that a parser would normalise.
    if (document.XMLText() != text) return tally.Fault("untouched text changed", text);

    const int32_t handle = document.FindNode("APPNO");
    const pugi::xml_node appno = FirstAppno(dom);
    // Handle 0 stands for not found, matching the empty node on the pugixml side.
    if ((handle != 0) != static_cast<bool>(appno))
        return tally.Fault("FindNode gives " + std::to_string(handle), text);
    if (!appno) return;
    ++tally.withAppno;

    // This draw happens only for accepted texts with an APPNO, and from the same sequence as the
    // generator. A change in what CVXML accepts therefore also changes the documents that follow.
    const std::string value = kTexts[rng.Below(std::size(kTexts))];
    document.SetNodeText(handle, value);
    const std::string edited = document.XMLText();
    pugi::xml_document after;
    if (!after.load_buffer(edited.data(), edited.size(), kDomOptions, pugi::encoding_utf8))
        return tally.Fault("edited text does not parse", edited);
    const pugi::xml_node set = FirstAppno(after);
    std::string content;
    for (pugi::xml_node c = set.first_child(); c; c = c.next_sibling()) {
        // The parser may split the value into several text nodes, so they are joined, but an
        // element, comment or CDATA section here means the value was not written as plain text.
        if (c.type() != pugi::node_pcdata) return tally.Fault("APPNO holds markup", edited);
        content += c.value();
    }
    if (content != value) return tally.Fault("APPNO holds '" + content + "'", edited);
    std::string before, now;
    // Both dumps omit the children of their own APPNO, because that content is meant to differ.
    Dump(dom, appno, before);
    Dump(after, set, now);
    if (before != now) return tally.Fault("the rest of the tree changed", edited);

    // Byte for byte outside the element; the element itself keeps its name and attributes.
    const size_t begin = static_cast<size_t>(appno.offset_debug()) - 1;
    const size_t end = ElementEnd(text, begin);
    const size_t tail = text.size() - end;
    // The length test must come first: it stops the unsigned subtractions from wrapping and keeps
    // the leading and trailing parts from overlapping in `edited`.
    if (edited.size() < begin + tail || edited.compare(0, begin, text, 0, begin) != 0 ||
        edited.compare(edited.size() - tail, tail, text, end, tail) != 0)
        return tally.Fault("bytes outside APPNO changed", edited);
    pugi::xml_document element;
    const std::string_view middle =
        std::string_view(edited).substr(begin, edited.size() - tail - begin);
    // Fragment mode accepts text with no single root, so the comparison of first and last child is
    // what proves that exactly one node lies between the unchanged parts.
    if (!element.load_buffer(middle.data(), middle.size(), kDomOptions | pugi::parse_fragment,
                             pugi::encoding_utf8) ||
        element.first_child() != element.last_child())
        return tally.Fault("APPNO is not one element", edited);
    // Dump writes only children, so the node is copied under an empty document first. Removing the
    // copy's children leaves its name and attributes, the part an edit must not change.
    const auto tagOf = [](const pugi::xml_node& n) {
        pugi::xml_document shell;
        shell.append_copy(n).remove_children();
        std::string dumped;
        Dump(shell, pugi::xml_node(), dumped);
        return dumped;
    };
    const std::string was = tagOf(appno);
    const std::string is = tagOf(element.first_child());
    if (was != is) return tally.Fault("APPNO's tag changed", edited);
}

void Report(const Tally& tally) {
    // Raised here rather than in Check, so one bad document does not stop the remaining cases.
    for (const std::string& fault : tally.faults) ADD_FAILURE() << fault;
    std::cout << tally.cases << " cases: " << tally.accepted << " accepted (" << tally.withAppno
              << " with APPNO), " << tally.refusedByPugixml << " refused by pugixml, "
              << tally.refusedByXmlRules << " refused by XML 1.0's further rules, "
              << tally.unjudged << " not judged\n";
}

TEST(CVXMLDifferential, SmallDocuments) {
    Rng rng(20240611);
    Tally tally;
    for (int i = 0; i < 12000; ++i) {
        // A third sound as generated, a third with faults written in, a third mutated.
        const int kind = i % 3;
        Generator generator(rng, kind == 1 ? 25 : 0);
        std::string text = generator.Document();
        if (kind == 2) {
            const size_t n = 1 + rng.Below(3);
            for (size_t k = 0; k < n; ++k) Mutate(rng, text, std::string::npos);
        }
        Check(text, rng, tally);
    }
    Report(tally);
    // The mix must exercise both sides, or the comparison proves little.
    EXPECT_GT(tally.accepted, 2500);
    EXPECT_GT(tally.withAppno, 1000);
    EXPECT_GT(tally.refusedByPugixml, 1000);
    EXPECT_GT(tally.refusedByXmlRules, 100);
}

// Structures placed across the border of the pieces CVXML checks at one go (about 1 MiB).
TEST(CVXMLDifferential, LargeDocumentsAcrossPieceBorders) {
    // Should follow the piece size used by CVXML; if the two drift apart, the structures no longer
    // fall on a border and the test loses its point.
    constexpr size_t kPiece = size_t{1} << 20;
    Rng rng(77);
    Tally tally;
    const std::string big(200000, 'v');
    const std::vector<std::string> structures = {
        "<Tag a='1' b=\"" + big.substr(0, 300) + "\" c='x'>t</Tag>",
        "<Attr v='" + big + "'/>",
        "<!--" + big + "-->",
        "<![CDATA[" + big + "]]>",
        "text &#x20AC; &#163; &amp; &e; text",
        "<Open a='1'>" + std::string(300000, 'x') + "<APPNO>old</APPNO></Open>",
        "<d1><d2><d3 k='v'>",  // closed below, after the border
        "</d3></d2></d1>",
        "<APPNO a='/>'\n/>",
        "<p:APPNO><in>" + big + "</in></p:APPNO>",
    };
    for (int i = 0; i < 40; ++i) {
        Generator generator(rng, 0);
        const size_t which = rng.Below(structures.size());
        std::string structure = structures[which];
        // Entries 6 and 7 are the opening and closing halves of one nest and are unbalanced alone.
        // Drawing 6 puts half a MiB of text between them, drawing 7 a single character, so the
        // nest is either spread out or compact.
        if (which == 6) structure += "<x/>" + std::string(kPiece / 2, 'y') + structures[7];
        if (which == 7) structure = structures[6] + "z" + structure;
        // Starts the structure from 400 bytes before to 399 bytes after one piece, counted within
        // the root, or near the second border in about three cases out of ten.
        const size_t before = kPiece - 400 + rng.Below(800) + (rng.Percent(30) ? kPiece : 0);
        std::string text = generator.Large(before, 1000 + rng.Below(kPiece / 4), structure);
        const size_t mark = text.find(structure.substr(0, 6));
        // Fourteen of the forty documents stay unmutated, so the final count of more than 15 needs
        // at least two mutated ones to be accepted as well.
        const size_t mutations = i % 3 == 0 ? 0 : 1 + rng.Below(2);
        for (size_t k = 0; k < mutations; ++k) {
            // Around the structure's start, its end or the border itself.
            const size_t near = rng.Percent(50) ? mark + rng.Below(structure.size()) : kPiece + 60;
            Mutate(rng, text, near);
        }
        Check(text, rng, tally);
    }
    Report(tally);
    EXPECT_GT(tally.accepted, 15);
}

}  // namespace

namespace {

// The classes of fault that a lax check lets through, each beside sound documents that must
// still load; both judged by the oracle too, so that it is shown to see them.
TEST(CVXMLDifferential, NamedClassesOfFault) {
    std::string manyDuplicates = "<CVSAPApplication1_0><APPNO/><x";
    for (int i = 0; i < 300000; ++i) manyDuplicates += " a='1'";
    manyDuplicates += "/></CVSAPApplication1_0>";
    const std::string refused[] = {
        "<CVSAPApplication1_0><APPNO/>a & b</CVSAPApplication1_0>",
        "<CVSAPApplication1_0><APPNO/>&nosuch;</CVSAPApplication1_0>",
        "<CVSAPApplication1_0 a='x<y'><APPNO/></CVSAPApplication1_0>",
        "<CVSAPApplication1_0 a='1' a='2'><APPNO/></CVSAPApplication1_0>",
        manyDuplicates,
        "<CVSAPApplication1_0><APPNO/>a ]]> b</CVSAPApplication1_0>",
        "<?xml encoding='UTF-8'?><CVSAPApplication1_0><APPNO/></CVSAPApplication1_0>",
        "<?xml encoding='UTF-8' version='1.0'?><CVSAPApplication1_0><APPNO/></CVSAPApplication1_0>",
        "<?xml version='1.0' standalone='yes' encoding='UTF-8'?><CVSAPApplication1_0><APPNO/>"
        "</CVSAPApplication1_0>",
        "<?xml />junk<x/>y=\"1\"?><CVSAPApplication1_0><APPNO/></CVSAPApplication1_0>",
        "<?xml version='1.'?><CVSAPApplication1_0><APPNO/></CVSAPApplication1_0>",
        "<?xml version='1.0' encoding='UTF-8'standalone='yes'?><CVSAPApplication1_0><APPNO/>"
        "</CVSAPApplication1_0>",
        // Overlong UTF-8, which the parser lets through in CDATA.
        "<CVSAPApplication1_0><APPNO/><![CDATA[\xC1\xBF]]></CVSAPApplication1_0>",
        // A fuzzer's find: libxml2 2.9 reads a subset after a doctype its '>' has closed.
        "<!DOCTYPE CVSAPApplication1_0>[<!ENTITY e 'x'>]><CVSAPApplication1_0><APPNO/>"
        "</CVSAPApplication1_0>",
    };
    for (const std::string& text : refused) {
        // Cut before Shown is called, because Shown replaces anything over 1500 bytes with its
        // size, and the long case would lose its readable beginning.
        SCOPED_TRACE(Shown(text.substr(0, 200)));
        CVXML document;
        EXPECT_FALSE(document.LoadXML(text));
        // A refused load must leave nothing behind: the status is zero and no part of the text can
        // be read back.
        EXPECT_EQ(document.Status(), 0);
        EXPECT_EQ(document.XMLText(), "");
        pugi::xml_document dom;
        EXPECT_FALSE(Oracle(text, dom).xml);
    }

    const std::string sound[] = {
        "<CVSAPApplication1_0>&#163;&#x20AC;<APPNO/></CVSAPApplication1_0>",
        "<!DOCTYPE CVSAPApplication1_0 [<!ENTITY e 'x'>]><CVSAPApplication1_0>&e;<APPNO/>"
        "</CVSAPApplication1_0>",
        "<CVSAPApplication1_0><![CDATA[a & b < c]]><APPNO/></CVSAPApplication1_0>",
    };
    for (const std::string& text : sound) {
        SCOPED_TRACE(text);
        CVXML document;
        ASSERT_TRUE(document.LoadXML(text));
        document.SetNodeText(document.FindNode("APPNO"), "BCUID-2");
        std::string expected = text;
        // The empty 8-byte tag opens into a start and end tag around the value. All else must stay
        // as written, so references and CDATA next to it may not be expanded or rewritten.
        expected.replace(expected.find("<APPNO/>"), 8, "<APPNO>BCUID-2</APPNO>");
        EXPECT_EQ(document.XMLText(), expected);
        pugi::xml_document dom;
        EXPECT_TRUE(Oracle(text, dom).xml);
    }

    // UTF-16 with a byte order mark comes back as UTF-8, its declaration saying so.
    const std::string utf8 =
        "<?xml version='1.0' encoding='UTF-16'?><CVSAPApplication1_0>Caf\xC3\xA9<APPNO/>"
        "</CVSAPApplication1_0>";
    // The byte order mark for little-endian UTF-16; each ASCII character below is therefore its
    // own byte followed by a zero.
    std::string utf16 = "\xFF\xFE";
    for (const char c :
         std::string("<?xml version='1.0' encoding='UTF-16'?><CVSAPApplication1_0>Caf")) {
        utf16 += c;
        utf16 += '\0';
    }
    // The accented letter is one unit, E9 00, in UTF-16 but two bytes in the UTF-8 text above, so
    // it is added by hand between the ASCII runs.
    utf16 += "\xE9";
    utf16 += '\0';
    for (const char c : std::string("<APPNO/></CVSAPApplication1_0>")) {
        utf16 += c;
        utf16 += '\0';
    }
    CVXML wide;
    ASSERT_TRUE(wide.LoadXML(utf16));
    std::string expected = utf8;
    expected.replace(expected.find("UTF-16"), 6, "UTF-8");
    EXPECT_EQ(wide.XMLText(), expected);
}

// 50 MB of small elements: built here, not when the tests register, so that only this test pays.
TEST(CVXMLDifferential, FiftyMegabytesOfSmallElements) {
    std::string text = "<?xml version='1.0'?><CVSAPApplication1_0>";
    // The 42-byte opening and 1,310,719 units of 40 bytes make 52,428,802 bytes, 2 over the limit;
    // the 30-byte ending still fits in the spare 64, so the buffer is not reallocated.
    text.reserve((50u << 20) + 64);
    while (text.size() < (50u << 20)) text += "<Item code=\"A1\"><N>w &amp; v</N></Item>\n";
    text += "<APPNO/></CVSAPApplication1_0>";
    // Read before the move below, after which the contents of `text` can no longer be relied on.
    const size_t size = text.size();
    CVXML document;
    ASSERT_TRUE(document.LoadXML(std::move(text)));
    document.SetNodeText(document.FindNode("APPNO"), "1");
    const std::string out = document.XMLText();
    // The 8-byte empty tag becomes 16 bytes: a 7-byte start tag, one digit and an 8-byte end tag.
    EXPECT_EQ(out.size(), size + 8);
    EXPECT_TRUE(out.ends_with("<APPNO>1</APPNO></CVSAPApplication1_0>"));
}

}  // namespace
