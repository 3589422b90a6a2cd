#include "tests/FakeMainWindow.h"
#include "windows/ExitDlg.h"
#include "windows/SearchBar.h"
#include "windows/SkinFolder.h"
#include "windows/ToolBarWidget.h"
#include "windows/UserInfoLabel.h"

#include <QApplication>
#include <QBuffer>
#include <QColor>
#include <QFile>
#include <QFileInfo>
#include <QFontMetrics>
#include <QImage>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QCheckBox>
#include <QTimer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QValidator>

#include <gtest/gtest.h>

namespace {

const QString kPlaceholder = QStringLiteral("Search device,SN");

// The tool bar where the main window holds it: a child of that window.
struct ToolBarFixture : public ::testing::Test
{
    FakeMainWindow window;
    ToolBarWidget* bar = new ToolBarWidget(&window);
    const Ui_ToolBarWidget& ui = bar->Form();
};

using ToolBar = ToolBarFixture;

TEST_F(ToolBar, ButtonsGiveTheMainWindowTheirPageCommands)
{
    const struct
    {
        QPushButton* button;
        const char* call;
    } cases[] = {
        {ui.btnLogo, "query ToHome "},        {ui.btnPrev, "query GoBack "},
        {ui.btnNext, "query GoForward "},     {ui.btnMessage, "query ToMessage "},
        {ui.btnSettings, "query ToSetting "},
    };
    for (const auto& c : cases) {
        c.button->click();
        EXPECT_EQ(window.Take(), QStringList{QString::fromLatin1(c.call)}) << c.call;
    }

    QTest::mousePress(ui.wgtUserInfo, Qt::RightButton);
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("ToggleUserInfoDlg")});

    // The search text reaches the main window's chain as the parameters.
    QLineEdit* field = ui.wgtSearchBar->Field();
    field->clear();
    QTest::keyClicks(field, QStringLiteral("cam 7"));
    QTest::keyClick(field, Qt::Key_Return);
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("query Search cam 7")});
    // The answer of a command is dropped, whatever it is.
    window.answer = QStringLiteral("ignored");
    ui.btnLogo->click();
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("query ToHome ")});

    ui.btnMin->click();
    EXPECT_TRUE(window.windowState() & Qt::WindowMinimized);
}

TEST(ToolBarAlone, ButtonsWithoutAMainWindowDoNothing)
{
    QWidget plainParent;
    for (QWidget* parent : {static_cast<QWidget*>(nullptr), &plainParent}) {
        ToolBarWidget bar(parent);
        const Ui_ToolBarWidget& ui = bar.Form();
        bar.SetExitQuestion([](QWidget*) { return ToolBarWidget::ExitAnswer{true, true, true}; });
        for (QPushButton* button :
             {ui.btnLogo, ui.btnPrev, ui.btnNext, ui.btnMessage, ui.btnSettings, ui.btnMax, ui.btnClose})
            button->click();
        QTest::mousePress(ui.wgtUserInfo, Qt::LeftButton);
        QTest::mouseDClick(&bar, Qt::LeftButton);
    }
}

TEST_F(ToolBar, CloseButtonAsksOrActsByTheQuitSettings)
{
    using Answer = ToolBarWidget::ExitAnswer;
    const struct
    {
        const char* what;
        bool quitPrompt;
        bool quitMinimize;
        bool asked;
        Answer answer;
        QStringList calls;
    } cases[] = {
        {"no question, operation quit", false, false, false, {}, {"DisableCloseIntercept", "msg Quit "}},
        {"no question, operation minimise", false, true, false, {}, {"query CloseFrame "}},
        {"question rejected", true, false, true, {false, true, true}, {}},
        {"quit, never ask again",
         true,
         true,
         true,
         {true, true, true},
         {"SetQuitPrompt 0", "SetQuitMinimize 0", "DisableCloseIntercept", "msg Quit "}},
        {"minimise, never ask again",
         true,
         false,
         true,
         {true, true, false},
         {"SetQuitPrompt 0", "SetQuitMinimize 1", "query CloseFrame "}},
        // Without "No prompt" the operation is not written.
        {"quit, ask again",
         true,
         true,
         true,
         {true, false, true},
         {"SetQuitPrompt 1", "DisableCloseIntercept", "msg Quit "}},
        {"minimise, ask again",
         true,
         false,
         true,
         {true, false, false},
         {"SetQuitPrompt 1", "query CloseFrame "}},
    };
    for (const auto& c : cases) {
        window.quitPrompt = c.quitPrompt;
        window.quitMinimize = c.quitMinimize;
        int asked = 0;
        QWidget* askedOver = nullptr;
        bar->SetExitQuestion([&](QWidget* over) {
            ++asked;
            askedOver = over;
            return c.answer;
        });
        ui.btnClose->click();
        EXPECT_EQ(asked, c.asked ? 1 : 0) << c.what;
        if (c.asked) {
            EXPECT_EQ(askedOver, &window) << c.what;
        }
        EXPECT_EQ(window.Take(), c.calls) << c.what;
    }
}

TEST_F(ToolBar, CloseButtonAsksWithTheExitDialogCentredOverTheMainWindow)
{
    window.quitPrompt = true;
    window.move(100, 60);
    window.show();
    bool answered = false;
    QPoint dialogPos;
    // The dialog runs modally; its answer is given once it is up.
    QTimer::singleShot(0, [&] {
        auto* dialog = qobject_cast<ExitDlg*>(QApplication::activeModalWidget());
        if (!dialog)
            return;
        dialogPos = dialog->pos();
        dialog->Form()->chkQuit->setChecked(true);
        dialog->Form()->chkNeverNotify->setChecked(true);
        dialog->Form()->btnOK->click();
        answered = true;
    });
    ui.btnClose->click();
    ASSERT_TRUE(answered);
    EXPECT_EQ(dialogPos, window.pos() + QPoint((window.width() - 328) / 2, (window.height() - 220) / 2));
    EXPECT_EQ(window.Take(),
              (QStringList{"SetQuitPrompt 0", "SetQuitMinimize 0", "DisableCloseIntercept", "msg Quit "}));
}

TEST_F(ToolBar, DoubleClickMaximisesThenRestoresAndTellsThePage)
{
    window.InitSkin("png", QString(), QStringLiteral("1022,670"), QStringLiteral("1024,725"));
    window.show();
    const QRect restored = window.geometry();

    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(400, 10));
    EXPECT_TRUE(window.maximized);
    EXPECT_TRUE(ui.btnMax->isChecked());
    EXPECT_EQ(ui.btnMax->toolTip(), QStringLiteral("Restore"));
    EXPECT_EQ(window.Take(), (QStringList{"msg UpdateOcxFrameSize ", "PlaceUserInfoDlg"}));

    QTest::mouseDClick(bar, Qt::LeftButton, {}, QPoint(400, 10));
    EXPECT_FALSE(window.maximized);
    EXPECT_FALSE(ui.btnMax->isChecked());
    EXPECT_EQ(ui.btnMax->toolTip(), QStringLiteral("Maximize"));
    EXPECT_EQ(window.geometry().size(), restored.size());
    EXPECT_EQ(window.Take(), (QStringList{"msg UpdateOcxFrameSize ", "PlaceUserInfoDlg"}));

    // The button does the same; a click ticks it before the slot runs, and
    // the slot decides the tick by the window's state.
    ui.btnMax->click();
    EXPECT_TRUE(window.maximized);
    EXPECT_TRUE(ui.btnMax->isChecked());
    ui.btnMax->click();
    EXPECT_FALSE(window.maximized);
    EXPECT_FALSE(ui.btnMax->isChecked());
}

// The colour that dominates a button as the skin paints it.
bool HasRedDot(QPushButton* button)
{
    const QImage image = button->grab().toImage();
    for (int y = 3; y < 13; ++y)
        for (int x = 18; x < 28; ++x) {
            const QColor c = image.pixelColor(x, y);
            if (c.red() > 200 && c.green() < 110 && c.blue() < 110)
                return true;
        }
    return false;
}

TEST_F(ToolBar, UnreadIndicatorsRenameTheButtonsAndTheSkinShowsThem)
{
    bar->resize(965, 54);
    window.show();
    EXPECT_FALSE(HasRedDot(ui.btnMessage));
    EXPECT_FALSE(HasRedDot(ui.btnSettings));

    bar->SetMessageIndicator(true);
    bar->SetMessageIndicator(true);
    EXPECT_EQ(ui.btnMessage->objectName(), QStringLiteral("btnHasMessage"));
    EXPECT_TRUE(HasRedDot(ui.btnMessage));
    EXPECT_FALSE(HasRedDot(ui.btnSettings));
    bar->SetSettingsIndicator(true);
    EXPECT_EQ(ui.btnSettings->objectName(), QStringLiteral("btnHasSettings"));
    EXPECT_TRUE(HasRedDot(ui.btnSettings));

    bar->SetMessageIndicator(false);
    bar->SetSettingsIndicator(false);
    EXPECT_EQ(ui.btnMessage->objectName(), QStringLiteral("btnMessage"));
    EXPECT_EQ(ui.btnSettings->objectName(), QStringLiteral("btnSettings"));
    EXPECT_FALSE(HasRedDot(ui.btnMessage));
    EXPECT_FALSE(HasRedDot(ui.btnSettings));
    // The renamed button is still the one its slot belongs to.
    bar->SetMessageIndicator(true);
    ui.btnMessage->click();
    EXPECT_EQ(window.Take(), QStringList{QStringLiteral("query ToMessage ")});
}

TEST_F(ToolBar, RowRunsFromTheLogoToTheWindowButtonsWithTheSeparatorBeforeThem)
{
    bar->resize(965, 54);
    window.show();
    const QList<QWidget*> row = {ui.btnLogo,    ui.btnPrev,     ui.btnNext, ui.wgtSearchBar, ui.wgtUserInfo,
                                 ui.btnMessage, ui.btnSettings, ui.btnMin,  ui.btnMax,       ui.btnClose};
    for (int i = 1; i < row.size(); ++i)
        EXPECT_GT(row[i]->x(), row[i - 1]->x() + row[i - 1]->width() - 1) << i;
    EXPECT_EQ(ui.wgtSearchBar->size(), QSize(272, 34));
    for (QWidget* w :
         {ui.btnPrev, ui.btnNext, ui.btnMessage, ui.btnSettings, ui.btnMin, ui.btnMax, ui.btnClose})
        EXPECT_EQ(w->size(), QSize(30, 30)) << w->objectName().toStdString();
    EXPECT_EQ(ui.btnLogo->size(), QSize(112, 30));
    EXPECT_EQ(ui.btnClose->geometry().right(), bar->width() - 1 - 5 - 1);
    EXPECT_EQ(ui.btnClose->toolTip(), QStringLiteral("Close"));
    EXPECT_EQ(ui.btnClose->cursor().shape(), Qt::PointingHandCursor);

    const QImage image = bar->grab().toImage();
    const int x = bar->width() - ToolBarWidget::kSeparatorOffset;
    EXPECT_EQ(image.pixelColor(x, 20), QColor(32, 34, 36));
    EXPECT_EQ(image.pixelColor(x + 1, 20), QColor(53, 53, 53));
    // The separator stays left of the window buttons.
    EXPECT_LT(x + 1, ui.btnMin->x());
}

struct SearchBarFixture : public ::testing::Test
{
    SearchBarFixture()
    {
        bar.SetPlaceholder(kPlaceholder);
        bar.resize(272, 34);
    }
    SearchBar bar;
    QLineEdit* field = bar.Field();
    QSignalSpy searched{&bar, &SearchBar::SignalSearch};
    QSignalSpy cleared{&bar, &SearchBar::SignalClear};
};

using SearchField = SearchBarFixture;

TEST_F(SearchField, TypingIntoThePlaceholderKeepsOnlyWhatWasTyped)
{
    EXPECT_EQ(field->text(), kPlaceholder);
    EXPECT_TRUE(bar.ClearButton()->isHidden());
    field->end(false);
    QTest::keyClick(field, Qt::Key_A);
    EXPECT_EQ(field->text(), QStringLiteral("a"));
    EXPECT_FALSE(bar.ClearButton()->isHidden());

    // Typed in front of it, the text stays as typed.
    bar.SetPlaceholder(kPlaceholder);
    field->home(false);
    QTest::keyClick(field, Qt::Key_X);
    EXPECT_EQ(field->text(), QStringLiteral("x") + kPlaceholder);

    // Deleting the last character clears.
    field->setText(QStringLiteral("q"));
    field->end(false);
    QTest::keyClick(field, Qt::Key_Backspace);
    EXPECT_EQ(field->text(), QString());
    EXPECT_TRUE(bar.ClearButton()->isHidden());
    EXPECT_EQ(cleared.count(), 1);
    EXPECT_EQ(searched.count(), 0);
}

TEST_F(SearchField, ClickingOrFocusingThePlaceholderEmptiesTheField)
{
    QTest::mouseClick(field, Qt::LeftButton);
    EXPECT_EQ(field->text(), QString());
    bar.SetPlaceholder(kPlaceholder);
    QFocusEvent focusIn(QEvent::FocusIn, Qt::MouseFocusReason);
    QCoreApplication::sendEvent(field, &focusIn);
    EXPECT_EQ(field->text(), QString());
    // A user's own text is left alone.
    field->setText(QStringLiteral("mine"));
    QTest::mouseClick(field, Qt::LeftButton);
    EXPECT_EQ(field->text(), QStringLiteral("mine"));
}

TEST_F(SearchField, SearchSendsTheTextAndAnEmptyOrPlaceholderFieldSearchesForNothing)
{
    field->setText(QStringLiteral("SN123"));
    bar.SearchButton()->click();
    field->setText(QString());
    bar.SearchButton()->click();
    EXPECT_EQ(field->text(), kPlaceholder);
    bar.SearchButton()->click();

    // Return searches and hands the focus to the search button.
    bar.show();
    QApplication::setActiveWindow(&bar);
    ASSERT_TRUE(QTest::qWaitForWindowActive(&bar));
    field->setFocus();
    field->setText(QStringLiteral("door"));
    QTest::keyClick(field, Qt::Key_Enter);
    ASSERT_EQ(searched.count(), 4);
    EXPECT_EQ(searched.at(0).at(0).toString(), QStringLiteral("SN123"));
    EXPECT_EQ(searched.at(1).at(0).toString(), QString());
    EXPECT_EQ(searched.at(2).at(0).toString(), QString());
    EXPECT_EQ(searched.at(3).at(0).toString(), QStringLiteral("door"));
    EXPECT_TRUE(bar.SearchButton()->hasFocus());
    EXPECT_TRUE(bar.ClearButton()->isHidden());
}

TEST_F(SearchField, RefusesMarkupCharactersAndMoreThanThirtyCharacters)
{
    const QValidator* validator = field->validator();
    ASSERT_NE(validator, nullptr);
    for (const QString bad : {"<", ">", ";", ":", "&", "'", "\"", "ab<cd"}) {
        QString text = bad;
        int at = 0;
        EXPECT_EQ(validator->validate(text, at), QValidator::Invalid) << bad.toStdString();
    }
    QString good = QStringLiteral("Cam-1 (garden) #2, SN/123");
    int at = 0;
    EXPECT_EQ(validator->validate(good, at), QValidator::Acceptable);

    field->clear();
    QTest::keyClicks(field, QStringLiteral("a<b;c\"d"));
    EXPECT_EQ(field->text(), QStringLiteral("abcd"));
    field->clear();
    QTest::keyClicks(field, QString(31, QLatin1Char('z')));
    EXPECT_EQ(field->text().size(), 30);
}

TEST_F(SearchField, ButtonsAndFieldArePlacedOnTheBar)
{
    bar.show();
    EXPECT_EQ(bar.SearchButton()->pos(), QPoint(5, (34 - bar.SearchButton()->height()) / 2));
    EXPECT_EQ(bar.ClearButton()->pos(),
              QPoint(272 - bar.ClearButton()->width() - 5, (34 - bar.ClearButton()->height()) / 2));
    EXPECT_EQ(field->pos(), QPoint(35, 0));
    EXPECT_EQ(field->width(), 272 - bar.SearchButton()->width() - bar.ClearButton()->width() - 5);
}

struct UserLabelFixture : public ::testing::Test
{
    UserLabelFixture() { SkinFolder::SetRoot(skin.path()); }
    ~UserLabelFixture() override
    {
        SkinFolder::SetRoot(QString());
        SkinFolder::SetWritableRoot(QString());
    }

    QByteArray Picture() const
    {
        QFile file(SkinFolder::Path(QStringLiteral("UserDefined.jpg")));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    QTemporaryDir skin;
    UserInfoLabel label;
};

using UserLabel = UserLabelFixture;

TEST_F(UserLabel, PictureDataIsDecodedIntoTheSkinsUserPicture)
{
    label.SetPicture(QStringLiteral("data:image/jpeg;base64,AAAA"), false);
    EXPECT_EQ(label.PictureFile(), QStringLiteral("UserDefined.jpg"));
    EXPECT_EQ(Picture(), QByteArray(3, '\0'));

    // Text that does not decode keeps the earlier picture whole.
    label.SetPicture(QStringLiteral("data:image/jpeg;base64,@@not base64@@"), false);
    EXPECT_EQ(Picture(), QByteArray(3, '\0'));
    label.SetPicture(QStringLiteral("no marker here"), false);
    EXPECT_EQ(Picture(), QByteArray(3, '\0'));
    EXPECT_EQ(label.PictureFile(), QStringLiteral("UserDefined.jpg"));

    // The part after the first marker is the picture.
    label.SetPicture(QStringLiteral("data:x;base64,aGk="), false);
    EXPECT_EQ(Picture(), QByteArray("hi"));

    label.SetPicture(QStringLiteral("avatar.png"), true);
    EXPECT_EQ(label.PictureFile(), QStringLiteral("avatar.png"));
    EXPECT_EQ(Picture(), QByteArray("hi"));
}

QString PngDataText(QColor colour)
{
    QImage image(4, 4, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64());
}

QColor AvatarColour(UserInfoLabel& label)
{
    // The middle of the 27 x 27 picture square at (8, 2).
    return label.grab().toImage().pixelColor(8 + 13, 2 + 13);
}

TEST_F(UserLabel, WhereTheSkinCannotBeWrittenThePictureIsKeptAndDrawnFromTheUsersFolder)
{
    QTemporaryDir user;
    SkinFolder::SetWritableRoot(user.path());
    // A stale picture in the program's skin folder is not the user's.
    QImage stale(4, 4, QImage::Format_RGB32);
    stale.fill(Qt::blue);
    ASSERT_TRUE(stale.save(skin.filePath("UserDefined.jpg"), "PNG"));
    QImage shipped(4, 4, QImage::Format_RGB32);
    shipped.fill(Qt::green);
    ASSERT_TRUE(shipped.save(skin.filePath("avatar.png"), "PNG"));

    label.SetPicture(PngDataText(Qt::red), false);
    EXPECT_TRUE(QFileInfo::exists(user.filePath("UserDefined.jpg")));
    EXPECT_EQ(AvatarColour(label), QColor(Qt::red));
    // The program's own pictures still come from its skin folder.
    label.SetPicture(QStringLiteral("avatar.png"), true);
    EXPECT_EQ(AvatarColour(label), QColor(Qt::green));
    SkinFolder::SetWritableRoot(QString());

    // Where the skin folder can be written, that is where the picture goes.
    label.SetPicture(PngDataText(Qt::yellow), false);
    EXPECT_EQ(AvatarColour(label), QColor(Qt::yellow));
    EXPECT_EQ(SkinFolder::WritableRoot(), skin.path());
}

// On a fresh home the user's data folder does not exist before the first
// picture sent as data.
TEST_F(UserLabel, ThePictureSentAsDataIsKeptInAFolderNotMadeYet)
{
    QTemporaryDir home;
    const QString folder = home.filePath(".local/share/Ovantis/skin");
    SkinFolder::SetWritableRoot(folder);
    label.SetPicture(PngDataText(Qt::red), false);
    EXPECT_TRUE(QFileInfo::exists(folder + "/UserDefined.jpg"));
    EXPECT_EQ(AvatarColour(label), QColor(Qt::red));
}

TEST_F(UserLabel, WidthFollowsTheNameAsPainted)
{
    label.SetName(QStringLiteral("Ada Lovelace"));
    label.grab();
    EXPECT_EQ(label.width(),
              QFontMetrics(label.NameFont()).horizontalAdvance(QStringLiteral("Ada Lovelace")) + 55);
    label.SetName(QString());
    label.grab();
    EXPECT_EQ(label.width(), 55);
    QSignalSpy pressed(&label, &UserInfoLabel::SignalPressed);
    QTest::mousePress(&label, Qt::MiddleButton);
    EXPECT_EQ(pressed.count(), 1);
}

} // namespace
