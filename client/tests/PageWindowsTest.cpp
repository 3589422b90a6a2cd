#include "tests/ActiveTimers.h"
#include "tests/FakeMainWindow.h"
#include "tests/PlatformFakes.h"
#include "windows/MessageDialog.h"
#include "windows/TipDlg.h"
#include "windows/PwdModifyPromptDlg.h"
#include "windows/UserInfoDlg.h"

#include <QApplication>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

// The three page windows as the main window makes them: its children, with
// it as their main window.
template <class Window> struct PageWindowFixture : public ::testing::Test
{
    PageWindowFixture()
    {
        dialog = new Window(nullptr, nullptr, &window);
        dialog->SetMainFrame(&window);
    }
    QString Query(const char* name, const QString& params = QString())
    {
        QString result;
        dialog->OnQuery(QString::fromLatin1(name), params, result);
        return result;
    }

    ScopedPlatformFakes platform;
    FakeMainWindow window;
    Window* dialog = nullptr;
};

using MessageWindow = PageWindowFixture<QMessageDialog>;
using TipWindow = PageWindowFixture<QTipDlg>;
using AccountWindow = PageWindowFixture<UserInfoDlg>;

TEST_F(MessageWindow, RestsAtTheDesktopsBottomRightCornerOnTop)
{
    EXPECT_EQ(dialog->geometry(), QRect(1569, 835, 350, 205));
    EXPECT_EQ(QMessageDialog::RestingPlace(QRect(0, 0, 1280, 1024), QSize(350, 205)), QPoint(929, 779));
    // Two screens side by side: the corner of the whole desktop.
    EXPECT_EQ(QMessageDialog::RestingPlace(QRect(-1920, 0, 3840, 1080), QSize(350, 205)), QPoint(1569, 835));
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::Tool));
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_FALSE(flags.testFlag(Qt::X11BypassWindowManagerHint));

    dialog->DoShow();
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->pos(), QPoint(1569, 835));
    EXPECT_EQ(dialog->Opacity(), 1.0);
}

TEST_F(MessageWindow, RelaysItsPagesCommandsToTheMainWindowAndPage)
{
    window.answer = QStringLiteral("from main");
    const struct
    {
        const char* name;
        QStringList calls;
    } cases[] = {
        {"EnterMessageList", {"query ClickToMessage "}},
        {"EnterPushMessagePage", {"script document.getElementsByClassName('pushMsgClick')[0].click();"}},
        {"EnterPushFriendListPage", {"script msgIntoFriendListPage({refresh:true});"}},
        {"FRIEND_ACCEPT_APPLICATION", {"script friendAcceptApplication();"}},
        {"LOOK_NEW_VERSION_APPLICATION", {"script lookNewVersionApp();"}},
        {"FRIEND_REFUSE_APPLICATION", {"script friendRefuseApplication();"}},
        {"enterMessageList", {}},
    };
    for (const auto& c : cases) {
        // The main window's answer is its own; the page gets the page
        // window's (none for these names).
        EXPECT_EQ(Query(c.name, QStringLiteral("p")), QString()) << c.name;
        EXPECT_EQ(window.Take(), c.calls) << c.name;
    }

    // SetFrameSizeNormal restores the main window, not this one, and its
    // answer is the main window's.
    EXPECT_EQ(Query("SetFrameSizeNormal", QStringLiteral("x")), QStringLiteral("from main"));
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("query SetFrameSizeNormal x")});
    EXPECT_FALSE(dialog->isVisible());

    // Everything else is the page-window command set.
    EXPECT_EQ(Query("IsApp"), QStringLiteral("app"));
    dialog->DoShow();
    Query("CloseFrame");
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(MessageWindow, FadeHidesAfterElevenStepsAndShowingStopsIt)
{
    dialog->DoShow();
    for (int step = 1; step <= 10; ++step) {
        dialog->OnCloseTimeout();
        EXPECT_TRUE(dialog->isVisible()) << step;
    }
    dialog->OnCloseTimeout();
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(dialog->Opacity(), 1.0);

    dialog->DoShow();
    dialog->OnCloseTimeout();
    EXPECT_LT(dialog->Opacity(), 1.0);
    dialog->DoShow();
    EXPECT_EQ(dialog->Opacity(), 1.0);
    EXPECT_EQ(dialog->windowOpacity(), 1.0);
}

TEST_F(MessageWindow, StaysFourSecondsOnceInPlaceThenFadesEvery200Ms)
{
    dialog->DoShow();
    // Slid in step by step until it has passed its resting place.
    for (int step = 0; step < 2000 && !ActiveTimerIntervals(*dialog).contains(4000); ++step)
        dialog->OnMoveTimeout();
    EXPECT_EQ(ActiveTimerIntervals(*dialog), QList<int>{4000});
    dialog->OnStayTimeout();
    EXPECT_EQ(ActiveTimerIntervals(*dialog), QList<int>{200});
}

TEST_F(TipWindow, RelaysToTheMainPageAndIsPlacedOnlyByIt)
{
    EXPECT_EQ(dialog->size(), QSize(418, 250));
    dialog->move(40, 50);
    dialog->show();
    EXPECT_EQ(Query("MoveFrame", QStringLiteral(R"({"x":300,"y":300})")), QString());
    EXPECT_EQ(dialog->pos(), QPoint(40, 50));
    EXPECT_TRUE(window.Take().isEmpty());

    Query("EnterMessageList");
    Query("inputCode", QStringLiteral("1234"));
    EXPECT_EQ(window.Take(), (QStringList{"script document.getElementsByClassName('sd-msg')[0].click();",
                                          "script inputCode('1234')"}));

    Query("HideTipDlg", QStringLiteral("x"));
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("script hideTipDlg('x')")});

    // A quote or line break in the text stays inside the literal.
    Query("inputCode", QStringLiteral("a');alert('b\n"));
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral(R"(script inputCode('a\');alert(\'b\n'))")});

    EXPECT_EQ(Query("IsApp"), QStringLiteral("app"));
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(AccountWindow, SwitchesBetweenItsTwoSizesInPlace)
{
    EXPECT_EQ(dialog->size(), QSize(255, 257));
    dialog->move(600, 80);
    Query("AccountResizeModify");
    EXPECT_EQ(dialog->size(), QSize(255, 372));
    EXPECT_EQ(dialog->minimumSize(), dialog->maximumSize());
    Query("AccountResizeBack");
    EXPECT_EQ(dialog->size(), QSize(255, 257));
    EXPECT_EQ(dialog->pos(), QPoint(600, 80));
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(AccountWindow, LogoutAndCloseGoThroughTheMainWindow)
{
    dialog->show();
    Query("layout");
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Take(), (QStringList{"DisableCloseIntercept", "msg Layout "}));

    dialog->show();
    Query("CloseUser");
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("ClearUserInfoShown")});

    // Unknown names are the page-window command set's.
    EXPECT_EQ(Query("IsApp"), QStringLiteral("app"));
    EXPECT_EQ(Query("UserPixUpdate", QStringLiteral("img/avatar.png")), QString());
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(AccountWindow, PasswordChangeShowsThePromptAndLogsOutOnItsOk)
{
    window.show();
    dialog->show();
    bool answered = false;
    QTimer::singleShot(0, [&] {
        auto* prompt = qobject_cast<PwdModifyPromptDlg*>(QApplication::activeModalWidget());
        if (!prompt)
            return;
        answered = prompt->parentWidget() == &window;
        prompt->Form()->btnOK->click();
    });
    Query("showEditPwd");
    EXPECT_TRUE(answered);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Take(), (QStringList{"DisableCloseIntercept", "msg Layout "}));
}

TEST_F(AccountWindow, PasswordPromptLogsOutOnlyWhenAccepted)
{
    int answer = QDialog::Rejected;
    QWidget* promptParent = nullptr;
    QWidget* promptOwner = nullptr;
    dialog->SetPasswordPrompt([&](QWidget* parent, QWidget* owner) {
        promptParent = parent;
        promptOwner = owner;
        return answer;
    });
    dialog->show();
    Query("showEditPwd");
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_TRUE(window.Take().isEmpty());
    EXPECT_EQ(promptParent, &window);
    EXPECT_EQ(promptOwner, &window);

    answer = QDialog::Accepted;
    Query("showEditPwd");
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(window.Take(), (QStringList{"DisableCloseIntercept", "msg Layout "}));
}

} // namespace
