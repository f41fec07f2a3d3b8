#include "host/frmCorvaneSettings.h"

#include <QFont>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <cmath>
#include <limits>
#include <optional>

#include "host/SettingsDesign.h"
#include "host/Twips.h"
#include "host/WindowFrame.h"
#include "middleware/CVane.h"

namespace {

// Blanks are the space character only; tabs and other white space stay.
QString TrimBlanks(const QString& text) {
    qsizetype first = 0;
    qsizetype end = text.size();
    while (first < end && text.at(first) == u' ') ++first;
    while (end > first && text.at(end - 1) == u' ') --end;
    return text.mid(first, end - first);
}

// A version box's text as a 16-bit number: a number in the user's locale, spaces around it
// allowed, a fraction rounded to the nearest whole number with halves to the even one, and the
// result in -32768..32767. Empty for anything else.
std::optional<int16_t> ToVersionNumber(const QString& text) {
    const QString number = TrimBlanks(text);
    // QLocale also skips tabs and line breaks around a number; only spaces count as blanks here.
    if (number.isEmpty() || number.front().isSpace() || number.back().isSpace()) return {};
    bool ok = false;
    const double value = QLocale().toDouble(number, &ok);
    if (!ok || !std::isfinite(value)) return {};
    const double whole = Twips::RoundHalfEven(value);
    if (whole < std::numeric_limits<int16_t>::min() || whole > std::numeric_limits<int16_t>::max())
        return {};
    return static_cast<int16_t>(whole);
}

}  // namespace

frmCorvaneSettings::frmCorvaneSettings(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::MSWindowsFixedSizeDialogHint) {
    setWindowTitle(QStringLiteral("Application Settings"));

    QFont font(QStringLiteral("Verdana"));
    font.setPointSizeF(9.75);
    font.setWeight(QFont::Normal);
    font.setStyleHint(QFont::SansSerif);
    setFont(font);

    const QScreen* screen = this->screen();
    const double twipsX = Twips::TwipsPerPixelX(screen);
    const double twipsY = Twips::TwipsPerPixelY(screen);
    setFixedSize(Twips::ToPixels(SettingsDesign::kClientWidth, twipsX),
                 Twips::ToPixels(SettingsDesign::kClientHeight, twipsY));

    auto place = [&](QWidget* widget, const SettingsDesign::Place& at) {
        widget->setObjectName(QString::fromLatin1(at.name));
        widget->setGeometry(Twips::ToPixels(at.left, at.top, at.width, at.height, twipsX, twipsY));
    };

    // Made in tab order, so the focus chain already runs top to bottom, Cancel, OK.
    const auto& boxes = SettingsDesign::kBoxes;
    QLineEdit** const boxMembers[] = {&txtCompanyName,         &txtProductName,
                                      &txtProgramName,         &txtProgramVersion,
                                      &txtProgramVersionMajor, &txtProgramVersionMinor,
                                      &txtProgramVersionBuild};
    for (std::size_t i = 0; i < std::size(boxes); ++i) {
        auto* box = new QLineEdit(this);
        place(box, boxes[i]);
        // The default limit of 32767 characters would cut a longer name on the way back.
        box->setMaxLength(std::numeric_limits<int>::max());
        *boxMembers[i] = box;
    }
    txtProgramVersion->setReadOnly(true);

    cmdCancel = new QPushButton(QStringLiteral("Cancel"), this);
    place(cmdCancel, SettingsDesign::kCancel);
    cmdOk = new QPushButton(QStringLiteral("OK"), this);
    place(cmdOk, SettingsDesign::kOk);
    // Enter in a text box clicks OK. A button that has the focus is the default while it has it
    // (autoDefault), so Enter on Cancel cancels, as Enter on a focused button does elsewhere.
    cmdOk->setDefault(true);

    QWidget::setTabOrder(txtCompanyName, txtProductName);
    QWidget::setTabOrder(txtProductName, txtProgramName);
    QWidget::setTabOrder(txtProgramName, txtProgramVersion);
    QWidget::setTabOrder(txtProgramVersion, txtProgramVersionMajor);
    QWidget::setTabOrder(txtProgramVersionMajor, txtProgramVersionMinor);
    QWidget::setTabOrder(txtProgramVersionMinor, txtProgramVersionBuild);
    QWidget::setTabOrder(txtProgramVersionBuild, cmdCancel);
    QWidget::setTabOrder(cmdCancel, cmdOk);

    const auto& labels = SettingsDesign::kLabels;
    QLabel** const labelMembers[] = {&lblCompanyName, &Label1, &Label2, &Label3,
                                     &Label4,         &Label5, &Label6};
    const int labelRight = Twips::ToPixels(SettingsDesign::kLabelRight, twipsX);
    for (std::size_t i = 0; i < std::size(labels); ++i) {
        auto* label = new QLabel(QString::fromLatin1(labels[i].caption), this);
        label->setObjectName(QString::fromLatin1(labels[i].name));
        label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        label->setFocusPolicy(Qt::NoFocus);
        const int width = label->sizeHint().width();
        label->setGeometry(labelRight - width, Twips::ToPixels(labels[i].top, twipsY), width,
                           Twips::ToPixels(SettingsDesign::kLabelHeight, twipsY));
        *labelMembers[i] = label;
    }

    connect(cmdOk, &QPushButton::clicked, this, &frmCorvaneSettings::cmdOk_Click);
    connect(cmdCancel, &QPushButton::clicked, this, &frmCorvaneSettings::cmdCancel_Click);
}

frmCorvaneSettings::~frmCorvaneSettings() = default;

void frmCorvaneSettings::CVane(std::shared_ptr<::CVane> r_objCVane) {
    m_objCVane = std::move(r_objCVane);
    if (!m_objCVane) {
        for (QLineEdit* box :
             {txtCompanyName, txtProductName, txtProgramName, txtProgramVersion,
              txtProgramVersionMajor, txtProgramVersionMinor, txtProgramVersionBuild})
            box->clear();
        return;
    }
    txtCompanyName->setText(QString::fromStdString(m_objCVane->CompanyName()));
    txtProductName->setText(QString::fromStdString(m_objCVane->ProductName()));
    txtProgramName->setText(QString::fromStdString(m_objCVane->ProgramName()));
    txtProgramVersion->setText(QString::fromStdString(m_objCVane->ProgramVersion()));
    txtProgramVersionMajor->setText(QString::number(m_objCVane->ProgramVersionMajor()));
    txtProgramVersionMinor->setText(QString::number(m_objCVane->ProgramVersionMinor()));
    txtProgramVersionBuild->setText(QString::number(m_objCVane->ProgramVersionBuild()));
}

std::shared_ptr<::CVane> frmCorvaneSettings::CVane() const {
    return m_objCVane;
}

void frmCorvaneSettings::reject() {}

void frmCorvaneSettings::showEvent(QShowEvent* event) {
    WindowFrame::SetFrameHints(this, {});
    if (!m_blnPlaced && !event->spontaneous()) {
        CentreOnOwnerOrScreen();
        m_blnPlaced = true;
    }
    QDialog::showEvent(event);
}

// The host shows the dialog without an owner, and its main window is usually hidden then, so a
// hidden or absent owner means the middle of the screen.
void frmCorvaneSettings::CentreOnOwnerOrScreen() {
    const QWidget* owner = parentWidget() ? parentWidget()->window() : nullptr;
    QRect area;
    if (owner && owner->isVisible() && !owner->isMinimized())
        area = owner->frameGeometry();
    else if (const QScreen* screen = this->screen())
        area = screen->availableGeometry();
    if (!area.isValid()) return;
    WindowFrame::CentreFrame(this, area);
}

void frmCorvaneSettings::cmdOk_Click() {
    // With no gate there is nothing to write to; OK only closes.
    if (!m_objCVane) {
        done(QDialog::Rejected);
        return;
    }
    if (SaveSettings()) accept();
}

void frmCorvaneSettings::cmdCancel_Click() {
    done(QDialog::Rejected);
}

bool frmCorvaneSettings::SaveSettings() {
    // All three numbers are checked before the first value is written, so a refused box leaves
    // the gate exactly as it was.
    const struct {
        QLineEdit* box;
        const char* name;
    } versionBoxes[] = {
        {txtProgramVersionMajor, "Program Version Major"},
        {txtProgramVersionMinor, "Program Version Minor"},
        {txtProgramVersionBuild, "Program Version Build"},
    };
    int16_t numbers[3] = {};
    for (std::size_t i = 0; i < std::size(versionBoxes); ++i) {
        const std::optional<int16_t> number = ToVersionNumber(versionBoxes[i].box->text());
        if (!number) {
            QMessageBox::warning(this, windowTitle(),
                                 QStringLiteral("%1 must be a number from -32768 to 32767.")
                                     .arg(QString::fromLatin1(versionBoxes[i].name)));
            versionBoxes[i].box->setFocus(Qt::OtherFocusReason);
            versionBoxes[i].box->selectAll();
            return false;
        }
        numbers[i] = *number;
    }

    m_objCVane->CompanyName(TrimBlanks(txtCompanyName->text()).toStdString());
    m_objCVane->ProductName(TrimBlanks(txtProductName->text()).toStdString());
    m_objCVane->ProgramName(TrimBlanks(txtProgramName->text()).toStdString());
    m_objCVane->ProgramVersionMajor(numbers[0]);
    m_objCVane->ProgramVersionMinor(numbers[1]);
    m_objCVane->ProgramVersionBuild(numbers[2]);
    return true;
}
