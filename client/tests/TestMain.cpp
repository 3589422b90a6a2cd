// One application object for the whole test run: widgets and the web engine
// need it, and the web engine cannot be started twice in one process.
#include "tests/PlatformFakes.h"

#include <QApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    // Test discovery runs this at build time, where no display is set.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qEnvironmentVariableIsEmpty("QTWEBENGINE_DISABLE_SANDBOX"))
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    ScopedPlatformFakes::InstallInert();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
