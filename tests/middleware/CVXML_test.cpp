/*
 * Drives CVXML through its public calls and compares the outcome with exact expected bytes. In
 * most tests bytes go in through LoadXML, FindNode turns a name into a handle of 1 or more, or 0
 * if nothing matches, SetNodeText takes that handle, and XMLText gives the whole document back. A
 * handle belongs to the load it came from, so a lookup has to follow the load and come before the
 * edit. Expected texts are mostly made with Replaced from the delivered text, so a byte changed
 * outside the edited element shows up as a mismatch. Tables of cases feed the parameterised
 * suites, and pugixml serves as a second reader in places.
 */
#include "middleware/CVXML.h"

#include <gtest/gtest.h>

#include <functional>

#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Failure.h"

using namespace std::string_literals;

namespace {

// The expected texts in the tables below spell this value out again, so a change here has to be
// made there too. It holds no character that needs escaping, so it appears in the XML just as it
// is set.
constexpr char kNumber[] = "BCUID-7";

// `text` with its first `from` replaced by `to`.
std::string Replaced(std::string text, const std::string& from, const std::string& to) {
    // If `from` is missing, a failure is recorded and the text comes back unchanged. The second
    // check is still needed because EXPECT_NE does not stop the function, and replace() throws
    // when given npos as its position.
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

// A failed load is recorded, but the document is still returned and the test runs on with it,
// because the ASSERT macros cannot be used in a function that returns a value. Tests that would go
// wrong on a missing element therefore check the handle themselves.
CVXML Loaded(std::string_view bytes) {
    CVXML document;
    EXPECT_TRUE(document.LoadXML(bytes)) << bytes;
    return document;
}

// UTF-16 bytes of `text` (BMP only, which is all these tests need).
std::string Utf16(std::u16string_view text, bool bigEndian, bool bom) {
    std::string bytes;
    // Splits each unit with a shift and a mask instead of copying its memory, so the result does
    // not depend on the byte order of the machine running the test. The pound sign 0x00A3 becomes
    // A3 00 in little-endian order and 00 A3 in big-endian order.
    auto put = [&](char16_t unit) {
        const char hi = static_cast<char>(unit >> 8);
        const char lo = static_cast<char>(unit & 0xFF);
        bytes += bigEndian ? hi : lo;
        bytes += bigEndian ? lo : hi;
    };
    // The mark goes through the same path as the text, so it comes out as FF FE or FE FF to match
    // the byte order chosen.
    if (bom) put(u'\uFEFF');
    for (const char16_t unit : text) put(unit);
    return bytes;
}

// `unit` repeated until the text holds at least `bytes`.
std::string Repeat(const std::string& unit, size_t bytes) {
    // Whole units are appended, so the result may run past `bytes` by less than one unit, which is
    // what the reserve allows for. A 4-byte unit and a wish for 10 bytes give 12. `unit` must not
    // be empty, or the loop would never end.
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
}

// ---------------------------------------------------------------------------------------------
// Round trip: the delivered text comes back byte for byte, with only APPNO's content changed.

struct RoundTripCase {
    // Becomes the last part of the test's name, so it must be unique in its table and made of
    // letters, digits and underscores, as GoogleTest requires.
    const char* label;
    std::string document;
    std::string from;  // the APPNO element as delivered
    std::string to;    // and as it must come back
};

// Mixes line endings, quote styles, tabs, doubled spaces, character references and an entity, so
// any tidying on the way through would change some byte. The text <APPNO/> stands in it three
// times, in CDATA, in a comment and as the real element, and only the last may be edited.
const std::string kRichDocument =
    "<?xml version='1.0' encoding=\"UTF-8\" standalone='yes'?>\r\n"
    "<!DOCTYPE sub [\n  <!ENTITY e \"expanded\">\n  <!ELEMENT sub ANY>\n]>\n"
    "<!-- delivered by the exchange -->\n"
    "<?audit stamp=\"1\"?>\n"
    "<sub  kind='full'\tref=\"a&amp;b\" >\r\n"
    "\t<Site>Caf\xC3\xA9 &#163;12 &#x20AC; &e; &amp; &lt;</Site>\n"
    "  <Notes><![CDATA[<APPNO/> is not here & nor <b>here</b>]]></Notes>\n"
    "  <!-- <APPNO/> in a comment -->\n"
    "  <APPNO/>\n"
    "  <Empty   />\n"
    "</sub>\n"
    "<!-- trailer -->\n";

// `from` must be the first match in its document, because Replaced changes only that one. This is
// why LookalikesSkipped includes the closing </r> and RichDocument the line breaks around the
// element. The cases also fix how an empty tag is opened: the slash goes and everything before it
// stays, so <APPNO a='1' b="2" /> keeps the space before its '>'.
std::vector<RoundTripCase> RoundTripCases() {
    return {
        {"EmptyElement", "<r><APPNO/></r>", "<APPNO/>", "<APPNO>BCUID-7</APPNO>"},
        {"EmptyPair", "<r><APPNO></APPNO></r>", "<APPNO></APPNO>", "<APPNO>BCUID-7</APPNO>"},
        {"OldValue", "<r><APPNO>old</APPNO></r>", "<APPNO>old</APPNO>", "<APPNO>BCUID-7</APPNO>"},
        {"ChildElementsReplaced", "<r><APPNO> <n>1</n><!--c--><m/> </APPNO><z/></r>",
         "<APPNO> <n>1</n><!--c--><m/> </APPNO>", "<APPNO>BCUID-7</APPNO>"},
        {"NestedSameName", "<r><APPNO><APPNO>in</APPNO></APPNO></r>",
         "<APPNO><APPNO>in</APPNO></APPNO>", "<APPNO>BCUID-7</APPNO>"},
        {"AttributesKept", "<r><APPNO a='1' b=\"2\" /></r>", "<APPNO a='1' b=\"2\" />",
         "<APPNO a='1' b=\"2\" >BCUID-7</APPNO>"},
        {"MarkupInAttribute", "<r><APPNO note=\"a>b/\" x='/>'/></r>",
         "<APPNO note=\"a>b/\" x='/>'/>", "<APPNO note=\"a>b/\" x='/>'>BCUID-7</APPNO>"},
        {"SpaceInEndTag", "<r><APPNO>x</APPNO\n></r>", "<APPNO>x</APPNO\n>",
         "<APPNO>BCUID-7</APPNO\n>"},
        {"PrefixedElement", "<p:r xmlns:p='urn:p'><p:APPNO/></p:r>", "<p:APPNO/>",
         "<p:APPNO>BCUID-7</p:APPNO>"},
        {"LookalikesSkipped",
         "<r><!-- <APPNO/> --><![CDATA[<APPNO/>]]><?pi <APPNO/>?><APPNOX/><APPNO/></r>",
         "<APPNO/></r>", "<APPNO>BCUID-7</APPNO></r>"},
        {"EntityDeclaringElement",
         "<!DOCTYPE r [<!ENTITY e \"<APPNO/>\">]><r>&e;<APPNO>x</APPNO></r>", "<APPNO>x</APPNO>",
         "<APPNO>BCUID-7</APPNO>"},
        {"RichDocument", kRichDocument, "\n  <APPNO/>\n", "\n  <APPNO>BCUID-7</APPNO>\n"},
        {"RootItself", "<APPNO/>", "<APPNO/>", "<APPNO>BCUID-7</APPNO>"},
    };
}

// GoogleTest finds this overload through the argument's type and prints the label when it
// describes a case, instead of dumping the struct's raw bytes.
void PrintTo(const RoundTripCase& c, std::ostream* os) {
    *os << c.label;
}

class RoundTrip : public testing::TestWithParam<RoundTripCase> {};

// Checks loading by itself, with no edit, so that a failure here points at the load or at XMLText
// and not at SetNodeText.
TEST_P(RoundTrip, UntouchedDocumentComesBackByteForByte) {
    const CVXML document = Loaded(GetParam().document);
    EXPECT_EQ(document.Status(), CVXML::kLoaded);
    EXPECT_EQ(document.XMLText(), GetParam().document);
}

TEST_P(RoundTrip, OnlyTheSetElementChanges) {
    CVXML document = Loaded(GetParam().document);
    const int32_t node = document.FindNode("APPNO");
    // Stops the test on a missing element, since SetNodeText throws on handle 0 and would hide the
    // real cause.
    ASSERT_GE(node, 1);
    document.SetNodeText(node, kNumber);
    EXPECT_EQ(document.XMLText(), Replaced(GetParam().document, GetParam().from, GetParam().to));
}

INSTANTIATE_TEST_SUITE_P(Cases, RoundTrip, testing::ValuesIn(RoundTripCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Documents in other encodings are UTF-8 from the load on, their declaration saying so.

struct EncodingCase {
    const char* label;
    std::string bytes;
    std::string text;  // XMLText() right after the load
};

std::vector<EncodingCase> EncodingCases() {
    // One text in three byte layouts, little-endian with and without a mark and big-endian with
    // one, all of which must give the same UTF-8 result.
    const std::u16string u16 =
        u"<?xml version=\"1.0\" encoding=\"UTF-16\"?><r>Caf\u00E9 \u00A3<APPNO/></r>";
    const std::string u16AsUtf8 =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>Caf\xC3\xA9 \xC2\xA3<APPNO/></r>";
    // Just the encoding's name is rewritten, while the quotes and spacing of the declaration stay.
    // Latin-1 E9 becomes C3 A9, and windows-1252 80, the euro sign, becomes E2 82 AC. A document
    // without a declaration gets none added, and a name that already means UTF-8 keeps its lower
    // case. A UTF-8 mark wins over a declaration that says otherwise: C3 A9 is then left as one
    // character and not converted as two.
    return {
        {"Latin1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<r>Caf\xE9 \xA3<APPNO/></r>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<r>Caf\xC3\xA9 \xC2\xA3<APPNO/></r>"},
        {"Windows1252SingleQuotes",
         "<?xml version='1.0' encoding='windows-1252' ?><r>\x80 5<APPNO/></r>",
         "<?xml version='1.0' encoding='UTF-8' ?><r>\xE2\x82\xAC 5<APPNO/></r>"},
        {"Utf16LittleEndianBom", Utf16(u16, false, true), u16AsUtf8},
        {"Utf16BigEndianBom", Utf16(u16, true, true), u16AsUtf8},
        {"Utf16LittleEndianNoBom", Utf16(u16, false, false), u16AsUtf8},
        {"Utf16WithoutDeclaration", Utf16(u"<r>\u00E9<APPNO/></r>", false, true),
         "<r>\xC3\xA9<APPNO/></r>"},
        {"Utf8BomDropped", "\xEF\xBB\xBF<?xml version=\"1.0\"?><r><APPNO/></r>",
         "<?xml version=\"1.0\"?><r><APPNO/></r>"},
        {"Utf8BomOutranksDeclaration",
         "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r>\xC3\xA9<APPNO/></r>",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><r>\xC3\xA9<APPNO/></r>"},
        {"Utf8LowerCaseKept", "<?xml version=\"1.0\" encoding=\"utf-8\"?><r><APPNO/></r>",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?><r><APPNO/></r>"},
    };
}

void PrintTo(const EncodingCase& c, std::ostream* os) {
    *os << c.label;
}

class Encoding : public testing::TestWithParam<EncodingCase> {};

TEST_P(Encoding, ConvertedOnceAtLoad) {
    CVXML document = Loaded(GetParam().bytes);
    EXPECT_EQ(document.TypeName(), "r");
    // Compared before any edit is made, which shows that the conversion belongs to the load and
    // does not wait for the first change.
    EXPECT_EQ(document.XMLText(), GetParam().text);
    // The element is found where it lies in the converted text, not in the delivered bytes.
    document.SetNodeText(document.FindNode("APPNO"), kNumber);
    EXPECT_EQ(document.XMLText(), Replaced(GetParam().text, "<APPNO/>", "<APPNO>BCUID-7</APPNO>"));
}

INSTANTIATE_TEST_SUITE_P(Cases, Encoding, testing::ValuesIn(EncodingCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// ---------------------------------------------------------------------------------------------
// Anything but one well-formed document is refused, and a refusal leaves no document behind.

struct RefusedCase {
    const char* label;
    std::string bytes;
};

// Whitespace outside the root is fine, as the rich document above shows, but CDATA there is
// refused even when it holds a single space, and so is a reference to an entity with empty
// content. Bytes without a declaration count as UTF-8, so a lone Latin-1 E9 is an incomplete
// character.
std::vector<RefusedCase> RefusedCases() {
    // The s suffix matters for the cases with a zero byte. Without it the Nul case would shrink to
    // "<r>" and be refused for the missing end tag instead. OddUtf16 adds one zero byte to the ten
    // bytes of mark and text, leaving half a unit at the end.
    return {
        {"Empty", ""},
        {"Blank", " \r\n\t"},
        {"PlainText", "hello"},
        {"Json", "{\"APPNO\": 1}"},
        {"Binary", "%PDF-1.4\n\x80\x81\x82"},
        {"DeclarationOnly", "<?xml version=\"1.0\"?>"},
        {"TextBeforeRoot", "hello<r/>"},
        {"TextAfterRoot", "<r/>tail"},
        {"CdataBeforeRoot", "<![CDATA[x]]><r/>"},
        {"CdataAfterRoot", "<r/><![CDATA[ ]]>"},
        {"EntityAfterRoot", "<!DOCTYPE r [<!ENTITY e \"\">]><r/>&e;"},
        {"TwoRoots", "<a/><b/>"},
        {"Unclosed", "<r><APPNO>"},
        {"MismatchedEnd", "<r></s>"},
        {"StrayEnd", "<r/></r>"},
        {"UnquotedAttribute", "<r a=1/>"},
        {"BadName", "<r><1a/></r>"},
        {"AttributesRunTogether", "<r a='1'b='2'/>"},
        {"UnclosedComment", "<r><!-- </r>"},
        {"DeclarationNotFirst", " <?xml version=\"1.0\"?><r/>"},
        {"DeclarationAfterComment", "<!--c--><?xml version=\"1.0\"?><r/>"},
        {"MalformedDeclaration", "<?xml version=\"1.0\" encoding=UTF-8?><r/>"},
        {"DoctypeAfterRoot", "<r/><!DOCTYPE r>"},
        // pugixml ends a doctype at the first '>' outside a markup declaration, brackets or not.
        {"GreaterThanLoneInSubset", "<!DOCTYPE r [ > ]><r/>"},
        {"GreaterThanAfterSubsetComment", "<!DOCTYPE r [<!-- c -->>]><r/>"},
        {"UnterminatedSubsetLiteral", "<!DOCTYPE r [<!ENTITY e \"x>]><r/>"},
        {"TagInSubset", "<!DOCTYPE r [<a>]><r/>"},
        {"BadPiTarget", "<r><?a]b c?></r>"},
        {"PiTargetRunsIntoData", "<r><?pi?x?></r>"},
        {"PiWithoutTarget", "<? x?><r/>"},
        {"TruncatedUtf8", "<r>\xC3</r>"},
        {"Latin1WithoutDeclaration", "<r>Caf\xE9</r>"},
        {"OverlongUtf8", "<r>\xC0\xBC</r>"},
        {"Nul", "<r>\0</r>"s},
        {"ControlCharacter", "<r>\x01</r>"},
        {"UnknownEncoding", "<?xml version=\"1.0\" encoding=\"x-no-such-set\"?><r/>"},
        {"AsciiDeclaredUtf16", "<?xml version=\"1.0\" encoding=\"UTF-16\"?><r/>"},
        {"OddUtf16", Utf16(u"<r/>", false, true) + "\x00"s},
        {"Utf16Malformed", Utf16(u"<r>", false, true)},
    };
}

void PrintTo(const RefusedCase& c, std::ostream* os) {
    *os << c.label;
}

class Refused : public testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, GivesStatusZero) {
    CVXML document;
    // A good document is loaded first, so the checks below show that a refusal clears what was
    // there before, and not merely that an empty object stays empty.
    ASSERT_TRUE(document.LoadXML("<r><APPNO/></r>"));
    const int32_t earlier = document.FindNode("APPNO");

    EXPECT_FALSE(document.LoadXML(GetParam().bytes));
    EXPECT_EQ(document.Status(), 0);
    EXPECT_EQ(document.TypeName(), "");
    EXPECT_EQ(document.XMLText(), "");
    EXPECT_EQ(document.FindNode("APPNO"), 0);
    // This handle was valid until the refused load and must now be rejected, since the element it
    // named is gone.
    EXPECT_THROW(document.SetNodeText(earlier, "1"), Failure);
}

INSTANTIATE_TEST_SUITE_P(Cases, Refused, testing::ValuesIn(RefusedCases()),
                         [](const auto& info) { return std::string(info.param.label); });

// The transport hands its body over rather than have it copied; the outcome must not differ.
TEST(CVXMLTest, LoadingAGivenStringIsLoadingItsBytes) {
    // Puts the inputs of all three tables, good and bad, through both ways of calling LoadXML and
    // expects the same answers from each.
    std::vector<std::string> inputs;
    for (const auto& c : RoundTripCases()) inputs.push_back(c.document);
    for (const auto& c : EncodingCases()) inputs.push_back(c.bytes);
    for (const auto& c : RefusedCases()) inputs.push_back(c.bytes);
    for (const std::string& bytes : inputs) {
        SCOPED_TRACE(bytes);
        CVXML viewed;
        // The explicit view selects the call that leaves the caller's string alone. The rvalue
        // below selects the one that may take the string's storage.
        const bool loaded = viewed.LoadXML(std::string_view(bytes));
        std::string given = bytes;
        CVXML taken;
        EXPECT_EQ(taken.LoadXML(std::move(given)), loaded);
        EXPECT_EQ(taken.Status(), viewed.Status());
        EXPECT_EQ(taken.TypeName(), viewed.TypeName());
        EXPECT_EQ(taken.XMLText(), viewed.XMLText());
        if (!loaded) {
            // Reading `given` after std::move is meaningful because the move is only a cast: the
            // string loses its contents only if the callee takes them.
            EXPECT_EQ(given, bytes);  // a refused string is left as it was
            continue;
        }
        const int32_t node = taken.FindNode("APPNO");
        // Only whether the element was found is compared. The handle numbers come from two
        // separate documents and need not agree.
        EXPECT_EQ(node != 0, viewed.FindNode("APPNO") != 0);
        if (!node) continue;
        taken.SetNodeText(node, kNumber);
        // Each document is edited through a handle from its own lookup, since a handle means
        // nothing in another document.
        viewed.SetNodeText(viewed.FindNode("APPNO"), kNumber);
        EXPECT_EQ(taken.XMLText(), viewed.XMLText());
    }
}

// A document that was never loaded answers just as one does after a refused load, so callers need
// to handle one empty state only.
TEST(CVXMLTest, NewDocumentHasNothing) {
    CVXML document;
    EXPECT_EQ(document.Status(), 0);
    EXPECT_EQ(document.TypeName(), "");
    EXPECT_EQ(document.XMLText(), "");
    EXPECT_EQ(document.FindNode("APPNO"), 0);
    EXPECT_THROW(document.SetNodeText(1, "1"), Failure);
}

TEST(CVXMLTest, SecondLoadReplacesTheFirst) {
    CVXML document = Loaded("<first><APPNO/></first>");
    // The edit is made so that something is there to leak: if it outlived the second load, a "1"
    // would turn up in the second document's text.
    document.SetNodeText(document.FindNode("APPNO"), "1");
    ASSERT_TRUE(document.LoadXML("<second><APPNO/></second>"));
    EXPECT_EQ(document.TypeName(), "second");
    EXPECT_EQ(document.XMLText(), "<second><APPNO/></second>");
}

// Covers both move construction and move assignment after an edit. A text this short may sit
// inside the string object itself in common libraries, so its bytes can change address in a move,
// and positions kept as raw pointers into it would not survive.
TEST(CVXMLTest, MovedDocumentKeepsItsEdits) {
    CVXML document = Loaded("<r><APPNO/></r>");
    document.SetNodeText(document.FindNode("APPNO"), "1");
    CVXML moved = std::move(document);
    EXPECT_EQ(moved.XMLText(), "<r><APPNO>1</APPNO></r>");
    CVXML assigned;
    assigned = std::move(moved);
    EXPECT_EQ(assigned.XMLText(), "<r><APPNO>1</APPNO></r>");
}

// ---------------------------------------------------------------------------------------------
// The text must be UTF-8 made of characters XML allows, wherever each byte stands: in character
// data, CDATA, comments, processing instructions, attribute values or the doctype.

// Where a byte may stand; X marks the place.
const char* const kPlaces[] = {
    "<r><APPNO/><![CDATA[aXb]]></r>",
    "<r><APPNO/><![CDATA[X]]></r>",
    "<r><APPNO/><!--aXb--></r>",
    "<r><APPNO/><?pi aXb?></r>",
    "<r a=\"aXb\"><APPNO/></r>",
    "<r><APPNO a='X'/></r>",
    "<r><APPNO/>aXb</r>",
    "<r><APPNO/>&amp;X</r>",
    "<!--X--><r><APPNO/></r>",
    "<r><APPNO/></r><!--X-->",
    "<r><APPNO/></r><?pi X?>",
    "<!DOCTYPE r [<!ENTITY e \"X\">]><r><APPNO/></r>",
    "<!DOCTYPE r [<!-- X -->]><r><APPNO/></r>",
    "<!DOCTYPE r SYSTEM \"aXb.dtd\"><r><APPNO/></r>",
};

// Fills the first X, so a place must have no other X before the marked one.
std::string Placed(std::string place, const std::string& bytes) {
    return Replaced(std::move(place), "X", bytes);
}

TEST(CVXMLTest, BytesThatAreNoXmlCharacterAreRefusedWhereverTheyStand) {
    // The overlong forms decode to characters that have a shorter encoding: C1 BF gives 7F, which
    // fits in one byte, and F0 82 82 AC gives U+20AC, which needs three. ED A0 80 gives D800, the
    // first surrogate, and F4 90 80 80 gives 110000, one past the last code point. NUL carries the
    // s suffix because a plain literal would become an empty string, which is no fault at all.
    const struct {
        const char* what;
        std::string bytes;
    } bad[] = {
        {"overlong two-byte space", "\xC0\xA0"},
        {"overlong two-byte '<'", "\xC0\xBC"},
        {"overlong two-byte U+007F", "\xC1\xBF"},
        {"overlong three-byte 'A'", "\xE0\x81\x81"},
        {"overlong three-byte U+07FF", "\xE0\x9F\xBF"},
        {"overlong four-byte 'A'", "\xF0\x80\x81\x81"},
        {"overlong four-byte U+20AC", "\xF0\x82\x82\xAC"},
        {"surrogate", "\xED\xA0\x80"},
        {"U+FFFE", "\xEF\xBF\xBE"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80"},
        {"lone continuation byte", "\x80"},
        {"form cut short", "\xE2\x82"},
        {"control character", "\x01"},
        {"NUL", "\0"s},
    };
    for (const char* place : kPlaces) {
        for (const auto& b : bad) {
            SCOPED_TRACE(std::string(b.what) + " in " + place);
            // A new document for each pair, so Status 0 cannot be left over from an earlier
            // refusal. The trace names both the bytes and the place when a pair fails.
            CVXML document;
            EXPECT_FALSE(document.LoadXML(Placed(place, b.bytes)));
            EXPECT_EQ(document.Status(), 0);
        }
    }
    // The same places hold the characters at the edges of UTF-8's lengths and XML's ranges.
    const std::string good =
        "\t\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBD"
        "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF\x7F";
    // In order these are tab, U+0080 and U+07FF, U+0800, U+D7FF and U+E000 on either side of the
    // surrogates, U+FFFD, U+10000, U+10FFFF and U+007F. The text must come back unchanged, so a
    // tab inside an attribute value is not turned into a space either.
    for (const char* place : kPlaces) {
        SCOPED_TRACE(place);
        EXPECT_EQ(Loaded(Placed(place, good)).XMLText(), Placed(place, good));
    }
}

// The whole text is checked, not only what the parser holds at one time.
TEST(CVXMLTest, BadBytesDeepInALargeDocumentAreRefused) {
    // About 3 MiB stand on each side of the bad bytes, so they are far from both ends of the text.
    // They are tried in CDATA, in a comment and as plain character data.
    const std::string filler = Repeat("<Item a='1'>w</Item>\n", 3 << 20);
    for (const char* place : {"<![CDATA[\xC1\xBF]]>", "<!--\xE0\x81\x81-->", "\xED\xA0\x80"}) {
        SCOPED_TRACE(place);
        CVXML document;
        EXPECT_FALSE(document.LoadXML("<r>" + filler + place + filler + "<APPNO/></r>"));
    }
}

// The declaration follows XML's grammar, whatever encoding it names: a document it declares in
// another encoding is converted only once the declaration is sound.
TEST(CVXMLTest, DeclarationsFollowTheGrammarWhateverEncodingTheyName) {
    const std::string body = "<r><APPNO/></r>";
    // ENC stands for the encoding's name.
    const std::string sound[] = {
        "<?xml version=\"1.0\" encoding=\"ENC\"?>",
        "<?xml version='1.0' encoding='ENC' standalone='no' ?>",
        "<?xml\tversion = \"1.0\"\r\n encoding\n=\n\"ENC\"  standalone=\"yes\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\" standalone='yes'\n?>",
    };
    // These break one rule or another: space between attributes, the order version, encoding,
    // standalone, no repeats or unknown names, a version of the form 1.x with at least one digit,
    // matching quotes, and "?>" directly after the last attribute or its spacing.
    const std::string malformed[] = {
        "<?xml version=\"1.0\" encoding=\"ENC\"standalone=\"yes\"?>",
        "<?xml version=\"1.0\"encoding=\"ENC\"?>",
        "<?xml encoding=\"ENC\" version=\"1.0\"?>",
        "<?xml version=\"1.0\" standalone=\"yes\" encoding=\"ENC\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\" encoding=\"ENC\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\" other=\"x\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\" standalone=\"maybe\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\" standalone=\"yes\" standalone=\"yes\"?>",
        "<?xml version=\"1.\" encoding=\"ENC\"?>",
        "<?xml version=\"2.0\" encoding=\"ENC\"?>",
        "<?xml version=\"\" encoding=\"ENC\"?>",
        "<?xml version='1.0\" encoding=\"ENC\"?>",
        "<?xml version=1.0 encoding=\"ENC\"?>",
        "<?xml version=\"1.0\" encoding=\"ENC\"? >",
        "<?xml version=\"1.0\" encoding=\"ENC\" ?junk?>",
        "<?xml  encoding=\"ENC\"?>",
    };
    // Plain ASCII text has the same bytes in the four single-byte encodings tried here, so just
    // the UTF-16 names need converting. Widening char by char is correct for ASCII alone. "UTF-16"
    // is written little-endian and "UTF-16BE" big-endian, both with a mark. Replaced fills only
    // the first ENC, so the declaration with two encodings keeps ENC as its second name.
    auto bytesOf = [&](const std::string& declaration, const std::string& encoding) {
        const std::string text = Replaced(declaration, "ENC", encoding) + body;
        if (!encoding.starts_with("UTF-16")) return text;
        return Utf16(std::u16string(text.begin(), text.end()), encoding == "UTF-16BE", true);
    };
    for (const char* encoding :
         {"UTF-8", "ISO-8859-1", "windows-1252", "US-ASCII", "UTF-16", "UTF-16BE"}) {
        for (const std::string& declaration : sound) {
            SCOPED_TRACE(std::string(encoding) + ": " + declaration);
            CVXML document;
            EXPECT_TRUE(document.LoadXML(bytesOf(declaration, encoding)));
        }
        for (const std::string& declaration : malformed) {
            SCOPED_TRACE(std::string(encoding) + ": " + declaration);
            CVXML document;
            EXPECT_FALSE(document.LoadXML(bytesOf(declaration, encoding)));
            EXPECT_EQ(document.Status(), 0);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Type names and finding elements.

TEST(CVXMLTest, TypeNameIsTheRootsLocalName) {
    // The prefix is dropped, and the declaration, doctype, comment and processing instruction
    // ahead of the root are skipped. Letter case is reported as delivered, so a caller comparing
    // type names has to decide for itself whether case counts.
    const struct {
        const char* document;
        const char* typeName;
    } cases[] = {
        {"<CVSAPApplication1_0/>", "CVSAPApplication1_0"},
        {"<sap:CVSAPApplication1_0 xmlns:sap=\"urn:cvsap:application:1.0\"><sap:APPNO/>"
         "</sap:CVSAPApplication1_0>",
         "CVSAPApplication1_0"},
        {"<?xml version=\"1.0\"?>\n<!DOCTYPE x [<!ELEMENT x ANY>]>\n<!-- c --><?p?>\n"
         "<CVSAPBuildingNotice1_0 a='1'><Inner/></CVSAPBuildingNotice1_0>",
         "CVSAPBuildingNotice1_0"},
        {"<cvsapapplication1_0/>", "cvsapapplication1_0"},
    };
    for (const auto& c : cases) EXPECT_EQ(Loaded(c.document).TypeName(), c.typeName) << c.document;
}

class FindNodeTest : public testing::Test {
protected:
    // Runs before each test of the fixture, so an edit in one cannot reach another. If the load
    // fails here, GoogleTest skips the test body.
    void SetUp() override {
        ASSERT_TRUE(
            m_document.LoadXML("<sap:Sub xmlns:sap='urn:s' xmlns:o='urn:o'>"
                               "<o:Applicant><o:Name>A</o:Name></o:Applicant>"
                               "<Deep><sap:APPNO>first</sap:APPNO></Deep>"
                               "<APPNO>second</APPNO><Name>B</Name></sap:Sub>"));
    }
    CVXML m_document;
};

// The prefixed APPNO lies deeper but starts earlier than the plain one. Finding it shows that the
// search goes down into each element before moving on to the next sibling, and the second check
// shows that the later match is left alone.
TEST_F(FindNodeTest, FindsFirstInDocumentOrderByLocalName) {
    const int32_t appno = m_document.FindNode("APPNO");
    ASSERT_GE(appno, 1);
    m_document.SetNodeText(appno, "x");
    EXPECT_NE(m_document.XMLText().find("<sap:APPNO>x</sap:APPNO>"), std::string::npos);
    EXPECT_NE(m_document.XMLText().find("<APPNO>second</APPNO>"), std::string::npos);
}

// The prefix o and the local name APPNO both occur in the document, but not on the same element,
// so asking for o:APPNO must find nothing.
TEST_F(FindNodeTest, QualifiedNameMatchesOnlyThatPrefix) {
    EXPECT_EQ(m_document.FindNode("sap:APPNO"), m_document.FindNode("APPNO"));
    EXPECT_EQ(m_document.FindNode("o:APPNO"), 0);
    EXPECT_GE(m_document.FindNode("o:Name"), 1);
    EXPECT_EQ(m_document.FindNode("o:Name"), m_document.FindNode("Name"));
}

TEST_F(FindNodeTest, MissingNamesGiveZero) {
    // Names must match whole and in the same case. "sap:" and ":APPNO" show that an empty half of
    // a qualified name is not a wildcard.
    for (const char* name : {"", "APP", "APPNOX", "appno", "Missing", "sap:", ":APPNO"})
        EXPECT_EQ(m_document.FindNode(name), 0) << name;
}

// Repeating a lookup gives an equal handle, so callers may compare handles to tell whether two
// names led to the same element. The root can be looked up like any other element.
TEST_F(FindNodeTest, SameElementSameHandle) {
    const int32_t appno = m_document.FindNode("APPNO");
    const int32_t root = m_document.FindNode("Sub");
    const int32_t name = m_document.FindNode("Name");
    EXPECT_EQ(m_document.FindNode("APPNO"), appno);
    EXPECT_NE(appno, root);
    EXPECT_NE(appno, name);
    EXPECT_NE(root, name);
}

// ---------------------------------------------------------------------------------------------
// Setting texts.

TEST(SetNodeTextTest, EscapesAsXmlNeeds) {
    // The text is taken as characters, not markup, so "&amp;" has its ampersand escaped again. A
    // carriage return is written as &#13; because a parser turns a raw CR LF into a single LF, and
    // the CR would be lost on rereading. Line feeds, tabs, quotes and non-ASCII bytes go in as
    // they are.
    const struct {
        std::string text;
        std::string content;
    } cases[] = {
        {"a&b", "a&amp;b"},
        {"<x>", "&lt;x&gt;"},
        {"]]>", "]]&gt;"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"Caf\xC3\xA9 \xC2\xA3", "Caf\xC3\xA9 \xC2\xA3"},
        {"line\r\nnext\ttab", "line&#13;\nnext\ttab"},
        {"'\"", "'\""},
    };
    for (const auto& c : cases) {
        CVXML document = Loaded("<r><APPNO>old</APPNO></r>");
        document.SetNodeText(document.FindNode("APPNO"), c.text);
        const std::string text = document.XMLText();
        EXPECT_EQ(text, "<r><APPNO>" + c.content + "</APPNO></r>");
        // And any parser reads back exactly the text that was set.
        pugi::xml_document reread;
        ASSERT_TRUE(reread.load_buffer(text.data(), text.size()));
        EXPECT_EQ(reread.child("r").child_value("APPNO"), c.text);
    }
}

TEST(SetNodeTextTest, EmptyText) {
    CVXML filled = Loaded("<r><APPNO>old</APPNO></r>");
    // Emptying an element keeps its start and end tags and does not fold them into the short form.
    filled.SetNodeText(filled.FindNode("APPNO"), "");
    EXPECT_EQ(filled.XMLText(), "<r><APPNO></APPNO></r>");

    CVXML empty = Loaded("<r><APPNO/></r>");
    // The reverse also holds: setting nothing on a short empty tag leaves it short, so the
    // document comes back byte for byte.
    empty.SetNodeText(empty.FindNode("APPNO"), "");
    EXPECT_EQ(empty.XMLText(), "<r><APPNO/></r>");
}

TEST(SetNodeTextTest, SettingTwiceKeepsTheLastText) {
    for (const char* delivered :
         {"<r><APPNO/></r>", "<r><APPNO></APPNO></r>", "<r><APPNO>o</APPNO></r>"}) {
        CVXML document = Loaded(delivered);
        const int32_t node = document.FindNode("APPNO");
        document.SetNodeText(node, "1");
        // The same handle is used again after an edit. The second text must replace the first and
        // not be added to it, whichever form the element was delivered in.
        document.SetNodeText(node, "BCUID-2");
        EXPECT_EQ(document.XMLText(), "<r><APPNO>BCUID-2</APPNO></r>") << delivered;
        EXPECT_EQ(document.FindNode("APPNO"), node);
        // Reading the text must not use up or apply the edits a second time, so two readings in a
        // row are equal.
        EXPECT_EQ(document.XMLText(), document.XMLText());
    }
}

// The texts are set out of document order, so each must be placed by where its element stands and
// not by when it was set. A grows from the 4 bytes of <A/> to the 8 of <A>1</A>, which must not
// shift the edits that come after it.
TEST(SetNodeTextTest, SeveralElements) {
    CVXML document = Loaded("<r><A/><B>b</B><C x='1'>c</C></r>");
    document.SetNodeText(document.FindNode("C"), "3");
    document.SetNodeText(document.FindNode("A"), "1");
    document.SetNodeText(document.FindNode("B"), "2");
    EXPECT_EQ(document.XMLText(), "<r><A>1</A><B>2</B><C x='1'>3</C></r>");
}

TEST(SetNodeTextTest, EnclosingElementReplacesEarlierInnerText) {
    CVXML document = Loaded("<r><Box><APPNO/></Box><APPNO>later</APPNO></r>");
    const int32_t inner = document.FindNode("APPNO");
    // The inner text is set before the outer one on purpose: the edit inside Box has to be dropped
    // once Box's whole content is replaced, or both would land in the same stretch of text.
    document.SetNodeText(inner, "1");
    document.SetNodeText(document.FindNode("Box"), "boxed");
    EXPECT_EQ(document.XMLText(), "<r><Box>boxed</Box><APPNO>later</APPNO></r>");
    // The inner element is gone: its handle is refused, and the name now finds the next one.
    EXPECT_THROW(document.SetNodeText(inner, "2"), Failure);
    const int32_t later = document.FindNode("APPNO");
    ASSERT_GE(later, 1);
    // The later element must not be given the dead element's number, or an old handle would
    // quietly edit the wrong place.
    EXPECT_NE(later, inner);
    document.SetNodeText(later, "2");
    EXPECT_EQ(document.XMLText(), "<r><Box>boxed</Box><APPNO>2</APPNO></r>");

    // Replacing the root's content removes everything below it, including the element edited just
    // before, so neither name can be found afterwards.
    document.SetNodeText(document.FindNode("r"), "all");
    EXPECT_EQ(document.XMLText(), "<r>all</r>");
    EXPECT_EQ(document.FindNode("APPNO"), 0);
    EXPECT_EQ(document.FindNode("Box"), 0);
}

TEST(SetNodeTextTest, RefusalsLeaveTheDocumentAsItWas) {
    const std::string delivered = "<r><APPNO/></r>";
    CVXML document = Loaded(delivered);
    const int32_t node = document.FindNode("APPNO");
    // Covers zero, negative numbers, a number no lookup has handed out here, and values far
    // outside the range. Each must throw without touching the text.
    for (const int32_t handle : {0, -1, node + 1, 1000000, INT32_MIN})
        EXPECT_THROW(document.SetNodeText(handle, "1"), Failure) << handle;
    // A text to be set is held to the same character rules as a loaded document. The s suffix
    // keeps the zero byte: without it the third text would be just "nul", which is acceptable.
    for (const std::string& text : {"\xC3"s, "bad\x01"s, "nul\0"s, "\xED\xA0\x80"s})
        EXPECT_THROW(document.SetNodeText(node, text), Failure);
    EXPECT_EQ(document.XMLText(), delivered);

    // The loop above has already shown that handle 0 throws, so this block only looks at what the
    // Failure carries, including a description that contains the rejected handle.
    try {
        document.SetNodeText(0, "1");
    } catch (const Failure& failure) {
        EXPECT_EQ(failure.Number(), 5);
        EXPECT_EQ(failure.Source(), "CVXML");
        EXPECT_NE(failure.Description().find("0"), std::string::npos);
    }
}

TEST(SetNodeTextTest, HandleOfAnEarlierDocumentIsRefused) {
    CVXML document = Loaded("<r><x/><APPNO/></r>");
    const int32_t node = document.FindNode("APPNO");
    // The load succeeds this time, unlike in the refusal tests, and still ends the old handle.
    // Callers have to look their elements up again after each load.
    ASSERT_TRUE(document.LoadXML("<r/>"));
    EXPECT_THROW(document.SetNodeText(node, "1"), Failure);
}

// ---------------------------------------------------------------------------------------------
// DTD entities are never expanded: no external file is read and no entity bomb goes off.

TEST(CVXMLTest, EntitiesAreNeverExpanded) {
    // Each level refers ten times to the one before it, so l9 stands for 10 to the power 9 copies
    // of "lol", about 3 GB once expanded, from a text of under a thousand bytes.
    std::string bomb = "<!DOCTYPE r [\n<!ENTITY l0 \"lol\">\n";
    for (int i = 1; i <= 9; ++i)
        bomb += "<!ENTITY l" + std::to_string(i) + " \"" + [&] {
            std::string ten;
            for (int j = 0; j < 10; ++j) ten += "&l" + std::to_string(i - 1) + ";";
            return ten;
        }() + "\">\n";
    bomb += "]>\n<r>&l9;<APPNO/></r>";

    // Declared entities are kept as the references they are; nothing is fetched.
    const std::string kept[] = {
        "<!DOCTYPE r [<!ENTITY x SYSTEM \"file:///etc/passwd\">]><r>&x;<APPNO/></r>",
        "<!DOCTYPE r [<!ENTITY % p SYSTEM \"file:///etc/passwd\"> %p;]><r><APPNO/></r>",
        "<!DOCTYPE r [<!ENTITY e \"<b>x</b>\"><!ENTITY f \"&e;&e;\">]><r>&f;&f;<APPNO/></r>",
    };
    for (const std::string& delivered : kept) {
        CVXML document = Loaded(delivered);
        // Equality with the delivered text proves that the references stayed references: expanded
        // or fetched content would have changed it.
        EXPECT_EQ(document.XMLText(), delivered);
        document.SetNodeText(document.FindNode("APPNO"), "1");
        EXPECT_EQ(document.XMLText(), Replaced(delivered, "<APPNO/>", "<APPNO>1</APPNO>"));
    }
    // The nested entities' expansion goes past the parser's budget; an entity that only an
    // external subset could declare is declared nowhere the host reads.
    const std::string refused[] = {
        bomb,
        "<!DOCTYPE r SYSTEM \"http://127.0.0.1:1/r.dtd\"><r>&x;<APPNO/></r>",
    };
    for (const std::string& delivered : refused) {
        CVXML document;
        EXPECT_FALSE(document.LoadXML(delivered)) << delivered;
    }
}

// ---------------------------------------------------------------------------------------------
// Large documents are checked in pieces; a fault must be found wherever it lies, also in the
// tags that cross the pieces' borders, and a sound document must pass whatever its shape.

constexpr size_t kLarge = 3 << 20;  // several pieces

struct LargeCase {
    const char* label;
    // Built inside the test that uses it: building every case when the tests register would
    // make each test of this program pay for all of them.
    std::function<std::string()> build;
};

void PrintTo(const LargeCase& c, std::ostream* os) {
    *os << c.label;
}

// One line is 51 bytes, so 61,681 of them make 3,145,731 bytes, just past kLarge. Each has
// attributes, a child, a comment and a processing instruction, so a border between pieces can fall
// in many kinds of markup.
std::string Items() {
    return Repeat("<Item code=\"A1\" k='x'><N>w</N><!--c--><?p?></Item>\n", kLarge);
}

// The text is only about 1.4 MB, but it is 200,000 levels deep. Code that called itself once per
// level could run out of stack on it, so loading and searching must cope with depth as well as
// size.
std::string Nested() {
    std::string nested;
    for (int i = 0; i < 200000; ++i) nested += "<d>";
    nested += "<APPNO/>";
    for (int i = 0; i < 200000; ++i) nested += "</d>";
    return nested;
}

std::vector<LargeCase> LargeSoundCases() {
    // The shapes differ in where tags are to be found: many children directly under the root, one
    // child that holds nearly everything, and single texts, attributes or comments of 3 MiB with
    // no tag inside. The CDATA case is filled with '<', none of which may be taken for a tag.
    return {
        {"ManySiblings",
         [] {
             return "<?xml version='1.0'?><!DOCTYPE r><r>" + Items() + "<APPNO/></r>\n<!--e-->";
         }},
        {"SiblingsInsideWrappers",
         [] { return "<r><a x='1'><b><c>" + Items() + "</c>\n</b ></a><APPNO/></r>"; }},
        {"BigTextBetweenTags",
         [] {
             return "<r><a>" + std::string(kLarge, 't') + "</a><b>" + std::string(kLarge, 'u') +
                    "<APPNO/></b></r>";
         }},
        {"BigAttribute",
         [] { return "<r><a v='" + std::string(kLarge, 'v') + "'>x</a><APPNO/></r>"; }},
        {"BigCommentAndCdata",
         [] {
             return "<r><!--" + std::string(kLarge, '.') + "--><![CDATA[" +
                    std::string(kLarge, '<') + "]]><APPNO/></r>";
         }},
        {"DeepNesting", [] { return "<r>" + Nested() + "</r>"; }},
    };
}

class LargeSound : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeSound, LoadsAndRoundTrips) {
    const std::string delivered = GetParam().build();
    CVXML document = Loaded(delivered);
    EXPECT_EQ(document.TypeName(), "r");
    EXPECT_TRUE(document.XMLText() == delivered);
    const int32_t node = document.FindNode("APPNO");
    ASSERT_GE(node, 1);
    document.SetNodeText(node, kNumber);
    // Each of these documents contains <APPNO/> exactly once, so the first match that Replaced
    // finds is the element itself.
    EXPECT_TRUE(document.XMLText() == Replaced(delivered, "<APPNO/>", "<APPNO>BCUID-7</APPNO>"));
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeSound, testing::ValuesIn(LargeSoundCases()),
                         [](const auto& info) { return std::string(info.param.label); });

std::string SmallItems() {
    return Repeat("<Item><N>w</N></Item>\n", kLarge);
}

// Holds no end tags at all, so a fault between two such runs has no closing tag anywhere near it.
std::string Empties() {
    return Repeat("<i a='1'/>\n", kLarge);
}

std::vector<LargeCase> LargeRefusedCases() {
    // The faults lie behind at least 3 MiB of sound markup, or in a start tag ahead of it. In the
    // border cases <a> and the tag meant to close it are that far apart, so the two have to be
    // matched across pieces. A declaration or a doctype inside the root is refused however late it
    // comes.
    return {
        {"BadAttributeLate",
         [] { return "<r>" + SmallItems() + "<b c=1/>" + SmallItems() + "</r>"; }},
        {"BadNameLate", [] { return "<r>" + SmallItems() + "<1b/>" + SmallItems() + "</r>"; }},
        {"MismatchLate", [] { return "<r>" + SmallItems() + "<b></c>" + SmallItems() + "</r>"; }},
        {"MismatchAtBorder", [] { return "<r><a>" + SmallItems() + "</b></r>"; }},
        {"JunkInEndTagAtBorder", [] { return "<r><a>" + SmallItems() + "</a x></r>"; }},
        {"BadStartTagOfBigElement", [] { return "<r><a b='1'c='2'>" + SmallItems() + "</a></r>"; }},
        {"BadNameBeforeBorder", [] { return "<r><a>" + SmallItems() + "<1b/></a></r>"; }},
        {"BadNameAmongEmptySiblings",
         [] { return "<r>" + Empties() + "<1b/>" + Empties() + "</r>"; }},
        {"UnclosedBigElement", [] { return "<r><a>" + SmallItems() + "</r>"; }},
        {"UnclosedCommentLate", [] { return "<r>" + SmallItems() + "<!-- x </r>"; }},
        {"BadPiTargetLate", [] { return "<r>" + SmallItems() + "<?a]b?></r>"; }},
        {"DeclarationInside", [] { return "<r>" + SmallItems() + "<?xml version='1.0'?></r>"; }},
        {"DoctypeInside", [] { return "<r>" + SmallItems() + "<!DOCTYPE r></r>"; }},
        {"TextAfterLargeRoot", [] { return "<r>" + SmallItems() + "</r>tail"; }},
        {"SecondRootAfterLarge", [] { return "<r>" + SmallItems() + "</r><r/>"; }},
    };
}

class LargeRefused : public testing::TestWithParam<LargeCase> {};

TEST_P(LargeRefused, GivesStatusZero) {
    CVXML document;
    EXPECT_FALSE(document.LoadXML(GetParam().build()));
    EXPECT_EQ(document.Status(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LargeRefused, testing::ValuesIn(LargeRefusedCases()),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(CVXMLTest, LargeDocumentWithElementAfterAttachment) {
    // Puts 8 MiB ahead of APPNO, half of it in CDATA and half as plain text, so the element's
    // position must still be right after very long stretches without markup.
    std::string attachment(4 << 20, 'Q');
    const std::string delivered = "<r><Drawing><![CDATA[" + attachment + "]]></Drawing><Big>" +
                                  attachment + "</Big><APPNO/></r>";
    attachment.clear();
    CVXML document = Loaded(delivered);
    document.SetNodeText(document.FindNode("APPNO"), kNumber);
    const std::string text = document.XMLText();
    // Compared without printing: a failure would dump megabytes.
    EXPECT_TRUE(text == Replaced(delivered, "<APPNO/>", "<APPNO>BCUID-7</APPNO>"));
}

// ---------------------------------------------------------------------------------------------
// The sample documents load (or not) as their README says.

std::string ReadSample(const std::string& name) {
    // Binary mode matters: translated line endings would break the byte comparison with XMLText. A
    // file that cannot be opened is reported here and yields an empty string.
    std::ifstream in(std::string(CVB_SOURCE_DIR) + "/samples/" + name, std::ios::binary);
    EXPECT_TRUE(in) << name;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(SamplesTest, LoadAsDocumented) {
    // A type that is foreign or unknown still loads, since CVXML reports the root's name without
    // judging it. hasAppno plays no part for a file that must not load, because the loop moves on
    // before reading it.
    const struct {
        const char* file;
        const char* typeName;  // nullptr: must not load
        bool hasAppno;
    } cases[] = {
        {"application.xml", "CVSAPApplication1_0", true},
        {"building-notice.xml", "CVSAPBuildingNotice1_0", true},
        {"regularisation-certificate.xml", "CVSAPRegularisationCertificate1_0", true},
        {"replacement-doors-and-windows.xml", "CVSAPReplacementDoorsAndWindows1_0", true},
        {"unknown-type.xml", "CVSAPDemolitionNotice1_0", true},
        {"foreign-type.xml", "PlanningEnquiry", false},
        {"no-appno.xml", "CVSAPBuildingNotice1_0", false},
        {"malformed.xml", nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const std::string delivered = ReadSample(c.file);
        // Without this, a missing file would be read as empty text, which LoadXML refuses, and the
        // malformed sample would seem to pass.
        ASSERT_FALSE(delivered.empty());
        CVXML document;
        ASSERT_EQ(document.LoadXML(delivered), c.typeName != nullptr);
        if (!c.typeName) continue;
        EXPECT_EQ(document.TypeName(), c.typeName);
        EXPECT_EQ(document.XMLText(), delivered);
        const int32_t node = document.FindNode("APPNO");
        EXPECT_EQ(node != 0, c.hasAppno);
        if (!node) continue;
        document.SetNodeText(node, kNumber);
        const std::string text = document.XMLText();
        pugi::xml_document reread;
        ASSERT_TRUE(reread.load_buffer(text.data(), text.size()));
        // pugixml's name() includes the prefix, so comparing the end lets a prefixed APPNO match
        // as well. If nothing matches, the node is null and its child value is an empty string, so
        // the check below fails instead of crashing.
        const pugi::xml_node appno = reread.find_node(
            [](const pugi::xml_node& n) { return std::string_view(n.name()).ends_with("APPNO"); });
        EXPECT_STREQ(appno.child_value(), kNumber);
    }
}

}  // namespace

namespace {

// The parser checks attributes for duplicates pairwise: an element with a great many of them
// would hold the gate for many seconds, so more than any submission has are refused.
TEST(CVXMLTest, ElementWithAGreatManyAttributesIsRefused) {
    // Comparing 300,000 names pairwise would take about 45 billion comparisons. The names are all
    // different, so the refusal is due to their number and not to a duplicate.
    std::string many = "<CVSAPApplication1_0><APPNO/><x";
    for (int i = 0; i < 300000; ++i) many += " a" + std::to_string(i) + "='1'";
    many += "/></CVSAPApplication1_0>";
    CVXML document;
    EXPECT_FALSE(document.LoadXML(many));

    // 2,000 attributes need about 2 million comparisons and must still be accepted, so the limit
    // lies somewhere between the two. The same object is used again, which shows that a refusal
    // does not stop a later load from succeeding.
    std::string some = "<CVSAPApplication1_0><APPNO/><x";
    for (int i = 0; i < 2000; ++i) some += " a" + std::to_string(i) + "='1'";
    some += "/></CVSAPApplication1_0>";
    EXPECT_TRUE(document.LoadXML(some));
}

}  // namespace
