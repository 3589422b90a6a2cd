#pragma once

#include "windows/SkinCacheEntry.h"

#include <QDialog>
#include <QList>
#include <QPixmap>
#include <QPoint>
#include <QRect>
#include <QSize>
#include <QString>

class QLabel;
class QPushButton;

// The base of every frameless, skinned window: the background is a skin
// picture stretched to the window by a nine-part rule, the window can be
// dragged with the left button, and it has its own maximise and restore that
// do not depend on the window manager. No key closes it (Escape included).
class StyledDialog : public QDialog
{
    Q_OBJECT
public:
    // Height of the band in which the title label is centred.
    static constexpr int kTitleBandHeight = 29;
    // A press this close to the window's edge does not start a drag.
    static constexpr int kDragMargin = 4;
    // Cursor motions up to this many pixels on both axes do not move the window.
    static constexpr int kDragDeadZone = 5;
    // savedPos holding this on both axes means no position was saved yet.
    static constexpr int kUnsavedPos = 2147483647;

    explicit StyledDialog(QWidget* parent = nullptr);
    ~StyledDialog() override;

    bool InitSkin(const char* format, QString skinPath, QString preferredSizeText, QString leastSizeText);

    // The process-wide skin cache. LoadSkinPixmap adds one holder of the
    // picture at path (loading it on first use); ReleaseSkinPixmap drops one
    // holder and deletes the picture with its last holder.
    static bool LoadSkinPixmap(QString path, QPixmap** out, const char* format);
    static void ReleaseSkinPixmap(QPixmap* pixmap);
    static const QList<SkinCacheEntry>& SkinCache();

    // "w,h" (blanks around allowed); anything else gives 0, 0.
    static QSize ParseSize(QString text);
    // The preferred size where it fits the area, else the area or the least
    // size, whichever is larger; each axis on its own.
    static QSize FitSize(QSize preferred, QSize least, QRect area);
    QSize FitSize() const;
    QPoint CenterPos() const;

    // The nine-part stretch of a skin picture to width x height with corners
    // of cornerWidth x cornerHeight kept unscaled.
    static QPixmap StretchSkin(const QPixmap& skin, int width, int height, int cornerWidth, int cornerHeight);

    void SetMovable(QWidget* target, bool movable);
    void ShowMaximizedArea(bool fullScreen);
    void ShowRestored();
    virtual void SwitchSize();
    virtual void GetSkinCorner(int corner[2]);
    void SetTitle(QString text);
    int ExecOnScreen(int screen);
    void ShowOnScreen(bool resetMoved, int screen);
    void SetSavedGeometry(QRect rect);
    void SetRoundMask(int xRadius, int yRadius);
    static QPushButton* CreateButton(QWidget* parent, QString text);
    static QPushButton* CreateButton(QWidget* parent, QRect geometry, QString text);

signals:
    void SignalIsMoving(bool moving);

public slots:
    void OnSwitchSize();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

public:
    // Read by the toolbar (maximized) and by the tests; the skin picture
    // belongs to the cache, the title label to this window.
    QPixmap* skinPixmap = nullptr;
    QSize preferredSize{-1, -1};
    QSize leastSize{-1, -1};
    QPixmap preparedPixmap;
    bool maximized = false;
    QLabel* titleLabel = nullptr;
    bool movable = false;
    QPoint dragOffset{0, 0};
    QPoint savedPos{kUnsavedPos, kUnsavedPos};
    QSize savedSize{-1, -1};
    QWidget* moveTarget = nullptr;
    bool pressed = false;
    bool moving = false;

private:
    QRect AvailableArea() const;
    bool TargetMaximized() const;
};
