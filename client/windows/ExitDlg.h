#pragma once

#include "windows/StyledDialog.h"

class QCheckBox;
class QFrame;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QRadioButton;
class QVBoxLayout;

// The generated form of the exit question.
struct Ui_ExitDlg
{
    QVBoxLayout* verticalLayout_2 = nullptr;
    QFrame* frameTop = nullptr;
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QLabel* label = nullptr;
    QPushButton* btnClose = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    QVBoxLayout* verticalLayout = nullptr;
    QRadioButton* chkMin = nullptr;
    QRadioButton* chkQuit = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QCheckBox* chkNeverNotify = nullptr;
    QFrame* frameBottom = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QPushButton* btnOK = nullptr;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

// Asks what the main window's close button does: hide to the tray or quit,
// and whether to stop asking. The caller reads the answer after the run.
class ExitDlg : public StyledDialog
{
    Q_OBJECT
public:
    explicit ExitDlg(QWidget* parent = nullptr);
    ~ExitDlg() override;

    void SetMainFrame(QWidget* window) { mainFrame = window; }
    bool IsNeverNotify() const { return neverNotify; }
    bool IsQuitChosen() const { return quitChosen; }
    // Centred over the main window; 1 accepted, 0 rejected.
    int ExecCentered();

    // The top-left corner that centres a dialog of `dialog` size over an
    // owner whose global rectangle is `owner` (halves cut toward zero).
    static QPoint CenteredOver(const QRect& owner, const QSize& dialog);
    // Applies ./skin/ToolBar.css of the program's folder when it is there.
    static void ApplySkinStyle(QWidget* dialog);

    Ui_ExitDlg* Form() const { return ui; }

public slots:
    void OnOKClicked();

private:
    Ui_ExitDlg* ui;
    bool neverNotify = false;
    bool quitChosen = false;
    QWidget* mainFrame = nullptr;
};

// Centres a dialog over `owner` and runs it.
int ExecCenteredOver(StyledDialog* dialog, QWidget* owner);
