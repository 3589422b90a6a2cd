#include "app/SingleApplication.h"
#include "app/InstanceGuard.h"

#include <QFileInfo>
#include <QWidget>

SingleApplication::SingleApplication(int& argc, char** argv) : QApplication(argc, argv)
{
    guard = new InstanceGuard(QFileInfo(QCoreApplication::applicationFilePath()).fileName(), this);
    guard->SetActivate([this] { activateWindow(); });
    guard->Probe();
}

SingleApplication::~SingleApplication() = default;

bool SingleApplication::isRunning() const
{
    return guard->IsRunning();
}

void SingleApplication::setActivationWindow(QWidget* window)
{
    activation = window;
}

void SingleApplication::_newLocalConnection()
{
    guard->_newLocalConnection();
}

void SingleApplication::activateWindow()
{
    QWidget* window = activation.data();
    if (window == nullptr)
        return;
    if (window->isMinimized())
        window->showNormal();
    window->activateWindow();
    window->show();
    window->raise();
}
