#pragma once

#include <QRect>

// The desktop's geometry as the page commands see it.
class IScreens
{
public:
    virtual ~IScreens() = default;
    // The whole virtual desktop (all screens together); false without a screen.
    virtual bool VirtualGeometry(QRect& rect) = 0;
    // The primary screen, whole and without the panels.
    virtual bool PrimaryGeometry(QRect& rect) = 0;
    virtual bool AvailableGeometry(QRect& rect) = 0;
};

class GuiScreens : public IScreens
{
public:
    bool VirtualGeometry(QRect& rect) override;
    bool PrimaryGeometry(QRect& rect) override;
    bool AvailableGeometry(QRect& rect) override;
};
