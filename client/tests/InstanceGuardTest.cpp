#include "app/InstanceGuard.h"
#include "web/EventWait.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QLocalServer>

#include <gtest/gtest.h>

namespace {

QString uniqueName(const char* what)
{
    return QStringLiteral("korvel-guard-%1-%2")
        .arg(QLatin1String(what))
        .arg(QCoreApplication::applicationPid());
}

TEST(InstanceGuard, ASecondCopyIsRefusedAndTheFirstIsBroughtForward)
{
    InstanceGuard first(uniqueName("second"));
    int activations = 0;
    first.SetActivate([&] { ++activations; });
    EXPECT_FALSE(first.Probe());
    EXPECT_TRUE(first.IsListening());

    InstanceGuard second(uniqueName("second"));
    testing::internal::CaptureStderr();
    EXPECT_TRUE(second.Probe());
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(said, uniqueName("second").toStdString() + " already running.\n");
    EXPECT_TRUE(second.IsRunning());
    EXPECT_FALSE(second.IsListening());
    EXPECT_TRUE(waitUntil([&] { return activations == 1; }, 5000));
}

TEST(InstanceGuard, ANameLeftByACopyThatDiedIsTakenOver)
{
    const QString name = uniqueName("stale");
    // What a crashed copy leaves: the socket file, with nobody listening.
    {
        QLocalServer dead;
        dead.setSocketOptions(QLocalServer::UserAccessOption);
        ASSERT_TRUE(dead.listen(name));
        const QString file = dead.fullServerName();
        dead.close();
        QFile marker(file);
        if (!marker.exists()) {
            ASSERT_TRUE(marker.open(QIODevice::WriteOnly));
            marker.close();
        }
    }
    InstanceGuard guard(name);
    EXPECT_FALSE(guard.Probe());
    EXPECT_TRUE(guard.IsListening());
}

TEST(InstanceGuard, TheRestartedCopyTakesTheNameOverOnceTheOldOneIsGone)
{
    const QString name = uniqueName("restart");
    auto old = std::make_unique<InstanceGuard>(name);
    ASSERT_FALSE(old->Probe());
    InstanceGuard restarted(name);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(restarted.Probe());
    testing::internal::GetCapturedStderr();
    restarted.TakeOverWhenFree(20);
    // While the old copy runs the name stays its own.
    waitUntil([] { return false; }, 100);
    EXPECT_FALSE(restarted.IsListening());
    old.reset();
    EXPECT_TRUE(waitUntil([&] { return restarted.IsListening(); }, 5000));

    // From now on a third copy finds the restarted one.
    InstanceGuard third(name);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(third.Probe());
    testing::internal::GetCapturedStderr();
}

} // namespace
