#include "platform/Screens.h"

#include <QGuiApplication>
#include <QScreen>

namespace {

QScreen* primary()
{
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr)
        return nullptr;
    return QGuiApplication::primaryScreen();
}

} // namespace

bool GuiScreens::VirtualGeometry(QRect& rect)
{
    QScreen* screen = primary();
    if (screen == nullptr)
        return false;
    rect = screen->virtualGeometry();
    return true;
}

bool GuiScreens::PrimaryGeometry(QRect& rect)
{
    QScreen* screen = primary();
    if (screen == nullptr)
        return false;
    rect = screen->geometry();
    return true;
}

bool GuiScreens::AvailableGeometry(QRect& rect)
{
    QScreen* screen = primary();
    if (screen == nullptr)
        return false;
    rect = screen->availableGeometry();
    return true;
}
