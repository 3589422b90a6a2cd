#pragma once

#include <QIcon>

class QLocalData;

// The icon of every window the program opens: the picture the skin names
// (skin/trayIcon), beside the program. An empty icon without settings.
QIcon ProgramIcon(QLocalData* settings);
