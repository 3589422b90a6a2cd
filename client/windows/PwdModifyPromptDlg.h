#pragma once

#include "windows/StyledDialog.h"

class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

// The generated form of the password notice.
struct Ui_PwdModifyPromptDlg
{
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* frameTop = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QLabel* label = nullptr;
    QFrame* frameBottom = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QPushButton* btnOK = nullptr;

    void setupUi(QDialog* dialog);
};

// Tells the user that the password was changed and a new login is needed.
class PwdModifyPromptDlg : public StyledDialog
{
    Q_OBJECT
public:
    static constexpr const char* kNotice = "Password has been changed, please login again";

    explicit PwdModifyPromptDlg(QWidget* parent = nullptr);
    ~PwdModifyPromptDlg() override;

    void SetOwner(QWidget* window) { owner = window; }
    int ExecCentered();
    Ui_PwdModifyPromptDlg* Form() const { return ui; }

public slots:
    void OnOKClicked();

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    Ui_PwdModifyPromptDlg* ui;
    QWidget* owner = nullptr;
};
