#pragma once

#include <QApplication>
#include <QPointer>
#include <QWidget>

class InstanceGuard;
class QWidget;

// The application object that refuses a second copy of the same executable:
// the copies meet on a local socket named after the executable's file name,
// and a refused copy brings the running one's window to the front.
class SingleApplication : public QApplication
{
    Q_OBJECT
public:
    SingleApplication(int& argc, char** argv);
    ~SingleApplication() override;

    bool isRunning() const;
    void setActivationWindow(QWidget* window);
    QWidget* activationWindow() const { return activation; }
    InstanceGuard* Guard() const { return guard; }

    // Restores the activation window if minimised, then activates, shows and raises it.
    void activateWindow();

public slots:
    void _newLocalConnection();

private:
    QPointer<QWidget> activation;
    InstanceGuard* guard = nullptr;
};
