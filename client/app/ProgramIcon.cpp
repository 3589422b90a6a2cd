#include "app/ProgramIcon.h"
#include "app/JsonText.h"
#include "app/LocalData.h"

#include <QCoreApplication>

QIcon ProgramIcon(QLocalData* settings)
{
    if (settings == nullptr)
        return QIcon();
    const QString icon = JsonText::textOf(settings->Get(QStringLiteral("skin/trayIcon")));
    return QIcon(QCoreApplication::applicationDirPath() + icon);
}
