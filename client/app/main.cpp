#include "app/ClientHost.h"
#include "app/CommandLine.h"
#include "app/InstanceGuard.h"
#include "app/LoginLoop.h"
#include "app/ProgramIdentity.h"
#include "app/ProgramWindows.h"
#include "app/SingleApplication.h"
#include "app/StartChecks.h"
#include "web/Web.h"
#include "web/WebConfig.h"

#include <QCoreApplication>
#include <QDebug>
#include <QDir>
#include <QElapsedTimer>
#include <QFont>
#include <QThread>
#include <QTranslator>

#include <array>
#include <cstdio>
#include <memory>

namespace {

// Set to 1 to accept a certificate error of https://127.0.0.1 (and of no
// other host): for running against a local stand-in of the service that
// serves its pages with a certificate of its own. Off unless set.
const char* const kAcceptLoopbackCertificate = "OVANTIS_ACCEPT_LOOPBACK_CERTIFICATE";

// How long a restarted copy waits for the copy before it to end.
constexpr qint64 kOldCopyWaitMs = 20000;

} // namespace

int main(int argc, char** argv)
{
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    if (CommandLine::AsksForAnswer(arguments)) {
        if (CommandLine::AsksForToolkitOptions(arguments)) {
            // The toolkit lists its own options only to a widget application;
            // the minimal platform gives one without a display.
            int listingArgc = 1;
            std::array<char*, 2> listingArgv = {argv[0], nullptr};
            qputenv("QT_QPA_PLATFORM", "minimal");
            // Its warnings about what the minimal platform lacks are no answer.
            qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
            QApplication listing(listingArgc, listingArgv.data());
            CommandLine::ShowHelpWithToolkitOptions(arguments.first());
        }
        // A plain application object: no display, no single-instance name.
        QCoreApplication answering(argc, argv);
        const CommandLine::Answer answer = CommandLine::Respond(arguments, QStringLiteral(KORVEL_VERSION));
        std::fputs(answer.out.toLocal8Bit().constData(), stdout);
        std::fputs(answer.err.toLocal8Bit().constData(), stderr);
        return answer.exitCode;
    }

    // Every start, by the command or by the restart helper, uses the same
    // folders and window class.
    ProgramIdentity::Apply();
    const StartChecks::Environment environment = StartChecks::Current();
    if (StartChecks::RefusesRoot(environment)) {
        StartChecks::Tell(StartChecks::RootMessage(), environment, argc, argv);
        return StartChecks::kCannotStart;
    }

    // The compiled-in pictures live in the client library; pull them in.
    Q_INIT_RESOURCE(program);
    // The web engine shares its GL contexts with the widgets.
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // One application object for the whole run: the web engine cannot be
    // started a second time in one process, so every login pass runs in it.
    auto* app = new SingleApplication(argc, argv);
    QDir::setCurrent(QCoreApplication::applicationDirPath());

    const std::array<const char*, 3> translations = {":/skin/Ovantis_en.qm", ":/skin/viewkitdll_en.qm",
                                                     ":/skin/gridshell_en.qm"};
    std::array<std::unique_ptr<QTranslator>, 3> translators;
    for (size_t i = 0; i < translations.size(); ++i) {
        translators[i] = std::make_unique<QTranslator>();
        // A translation that does not load leaves its texts as they are.
        if (!translators[i]->load(QString::fromLatin1(translations[i]), QString(), QString(), QString()))
            qDebug() << "no translation" << translations[i];
    }
    QApplication::setFont(QFont(QStringLiteral("wenquanyi"), 10));
    for (const auto& translator : translators)
        QCoreApplication::installTranslator(translator.get());

    const QString firstArgument = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString();
    if (LoginLoop::RefusesStart(app->isRunning(), firstArgument))
        return 0;
    if (app->isRunning()) {
        app->Guard()->TakeOverWhenFree();
        // The copy before this one (a logout's restart) is still shutting its
        // web engine down on the same profile folder, and two engines on one
        // profile fail each other's loads: this copy's engine starts once the
        // other has let its name go, or after a bound.
        QElapsedTimer waited;
        waited.start();
        while (app->isRunning() && waited.elapsed() < kOldCopyWaitMs) {
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
    }

    QWebConfig config;
    // The plug-in lies beside the program; this engine only records its path.
    config.pluginPaths << QCoreApplication::applicationDirPath() + QStringLiteral("/Tavelin.dll");
    config.acceptLoopbackCertificates = qgetenv(kAcceptLoopbackCertificate) == "1";
    if (config.acceptLoopbackCertificates)
        qWarning("%s=1: certificate errors of https://127.0.0.1 are accepted", kAcceptLoopbackCertificate);
    auto web = std::make_unique<QWeb>(config);

    QClientHost* host = QClientHost::Instance();
    host->Init();
    host->SetWindows(ProgramWindows(app));
    InstallProgramServices(host);

    LoginLoop::Steps steps;
    steps.run = [host, app] { return host->Run(app); };
    steps.exec = [] { return QApplication::exec(); };
    steps.stop = [host] { host->Stop(); };
    steps.logout = [host] { return host->Get(QStringLiteral("logout")); };
    LoginLoop::Run(steps);
    const bool settingsFailed = host->SettingsFailed();

    // Every page is gone with the windows; the engine goes before the
    // application object it lives in.
    QClientHost::DestroyInstance();
    web->Shutdown();
    web.reset();
    delete app;
    return settingsFailed ? StartChecks::kCannotStart : 0;
}
