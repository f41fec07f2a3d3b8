// frmCorvaneSettings: the modal dialog that shows the gate's identity and writes the edited
// values back to the gate on OK.
//
// The caller creates the dialog, hands it the gate through CVane() (which fills the boxes) and
// shows it modally with exec(); the dialog holds the gate only while it exists. OK checks the
// three version boxes before anything is written: a box that does not convert keeps the dialog
// open with a message naming the box and the range, with the focus on that box. Cancel writes
// nothing. Runs on the user-interface thread; gate events delivered while it is open are handled
// inside its modal loop.
#pragma once

#include <QDialog>
#include <memory>

class CVane;

class frmCorvaneSettings : public QDialog {
    Q_OBJECT

public:
    explicit frmCorvaneSettings(QWidget* parent = nullptr);
    ~frmCorvaneSettings() override;

    // Stores the gate and fills the boxes from it.
    void CVane(std::shared_ptr<::CVane> r_objCVane);
    std::shared_ptr<::CVane> CVane() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
