#pragma once

#include "WebConfig.h"

#include <QObject>
#include <QString>

#include <memory>

class QWebEngineProfile;
class DummyCefApp;

// The life of the embedded web engine in this process. The engine runs inside
// Qt's event loop on the GUI thread, so every page call and page event
// arrives there; its profile keeps the pages' storage on disk between runs.
// Nothing pumps it: the engine posts its own work to that loop, and an idle
// program sleeps.
//
// One QWeb serves the whole process (the engine cannot be started twice);
// the browsers find it through Instance(). Every page must be gone before
// Shutdown, which drops the profile.
class QWeb : public QObject
{
    Q_OBJECT
public:
    static constexpr const char* kUserAgent = "NMQT-PC-Client";
    static constexpr const char* kLocale = "zh-CN";

    explicit QWeb(const QWebConfig& config);
    ~QWeb() override;

    // The engine of this process; null before the first QWeb and after it is gone.
    static QWeb* Instance();

    const QWebConfig& Config() const;
    // The profile every browser uses; null after Shutdown.
    QWebEngineProfile* Profile() const;
    // The folder the profile lives in.
    QString ProfilePath() const;

    // The cache folder for a configuration: its cachePath, or "cache_path/"
    // in the user's data folder.
    static QString CachePathFor(const QWebConfig& config);

    virtual void Shutdown();

private:
    struct State
    {
        std::unique_ptr<DummyCefApp> application;
    };
    std::unique_ptr<State> state_;
    QWebConfig config_;
    QString profilePath_;
    QWebEngineProfile* profile_ = nullptr;
};
