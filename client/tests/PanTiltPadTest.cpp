#include "tests/FakeMainWindow.h"
#include "windows/PTZBtns.h"

#include <QCoreApplication>
#include <QHideEvent>
#include <QImage>
#include <QMouseEvent>

#include <gtest/gtest.h>

namespace {

TEST(PanTiltPadDirections, EightSectorsOnTheRingAndNothingOffIt)
{
    PTZBtns pad(nullptr, false);
    ASSERT_EQ(pad.size(), QSize(200, 200)) << "the skin's pad background";
    const QPoint c = pad.Center();
    const struct
    {
        int dx, dy, direction;
    } cases[] = {
        {39, 0, -1},   {40, 0, 2},   {91, 0, 2},   {92, 0, -1},  {0, 0, -1},    {64, 65, -1}, {30, -30, 1},
        {-30, 30, 5},  {10, -60, 0}, {60, -10, 2}, {0, -50, 0},  {0, 50, 4},    {-50, 0, 6},  {50, 50, 3},
        {-50, -50, 7}, {-60, 10, 6}, {-10, 60, 4}, {60, 10, 2},  {-60, -10, 6}, {10, 60, 4},  {-10, -60, 0},
        {25, -58, 1},  {24, -58, 0}, {58, -25, 1}, {58, -24, 2}, {-25, -58, 7}, {-58, 25, 5}, {25, 58, 3},
    };
    for (const auto& t : cases)
        EXPECT_EQ(pad.HitDirection(c.x() + t.dx, c.y() + t.dy), t.direction) << t.dx << "," << t.dy;
    EXPECT_EQ(PTZBtns::DirectionName(5), QStringLiteral("toLeftDown"));
    EXPECT_EQ(PTZBtns::DirectionName(8), QStringLiteral("toUp"));
    EXPECT_EQ(PTZBtns::DirectionName(-1), QStringLiteral("toUp"));
}

// The pad as the main window holds it, with mouse events given straight to it.
struct PanTiltPadFixture : public ::testing::Test
{
    FakeMainWindow window;
    PTZBtns* pad = new PTZBtns(&window, false);

    PanTiltPadFixture() { pad->move(300, 400); }
    ~PanTiltPadFixture() override = default;

    void Send(QEvent::Type type, QPoint offset, Qt::MouseButton button = Qt::LeftButton)
    {
        const QPoint local = pad->Center() + offset;
        const QPoint global = pad->pos() + local;
        const Qt::MouseButtons held =
            type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button);
        QMouseEvent event(type, QPointF(local), QPointF(global),
                          type == QEvent::MouseMove ? Qt::NoButton : button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(pad, &event);
    }
    void Leave()
    {
        QEvent leave(QEvent::Leave);
        QCoreApplication::sendEvent(pad, &leave);
    }
};

using PanTiltPad = PanTiltPadFixture;

TEST_F(PanTiltPad, PressSendsTheMoveAndReleaseStopsTheSameArrow)
{
    Send(QEvent::MouseMove, QPoint(0, -60));
    EXPECT_EQ(pad->State(), PTZBtns::Hover);
    EXPECT_TRUE(window.Take().isEmpty());

    Send(QEvent::MouseButtonPress, QPoint(60, 0));
    EXPECT_EQ(pad->State(), PTZBtns::Pressed);
    // Moving onto another arrow while held changes nothing.
    Send(QEvent::MouseMove, QPoint(0, 60));
    Send(QEvent::MouseButtonRelease, QPoint(0, 60));
    EXPECT_EQ(window.Take(), (QStringList{"msg PTZMove toRight", "msg PTZStop toRight"}));
    EXPECT_EQ(pad->State(), PTZBtns::Idle);

    // Any button presses.
    Send(QEvent::MouseButtonPress, QPoint(-30, -30), Qt::RightButton);
    Send(QEvent::MouseButtonRelease, QPoint(200, 200), Qt::RightButton);
    EXPECT_EQ(window.Take(), (QStringList{"msg PTZMove toLeftUp", "msg PTZStop toLeftUp"}));
}

TEST_F(PanTiltPad, APressThatEndsWithoutAReleaseStillStopsTheCamera)
{
    Send(QEvent::MouseButtonPress, QPoint(0, -50));
    Leave();
    EXPECT_EQ(window.Take(), (QStringList{"msg PTZMove toUp", "msg PTZStop toUp"}));
    // The release that may follow sends nothing more.
    Send(QEvent::MouseButtonRelease, QPoint(0, -50));
    EXPECT_TRUE(window.Take().isEmpty());

    window.show();
    pad->show();
    Send(QEvent::MouseButtonPress, QPoint(-50, 0));
    pad->hide();
    EXPECT_EQ(window.Take(), (QStringList{"msg PTZMove toLeft", "msg PTZStop toLeft"}));

    // Leaving while only hovering sends nothing and clears the highlight.
    pad->show();
    Send(QEvent::MouseMove, QPoint(50, 0));
    Leave();
    EXPECT_TRUE(window.Take().isEmpty());
    EXPECT_EQ(pad->State(), PTZBtns::Idle);
    EXPECT_EQ(pad->Direction(), -1);
}

TEST_F(PanTiltPad, EvenOnlyPadIgnoresDiagonalsAndADisabledPadIgnoresEverything)
{
    pad->SetEvenOnly(true);
    Send(QEvent::MouseButtonPress, QPoint(30, 30));
    EXPECT_EQ(pad->State(), PTZBtns::Pressed);
    Send(QEvent::MouseButtonRelease, QPoint(30, 30));
    Send(QEvent::MouseButtonPress, QPoint(0, 50));
    Send(QEvent::MouseButtonRelease, QPoint(0, 50));
    EXPECT_EQ(window.Take(), (QStringList{"msg PTZMove toDown", "msg PTZStop toDown"}));

    pad->SetPadEnabled(false);
    Send(QEvent::MouseButtonPress, QPoint(0, 50));
    Send(QEvent::MouseMove, QPoint(0, 50));
    Send(QEvent::MouseButtonRelease, QPoint(0, 50));
    Leave();
    EXPECT_EQ(pad->State(), PTZBtns::Disabled);
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(PanTiltPad, PressOutsideTheRingDragsThePadByTheCursorsMotion)
{
    const QPoint start = pad->pos();
    Send(QEvent::MouseButtonPress, QPoint(0, 0));
    // Each step: the cursor moved by (7, -3) on the screen; the pad follows,
    // so the cursor stays at the same place on the pad.
    Send(QEvent::MouseMove, QPoint(7, -3));
    EXPECT_EQ(pad->pos(), start + QPoint(7, -3));
    Send(QEvent::MouseMove, QPoint(5, 2));
    EXPECT_EQ(pad->pos(), start + QPoint(12, -1));
    Send(QEvent::MouseButtonRelease, QPoint(0, 0));
    // Without a press, moves over the centre do not drag.
    Send(QEvent::MouseMove, QPoint(9, 9));
    EXPECT_EQ(pad->pos(), start + QPoint(12, -1));
    EXPECT_TRUE(window.Take().isEmpty());
}

TEST_F(PanTiltPad, PaintsTheRingOfArrowsAndLightsTheOneUnderTheCursor)
{
    const QPoint up = pad->Center() + QPoint(0, -64);
    const QPoint right = pad->Center() + QPoint(64, 0);
    const QImage resting = pad->grab().toImage();
    EXPECT_GT(resting.pixelColor(up).lightness(), 150) << "an arrow is drawn at the top";
    EXPECT_GT(resting.pixelColor(right).lightness(), 150) << "and turned to the right";
    EXPECT_EQ(resting.pixelColor(1, 1).alpha(), 0) << "corners are see-through";

    Send(QEvent::MouseButtonPress, QPoint(0, -60));
    const QImage pressed = pad->grab().toImage();
    EXPECT_NE(pressed.pixelColor(up), resting.pixelColor(up));
    EXPECT_EQ(pressed.pixelColor(right), resting.pixelColor(right));
    Send(QEvent::MouseButtonRelease, QPoint(0, -60));

    pad->SetPadEnabled(false);
    EXPECT_LT(pad->grab().toImage().pixelColor(up).lightness(), 120) << "a disabled pad's arrows are dim";
}

} // namespace
