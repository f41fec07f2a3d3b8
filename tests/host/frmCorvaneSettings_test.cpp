// The settings dialog driven through its real widgets on Qt's offscreen platform: filling from
// the gate, writing back on OK, refusing version numbers that do not convert, the keyboard
// (Enter, Escape, Tab), the window design and a gate event inside the modal loop.
//
// Set CVB_SETTINGS_SCREENSHOT to a PNG path to have the Screenshot test save its picture there
// (run the binary with QT_QPA_PLATFORM=xcb on a real X server; with a window manager running
// there, such as twm on Xvfb, the picture has the frame and the caption).
#include <gtest/gtest.h>

#include <QApplication>
#include <QEventLoop>
#include <QFontInfo>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/SettingsDesign.h"
#include "host/Twips.h"
#include "host/frmCorvaneSettings.h"
#include "middleware/CVane.h"

namespace {

// A copy of the six stored settings, taken by value, so that a test can keep the state from before
// an action and compare it with the gate afterwards in one expectation.
struct Identity {
    std::string company, product, program;
    int16_t major, minor, build;
    bool operator==(const Identity&) const = default;
};

Identity Read(const CVane& gate) {
    return {gate.CompanyName(),         gate.ProductName(),         gate.ProgramName(),
            gate.ProgramVersionMajor(), gate.ProgramVersionMinor(), gate.ProgramVersionBuild()};
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// Identity. Without it a failed comparison would print raw bytes instead of the settings.
void PrintTo(const Identity& id, std::ostream* os) {
    *os << "{" << id.company << " | " << id.product << " | " << id.program << " | " << id.major
        << "." << id.minor << "." << id.build << "}";
}

// Text and icon are copied while the box is open, because the expectations run only after it has
// been closed.
struct MessageBoxSeen {
    QString text;
    QMessageBox::Icon icon;
};

// Runs `action` and answers every message box that opens meanwhile with its OK button, as an
// operator would, returning what the boxes said.
std::vector<MessageBoxSeen> AnsweringMessageBoxes(const std::function<void()>& action) {
    std::vector<MessageBoxSeen> seen;
    // A zero-interval timer fires whenever the running event loop gets round to it. A modal
    // message box runs such a loop inside `action`, which is how the box gets answered while the
    // click that opened it has not yet returned. If nothing in `action` runs an event loop, the
    // timer never fires and the result stays empty.
    QTimer timer;
    timer.setInterval(0);
    QObject::connect(&timer, &QTimer::timeout, [&seen] {
        // The active modal widget can also be null or a dialog of another kind. The cast gives
        // null for both, and the tick then does nothing.
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            // Recorded before the click, since the click closes the box. The box must have an OK
            // button for the next line to work.
            seen.push_back({box->text(), box->icon()});
            box->button(QMessageBox::Ok)->click();
        }
    });
    // Has to run before `action`, which does not come back until an opened box has been closed.
    timer.start();
    action();
    return seen;
}

// Object names of the seven text boxes from top to bottom, the read-only version text included.
// They must match the names set in the dialog, because the tests look the widgets up by them.
const char* const kBoxes[] = {"txtCompanyName",         "txtProductName",
                              "txtProgramName",         "txtProgramVersion",
                              "txtProgramVersionMajor", "txtProgramVersionMinor",
                              "txtProgramVersionBuild"};

// GoogleTest builds a new fixture for each test, so the gate and the dialog start afresh and edits
// made by one test do not reach the next.
class SettingsDialog : public ::testing::Test {
protected:
    void SetUp() override {
        gate->CompanyName("Building Control Services");
        gate->ProductName("cvbhost");
        gate->ProgramName("cvbhost");
        // A negative number, a zero and the largest 16-bit value, which together make the joined
        // version text "-3.0.32767".
        gate->ProgramVersionMajor(-3);
        gate->ProgramVersionMinor(0);
        gate->ProgramVersionBuild(32767);
        // Handing over the gate is what fills the boxes, so it comes after the setters. A test
        // that changes the gate and wants to see that in the boxes hands it over again.
        dlg.CVane(gate);
    }

    // Shows the dialog as the operator meets it: visible, active, focus in the first box.
    void Open() {
        dlg.show();
        dlg.activateWindow();
        // Simulated keys and focus checks depend on the window being active, hence the wait.
        // ASSERT needs a function returning void, and on failure it leaves Open only, not the
        // calling test.
        ASSERT_TRUE(QTest::qWaitForWindowActive(&dlg));
    }

    QLineEdit* Box(const char* name) {
        auto* box = dlg.findChild<QLineEdit*>(QString::fromLatin1(name));
        // EXPECT instead of ASSERT, because ASSERT cannot be used in a function that returns a
        // value. An unknown name is reported here and null is returned.
        EXPECT_NE(box, nullptr) << name;
        return box;
    }
    QPushButton* Button(const char* name) {
        auto* button = dlg.findChild<QPushButton*>(QString::fromLatin1(name));
        EXPECT_NE(button, nullptr) << name;
        return button;
    }
    // Replaces the whole text at once without key events, so it works wherever the focus is. Tests
    // about typing use QTest::keyClicks instead.
    void Type(const char* box, const QString& text) { Box(box)->setText(text); }

    // Declared before the dialog, so it is constructed first and destroyed last. The dialog holds
    // a reference of its own, as the modal loop test shows.
    std::shared_ptr<CVane> gate = std::make_shared<CVane>();
    frmCorvaneSettings dlg;
};

TEST_F(SettingsDialog, OpensWithTheGatesValues) {
    // Compares pointers: the dialog must hand back the same gate object, not an equal copy.
    EXPECT_EQ(dlg.CVane(), gate);
    EXPECT_EQ(Box("txtCompanyName")->text(), "Building Control Services");
    EXPECT_EQ(Box("txtProductName")->text(), "cvbhost");
    EXPECT_EQ(Box("txtProgramName")->text(), "cvbhost");
    EXPECT_EQ(Box("txtProgramVersion")->text(), "-3.0.32767");
    EXPECT_EQ(Box("txtProgramVersionMajor")->text(), "-3");
    EXPECT_EQ(Box("txtProgramVersionMinor")->text(), "0");
    EXPECT_EQ(Box("txtProgramVersionBuild")->text(), "32767");
}

TEST_F(SettingsDialog, NamesLongerThanALineEditsDefaultLimitSurviveTheRoundTrip) {
    // QLineEdit cuts text at 32767 characters unless its limit is raised, so 40000 characters come
    // back whole only if the dialog raises it.
    const std::string longName(40000, 'x');
    // UTF-8 bytes for the two accented letters. A hex escape runs on as long as hex digits follow,
    // and here the letters t and l end it. The name survives only if it is converted as UTF-8 in
    // both directions.
    const std::string accented = "B\xC3\xA2timent Contr\xC3\xB4le";
    gate->CompanyName(longName);
    gate->ProductName(accented);
    dlg.CVane(gate);
    Open();
    QTest::mouseClick(Button("cmdOk"), Qt::LeftButton);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(gate->CompanyName(), longName);
    EXPECT_EQ(gate->ProductName(), accented);
}

TEST_F(SettingsDialog, VersionTextCannotBeEditedButTakesTheFocus) {
    Open();
    QLineEdit* box = Box("txtProgramVersion");
    EXPECT_TRUE(box->isReadOnly());
    box->setFocus();
    EXPECT_TRUE(box->hasFocus());
    QTest::keyClicks(box, "9x");
    QTest::keyClick(box, Qt::Key_Backspace);
    // Backspace is tried with the cursor where the typing left it. Home then moves it to the
    // front, so that Delete has a character after it that it could remove.
    QTest::keyClick(box, Qt::Key_Home);
    QTest::keyClick(box, Qt::Key_Delete);
    EXPECT_EQ(box->text(), "-3.0.32767");
}

TEST_F(SettingsDialog, CancelAfterEditsWritesNothing) {
    const Identity before = Read(*gate);
    Open();
    for (const char* name : kBoxes) {
        Box(name)->setFocus();
        // Real key presses, sent to the read-only box as well, so the edits arrive the way an
        // operator would make them.
        QTest::keyClicks(Box(name), "7");
    }
    QTest::mouseClick(Button("cmdCancel"), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    // Rejected is also the result of a dialog that was never finished, so the visibility check
    // above is what shows that Cancel closed it.
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(Read(*gate), before);
}

TEST_F(SettingsDialog, OkTrimsSpacesAroundNamesOnly) {
    Open();
    // Runs of spaces inside the name must survive; only those at the two ends go.
    Type("txtCompanyName", "   Building  Control   Services  ");
    // A tab does not count as a space: the leading tab stays while the trailing space is cut,
    // giving "\tcvbhost".
    Type("txtProductName", "\tcvbhost ");
    // An empty name is accepted and written, unlike an empty version number, which is refused.
    Type("txtProgramName", "");
    Type("txtProgramVersionMajor", "1");
    Type("txtProgramVersionMinor", "2");
    Type("txtProgramVersionBuild", "-7");
    QTest::mouseClick(Button("cmdOk"), Qt::LeftButton);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Read(*gate), (Identity{"Building  Control   Services", "\tcvbhost", "", 1, 2, -7}));
}

// --- version boxes: what each text converts to, or that it is refused ---

struct VersionCase {
    const char* text;
    std::optional<int16_t> written;  // empty: refused
};

// Shows the text in quotes when a case fails, so that blank and empty inputs can be told apart in
// the log.
void PrintTo(const VersionCase& c, std::ostream* os) {
    *os << '"' << c.text << '"';
}

class VersionBox : public SettingsDialog, public ::testing::WithParamInterface<VersionCase> {};

// The text under test goes into the middle version box, with valid changes before and after it. A
// refusal must therefore hold back "New Company", 5 and 9 too, which shows that the dialog
// converts the numbers before it writes anything.
TEST_P(VersionBox, ConvertsOrRefusesWritingNothing) {
    const Identity before = Read(*gate);
    Open();
    Type("txtCompanyName", "New Company");
    Type("txtProgramVersionMajor", "5");
    Type("txtProgramVersionMinor", QString::fromUtf8(GetParam().text));
    Type("txtProgramVersionBuild", "9");
    const auto boxes =
        AnsweringMessageBoxes([&] { QTest::mouseClick(Button("cmdOk"), Qt::LeftButton); });

    // The condition asks whether the optional holds a value, not whether that value is nonzero.
    // The case "0.5", written as 0, therefore takes this branch.
    if (const std::optional<int16_t> written = GetParam().written) {
        EXPECT_TRUE(boxes.empty());
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(Read(*gate),
                  (Identity{"New Company", before.product, before.program, 5, *written, 9}));
    } else {
        // ASSERT, because the lines below index the first element and must not run on an empty
        // vector.
        ASSERT_EQ(boxes.size(), 1u);
        EXPECT_EQ(boxes[0].icon, QMessageBox::Warning);
        EXPECT_TRUE(boxes[0].text.contains("Program Version Minor")) << boxes[0].text.toStdString();
        EXPECT_TRUE(boxes[0].text.contains("-32768 to 32767")) << boxes[0].text.toStdString();
        EXPECT_TRUE(dlg.isVisible());
        // Asks the dialog for its own focus widget, which does not depend on the dialog being the
        // active window again once the message box has closed.
        EXPECT_EQ(dlg.focusWidget(), Box("txtProgramVersionMinor"));
        EXPECT_EQ(Read(*gate), before);
    }
}

// Halves go to the even neighbour: 2.5 gives 2 and 3.5 gives 4. The range applies to the rounded
// number, so "-32768.5" becomes -32768 and passes. "1,000" relies on a default locale that groups
// thousands with a comma.
INSTANTIATE_TEST_SUITE_P(
    Converted, VersionBox,
    ::testing::Values(VersionCase{"3", 3}, VersionCase{"  3 ", 3}, VersionCase{"+7", 7},
                      VersionCase{"2.5", 2}, VersionCase{"3.5", 4}, VersionCase{"-2.5", -2},
                      VersionCase{"-3.5", -4}, VersionCase{"0.5", 0}, VersionCase{"2.6", 3},
                      VersionCase{"32767", 32767}, VersionCase{"-32768", -32768},
                      VersionCase{"32767.4", 32767}, VersionCase{"-32768.5", -32768},
                      VersionCase{"1e2", 100}, VersionCase{"007", 7}, VersionCase{"-0", 0},
                      VersionCase{".5", 0}, VersionCase{"1.5", 2}, VersionCase{"1,000", 1000}));

// Empty braces make an empty optional, meaning refused. "32767.5" rounds to 32768 and "-32768.6"
// to -32769, both just out of range. "1e9" is a proper number but far too large, and "\t3" fails
// because a tab is not trimmed as spaces are.
INSTANTIATE_TEST_SUITE_P(Refused, VersionBox,
                         ::testing::Values(VersionCase{"32768", {}}, VersionCase{"-32769", {}},
                                           VersionCase{"32767.5", {}}, VersionCase{"-32768.6", {}},
                                           VersionCase{"", {}}, VersionCase{"   ", {}},
                                           VersionCase{"abc", {}}, VersionCase{"3abc", {}},
                                           VersionCase{"3 4", {}}, VersionCase{"\t3", {}},
                                           VersionCase{"0x10", {}}, VersionCase{"inf", {}},
                                           VersionCase{"nan", {}}, VersionCase{"1e9", {}},
                                           VersionCase{"99999999999999999999", {}}));

// The number is read in the user's locale: with a decimal comma, "2,5" is two and a half.
TEST_F(SettingsDialog, VersionNumbersAreReadInTheUsersLocale) {
    // A default-constructed QLocale copies the current default, which is kept here to be put back.
    // The default is shared by the whole process, so leaving it German would change how later
    // tests read numbers.
    const QLocale saved;
    QLocale::setDefault(QLocale(QLocale::German, QLocale::Germany));
    Open();
    Type("txtProgramVersionMajor", " 2,5 ");
    Type("txtProgramVersionMinor", "3,5");
    // In this locale the point groups thousands, so "1.000" is one thousand and not one.
    Type("txtProgramVersionBuild", "1.000");
    const auto boxes =
        AnsweringMessageBoxes([&] { QTest::mouseClick(Button("cmdOk"), Qt::LeftButton); });
    // Put back before the expectations, so the later tests get the old locale whatever the outcome
    // here.
    QLocale::setDefault(saved);
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(gate->ProgramVersionMajor(), 2);
    EXPECT_EQ(gate->ProgramVersionMinor(), 4);
    EXPECT_EQ(gate->ProgramVersionBuild(), 1000);
}

TEST_F(SettingsDialog, TheFirstRefusedBoxIsNamedAndFocused) {
    const Identity before = Read(*gate);
    Open();
    Type("txtProgramVersionMajor", "1");
    // Both this box and the next hold refused texts, yet a single message is expected, naming the
    // upper one.
    Type("txtProgramVersionMinor", "x");
    Type("txtProgramVersionBuild", "");
    auto boxes = AnsweringMessageBoxes([&] { QTest::mouseClick(Button("cmdOk"), Qt::LeftButton); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains("Program Version Minor"));
    EXPECT_EQ(dlg.focusWidget(), Box("txtProgramVersionMinor"));

    // Mending the box named moves the refusal on to the next one; nothing is written meanwhile.
    Type("txtProgramVersionMinor", "2");
    boxes = AnsweringMessageBoxes([&] { QTest::mouseClick(Button("cmdOk"), Qt::LeftButton); });
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_TRUE(boxes[0].text.contains("Program Version Build"));
    EXPECT_EQ(dlg.focusWidget(), Box("txtProgramVersionBuild"));
    // The major number has been valid since the first attempt and is still not in the gate: one
    // refused box holds back the others.
    EXPECT_EQ(Read(*gate), before);

    Type("txtProgramVersionBuild", "3");
    boxes = AnsweringMessageBoxes([&] { QTest::mouseClick(Button("cmdOk"), Qt::LeftButton); });
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(Read(*gate), (Identity{before.company, before.product, before.program, 1, 2, 3}));
}

// --- keyboard ---

class EnterInBox : public SettingsDialog, public ::testing::WithParamInterface<const char*> {};

TEST_P(EnterInBox, ActsAsOk) {
    Open();
    Type("txtCompanyName", "Changed");
    // Key_Return is the main key and Key_Enter the one on the numeric keypad; Qt reports them as
    // different keys.
    for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
        SCOPED_TRACE(key == Qt::Key_Return ? "Return" : "Enter");
        // The first round leaves the dialog accepted and the gate holding "Changed". Both are
        // reset, or the second key would pass on what the first one left behind.
        dlg.setResult(QDialog::Rejected);
        gate->CompanyName("before");
        // The first key closed the dialog, so the second round opens it again. It is the same
        // object, and its box still holds "Changed" because the gate is not handed over again.
        if (!dlg.isVisible()) Open();
        QLineEdit* box = Box(GetParam());
        box->setFocus();
        QTest::keyClick(box, key);
        EXPECT_FALSE(dlg.isVisible());
        EXPECT_EQ(dlg.result(), QDialog::Accepted);
        EXPECT_EQ(gate->CompanyName(), "Changed");
    }
}

INSTANTIATE_TEST_SUITE_P(EveryBox, EnterInBox, ::testing::ValuesIn(kBoxes));

TEST_F(SettingsDialog, EnterOnAFocusedCancelCancels) {
    const Identity before = Read(*gate);
    Open();
    Type("txtCompanyName", "Changed");
    // With the focus on Cancel, Enter must press that button and not OK. The edited name would
    // show up in the gate if OK were pressed.
    Button("cmdCancel")->setFocus();
    QTest::keyClick(Button("cmdCancel"), Qt::Key_Return);
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
    EXPECT_EQ(Read(*gate), before);
}

TEST_F(SettingsDialog, EnterReturnsToOkOnceCancelLosesTheFocus) {
    Open();
    Type("txtCompanyName", "Changed");
    // The focus visits Cancel and leaves again. Enter must then mean OK, so Cancel may not remain
    // the default button after losing the focus.
    Button("cmdCancel")->setFocus();
    Box("txtProgramName")->setFocus();
    QTest::keyClick(Box("txtProgramName"), Qt::Key_Return);
    EXPECT_EQ(dlg.result(), QDialog::Accepted);
    EXPECT_EQ(gate->CompanyName(), "Changed");
}

TEST_F(SettingsDialog, EscapeAndTheWindowManagersCloseDoNothing) {
    const Identity before = Read(*gate);
    Open();
    Type("txtCompanyName", "Changed");
    // Escape is tried from an editable box, the read-only box and both buttons, since the widget
    // with the focus sees the key first.
    for (const char* name : {"txtCompanyName", "txtProgramVersion", "cmdCancel", "cmdOk"}) {
        QWidget* widget = dlg.findChild<QWidget*>(name);
        widget->setFocus();
        QTest::keyClick(widget, Qt::Key_Escape);
        EXPECT_TRUE(dlg.isVisible()) << name;
    }
    // QWidget::close sends the close event that a window manager's request would also cause, and
    // returns false when the widget ignores it.
    EXPECT_FALSE(dlg.close());
    EXPECT_TRUE(dlg.isVisible());
    EXPECT_EQ(Read(*gate), before);
    // The edit must still be there: Escape neither closes the dialog nor undoes what was typed.
    EXPECT_EQ(Box("txtCompanyName")->text(), "Changed");
}

TEST_F(SettingsDialog, TabRunsTopToBottomThenCancelThenOk) {
    Open();
    EXPECT_EQ(QApplication::focusWidget(), Box("txtCompanyName"));
    // Starts at the second box because the focus is already in the first. The last entry checks
    // that Tab wraps from OK back to the top.
    const char* const expected[] = {"txtProductName",
                                    "txtProgramName",
                                    "txtProgramVersion",
                                    "txtProgramVersionMajor",
                                    "txtProgramVersionMinor",
                                    "txtProgramVersionBuild",
                                    "cmdCancel",
                                    "cmdOk",
                                    "txtCompanyName"};
    for (const char* name : expected) {
        // The key goes to whichever widget has the focus now, so each step starts where the
        // previous one really ended.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        ASSERT_NE(QApplication::focusWidget(), nullptr);
        EXPECT_EQ(QApplication::focusWidget()->objectName(), name);
    }
    for (QLabel* label : dlg.findChildren<QLabel*>()) EXPECT_EQ(label->focusPolicy(), Qt::NoFocus);
}

// --- the window ---

TEST_F(SettingsDialog, IsAFixedDialogWithATitleAndNoButtonsInItsFrame) {
    EXPECT_EQ(dlg.windowTitle(), "Application Settings");
    const Qt::WindowFlags flags = dlg.windowFlags();
    // The window type is a group of bits that share values between types, so it is masked out and
    // compared as a whole. Testing it with a plain "and" would let other window types through.
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Dialog);
    // This hint switches off the platform's default frame decorations, so that only the hints
    // given explicitly count.
    EXPECT_TRUE(flags & Qt::CustomizeWindowHint);
    EXPECT_TRUE(flags & Qt::WindowTitleHint);
    for (Qt::WindowType absent :
         {Qt::WindowSystemMenuHint, Qt::WindowCloseButtonHint, Qt::WindowMinimizeButtonHint,
          Qt::WindowMaximizeButtonHint, Qt::WindowContextHelpButtonHint})
        EXPECT_FALSE(flags & absent) << std::hex << absent;
    EXPECT_FALSE(dlg.isSizeGripEnabled());
    // Equal minimum and maximum sizes are what make the window fixed.
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
}

TEST_F(SettingsDialog, UsesTheDesignFont) {
    // QFont::family gives the requested name, so this holds even where Verdana is not installed
    // and another font is drawn.
    EXPECT_EQ(dlg.font().family(), "Verdana");
    EXPECT_DOUBLE_EQ(dlg.font().pointSizeF(), 9.75);
    EXPECT_EQ(dlg.font().weight(), QFont::Normal);
    EXPECT_FALSE(dlg.font().italic());
    // Direct children only, which leaves out widgets that Qt may create inside the controls.
    for (QWidget* child : dlg.findChildren<QWidget*>(Qt::FindDirectChildrenOnly))
        EXPECT_EQ(child->font(), dlg.font()) << child->objectName().toStdString();
    // Verdana itself is rarely installed; what stands in for it is worth seeing in the log.
    std::cout << "[ info ] design font resolves to " << QFontInfo(dlg.font()).family().toStdString()
              << "\n";
}

// Every control of the dialog's design stands where the design puts it at the screen's DPI. What
// the operator sees at 96 DPI, the pixels worked out by hand from the twips and the captions, is
// checked as well, which catches a design entry that is wrong in itself.
TEST_F(SettingsDialog, EveryControlStandsWhereTheDesignPutsIt) {
    // Left, top, width and height in pixels, at 15 twips to the pixel. For cmdOk, 120, 3720, 1425
    // and 400 twips give 8, 248, 95 and 26.67, which rounds to 27. The box rows are 32 pixels
    // apart.
    const std::map<std::string, QRect> at96Dpi = {
        {"txtCompanyName", {172, 5, 267, 24}},
        {"txtProductName", {172, 37, 267, 24}},
        {"txtProgramName", {172, 69, 267, 24}},
        {"txtProgramVersion", {172, 101, 93, 24}},
        {"txtProgramVersionMajor", {172, 133, 93, 24}},
        {"txtProgramVersionMinor", {172, 165, 93, 24}},
        {"txtProgramVersionBuild", {172, 197, 93, 24}},
        {"cmdCancel", {344, 248, 95, 27}},
        {"cmdOk", {8, 248, 95, 27}},
    };
    struct Seen {
        const char* caption;
        int top;  // pixels at 96 DPI; every label is 16 high and ends at 155
    };
    // The label names do not follow the order on screen: Label6, for the minor number, stands
    // above Label5, for the build number.
    const std::map<std::string, Seen> labelsAt96Dpi = {
        {"lblCompanyName", {"Company Name", 8}},    {"Label1", {"Product Name", 40}},
        {"Label2", {"Program Name", 72}},           {"Label3", {"Program Version", 104}},
        {"Label4", {"Program Version Major", 136}}, {"Label5", {"Program Version Build", 200}},
        {"Label6", {"Program Version Minor", 168}},
    };
    const QScreen* screen = dlg.screen();
    ASSERT_NE(screen, nullptr);
    // The hand-worked pixels apply at exactly 96 DPI in both directions. On other screens only the
    // comparison with the converted design values runs.
    const bool at96 = screen->logicalDotsPerInchX() == 96 && screen->logicalDotsPerInchY() == 96;
    // An inch has 1440 twips, so 96 DPI gives 15 twips per pixel and 120 DPI gives 12. The two
    // directions are kept apart because a screen's DPI can differ between them.
    const double tppX = 1440.0 / screen->logicalDotsPerInchX();
    const double tppY = 1440.0 / screen->logicalDotsPerInchY();
    auto px = [](double twips, double tpp) { return Twips::ToPixels(twips, tpp); };

    EXPECT_EQ(dlg.size(), QSize(px(SettingsDesign::kClientWidth, tppX),
                                px(SettingsDesign::kClientHeight, tppY)));
    if (at96) {
        EXPECT_EQ(dlg.size(), QSize(448, 285));
    }

    std::vector<SettingsDesign::Place> places(std::begin(SettingsDesign::kBoxes),
                                              std::end(SettingsDesign::kBoxes));
    places.push_back(SettingsDesign::kCancel);
    places.push_back(SettingsDesign::kOk);
    // Every text box and button of the dialog has its place in the design.
    EXPECT_EQ(places.size(), static_cast<size_t>(dlg.findChildren<QLineEdit*>().size() +
                                                 dlg.findChildren<QPushButton*>().size()));
    // Seven boxes and two buttons: a control added to the design needs an entry in the table above
    // as well.
    EXPECT_EQ(places.size(), at96Dpi.size());
    for (const SettingsDesign::Place& place : places) {
        const QWidget* widget = dlg.findChild<QWidget*>(place.name);
        ASSERT_NE(widget, nullptr) << place.name;
        // Left, top, width and height are each rounded on their own, so the expected right edge is
        // the sum of two rounded numbers and not a rounded edge.
        EXPECT_EQ(widget->geometry(), QRect(px(place.left, tppX), px(place.top, tppY),
                                            px(place.width, tppX), px(place.height, tppY)))
            << place.name;
        // Checked first, because map::at throws for a missing name and the message would not say
        // which control it was.
        ASSERT_EQ(at96Dpi.count(place.name), 1u) << place.name;
        if (at96) {
            EXPECT_EQ(widget->geometry(), at96Dpi.at(place.name)) << place.name;
        }
    }

    EXPECT_EQ(std::size(SettingsDesign::kLabels),
              static_cast<size_t>(dlg.findChildren<QLabel*>().size()));
    EXPECT_EQ(std::size(SettingsDesign::kLabels), labelsAt96Dpi.size());
    for (const auto& designed : SettingsDesign::kLabels) {
        const auto* label = dlg.findChild<QLabel*>(designed.name);
        ASSERT_NE(label, nullptr) << designed.name;
        ASSERT_EQ(labelsAt96Dpi.count(designed.name), 1u) << designed.name;
        const Seen& seen = labelsAt96Dpi.at(designed.name);
        EXPECT_EQ(label->text(), seen.caption);
        EXPECT_EQ(label->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        const QRect g = label->geometry();
        // Labels are anchored at their right edge and may differ in width. The edge is computed as
        // x plus width because QRect::right returns one pixel less.
        EXPECT_EQ(g.x() + g.width(), px(SettingsDesign::kLabelRight, tppX)) << designed.name;
        EXPECT_EQ(g.y(), px(designed.top, tppY)) << designed.name;
        EXPECT_EQ(g.height(), px(SettingsDesign::kLabelHeight, tppY)) << designed.name;
        if (at96) {
            // A rectangle of zero width puts the right edge, the top and the height into one
            // comparison and leaves the label's own width out of it.
            EXPECT_EQ(QRect(g.x() + g.width(), g.y(), 0, g.height()), QRect(155, seen.top, 0, 16))
                << designed.name;
        }
        // The caption must fit in the font really in use, which may be wider than the design font,
        // and the label must not run off the dialog's left side.
        EXPECT_GE(g.width(), label->fontMetrics().horizontalAdvance(label->text()))
            << designed.name;
        EXPECT_GE(g.x(), 0) << designed.name;
    }
}

TEST(Twips, ConvertsAtTheScreensDpiRoundingHalvesToEven) {
    EXPECT_DOUBLE_EQ(Twips::TwipsPerPixel(96), 15.0);
    EXPECT_DOUBLE_EQ(Twips::TwipsPerPixel(144), 10.0);
    // A DPI of zero yields the 96 DPI value, so that ToPixels is not given a divisor of zero or
    // infinity.
    EXPECT_DOUBLE_EQ(Twips::TwipsPerPixel(0), 15.0);
    // The exact halves tell the rounding rules apart: 25 / 10 is 2.5 and goes to 2, 35 / 10 is 3.5
    // and goes to 4, and the negatives mirror them. 4275 / 12 is 356.25 and simply rounds down.
    const struct {
        double twips, tpp;
        int pixels;
    } cases[] = {{2325, 15, 155}, {68, 15, 5}, {400, 15, 27}, {7.5, 15, 0},
                 {22.5, 15, 2},   {25, 10, 2}, {35, 10, 4},   {-25, 10, -2},
                 {-35, 10, -4},   {24, 10, 2}, {26, 10, 3},   {4275, 12, 356}};
    for (const auto& c : cases)
        EXPECT_EQ(Twips::ToPixels(c.twips, c.tpp), c.pixels) << c.twips << " / " << c.tpp;
    EXPECT_EQ(Twips::ToPixels(120, 3720, 1425, 400, 15, 15), QRect(8, 248, 95, 27));
}

TEST_F(SettingsDialog, IsCentredOnTheScreenWithoutAVisibleOwner) {
    // Never shown, so the owned dialog must fall back to the screen just as the one without an
    // owner does.
    QWidget hiddenOwner;
    frmCorvaneSettings owned(&hiddenOwner);
    for (frmCorvaneSettings* d : {&dlg, &owned}) {
        d->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(d));
        const QRect screen = d->screen()->availableGeometry();
        const QRect frame = d->frameGeometry();
        // One pixel of tolerance, because QRect::center rounds to whole pixels and the sizes may
        // differ by an odd number.
        EXPECT_LE(std::abs(frame.center().x() - screen.center().x()), 1);
        EXPECT_LE(std::abs(frame.center().y() - screen.center().y()), 1);
        EXPECT_TRUE(d->isWindow());
    }
}

TEST_F(SettingsDialog, IsCentredOnAVisibleOwner) {
    QWidget owner;
    // The owner's centre lies near (320, 230). On a screen with its centre elsewhere, a dialog
    // centred on the screen would fail here.
    owner.setGeometry(20, 30, 600, 400);
    owner.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owner));
    frmCorvaneSettings owned(&owner);
    owned.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&owned));
    EXPECT_LE(std::abs(owned.frameGeometry().center().x() - owner.frameGeometry().center().x()), 1);
    EXPECT_LE(std::abs(owned.frameGeometry().center().y() - owner.frameGeometry().center().y()), 1);
}

TEST(SettingsDialogWithoutGate, ShowsEmptyBoxesAndOkWritesNothing) {
    frmCorvaneSettings dlg;
    dlg.CVane(nullptr);
    EXPECT_EQ(dlg.CVane(), nullptr);
    for (const char* name : kBoxes) EXPECT_TRUE(dlg.findChild<QLineEdit*>(name)->text().isEmpty());
    dlg.show();
    const auto boxes = AnsweringMessageBoxes(
        [&] { QTest::mouseClick(dlg.findChild<QPushButton*>("cmdOk"), Qt::LeftButton); });
    // The version boxes are empty, which would be refused if there were a gate. Without one there
    // is nothing to write, so OK closes the dialog with no message and the result stays Rejected.
    EXPECT_TRUE(boxes.empty());
    EXPECT_FALSE(dlg.isVisible());
    EXPECT_EQ(dlg.result(), QDialog::Rejected);
}

// Gate events reach the host as calls queued to the user-interface thread; one queued while the
// dialog is open runs inside its modal loop, and the dialog's own reference keeps the gate usable
// even when the event was a log-off after which the main window dropped its reference.
TEST_F(SettingsDialog, AGateEventQueuedWhileOpenIsHandledInsideTheModalLoop) {
    struct Sink : CVaneEvents {
        void DataRead(CVXML&, int32_t, int32_t&, CVaneEventContext&) override {}
        void LogOff(int16_t&) override { ++logOffs; }
        int logOffs = 0;
    } sink;
    gate->Advise(&sink);
    // A weak pointer watches the gate without keeping it alive, so it can show whether another
    // reference still does.
    std::weak_ptr<CVane> watched = gate;
    int handledWhileOpen = 0;
    // Posted before exec, which blocks until the dialog ends. A queued call waits for an event
    // loop, and the first one to run here is the dialog's own. The captured locals are still alive
    // then, since exec returns only after the call has clicked OK.
    QMetaObject::invokeMethod(
        qApp,
        [&] {
            // Counts only if the dialog is the active modal widget, which proves that the call ran
            // inside its loop and not before or after.
            if (QApplication::activeModalWidget() == &dlg) ++handledWhileOpen;
            int16_t cancel = 0;
            gate->RaiseLogOff(cancel);
            gate.reset();  // what the main window does on LogOff
            dlg.findChild<QLineEdit*>("txtProgramVersionBuild")->setText("12");
            dlg.findChild<QPushButton*>("cmdOk")->click();
        },
        Qt::QueuedConnection);
    EXPECT_EQ(dlg.exec(), QDialog::Accepted);
    EXPECT_EQ(handledWhileOpen, 1);
    EXPECT_EQ(sink.logOffs, 1);
    // The test's own reference was dropped in the queued call, so the gate can be reached only
    // through the weak pointer. ASSERT guards the lock below against a null result.
    ASSERT_FALSE(watched.expired());
    EXPECT_EQ(watched.lock()->ProgramVersionBuild(), 12);
}

TEST_F(SettingsDialog, Screenshot) {
    gate->CompanyName("Building Control Services");
    gate->ProductName("cvbhost");
    gate->ProgramName("cvbhost");
    gate->ProgramVersionMajor(1);
    gate->ProgramVersionMinor(0);
    gate->ProgramVersionBuild(214);
    // The values above differ from those of SetUp, so the gate is handed over again to refresh the
    // boxes before the picture is taken.
    dlg.CVane(gate);
    Open();
    const QImage image = dlg.grab().toImage();
    // The grab is in device pixels while the dialog's size is in logical ones, so on a scaled
    // screen the two differ by this ratio.
    EXPECT_EQ(image.size(), dlg.size() * dlg.devicePixelRatio());
    // Something is drawn: the boxes' white differs from the dialog's face.
    EXPECT_NE(image.pixel(4, 4),
              image.pixel(dlg.findChild<QWidget*>("txtCompanyName")->geometry().center()));
    if (const QByteArray path = qgetenv("CVB_SETTINGS_SCREENSHOT"); !path.isEmpty()) {
        // Give a real window manager time to map and frame the dialog, then take the screen
        // around its frame, so that the caption shows too.
        QEventLoop wait;
        // A local event loop, not a sleep, so that paint and window events go on being handled
        // during the 1.5 seconds.
        QTimer::singleShot(1500, &wait, &QEventLoop::quit);
        wait.exec();
        // Window 0 stands for the whole screen. The frame belongs to the window manager and would
        // be absent from a grab of the dialog itself, so the screen is cut to the frame plus 8
        // pixels on each side.
        const QPixmap shot =
            dlg.screen()->grabWindow(0).copy(dlg.frameGeometry().adjusted(-8, -8, 8, 8));
        EXPECT_TRUE(shot.save(QString::fromLocal8Bit(path), "PNG")) << path.toStdString();
    }
}

}  // namespace

int main(int argc, char** argv) {
    // QApplication picks its platform plugin while being constructed, so the variable must be set
    // before that. A value already set wins, which lets the screenshot run use a real X server.
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Widgets need a living QApplication, so it is created before the tests run and outlasts them.
    // It also takes Qt's own options out of the argument list before GoogleTest reads the rest.
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
