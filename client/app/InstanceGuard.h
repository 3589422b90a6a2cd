#pragma once

#include <QObject>
#include <QString>

#include <functional>

class QLocalServer;
class QTimer;

// One running copy per name: a second copy finds the first by connecting to
// a local socket of that name, says so and stays out; the first, when it is
// knocked at, brings its window to the front.
class InstanceGuard : public QObject
{
    Q_OBJECT
public:
    static constexpr int kConnectWaitMs = 500;
    static constexpr int kKnockReadWaitMs = 1000;
    static constexpr int kTakeOverIntervalMs = 500;

    explicit InstanceGuard(QString serverName, QObject* parent = nullptr);
    ~InstanceGuard() override;

    // Looks for another copy; listens when there is none (taking over the
    // name an instance that died left behind). True when another copy runs.
    bool Probe();
    bool IsRunning() const { return running; }
    bool IsListening() const;
    QString ServerName() const { return serverName; }

    // Called when another copy knocks.
    void SetActivate(std::function<void()> activate) { activateHandler = std::move(activate); }

    // For a copy that was let in beside a running one (the restart after a
    // logout): keeps probing, and once the old copy is gone listens on the
    // name itself, so that no later start can run a second copy beside this.
    void TakeOverWhenFree(int intervalMs = kTakeOverIntervalMs);

public slots:
    void _newLocalConnection();

private slots:
    void OnTakeOverTick();

private:
    bool OtherAnswers();
    void Listen();

    QString serverName;
    bool running = false;
    QLocalServer* server = nullptr;
    QTimer* takeOverTimer = nullptr;
    std::function<void()> activateHandler;
};
