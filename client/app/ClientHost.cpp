#include "app/ClientHost.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "app/ProgramIcon.h"
#include "app/ServiceDomain.h"
#include "web/BridgeAccess.h"
#include "web/PageScript.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFont>
#include <QIcon>
#include <QMessageBox>
#include <QPushButton>
#include <QSharedMemory>
#include <QStandardPaths>
#include <QTimer>
#include <QUrl>
#include <QWidget>

namespace {

QClientHost*& instanceSlot()
{
    static QClientHost* host = nullptr;
    return host;
}

} // namespace

QClientHost::QClientHost(QObject* parent)
    : QRuntimeData(parent), sharedMemory(new QSharedMemory(QStringLiteral("SunvalePro"), this)),
      localData(new QLocalData(this))
{
}

QClientHost::~QClientHost()
{
    // The last Stop has ended the main window; the proxy belongs to its maker.
}

QClientHost* QClientHost::Instance()
{
    QClientHost*& host = instanceSlot();
    if (host == nullptr)
        host = new QClientHost();
    return host;
}

void QClientHost::DestroyInstance()
{
    QClientHost*& host = instanceSlot();
    delete host;
    host = nullptr;
}

void QClientHost::Init()
{
    // The program's own folder, not argv[0] against the current folder: main
    // has already moved the current folder there.
    Init(QCoreApplication::applicationDirPath(),
         QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation));
}

void QClientHost::Init(const QString& appDir, const QString& userConfigDir)
{
    const QLocalData::Location location = QLocalData::Locate(appDir, userConfigDir);
    settingsFile = location.readFrom;
    ownSettingsFile = location.saveTo;
    settingsFileFound = QFile::exists(location.readFrom);
    const bool read = localData->Read(location.readFrom);
    if (read && location.saveTo != location.readFrom) {
        localData->SetFilePath(location.saveTo);
    } else if (!read && !QFile::exists(location.readFrom) && !QFile::exists(location.saveTo)) {
        // No file at all yet: let the first save make one. A file that exists
        // but does not parse is left alone for whoever repairs it.
        localData->SetFilePath(location.saveTo);
    }
    // Only the service named by the settings read at start may use the page
    // bridge; a page that later changes url/Domain does not widen that.
    QBridgeAccess::SetServiceDomain(JsonText::textOf(localData->Get(QStringLiteral("url/Domain"))));
}

QString QClientHost::Get(QString key)
{
    return runtime.value(key, QString(""));
}

void QClientHost::Set(QString key, QString value)
{
    runtime.insert(key, value);
    emit SgnChanged(key);
}

int QClientHost::GetCryptServerPort()
{
    return pictureProxy != nullptr ? pictureProxy->ServerPort() : 0;
}

QString QClientHost::PageUrl(const QString& page)
{
    return PageUrlOf(localData, page);
}

QString QClientHost::PageUrlOf(QLocalData* settings, const QString& page)
{
    QString domain;
    if (settings == nullptr || ServiceDomain::check(settings->Root(), &domain) != ServiceDomain::Fault::None)
        return QString();
    const QString url =
        QStringLiteral("%1%2%3%4")
            .arg(QStringLiteral("https://"), domain, QStringLiteral("/brimvat.or/pcclient-res/"), page);
    if (url.startsWith(QLatin1String("http")) || url.startsWith(QLatin1String("file")))
        return url;
    // From the program's folder, never from wherever the program was started.
    return QUrl::fromLocalFile(QCoreApplication::applicationDirPath() + QLatin1Char('/') + url).toString();
}

bool QClientHost::FirstInstall()
{
    return JsonText::boolOf(localData->Get(QStringLiteral("config/firstinstall")));
}

void QClientHost::Wait(int milliseconds)
{
    // Sleeps between rounds of events instead of spinning, so the browser's
    // own processes keep a core.
    QEventLoop loop;
    QTimer::singleShot(milliseconds, &loop, &QEventLoop::quit);
    loop.exec();
}

bool QClientHost::ShowLogin(QObject* app)
{
    Q_UNUSED(app);
    if (!windows.createLogin)
        return false;
    // A missing or broken service address is the settings' fault, not the
    // network's: say so before any window or browser could look a host up.
    QString domain;
    const ServiceDomain::Fault fault = ServiceDomain::check(localData->Root(), &domain);
    if (fault != ServiceDomain::Fault::None) {
        ShowSettingsError(!settingsFileFound && fault == ServiceDomain::Fault::Missing
                              ? ServiceDomain::noFileMessage(ownSettingsFile)
                              : ServiceDomain::message(fault, domain, settingsFile));
        return false;
    }
    ILoginWindow* login = windows.createLogin(localData, this);
    if (login == nullptr)
        return false;
    const QString url = PageUrl(QStringLiteral("login.html"));
    const bool firstInstall = FirstInstall();
    qDebug() << "[Client] Login Dialog Url: " << url;
    login->LoadUrl(url);

    QElapsedTimer clock;
    clock.start();
    const int loadLimit = firstInstall ? timings.loginLoadFirstInstallMs : timings.loginLoadMs;
    bool loaded = login->PageLoaded();
    while (!loaded && clock.elapsed() < loadLimit) {
        Wait(10);
        loaded = login->PageLoaded();
    }
    if (!loaded || !login->PageLoadOk()) {
        ShowNetworkError();
        delete login;
        return false;
    }

    clock.restart();
    const int settle = firstInstall ? timings.loginSettleFirstInstallMs : timings.loginSettleMs;
    while (clock.elapsed() < settle)
        Wait(static_cast<int>(std::min<qint64>(10, settle - clock.elapsed())));

    if (windows.setActivationWindow && login->Window() != nullptr)
        windows.setActivationWindow(login->Window()->window());
    login->RunJavaScript(PageScript::message(PageScript::FiveTabs, QStringLiteral("Login"), QString("")),
                         false);
    const int answer = login->Exec();
    delete login;
    return answer == 1;
}

bool QClientHost::Run(QObject* app)
{
    if (mainWindow != nullptr)
        return false;
    if (pictureProxy != nullptr)
        pictureProxy->Start();
    Set(QStringLiteral("logout"), QStringLiteral("0"));
    if (!ShowLogin(app))
        return false;
    if (!windows.createMain)
        return false;
    mainWindow = windows.createMain(localData, this);
    if (mainWindow == nullptr)
        return false;
    QWidget* widget = mainWindow->Widget();
    connect(widget, SIGNAL(SgnLoadComplete(int)), this, SLOT(OnLoadComplete(int)), Qt::QueuedConnection);
    connect(widget, SIGNAL(SgnLoadError(int, QString, QString)), this,
            SLOT(OnLoadError(int, QString, QString)), Qt::QueuedConnection);
    mainWindow->LoadUrl(PageUrl(QStringLiteral("index.html")));
    if (windows.setActivationWindow)
        windows.setActivationWindow(widget);
    return true;
}

void QClientHost::OnLoadComplete(int status)
{
    Q_UNUSED(status);
    if (mainWindow == nullptr || sender() == nullptr || sender() != mainWindow->Widget())
        return;
    if (FirstInstall()) {
        Wait(timings.firstInstallShowDelayMs);
        localData->SetJson(QStringLiteral("config/firstinstall"), QStringLiteral("0"));
        localData->Save();
    }
    // The wait ran events; the pass may have ended meanwhile.
    if (mainWindow != nullptr)
        mainWindow->Widget()->show();
}

void QClientHost::OnLoadError(int code, QString failedUrl, QString errorText)
{
    Q_UNUSED(code);
    Q_UNUSED(failedUrl);
    Q_UNUSED(errorText);
}

void QClientHost::Stop()
{
    if (mainWindow != nullptr) {
        IMainWindow* window = mainWindow;
        mainWindow = nullptr;
        delete window;
    }
    if (pictureProxy != nullptr)
        pictureProxy->Close();
}

void QClientHost::ShowNetworkError()
{
    if (networkErrorHandler) {
        networkErrorHandler();
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, tr("Prompt"), tr("Network is not good, please check network!"),
                    QMessageBox::NoButton, nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    QFont font(QStringLiteral("Microsoft YaHei"), 10);
    font.setWeight(QFont::Light);
    box.setFont(font);
    box.setWindowIcon(ProgramIcon(localData));
    QPushButton* ok = box.addButton(tr("OK"), QMessageBox::AcceptRole);
    ok->setIcon(QIcon(QStringLiteral(":/skin/bin/skin/72x72.png")));
    box.exec();
}

void QClientHost::ShowSettingsError(const QString& text)
{
    qWarning().noquote() << "[Client] Settings error:"
                         << QString(text).replace(QLatin1Char('\n'), QLatin1Char(' '));
    settingsFailed = true;
    if (settingsErrorHandler) {
        settingsErrorHandler(text);
        return;
    }
    QMessageBox box(QMessageBox::Warning, tr("Prompt"), text, QMessageBox::NoButton, nullptr,
                    Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
    box.addButton(tr("OK"), QMessageBox::AcceptRole);
    box.exec();
}

bool QClientHost::IsAnotherInstanceRunning()
{
    for (int i = 0; i < 2; ++i) {
        if (sharedMemory->attach(QSharedMemory::ReadOnly))
            sharedMemory->detach();
    }
    return !sharedMemory->create(1, QSharedMemory::ReadWrite);
}

bool QClientHost::SaveLocalData()
{
    return localData->Save();
}

void QClientHost::SetWindows(Windows newWindows)
{
    windows = std::move(newWindows);
}

void QClientHost::SetPictureProxy(IPictureProxy* proxy)
{
    pictureProxy = proxy;
}

void QClientHost::SetTimings(const Timings& newTimings)
{
    timings = newTimings;
}

void QClientHost::SetNetworkErrorHandler(std::function<void()> handler)
{
    networkErrorHandler = std::move(handler);
}

void QClientHost::SetSettingsErrorHandler(std::function<void(const QString&)> handler)
{
    settingsErrorHandler = std::move(handler);
}
