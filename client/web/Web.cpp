#include "Web.h"

#include "BridgeScript.h"
#include "DummyCefApp.h"

#include <QByteArray>
#include <QDebug>
#include <QDir>
#include <QStandardPaths>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>

namespace {

QWeb* g_instance = nullptr;

// Chromium reads its switches once, when the first profile starts the engine.
void addEngineSwitches()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const QByteArray wanted[] = {
        QByteArrayLiteral("--lang=") + QWeb::kLocale,
        // Page windows stay hidden for long stretches and their pages must
        // keep running (timers, push relays), as they did with the old engine.
        QByteArrayLiteral("--disable-background-timer-throttling"),
        QByteArrayLiteral("--disable-renderer-backgrounding"),
        QByteArrayLiteral("--disable-backgrounding-occluded-windows"),
    };
    for (const QByteArray& flag : wanted) {
        const QByteArray name = flag.left(flag.indexOf('=') < 0 ? flag.size() : flag.indexOf('=') + 1);
        if (!flags.contains(name))
            flags += (flags.isEmpty() ? "" : " ") + flag;
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
}

} // namespace

QWeb::QWeb(const QWebConfig& config) : state_(std::make_unique<State>()), config_(config)
{
    state_->application = std::make_unique<DummyCefApp>();
    g_instance = this;
    addEngineSwitches();
    for (const QString& plugin : config_.pluginPaths)
        qDebug() << "[QWeb] browser plug-in not loaded (unsupported):" << plugin;

    profilePath_ = CachePathFor(config_);
    QDir().mkpath(profilePath_);
    profile_ = new QWebEngineProfile(QStringLiteral("Ovantis"), this);
    profile_->setPersistentStoragePath(profilePath_);
    profile_->setCachePath(QDir(profilePath_).filePath(QStringLiteral("cache")));
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::AllowPersistentCookies);
    profile_->setHttpUserAgent(QString::fromLatin1(kUserAgent));
    profile_->setHttpAcceptLanguage(QString::fromLatin1(kLocale));

    QWebEngineScript bridge;
    bridge.setName(QStringLiteral("native-bridge"));
    bridge.setInjectionPoint(QWebEngineScript::DocumentCreation);
    bridge.setWorldId(QWebEngineScript::MainWorld);
    bridge.setRunsOnSubFrames(true);
    bridge.setSourceCode(BridgeScript::source(BridgeScript::marker()));
    profile_->scripts()->insert(bridge);
}

QWeb::~QWeb()
{
    delete profile_;
    profile_ = nullptr;
    state_.reset();
    if (g_instance == this)
        g_instance = nullptr;
}

QWeb* QWeb::Instance()
{
    return g_instance;
}

const QWebConfig& QWeb::Config() const
{
    return config_;
}

QWebEngineProfile* QWeb::Profile() const
{
    return profile_;
}

QString QWeb::ProfilePath() const
{
    return profilePath_;
}

QString QWeb::CachePathFor(const QWebConfig& config)
{
    if (!config.cachePath.isEmpty())
        return config.cachePath;
    QString base = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    if (base.isEmpty())
        base = QDir::homePath() + QStringLiteral("/.local/share/Ovantis");
    return base + QStringLiteral("/cache_path/");
}

void QWeb::Shutdown()
{
    // Every page must be gone by now: a page outliving its profile loses its
    // storage and the engine warns about it.
    delete profile_;
    profile_ = nullptr;
}
