#pragma once

#include <QFrame>
#include <QString>

#include <functional>

class IMainWindowOps;
class QHBoxLayout;
class QPushButton;
class SearchBar;
class StyledDialog;
class UserInfoLabel;

// The generated form of the tool bar: one row from the logo on the left to
// the window buttons on the right.
struct Ui_ToolBarWidget
{
    QHBoxLayout* horizontalLayout_4 = nullptr;
    QPushButton* btnLogo = nullptr;
    QHBoxLayout* horizontalLayout_3 = nullptr;
    QPushButton* btnPrev = nullptr;
    QPushButton* btnNext = nullptr;
    SearchBar* wgtSearchBar = nullptr;
    QHBoxLayout* horizontalLayout_2 = nullptr;
    UserInfoLabel* wgtUserInfo = nullptr;
    QPushButton* btnMessage = nullptr;
    QPushButton* btnSettings = nullptr;
    QHBoxLayout* horizontalLayout = nullptr;
    QPushButton* btnMin = nullptr;
    QPushButton* btnMax = nullptr;
    QPushButton* btnClose = nullptr;

    void setupUi(QFrame* toolBar);
    void retranslateUi(QFrame* toolBar);
};

// The title and tool bar at the top of the main window, always a child of
// the main window (its parent), on which every button acts: window
// operations, page commands given to the main window's own chain as if the
// main page had sent them, and page messages.
class ToolBarWidget : public QFrame
{
    Q_OBJECT
public:
    // What the user answered in the exit question.
    struct ExitAnswer
    {
        bool accepted = false;
        bool neverNotify = false;
        bool quitChosen = false;
    };
    // Asks the exit question over the main window: the exit dialog, unless
    // a test scripts the answer.
    using ExitQuestion = std::function<ExitAnswer(QWidget* mainWindow)>;

    // Separator lines painted left of the window buttons.
    static constexpr int kSeparatorOffset = 118;

    explicit ToolBarWidget(QWidget* parent = nullptr);
    ~ToolBarWidget() override;

    void SetUserName(QString name);
    void SetUserPicture(QString picture, bool isFile);
    void SetMessageIndicator(bool unread);
    void SetSettingsIndicator(bool unread);
    void RestyleButton(QWidget* button, QString objectName);

    // What the setters left on the bar.
    QString UserName() const;
    QString UserPicture() const;
    bool MessageIndicator() const;
    bool SettingsIndicator() const;

    void SetExitQuestion(ExitQuestion question) { exitQuestion = std::move(question); }
    const Ui_ToolBarWidget& Form() const { return ui; }

signals:
    void SignalShowUserInfoDlg();

public slots:
    void OnBtnMinimize();
    void OnBtnMaxOrRestore();
    void OnBtnClose();
    void OnBtnMessage();
    void OnBtnSettings();
    void OnShowUserPage();
    void OnBtnLogo();
    void OnBtnPrev();
    void OnBtnNext();
    void OnBtnSearch(QString text);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    IMainWindowOps* MainWindow() const;
    StyledDialog* MainDialogWindow() const;
    // A page command given to the main window's chain; its answer is dropped.
    void Command(const char* name, const QString& params = QString());

    Ui_ToolBarWidget ui;
    ExitQuestion exitQuestion;
};
