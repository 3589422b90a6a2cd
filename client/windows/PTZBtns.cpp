#include "windows/PTZBtns.h"

#include "windows/MainWindowOps.h"
#include "windows/SkinFolder.h"

#include <QMouseEvent>
#include <QPainter>
#include <QRegion>

#include <cmath>
#include <numbers>

namespace {

const char* const kDirectionNames[8] = {"toUp",   "toRightUp",  "toRight", "toRightDown",
                                        "toDown", "toLeftDown", "toLeft",  "toLeftUp"};

// The sector borders, as the tangents of the angles between the eight
// directions: 67.5, 22.5, 337.5, 292.5, 247.5, 202.5, 157.5 and 112.5 degrees.
constexpr double kBorderDegrees[8] = {67.5, 22.5, 337.5, 292.5, 247.5, 202.5, 157.5, 112.5};

QPixmap loadPicture(const char* name)
{
    return QPixmap(SkinFolder::Path(QStringLiteral("PTZ/") + QString::fromLatin1(name)));
}

} // namespace

PTZBtns::PTZBtns(QWidget* parent, bool evenOnly_) : QFrame(parent), evenOnly(evenOnly_)
{
    setMouseTracking(true);
    LoadPictures();
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_TranslucentBackground);
}

void PTZBtns::LoadPictures()
{
    bgPixmap = loadPicture("PTZ_bg.png");
    normalPixmap = loadPicture("PTZ_normal.png");
    hoverPixmap = loadPicture("PTZ_hover.png");
    disablePixmap = loadPicture("PTZ_disable.png");
    pressedPixmap = loadPicture("PTZ_pressed.png");
    setFixedSize(bgPixmap.size());
    // Round without a compositing window manager too, where the translucent
    // corners would show black: the pad's window is cut to its disc.
    if (!bgPixmap.isNull())
        setMask(QRegion(QRect(QPoint(0, 0), bgPixmap.size()), QRegion::Ellipse));
    centerX = bgPixmap.width() / 2;
    centerY = bgPixmap.height() / 2;
    arrowWidth = normalPixmap.width();
    arrowHeight = normalPixmap.height();
    for (int i = 0; i < 8; ++i)
        slopeLimits[i] = std::tan(kBorderDegrees[i] * std::numbers::pi / 180.0);
    innerRadius2 = kInnerRadius2;
    outerRadius2 = kOuterRadius2;
    lastGlobalPos = QPoint(0, 0);
}

void PTZBtns::SetPadEnabled(bool on)
{
    enabled = on;
    state = on ? Idle : Disabled;
}

void PTZBtns::SetEvenOnly(bool on)
{
    evenOnly = on;
}

bool PTZBtns::InRing(int x, int y) const
{
    const int dx = x - centerX;
    const int dy = y - centerY;
    const int distance2 = dx * dx + dy * dy;
    return distance2 >= innerRadius2 && distance2 <= outerRadius2;
}

int PTZBtns::HitDirection(int x, int y) const
{
    if (!InRing(x, y))
        return -1;
    const int dx = x - centerX;
    const int dy = y - centerY;
    if (dx == 0)
        return dy < 0 ? 0 : 4;
    if (dy == 0)
        return dx > 0 ? 2 : 6;
    // The slope with y pointing up; each half of the ring is split by the
    // tangents of 22.5 and 67.5 degrees (and their negatives).
    const double k = double(dy) / double(-dx);
    if (dy < 0) {
        if (k >= 0 && k < slopeLimits[1])
            return 2;
        if (k >= slopeLimits[1] && k < slopeLimits[0])
            return 1;
        if (k >= slopeLimits[7] && k < slopeLimits[6])
            return 7;
        if (k >= slopeLimits[6] && k < 0)
            return 6;
        return 0;
    }
    if (k >= 0 && k < slopeLimits[5])
        return 6;
    if (k >= slopeLimits[5] && k < slopeLimits[4])
        return 5;
    if (k >= slopeLimits[3] && k < slopeLimits[2])
        return 3;
    if (k >= slopeLimits[2] && k < 0)
        return 2;
    return 4;
}

QString PTZBtns::DirectionName(int index)
{
    if (index < 0 || index > 7)
        index = 0;
    return QString::fromLatin1(kDirectionNames[index]);
}

void PTZBtns::SendToPage(QString message, int index)
{
    if (auto* window = dynamic_cast<IMainWindowOps*>(parentWidget()))
        window->SendMsgToJS(message, DirectionName(index));
}

void PTZBtns::mousePressEvent(QMouseEvent* event)
{
    if (state == Disabled)
        return;
    direction = HitDirection(event->position().toPoint().x(), event->position().toPoint().y());
    if (direction == -1) {
        state = Idle;
        lastGlobalPos = event->globalPosition().toPoint();
        dragging = true;
    } else {
        if (Acts(direction))
            SendToPage(QStringLiteral("PTZMove"), direction);
        state = Pressed;
        pressedInRing = true;
    }
    update();
}

void PTZBtns::mouseReleaseEvent(QMouseEvent*)
{
    if (state == Disabled)
        return;
    if (direction != -1 && pressedInRing && Acts(direction))
        SendToPage(QStringLiteral("PTZStop"), direction);
    pressedInRing = false;
    dragging = false;
    state = Idle;
    update();
}

void PTZBtns::mouseMoveEvent(QMouseEvent* event)
{
    // While an arrow is held it stays the direction, so the stop names the
    // arrow the move named, wherever the button is released.
    if (state == Disabled || pressedInRing)
        return;
    direction = HitDirection(event->position().toPoint().x(), event->position().toPoint().y());
    if (direction != -1) {
        state = Hover;
    } else {
        if (dragging) {
            const QPoint global = event->globalPosition().toPoint();
            move(pos() + global - lastGlobalPos);
            lastGlobalPos = global;
        }
        state = Idle;
    }
    update();
}

void PTZBtns::StopHeldArrow()
{
    if (pressedInRing && direction != -1 && Acts(direction))
        SendToPage(QStringLiteral("PTZStop"), direction);
    pressedInRing = false;
}

void PTZBtns::leaveEvent(QEvent*)
{
    StopHeldArrow();
    dragging = false;
    direction = -1;
    state = enabled ? Idle : Disabled;
    update();
}

void PTZBtns::hideEvent(QHideEvent* event)
{
    // Hidden mid-press (the page hid the pad, or the main window went to the
    // tray): the release will never come to this pad.
    StopHeldArrow();
    dragging = false;
    if (state != Disabled)
        state = Idle;
    QFrame::hideEvent(event);
}

void PTZBtns::paintEvent(QPaintEvent* event)
{
    QFrame::paintEvent(event);
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), bgPixmap);
    const int r = std::min(bgPixmap.width(), bgPixmap.height()) / 2;
    painter.translate(r, r);
    const QPixmap& arrow = enabled ? normalPixmap : disablePixmap;
    for (int i = 0; i < 8; ++i) {
        painter.save();
        painter.rotate(i * 45.0);
        painter.drawPixmap(QRect(2 - arrowWidth / 2, -20 - r, arrowWidth, arrowHeight), arrow);
        painter.restore();
    }
    if (enabled && (state == Hover || state == Pressed) && direction != -1 && Acts(direction)) {
        const QPixmap& lit = state == Hover ? hoverPixmap : pressedPixmap;
        painter.rotate(direction * 45.0);
        painter.drawPixmap(QRect(2 - arrowWidth / 2, -22 - r, arrowWidth, arrowHeight), lit);
    }
}
