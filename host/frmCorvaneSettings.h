// frmCorvaneSettings: the modal dialog that shows the gate's identity and writes the edited
// values back to the gate on OK.
//
// The caller creates the dialog, hands it the gate through CVane() (which fills the boxes) and
// shows it modally with exec(); the dialog holds the gate only while it exists and keeps no copy
// of its values: the boxes are the only working state. OK checks the three version boxes before
// anything is written: a box that does not convert keeps the dialog open with a message naming
// the box and the range, with the focus on that box, and nothing is written. Cancel writes
// nothing. Escape and the window manager's close do nothing: the dialog is left only through OK
// or Cancel. Its frame offers moving only (WindowFrame: no minimise, maximise or close); where a
// window manager offers them anyway (openbox keeps minimise and close), a minimised dialog comes
// back with the next tray click or `cvbhost --show` (frmCVBControl). Given no gate, the boxes stay
// empty and OK closes without writing. Runs on the user-interface thread; gate events delivered
// (queued to that thread) while it is open are handled inside its modal loop.
#pragma once

#include <QDialog>
#include <memory>

class CVane;
class QLabel;
class QLineEdit;
class QPushButton;
class QShowEvent;

class frmCorvaneSettings : public QDialog {
    Q_OBJECT

public:
    explicit frmCorvaneSettings(QWidget* parent = nullptr);
    ~frmCorvaneSettings() override;

    // Stores the gate and fills the boxes from it: company, product and program name, the
    // version text, then major, minor and build in decimal. A null gate empties the boxes.
    void CVane(std::shared_ptr<::CVane> r_objCVane);
    std::shared_ptr<::CVane> CVane() const;

    // Ignored: the dialog has no cancel button (Escape) and no close button.
    void reject() override;

protected:
    void showEvent(QShowEvent* event) override;

private:
    void cmdOk_Click();
    void cmdCancel_Click();
    // Checks the three version boxes, then writes the six values; false, writing nothing, when a
    // box does not convert (after telling the operator and focusing that box).
    bool SaveSettings();
    void CentreOnOwnerOrScreen();

    std::shared_ptr<::CVane> m_objCVane;
    bool m_blnPlaced = false;

    QLineEdit* txtCompanyName;
    QLineEdit* txtProductName;
    QLineEdit* txtProgramName;
    QLineEdit* txtProgramVersion;
    QLineEdit* txtProgramVersionMajor;
    QLineEdit* txtProgramVersionMinor;
    QLineEdit* txtProgramVersionBuild;
    QPushButton* cmdCancel;
    QPushButton* cmdOk;
    QLabel* lblCompanyName;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QLabel* Label4;
    QLabel* Label5;
    QLabel* Label6;
};
