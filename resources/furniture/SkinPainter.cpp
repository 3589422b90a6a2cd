// Draws the pictures of the main window's furniture (tool bar buttons, search
// field, the frame over the user's picture, pan/tilt pad) into a skin
// folder. Run at build time; every picture is drawn here from shapes, so the
// skin needs no picture files of its own in the sources.
//
//   korvel_skin_painter <skin folder>

#include <QColor>
#include <QDir>
#include <QImage>
#include <QPainter>
#include <QPainterPath>
#include <QPen>
#include <QPolygonF>
#include <QRectF>
#include <QString>

#include <cstdio>
#include <functional>

namespace {

const QColor kIcon(180, 184, 190);
const QColor kIconHover(255, 255, 255);
const QColor kAccent(58, 156, 240);
const QColor kUnread(232, 72, 72);
// The main window skin's title band behind the tool bar, where the user picture sits.
const QColor kBand(26, 52, 87);

using Drawing = std::function<void(QPainter&, const QColor&)>;

bool save(const QString& folder, const QString& name, int width, int height,
          const std::function<void(QPainter&)>& draw)
{
    QImage image(width, height, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    {
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        draw(painter);
    }
    const QString path = folder + QLatin1Char('/') + name;
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

QPen strokePen(const QColor& colour, double width)
{
    return QPen(colour, width, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
}

// A 30 x 30 button in its normal and hover colours, and a round plate behind
// the hovered one.
bool button(const QString& folder, const QString& base, const Drawing& glyph)
{
    bool ok = save(folder, base + QStringLiteral(".png"), 30, 30, [&](QPainter& p) { glyph(p, kIcon); });
    ok &= save(folder, base + QStringLiteral("_hover.png"), 30, 30, [&](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 28));
        p.drawEllipse(QRectF(1, 1, 28, 28));
        glyph(p, kIconHover);
    });
    return ok;
}

void chevron(QPainter& p, const QColor& c, bool left)
{
    p.setPen(strokePen(c, 2.2));
    const double tip = left ? 11.5 : 18.5;
    const double back = left ? 18 : 12;
    p.drawPolyline(QPolygonF({QPointF(back, 8.5), QPointF(tip, 15), QPointF(back, 21.5)}));
}

void envelope(QPainter& p, const QColor& c)
{
    p.setPen(strokePen(c, 1.8));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(7, 9.5, 16, 11.5), 1.5, 1.5);
    p.drawPolyline(QPolygonF({QPointF(7.5, 10.5), QPointF(15, 16), QPointF(22.5, 10.5)}));
}

void gear(QPainter& p, const QColor& c)
{
    p.setPen(Qt::NoPen);
    p.setBrush(c);
    p.save();
    p.translate(15, 15);
    for (int i = 0; i < 8; ++i) {
        p.drawRoundedRect(QRectF(-1.8, -9, 3.6, 5), 0.8, 0.8);
        p.rotate(45);
    }
    p.restore();
    QPainterPath ring;
    ring.addEllipse(QPointF(15, 15), 6.5, 6.5);
    ring.addEllipse(QPointF(15, 15), 2.8, 2.8);
    p.drawPath(ring);
}

void unreadDot(QPainter& p)
{
    p.setPen(QPen(kBand, 1.2));
    p.setBrush(kUnread);
    p.drawEllipse(QPointF(22.5, 8), 3.6, 3.6);
}

bool toolBar(const QString& folder)
{
    const QString dir = QStringLiteral("ToolBar/");
    bool ok = true;
    ok &= save(folder, dir + QStringLiteral("logo.png"), 112, 30, [](QPainter& p) {
        // A lens in a rounded square, then three bars of falling height.
        p.setPen(Qt::NoPen);
        p.setBrush(kAccent);
        p.drawRoundedRect(QRectF(3, 3, 24, 24), 6, 6);
        p.setBrush(QColor(255, 255, 255));
        p.drawEllipse(QPointF(15, 15), 7, 7);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(15, 15), 3.5, 3.5);
        p.setBrush(QColor(220, 224, 230));
        const double heights[3] = {14, 10, 6};
        for (int i = 0; i < 3; ++i)
            p.drawRoundedRect(QRectF(36 + i * 9, 15 - heights[i] / 2, 5, heights[i]), 2, 2);
        p.setBrush(QColor(120, 126, 134));
        p.drawRoundedRect(QRectF(66, 13, 40, 4), 2, 2);
    });
    ok &= button(folder, dir + QStringLiteral("prev"),
                 [](QPainter& p, const QColor& c) { chevron(p, c, true); });
    ok &= button(folder, dir + QStringLiteral("next"),
                 [](QPainter& p, const QColor& c) { chevron(p, c, false); });
    ok &= button(folder, dir + QStringLiteral("message"), envelope);
    ok &= button(folder, dir + QStringLiteral("message_unread"), [](QPainter& p, const QColor& c) {
        envelope(p, c);
        unreadDot(p);
    });
    ok &= button(folder, dir + QStringLiteral("settings"), gear);
    ok &= button(folder, dir + QStringLiteral("settings_unread"), [](QPainter& p, const QColor& c) {
        gear(p, c);
        unreadDot(p);
    });
    ok &= button(folder, dir + QStringLiteral("min"), [](QPainter& p, const QColor& c) {
        p.setPen(strokePen(c, 2));
        p.drawLine(QPointF(9.5, 15.5), QPointF(20.5, 15.5));
    });
    ok &= button(folder, dir + QStringLiteral("max"), [](QPainter& p, const QColor& c) {
        p.setPen(strokePen(c, 1.8));
        p.drawRect(QRectF(9.5, 9.5, 11, 11));
    });
    ok &= button(folder, dir + QStringLiteral("restore"), [](QPainter& p, const QColor& c) {
        p.setPen(strokePen(c, 1.6));
        p.drawRect(QRectF(8.5, 12, 9.5, 9.5));
        p.drawPolyline(QPolygonF(
            {QPointF(12, 12), QPointF(12, 8.5), QPointF(21.5, 8.5), QPointF(21.5, 18), QPointF(18, 18)}));
    });
    ok &= save(folder, dir + QStringLiteral("close.png"), 30, 30, [](QPainter& p) {
        p.setPen(strokePen(kIcon, 2));
        p.drawLine(QPointF(10, 10), QPointF(20, 20));
        p.drawLine(QPointF(20, 10), QPointF(10, 20));
    });
    ok &= save(folder, dir + QStringLiteral("close_hover.png"), 30, 30, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(kUnread);
        p.drawEllipse(QRectF(1, 1, 28, 28));
        p.setPen(strokePen(kIconHover, 2));
        p.drawLine(QPointF(10, 10), QPointF(20, 20));
        p.drawLine(QPointF(20, 10), QPointF(10, 20));
    });
    // The search field's two buttons, 24 x 24.
    ok &= save(folder, dir + QStringLiteral("search.png"), 24, 24, [](QPainter& p) {
        p.setPen(strokePen(kIcon, 2));
        p.drawEllipse(QPointF(10.5, 10.5), 5.5, 5.5);
        p.drawLine(QPointF(14.8, 14.8), QPointF(19, 19));
    });
    ok &= save(folder, dir + QStringLiteral("search_hover.png"), 24, 24, [](QPainter& p) {
        p.setPen(strokePen(kIconHover, 2));
        p.drawEllipse(QPointF(10.5, 10.5), 5.5, 5.5);
        p.drawLine(QPointF(14.8, 14.8), QPointF(19, 19));
    });
    for (const bool hover : {false, true}) {
        ok &= save(folder, dir + (hover ? QStringLiteral("clear_hover.png") : QStringLiteral("clear.png")),
                   24, 24, [hover](QPainter& p) {
                       p.setPen(Qt::NoPen);
                       p.setBrush(hover ? QColor(150, 156, 164) : QColor(96, 101, 108));
                       p.drawEllipse(QPointF(12, 12), 7, 7);
                       p.setPen(strokePen(QColor(34, 36, 40), 1.6));
                       p.drawLine(QPointF(9.5, 9.5), QPointF(14.5, 14.5));
                       p.drawLine(QPointF(14.5, 9.5), QPointF(9.5, 14.5));
                   });
    }
    // The frame drawn over the user picture: the corners in the colour of the
    // window skin's title band make any square picture round, and a thin ring
    // finishes its edge.
    ok &= save(folder, dir + QStringLiteral("UserLogo.png"), 54, 54, [](QPainter& p) {
        QPainterPath corners;
        corners.addRect(QRectF(0, 0, 54, 54));
        corners.addEllipse(QRectF(1, 1, 52, 52));
        p.fillPath(corners, kBand);
        p.setPen(QPen(QColor(212, 212, 212, 160), 2));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QRectF(2, 2, 50, 50));
    });
    return ok;
}

// The pad: a 200 x 200 disc with the ring of arrows 40 to 91 pixels from
// its centre, and one arrow picture pointing up that the pad turns to each
// direction. The pad draws an arrow picture with its top 20 pixels beyond
// the disc's edge, so the arrow itself sits lower in its 40 x 80 picture,
// centred two pixels left of the picture's middle, where the pad puts the
// disc's centre line.
bool pad(const QString& folder)
{
    bool ok = save(folder, QStringLiteral("PTZ/PTZ_bg.png"), 200, 200, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        // The disc fills the picture: the pad's window is cut to this circle.
        p.setBrush(QColor(24, 26, 30, 235));
        p.drawEllipse(QRectF(0.5, 0.5, 199, 199));
        QPainterPath ring;
        ring.addEllipse(QPointF(100, 100), 91, 91);
        ring.addEllipse(QPointF(100, 100), 40, 40);
        p.fillPath(ring, QColor(52, 56, 62, 235));
        p.setPen(QPen(QColor(90, 96, 104), 1.5));
        p.setBrush(Qt::NoBrush);
        p.drawEllipse(QPointF(100, 100), 91, 91);
        p.drawEllipse(QPointF(100, 100), 40, 40);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(36, 39, 44));
        p.drawEllipse(QPointF(100, 100), 34, 34);
        p.setBrush(kAccent);
        p.drawEllipse(QPointF(100, 100), 7, 7);
    });
    const struct
    {
        const char* name;
        QColor colour;
        bool plate;
    } arrows[] = {
        {"PTZ/PTZ_normal.png", QColor(196, 200, 206), false},
        {"PTZ/PTZ_hover.png", QColor(255, 255, 255), true},
        {"PTZ/PTZ_pressed.png", kAccent, true},
        {"PTZ/PTZ_disable.png", QColor(92, 96, 102), false},
    };
    for (const auto& arrow : arrows) {
        ok &= save(folder, QString::fromLatin1(arrow.name), 40, 80, [&arrow](QPainter& p) {
            // Picture row y lies 120 - y pixels from the disc's centre.
            const double cx = 18;
            if (arrow.plate) {
                p.setPen(Qt::NoPen);
                p.setBrush(QColor(255, 255, 255, 36));
                p.drawEllipse(QPointF(cx, 55), 16, 16);
            }
            p.setPen(Qt::NoPen);
            p.setBrush(arrow.colour);
            p.drawPolygon(QPolygonF({QPointF(cx, 45), QPointF(cx + 11, 60), QPointF(cx - 11, 60)}));
        });
    }
    return ok;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <skin folder>\n", argv[0]);
        return 2;
    }
    const QString folder = QString::fromLocal8Bit(argv[1]);
    const bool ok = toolBar(folder) && pad(folder);
    return ok ? 0 : 1;
}
