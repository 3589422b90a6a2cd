#include "app/LoginLoop.h"

bool LoginLoop::RefusesStart(bool anotherRunning, const QString& firstArgument)
{
    return anotherRunning && firstArgument != QLatin1String("restart");
}

int LoginLoop::Run(const Steps& steps)
{
    int passes = 0;
    QString logout;
    do {
        ++passes;
        if (steps.run())
            steps.exec();
        steps.stop();
        logout = steps.logout();
    } while (logout == QLatin1String("1"));
    return passes;
}
