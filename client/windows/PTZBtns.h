#pragma once

#include <QFrame>
#include <QPixmap>
#include <QPoint>
#include <QString>

// The round pan/tilt pad that floats over the main window: eight arrows
// around a background picture. Pressing an arrow sends the main page
// "PTZMove" with the arrow's direction name, releasing it "PTZStop" with the
// same name; the page turns the camera. A press outside the ring drags the
// pad. It is a tool window of its own, so its position is a screen position.
class PTZBtns : public QFrame
{
public:
    enum State
    {
        Idle = 0,
        Hover = 1,
        Pressed = 2,
        Disabled = 3
    };

    // The ring of arrows lies 40 to 91 pixels from the centre, both included.
    static constexpr int kInnerRadius2 = 1600;
    static constexpr int kOuterRadius2 = 8281;

    PTZBtns(QWidget* parent, bool evenOnly);

    void LoadPictures();
    void SetPadEnabled(bool on);
    void SetEvenOnly(bool on);

    // The arrow (0 up, then clockwise to 7 left-up) at a pad position, or -1.
    int HitDirection(int x, int y) const;
    bool InRing(int x, int y) const;
    static QString DirectionName(int index);
    void SendToPage(QString message, int index);

    int State() const { return state; }
    int Direction() const { return direction; }
    QPoint Center() const { return QPoint(centerX, centerY); }

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    bool Acts(int index) const { return !evenOnly || index % 2 == 0; }
    // A held arrow whose press ends without a release still stops the camera.
    void StopHeldArrow();

    QPixmap bgPixmap;
    QPixmap normalPixmap;
    QPixmap hoverPixmap;
    QPixmap disablePixmap;
    QPixmap pressedPixmap;
    bool enabled = true;
    int state = Idle;
    bool pressedInRing = false;
    bool dragging = false;
    bool evenOnly;
    int centerX = 0;
    int centerY = 0;
    int direction = -1;
    double slopeLimits[8] = {};
    int innerRadius2 = kInnerRadius2;
    int outerRadius2 = kOuterRadius2;
    int arrowWidth = 0;
    int arrowHeight = 0;
    QPoint lastGlobalPos{0, 0};
};
