#include "windows/StyledDialog.h"

#include <QBrush>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>
#include <QPushButton>
#include <QRegion>
#include <QScreen>
#include <QStringList>
#include <QStyle>

#include <algorithm>
#include <cstdlib>

namespace {

// Used from the GUI thread only, hence no lock. A function-local list so a
// window created during static initialisation still finds it built; the
// pictures are never deleted at exit (by then every window has released its
// own, and a picture must not outlive the application object anyway).
QList<SkinCacheEntry>& skinCache()
{
    static QList<SkinCacheEntry> cache;
    return cache;
}

QRect screenArea(const QScreen* screen, bool fullScreen)
{
    if (!screen)
        screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRect();
    return fullScreen ? screen->geometry() : screen->availableGeometry();
}

// Where a window of the given size is centred on a screen's available area.
QPoint centredOnScreen(int screenIndex, QSize size, bool& found)
{
    const QList<QScreen*> screens = QGuiApplication::screens();
    found = screenIndex >= 0 && screenIndex < screens.size();
    if (!found)
        return QPoint();
    const QRect area = screens.at(screenIndex)->availableGeometry();
    return QPoint(area.x() + area.width() / 2 - size.width() / 2, area.y() + area.height() / 2 - size.height() / 2);
}

} // namespace

StyledDialog::StyledDialog(QWidget* parent)
    : QDialog(parent)
    , moveTarget(this)
{
    setWindowFlags(Qt::FramelessWindowHint);
}

StyledDialog::~StyledDialog()
{
    ReleaseSkinPixmap(skinPixmap);
    skinPixmap = nullptr;
    delete titleLabel;
    titleLabel = nullptr;
}

bool StyledDialog::InitSkin(const char* format, QString skinPath, QString preferredSizeText, QString leastSizeText)
{
    if (!preferredSizeText.isEmpty())
        preferredSize = ParseSize(preferredSizeText);
    leastSize = leastSizeText.isEmpty() ? preferredSize : ParseSize(leastSizeText);
    if (!preferredSizeText.isEmpty()) {
        savedSize = FitSize();
        resize(savedSize);
    }
    // A second skin replaces the first: let go of the old one so its count
    // does not stay up for ever.
    QPixmap* previous = skinPixmap;
    skinPixmap = nullptr;
    const bool loaded = LoadSkinPixmap(skinPath, &skinPixmap, format);
    ReleaseSkinPixmap(previous);
    return loaded;
}

bool StyledDialog::LoadSkinPixmap(QString path, QPixmap** out, const char* format)
{
    if (!out)
        return false;
    *out = nullptr;
    if (path.isEmpty())
        return false;
    QList<SkinCacheEntry>& cache = skinCache();
    for (SkinCacheEntry& entry : cache) {
        if (entry.filePath == path) {
            ++entry.refCount;
            *out = entry.pixmap;
            return true;
        }
    }
    auto* pixmap = new QPixmap(path, format, Qt::AutoColor);
    if (pixmap->isNull()) {
        delete pixmap;
        return false;
    }
    cache.append(SkinCacheEntry{pixmap, path, 1});
    *out = pixmap;
    return true;
}

void StyledDialog::ReleaseSkinPixmap(QPixmap* pixmap)
{
    if (!pixmap)
        return;
    QList<SkinCacheEntry>& cache = skinCache();
    for (auto it = cache.begin(); it != cache.end();) {
        if (it->pixmap == pixmap && --it->refCount <= 0) {
            delete it->pixmap;
            it = cache.erase(it);
        } else {
            ++it;
        }
    }
}

const QList<SkinCacheEntry>& StyledDialog::SkinCache()
{
    return skinCache();
}

QSize StyledDialog::ParseSize(QString text)
{
    const QStringList parts = text.trimmed().split(QLatin1Char(','), Qt::KeepEmptyParts);
    if (text.trimmed().isEmpty() || parts.size() != 2)
        return QSize(0, 0);
    bool ok = false;
    int width = parts.at(0).trimmed().toInt(&ok, 10);
    if (!ok)
        width = 0;
    int height = parts.at(1).trimmed().toInt(&ok, 10);
    if (!ok)
        height = 0;
    return QSize(width, height);
}

QSize StyledDialog::FitSize(QSize preferred, QSize least, QRect area)
{
    auto fit = [](int want, int keep, int available) {
        if (want <= available)
            return want;
        return available > keep ? available : keep;
    };
    return QSize(fit(preferred.width(), least.width(), area.width()),
                 fit(preferred.height(), least.height(), area.height()));
}

QSize StyledDialog::FitSize() const
{
    return FitSize(preferredSize, leastSize, AvailableArea());
}

QPoint StyledDialog::CenterPos() const
{
    const QRect area = AvailableArea();
    const QSize own = size();
    if (own.width() <= area.width() && own.height() <= area.height())
        return area.topLeft() + QPoint((area.width() - own.width()) / 2, (area.height() - own.height()) / 2);
    return area.topLeft();
}

QPixmap StyledDialog::StretchSkin(const QPixmap& skin, int width, int height, int cornerWidth, int cornerHeight)
{
    const int sw = skin.width();
    const int sh = skin.height();
    // A corner outside the picture would make every part below read outside it.
    const int a = std::clamp(cornerWidth, 0, sw);
    const int b = std::clamp(cornerHeight, 0, sh);
    QPixmap result(std::max(width, 0), std::max(height, 0));
    result.fill(Qt::transparent);
    if (result.isNull() || skin.isNull())
        return result;

    const int rw = sw - a;
    const int bh = sh - b;
    const int rx = width - rw;
    const int by = height - bh;
    // The repeated column and row are the last ones of the left and top halves;
    // a picture one pixel wide or high has no such half, so its first is used.
    const int edgeColumn = std::max(a - 1, 0);
    const int edgeRow = std::max(b - 1, 0);

    QPainter painter(&result);
    painter.drawPixmap(QRect(0, 0, a, b), skin, QRect(0, 0, a, b));
    painter.drawPixmap(QRect(rx, 0, rw, b), skin, QRect(a, 0, rw, b));
    painter.drawPixmap(QRect(0, by, a, bh), skin, QRect(0, b, a, bh));
    painter.drawPixmap(QRect(rx, by, rw, bh), skin, QRect(a, b, rw, bh));

    const QPixmap topColumn = skin.copy(edgeColumn, 0, 1, b);
    const QPixmap bottomColumn = skin.copy(edgeColumn, b, 1, bh);
    for (int x = a; x < rx; ++x) {
        painter.drawPixmap(QRect(x, 0, 1, b), topColumn);
        painter.drawPixmap(QRect(x, by, 1, bh), bottomColumn);
    }
    const QPixmap leftRow = skin.copy(0, edgeRow, a, 1);
    const QPixmap rightRow = skin.copy(a, edgeRow, rw, 1);
    for (int y = b; y < by; ++y) {
        painter.drawPixmap(QRect(0, y, a, 1), leftRow);
        painter.drawPixmap(QRect(rx, y, rw, 1), rightRow);
    }
    if (rx - a > 0 && by - b > 0)
        painter.fillRect(QRect(a, b, rx - a, by - b), QBrush(skin.copy(edgeColumn, edgeRow, 1, 1)));
    painter.end();
    return result;
}

void StyledDialog::SetMovable(QWidget* target, bool movable_)
{
    movable = movable_;
    moveTarget = target;
}

void StyledDialog::ShowMaximizedArea(bool fullScreen)
{
    // Saving again while already maximised would make the maximised geometry
    // the one to restore, and the window could never get its size back.
    const bool save = !maximized;
    maximized = true;
    if (save)
        savedPos = savedPos == QPoint(kUnsavedPos, kUnsavedPos) ? CenterPos() : pos();
    const QSize fit = FitSize();
    if (save)
        savedSize = savedSize == QSize(0, 0) ? fit : size();
    const QRect area = screenArea(screen(), fullScreen);
    if (fit.width() > area.width() || fit.height() > area.height())
        setGeometry(QRect(area.topLeft(), fit));
    else
        setGeometry(area);
    if (isHidden())
        show();
}

void StyledDialog::ShowRestored()
{
    maximized = false;
    setGeometry(QRect(savedPos, savedSize));
    if (isHidden())
        show();
}

void StyledDialog::SwitchSize()
{
    if (maximized)
        ShowRestored();
    else
        ShowMaximizedArea(false);
}

void StyledDialog::OnSwitchSize()
{
    SwitchSize();
}

void StyledDialog::GetSkinCorner(int corner[2])
{
    corner[0] = skinPixmap ? skinPixmap->width() / 2 : 0;
    corner[1] = skinPixmap ? skinPixmap->height() / 2 : 0;
}

void StyledDialog::SetTitle(QString text)
{
    if (!titleLabel) {
        titleLabel = new QLabel(this);
        style()->polish(titleLabel);
    }
    const QFontMetrics metrics(titleLabel->font());
    const int tw = metrics.horizontalAdvance(text);
    const int th = metrics.height();
    titleLabel->setGeometry((width() - tw - 1) / 2, (kTitleBandHeight - th) / 2, tw + 2, th + 2);
    titleLabel->setText(text);
    setWindowTitle(text);
}

int StyledDialog::ExecOnScreen(int screen)
{
    setAttribute(Qt::WA_Moved, false);
    if (screen != 0) {
        bool found = false;
        const QPoint at = centredOnScreen(screen, size(), found);
        if (found)
            move(at);
    }
    return exec();
}

void StyledDialog::ShowOnScreen(bool resetMoved, int screen)
{
    if (resetMoved)
        setAttribute(Qt::WA_Moved, false);
    if (screen != -1) {
        bool found = false;
        const QPoint at = centredOnScreen(screen, size(), found);
        if (found)
            move(at);
    }
    if (isHidden())
        show();
    savedPos = pos();
    savedSize = size();
}

void StyledDialog::SetSavedGeometry(QRect rect)
{
    savedPos = rect.topLeft();
    savedSize = rect.size();
}

void StyledDialog::SetRoundMask(int xRadius, int yRadius)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(rect()), xRadius, yRadius, Qt::RelativeSize);
    setMask(QRegion(path.toFillPolygon().toPolygon(), Qt::OddEvenFill));
}

QPushButton* StyledDialog::CreateButton(QWidget* parent, QString text)
{
    return new QPushButton(text, parent);
}

QPushButton* StyledDialog::CreateButton(QWidget* parent, QRect geometry, QString text)
{
    auto* button = new QPushButton(text, parent);
    button->setGeometry(geometry);
    return button;
}

void StyledDialog::mousePressEvent(QMouseEvent* event)
{
    const QRect dragArea = rect().adjusted(kDragMargin, kDragMargin, -kDragMargin, -kDragMargin);
    if (event->button() == Qt::LeftButton && movable && moveTarget && !TargetMaximized()
        && dragArea.contains(event->position().toPoint())) {
        pressed = true;
        dragOffset = event->globalPosition().toPoint() - moveTarget->pos();
    }
    QDialog::mousePressEvent(event);
}

void StyledDialog::mouseReleaseEvent(QMouseEvent* event)
{
    pressed = false;
    if (moving) {
        emit SignalIsMoving(false);
        moving = false;
    }
    QDialog::mouseReleaseEvent(event);
}

void StyledDialog::mouseMoveEvent(QMouseEvent* event)
{
    if (!pressed || !movable || !moveTarget || TargetMaximized())
        return;
    if (!moving) {
        moving = true;
        emit SignalIsMoving(true);
    }
    int top = 0;
    int bottom = 0;
    for (const QScreen* screen : QGuiApplication::screens()) {
        const QRect area = screen->availableGeometry();
        top = std::min(top, area.top());
        bottom = std::max(bottom, area.bottom());
    }
    const QPoint global = event->globalPosition().toPoint();
    const int heldY = std::clamp(global.y(), top, bottom);
    const QPoint next(global.x() - dragOffset.x(), heldY - dragOffset.y());
    const QPoint current = moveTarget->pos();
    if (std::abs(next.x() - current.x()) > kDragDeadZone || std::abs(next.y() - current.y()) > kDragDeadZone)
        moveTarget->move(next);
}

void StyledDialog::keyPressEvent(QKeyEvent* /*event*/)
{
}

void StyledDialog::paintEvent(QPaintEvent* event)
{
    if (preparedPixmap.isNull()) {
        QDialog::paintEvent(event);
        return;
    }
    QPainter painter(this);
    painter.drawPixmap(rect(), preparedPixmap);
}

void StyledDialog::resizeEvent(QResizeEvent* event)
{
    QDialog::resizeEvent(event);
    if (!skinPixmap || skinPixmap->isNull())
        return;
    const int w = width();
    const int h = height();
    const int sw = skinPixmap->width();
    const int sh = skinPixmap->height();
    if (w == sw && h == sh) {
        preparedPixmap = *skinPixmap;
    } else if (w >= sw && h >= sh) {
        int corner[2] = {0, 0};
        GetSkinCorner(corner);
        preparedPixmap = StretchSkin(*skinPixmap, w, h, corner[0], corner[1]);
    } else if (w > sw || h > sh) {
        // One side larger, the other smaller: the painter scales the whole skin.
        preparedPixmap = *skinPixmap;
    } else {
        preparedPixmap = skinPixmap->copy(rect());
    }
    if (titleLabel)
        SetTitle(titleLabel->text());
}

QRect StyledDialog::AvailableArea() const
{
    return screenArea(screen(), false);
}

bool StyledDialog::TargetMaximized() const
{
    // Only a styled window has this maximised state; any other target is
    // simply never maximised in this sense.
    const auto* styled = qobject_cast<const StyledDialog*>(moveTarget);
    return styled && styled->maximized;
}
