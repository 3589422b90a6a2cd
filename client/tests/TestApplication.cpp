// One QApplication for the whole test binary: widgets, the web engine and the
// queued signals of every client test need it, and Qt allows only one per
// process (the web engine cannot even be started twice). Tests run without a
// display and, as root, without the browser's sandbox.

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>

#include <gtest/gtest.h>

namespace {

void setIfUnset(const char* name, const QByteArray& value)
{
    if (qEnvironmentVariableIsEmpty(name))
        qputenv(name, value);
}

class ApplicationEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        setIfUnset("QT_QPA_PLATFORM", "offscreen");
        setIfUnset("QTWEBENGINE_DISABLE_SANDBOX", "1");
        setIfUnset("QT_LOGGING_RULES", "qt.webenginecontext.info=false");
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        if (!QCoreApplication::instance())
            app_ = new QApplication(argc_, argv_);
    }

    void TearDown() override
    {
        delete app_;
        app_ = nullptr;
    }

private:
    int argc_ = 1;
    char name_[13] = "client_tests";
    char* argv_[2] = {name_, nullptr};
    QApplication* app_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const applicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

} // namespace
