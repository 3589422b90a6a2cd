#pragma once

#include "app/RuntimeData.h"
#include "windows/MainFrameServices.h"

#include <QMap>
#include <QPointer>
#include <QStringList>

#include <functional>
#include <memory>
#include <string>
#include <vector>

// A runtime store that keeps what it is given.
class MapRuntimeData : public QRuntimeData
{
public:
    QString Get(QString key) override { return values.value(key, QString("")); }
    void Set(QString key, QString value) override { values.insert(key, value); }
    QMap<QString, QString> values;
};

struct PortCalls
{
    std::vector<std::string> inits;
    QStringList opened;
    QStringList queried;
    int readyPort = 0;
};

class FakePortClient : public IPortClient
{
public:
    explicit FakePortClient(PortCalls* calls_) : calls(calls_) {}
    void Init(const std::string& host, int port, const std::string& key) override
    {
        calls->inits.push_back(host + ":" + std::to_string(port) + "/" + key);
    }
    int OpenPort(const QString& device, int port) override
    {
        calls->opened << device + QLatin1Char(':') + QString::number(port);
        return 1;
    }
    int QueryPort(const QString& device, int port, int& localPort) override
    {
        calls->queried << device + QLatin1Char(':') + QString::number(port);
        if (calls->readyPort != 0)
            localPort = calls->readyPort;
        return 0;
    }
    PortCalls* calls;
};

struct PushCalls
{
    int created = 0;
    int started = 0;
    int stopped = 0;
    int destroyed = 0;
    QString address;
    std::function<void(const std::string&)> push;
    std::function<void(const std::string&)> clientId;
};

class FakePushClient : public IPushClient
{
public:
    explicit FakePushClient(PushCalls* calls_) : calls(calls_) { ++calls->created; }
    ~FakePushClient() override { ++calls->destroyed; }
    void SetHandlers(std::function<void(const std::string&)> push,
                     std::function<void(const std::string&)> clientId) override
    {
        calls->push = std::move(push);
        calls->clientId = std::move(clientId);
    }
    void Start() override { ++calls->started; }
    void Stop() override { ++calls->stopped; }
    PushCalls* calls;
};

// A clock for the calls made through runLater: nothing runs until the test
// moves time on.
class ManualTimers
{
public:
    void Add(int ms, QObject* context, std::function<void()> callback)
    {
        calls.push_back({now + ms, context, std::move(callback)});
    }
    // Moves time on by `ms` and runs, in the order they fall due, the calls
    // whose time has come and whose context is still there.
    void Advance(int ms)
    {
        now += ms;
        for (;;) {
            auto next = calls.end();
            for (auto it = calls.begin(); it != calls.end(); ++it) {
                if (it->due <= now && (next == calls.end() || it->due < next->due))
                    next = it;
            }
            if (next == calls.end())
                return;
            Call call = std::move(*next);
            calls.erase(next);
            if (call.context != nullptr)
                call.callback();
        }
    }

private:
    struct Call
    {
        qint64 due;
        QPointer<QObject> context;
        std::function<void()> callback;
    };
    qint64 now = 0;
    std::vector<Call> calls;
};

// Replaces the main window's services for one test and puts the previous set back.
class ScopedMainFrameServices
{
public:
    ScopedMainFrameServices() : saved(MainFrameServices::Current())
    {
        MainFrameServices& services = MainFrameServices::Current();
        services.createPortClient = [this] { return std::make_unique<FakePortClient>(&port); };
        services.createPushClient = [this](QLocalData*, const QString& address) {
            push.address = address;
            return std::make_unique<FakePushClient>(&push);
        };
        services.createPictureDownloader = nullptr;
        services.chooseFolder = [this](QWidget*, const QString& caption, const QString& folder) {
            dialogs << caption + QLatin1Char('|') + folder;
            return chosen;
        };
        services.chooseSaveFile = [this](QWidget*, const QString& caption, const QString& folder,
                                         const QString& filter) {
            dialogs << caption + QLatin1Char('|') + folder + QLatin1Char('|') + filter;
            return chosen;
        };
        services.endPass = [this] { ++passesEnded; };
        services.showNetworkError = [this] { ++networkErrors; };
        services.runLater = [this](int ms, QObject* context, std::function<void()> callback) {
            timers.Add(ms, context, std::move(callback));
        };
    }
    ~ScopedMainFrameServices() { MainFrameServices::Current() = saved; }

    MainFrameServices saved;
    PortCalls port;
    PushCalls push;
    QStringList dialogs;
    QString chosen;
    int passesEnded = 0;
    int networkErrors = 0;
    ManualTimers timers;
};
