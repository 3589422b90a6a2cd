// Sizes, the own maximise and restore, dragging and the swallowed keys of the
// frameless windows.

#include "windows/StyledDialog.h"

#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QSignalSpy>
#include <QTest>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

QRect availableArea()
{
    return QGuiApplication::primaryScreen()->availableGeometry();
}

void sendMouse(QWidget* widget, QEvent::Type type, QPoint local, QPoint global,
               Qt::MouseButton button = Qt::LeftButton)
{
    const Qt::MouseButtons buttons = type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
    QMouseEvent event(type, QPointF(local), QPointF(global), type == QEvent::MouseMove ? Qt::NoButton : button,
                      buttons, Qt::NoModifier);
    QCoreApplication::sendEvent(widget, &event);
}

// A shown 200 x 150 window at (100, 100) that may be dragged.
class StyledDialogDrag : public ::testing::Test
{
protected:
    void SetUp() override
    {
        dialog.SetMovable(&dialog, true);
        dialog.setGeometry(100, 100, 200, 150);
        dialog.show();
        ASSERT_EQ(dialog.pos(), QPoint(100, 100));
    }

    void press(QPoint local, Qt::MouseButton button = Qt::LeftButton)
    {
        sendMouse(&dialog, QEvent::MouseButtonPress, local, dialog.pos() + local, button);
    }
    void moveTo(QPoint global) { sendMouse(&dialog, QEvent::MouseMove, QPoint(10, 10), global); }
    void release(QPoint global = QPoint(0, 0))
    {
        sendMouse(&dialog, QEvent::MouseButtonRelease, QPoint(10, 10), global);
    }

    StyledDialog dialog;
};

} // namespace

TEST(StyledDialogSize, SizeTextsAndFittingToTheScreen)
{
    struct Parse
    {
        const char* text;
        QSize size;
    };
    const Parse parses[] = {
        {"1022,670", QSize(1022, 670)}, {" 5, x ", QSize(5, 0)}, {"1,2,3", QSize(0, 0)}, {"", QSize(0, 0)},
        {"   ", QSize(0, 0)},           {"7", QSize(0, 0)},      {",3", QSize(0, 3)},    {"0x10,12", QSize(0, 12)},
    };
    for (const Parse& p : parses)
        EXPECT_EQ(StyledDialog::ParseSize(p.text), p.size) << '"' << p.text << '"';

    struct Fit
    {
        QSize preferred, least;
        QRect area;
        QSize fit;
    };
    const Fit fits[] = {
        {{1022, 670}, {1024, 725}, {0, 0, 1600, 900}, {1022, 670}},
        {{1022, 670}, {1024, 725}, {0, 0, 1000, 600}, {1024, 725}},
        {{1022, 670}, {1024, 725}, {50, 20, 1022, 670}, {1022, 670}},  // exactly fits
        {{1200, 800}, {800, 600}, {0, 0, 1000, 700}, {1000, 700}},     // the area, above the least size
        {{1200, 800}, {800, 600}, {0, 0, 1300, 500}, {1200, 600}},     // each axis on its own
    };
    for (const Fit& f : fits)
        EXPECT_EQ(StyledDialog::FitSize(f.preferred, f.least, f.area), f.fit)
            << f.area.width() << "x" << f.area.height();
}

TEST(StyledDialogMaximize, MaximiseFillsTheAreaAndRestoreBringsTheSavedGeometryBack)
{
    const QRect area = availableArea();
    StyledDialog dialog;
    EXPECT_FALSE(dialog.InitSkin("png", QString(), "300,200", QString()));
    ASSERT_EQ(dialog.size(), QSize(300, 200));
    dialog.move(area.topLeft() + QPoint(40, 30));
    dialog.show();
    QSignalSpy moving(&dialog, &StyledDialog::SignalIsMoving);

    // The first maximise has no saved position yet: restore goes to the centre.
    dialog.ShowMaximizedArea(false);
    EXPECT_TRUE(dialog.maximized);
    EXPECT_EQ(dialog.geometry(), area);
    const QPoint centre = area.topLeft() + QPoint((area.width() - 300) / 2, (area.height() - 200) / 2);
    EXPECT_EQ(dialog.savedPos, centre);
    EXPECT_EQ(dialog.savedSize, QSize(300, 200));

    // Maximising again keeps what is to be restored.
    dialog.ShowMaximizedArea(false);
    EXPECT_EQ(dialog.savedSize, QSize(300, 200));

    dialog.ShowRestored();
    EXPECT_FALSE(dialog.maximized);
    EXPECT_EQ(dialog.geometry(), QRect(centre, QSize(300, 200)));

    // From now on the window's own position is remembered; the switch goes
    // both ways.
    dialog.move(area.topLeft() + QPoint(50, 60));
    dialog.OnSwitchSize();
    EXPECT_TRUE(dialog.maximized);
    EXPECT_EQ(dialog.geometry(), area);
    dialog.SwitchSize();
    EXPECT_FALSE(dialog.maximized);
    EXPECT_EQ(dialog.geometry(), QRect(area.topLeft() + QPoint(50, 60), QSize(300, 200)));
    EXPECT_EQ(moving.count(), 0);
}

TEST(StyledDialogMaximize, WindowLargerThanTheAreaKeepsItsFittedSize)
{
    const QRect area = availableArea();
    const QSize least(area.width() + 100, area.height() + 50);
    StyledDialog dialog;
    dialog.InitSkin("png", QString(), QStringLiteral("%1,%2").arg(least.width() + 10).arg(least.height() + 10),
                    QStringLiteral("%1,%2").arg(least.width()).arg(least.height()));
    EXPECT_EQ(dialog.FitSize(), least);
    EXPECT_EQ(dialog.CenterPos(), area.topLeft());
    dialog.ShowMaximizedArea(false);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(dialog.geometry(), QRect(area.topLeft(), least));

    // Saved geometry given by the owner wins over the centre.
    StyledDialog other;
    other.SetSavedGeometry(QRect(area.topLeft() + QPoint(7, 9), QSize(120, 80)));
    other.ShowRestored();
    EXPECT_EQ(other.geometry(), QRect(area.topLeft() + QPoint(7, 9), QSize(120, 80)));
}

TEST_F(StyledDialogDrag, OnlyALeftPressInsideTheInnerRectangleStartsADrag)
{
    struct Case
    {
        QPoint at;
        Qt::MouseButton button;
        bool starts;
    };
    const Case cases[] = {
        {{3, 3}, Qt::LeftButton, false},   {{4, 3}, Qt::LeftButton, false},  {{3, 4}, Qt::LeftButton, false},
        {{4, 4}, Qt::LeftButton, true},    {{195, 10}, Qt::LeftButton, true}, {{196, 10}, Qt::LeftButton, false},
        {{10, 145}, Qt::LeftButton, true}, {{10, 146}, Qt::LeftButton, false}, {{50, 50}, Qt::RightButton, false},
    };
    for (const Case& c : cases) {
        press(c.at, c.button);
        EXPECT_EQ(dialog.pressed, c.starts) << c.at.x() << "," << c.at.y();
        if (c.starts) {
            EXPECT_EQ(dialog.dragOffset, c.at);
        }
        release();
    }

    dialog.SetMovable(&dialog, false);
    press(QPoint(50, 50));
    EXPECT_FALSE(dialog.pressed);
}

TEST_F(StyledDialogDrag, SmallMotionsAreIgnoredAndTheSignalBracketsTheDrag)
{
    QSignalSpy moving(&dialog, &StyledDialog::SignalIsMoving);

    // A press and release without a move says nothing.
    press(QPoint(50, 50));
    release();
    EXPECT_EQ(moving.count(), 0);

    press(QPoint(50, 50));
    moveTo(QPoint(155, 150));  // 5 pixels: inside the dead zone, yet the drag has begun
    EXPECT_EQ(dialog.pos(), QPoint(100, 100));
    ASSERT_EQ(moving.count(), 1);
    EXPECT_TRUE(moving.at(0).at(0).toBool());

    moveTo(QPoint(156, 150));
    EXPECT_EQ(dialog.pos(), QPoint(106, 100));
    moveTo(QPoint(160, 145));  // 4 and 5 pixels from where the window now is
    EXPECT_EQ(dialog.pos(), QPoint(106, 100));
    moveTo(QPoint(160, 144));
    EXPECT_EQ(dialog.pos(), QPoint(110, 94));
    EXPECT_EQ(moving.count(), 1);

    release();
    ASSERT_EQ(moving.count(), 2);
    EXPECT_FALSE(moving.at(1).at(0).toBool());

    // Moves after the release do nothing.
    moveTo(QPoint(400, 400));
    EXPECT_EQ(dialog.pos(), QPoint(110, 94));
    EXPECT_EQ(moving.count(), 2);
}

TEST_F(StyledDialogDrag, CursorHeightIsHeldInsideTheScreensButNotItsSideways)
{
    int top = 0;
    int bottom = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        top = std::min(top, screen->availableGeometry().top());
        bottom = std::max(bottom, screen->availableGeometry().bottom());
    }
    press(QPoint(50, 40));
    moveTo(QPoint(150, top - 5000));
    EXPECT_EQ(dialog.pos(), QPoint(100, top - 40));
    moveTo(QPoint(-5000, bottom + 5000));
    EXPECT_EQ(dialog.pos(), QPoint(-5050, bottom - 40));
    release();
}

TEST_F(StyledDialogDrag, MaximisedWindowCannotBeDragged)
{
    dialog.ShowMaximizedArea(false);
    const QPoint maximisedAt = dialog.pos();
    press(QPoint(50, 50));
    EXPECT_FALSE(dialog.pressed);
    moveTo(QPoint(500, 500));
    EXPECT_EQ(dialog.pos(), maximisedAt);
    release();

    dialog.ShowRestored();
    const QPoint restoredAt = dialog.pos();
    press(QPoint(50, 50));
    EXPECT_TRUE(dialog.pressed);
    moveTo(restoredAt + QPoint(80, 50));
    EXPECT_EQ(dialog.pos(), restoredAt + QPoint(30, 0));
    release();
}

TEST_F(StyledDialogDrag, DragMovesAnotherChosenWidget)
{
    // A target that is no styled window is never maximised in this sense.
    QWidget target;
    target.setGeometry(300, 200, 50, 50);
    dialog.SetMovable(&target, true);
    press(QPoint(20, 20));
    ASSERT_TRUE(dialog.pressed);
    moveTo(dialog.pos() + QPoint(40, 20));
    EXPECT_EQ(target.pos(), QPoint(320, 200));
    EXPECT_EQ(dialog.pos(), QPoint(100, 100));
    release();
}

TEST(StyledDialogKeys, EscapeDoesNotCloseTheWindow)
{
    StyledDialog dialog;
    dialog.show();
    QSignalSpy rejected(&dialog, &QDialog::rejected);
    QTest::keyClick(&dialog, Qt::Key_Escape);
    QTest::keyClick(&dialog, Qt::Key_Return);
    EXPECT_TRUE(dialog.isVisible());
    EXPECT_EQ(rejected.count(), 0);
}

TEST(StyledDialogTitle, TitleIsCentredInTheTitleBandAndFollowsTheWidth)
{
    StyledDialog dialog;
    dialog.resize(300, 100);
    dialog.show();
    dialog.SetTitle("Ovantis");
    ASSERT_NE(dialog.titleLabel, nullptr);
    EXPECT_EQ(dialog.windowTitle(), QString("Ovantis"));
    const QRect first = dialog.titleLabel->geometry();
    EXPECT_NEAR(first.center().x(), 150, 1);
    EXPECT_LT(first.top(), StyledDialog::kTitleBandHeight);
    EXPECT_GE(first.top(), 0);

    QLabel* const label = dialog.titleLabel;
    dialog.SetTitle("Ovantis client");
    EXPECT_EQ(dialog.titleLabel, label);
    EXPECT_GT(dialog.titleLabel->width(), first.width());
}
