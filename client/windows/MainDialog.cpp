#include "windows/MainDialog.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/ToolBarWidget.h"

#include <QCoreApplication>
#include <QIcon>
#include <QMetaObject>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace {

const char* const kUserPicture = "UserDefined.jpg";
const char* const kDefaultPicture = "avatar.png";

} // namespace

void Ui_MainDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("MainDialog"));
    dialog->resize(567, 488);
    dialog->setWindowTitle(QStringLiteral("Ovantis"));
    verticalLayout = new QVBoxLayout(dialog);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    wgtToolBar = new ToolBarWidget(dialog);
    wgtToolBar->setObjectName(QStringLiteral("wgtToolBar"));
    wgtToolBar->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
    wgtToolBar->setMinimumSize(0, 50);
    verticalLayout->addWidget(wgtToolBar);
    web = new QWebBrowser(dialog);
    web->setObjectName(QStringLiteral("web"));
    web->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding));
    verticalLayout->addWidget(web);
    QMetaObject::connectSlotsByName(dialog);
}

MainDialog::MainDialog(QLocalData* localData_, QRuntimeData* runtimeData_, QWidget* parent)
    : StyledDialog(parent), localData(localData_), runtimeData(runtimeData_), ui(new Ui_MainDialog),
      dispatcher(PageCommandDispatcher::MainDialogBase,
                 PageCommandContext{localData_, runtimeData_, &tools, this, this, {}, QString()})
{
    ui->setupUi(this);
    connect(ui->web, &QWebBrowser::SgnCanLoad, this, &MainDialog::OnWebCanLoad, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnCanClose, this, &MainDialog::OnWebCanClose, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadEnd, this, &MainDialog::OnBrowserLoadEnd, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadError, this, &MainDialog::OnBrowserLoadError, Qt::QueuedConnection);
    connect(this, &StyledDialog::SignalIsMoving, this, &MainDialog::OnWindowMoved);
    ui->web->SetJavaScriptBackend(this);
    if (localData != nullptr) {
        const QString icon = JsonText::textOf(localData->Get(QStringLiteral("skin/trayIcon")));
        setWindowIcon(QIcon(QCoreApplication::applicationDirPath() + icon));
    }
}

MainDialog::~MainDialog()
{
    // The downloader abandons its transfer before the tool bar it reports to goes.
    picDownloader.reset();
    delete ui;
}

QWebBrowser* MainDialog::GetBrowser() const
{
    return ui->web;
}

ToolBarWidget* MainDialog::GetToolBar() const
{
    return ui->wgtToolBar;
}

QWidget* MainDialog::PageWidget()
{
    return this;
}

void MainDialog::RunPageScript(const QString& script, bool mainFrameOnly)
{
    RunJavaScript(script, mainFrameOnly);
}

void MainDialog::PageGoBack()
{
    ui->web->GoBack();
}

void MainDialog::PageGoForward()
{
    ui->web->GoFoward();
}

int MainDialog::LoadUrl(QString url)
{
    if (browserReady)
        ui->web->LoadUrl(url);
    else
        pendingUrl = url;
    return 0;
}

void MainDialog::RunJavaScript(QString script, bool mainFrameOnly)
{
    ui->web->RunJavaScript(script, mainFrameOnly);
}

void MainDialog::RunJavaScript(QString script)
{
    RunJavaScript(script, true);
}

void MainDialog::OnWebCanLoad()
{
    browserReady = true;
    if (!pendingUrl.isEmpty()) {
        LoadUrl(pendingUrl);
        pendingUrl.clear();
    }
}

void MainDialog::OnWebCanClose()
{
    close();
}

void MainDialog::OnWindowMoved(bool moving)
{
    RunJavaScript(PageScript::message(PageScript::FiveTabs, QStringLiteral("MoveFrame"),
                                      moving ? QStringLiteral("Start") : QStringLiteral("Stop")),
                  true);
}

void MainDialog::OnBrowserLoadEnd(int httpStatusCode)
{
    if (loadFailed) {
        loadFailed = false;
        return;
    }
    emit SgnLoadComplete(httpStatusCode);
}

void MainDialog::OnBrowserLoadError(int errorCode, QString failedUrl, QString errorText)
{
    loadFailed = true;
    emit SgnLoadError(errorCode, failedUrl, errorText);
}

void MainDialog::OnUserPicDownloadFished(int result)
{
    ui->wgtToolBar->SetUserPicture(QString::fromLatin1(result == 0 ? kUserPicture : kDefaultPicture), true);
}

void MainDialog::UserPixUpdate(const QString& params)
{
    if (params.contains(QLatin1String("https://")) || params.contains(QLatin1String("http://"))) {
        // The old download is abandoned whole: only the newest reports.
        picDownloader.reset();
        if (MainFrameServices::Current().createPictureDownloader)
            picDownloader = MainFrameServices::Current().createPictureDownloader();
        if (!picDownloader) {
            OnUserPicDownloadFished(-1);
            return;
        }
        picDownloader->SetFileName(QString::fromLatin1(kUserPicture));
        picDownloader->SetUrl(params);
        picDownloader->Start([this](int result) { OnUserPicDownloadFished(result); });
    } else if (params == QLatin1String("img/avatar.png")) {
        ui->wgtToolBar->SetUserPicture(QString::fromLatin1(kDefaultPicture), true);
    } else {
        ui->wgtToolBar->SetUserPicture(params, false);
    }
}

bool MainDialog::DispatchOwn(const QString& name, const QString& params)
{
    ToolBarWidget* bar = ui->wgtToolBar;
    if (name == QLatin1String("UserPixUpdate")) {
        UserPixUpdate(params);
    } else if (name == QLatin1String("UserNameUpdate")) {
        bar->SetUserName(params);
    } else if (name == QLatin1String("NewMessge") || name == QLatin1String("NoMessage")) {
        bar->SetMessageIndicator(name == QLatin1String("NewMessge"));
    } else if (name == QLatin1String("NewSettings") || name == QLatin1String("NoSettings")) {
        bar->SetSettingsIndicator(name == QLatin1String("NewSettings"));
    } else if (name == QLatin1String("headShow")) {
        bar->show();
    } else if (name == QLatin1String("headHide")) {
        bar->hide();
    } else if (name == QLatin1String("DisableTitle") || name == QLatin1String("EnableTitle")) {
        const bool enable = name == QLatin1String("EnableTitle");
        bar->setEnabled(enable);
        SetMovable(this, enable);
    } else if (name == QLatin1String("ToSetting") || name == QLatin1String("ToMessage") ||
               name == QLatin1String("ToHome") || name == QLatin1String("Search") ||
               name == QLatin1String("ClickToMessage")) {
        RunJavaScript(PageScript::message(PageScript::SixTabs, name, params), true);
    } else {
        return false;
    }
    return true;
}

void MainDialog::OnQuery(const QString& name, const QString& params, QString& result)
{
    if (!DispatchOwn(name, params))
        dispatcher.Dispatch(name, params, result);
}
