#include "windows/MainDialog.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/PageLayout.h"
#include "windows/ToolBarWidget.h"

#include <QMetaObject>
#include <QSizePolicy>
#include <QVBoxLayout>

namespace {

const char* const kUserPicture = "UserDefined.jpg";
const char* const kDefaultPicture = "avatar.png";

} // namespace

// The generated layout of the main window: the tool bar above the browser.
struct Ui_MainDialog
{
    QVBoxLayout* verticalLayout = nullptr;
    ToolBarWidget* wgtToolBar = nullptr;
    QWebBrowser* web = nullptr;

    void setupUi(QDialog* dialog);
};

void Ui_MainDialog::setupUi(QDialog* dialog)
{
    PageLayout::NameWindow(dialog, QStringLiteral("MainDialog"), QSize(567, 488), QStringLiteral("Ovantis"));
    verticalLayout = new QVBoxLayout(dialog);
    PageLayout::Frame(verticalLayout, QStringLiteral("verticalLayout"));
    wgtToolBar = new ToolBarWidget(dialog);
    wgtToolBar->setObjectName(QStringLiteral("wgtToolBar"));
    wgtToolBar->setSizePolicy(QSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed));
    wgtToolBar->setMinimumSize(0, 50);
    verticalLayout->addWidget(wgtToolBar);
    web = PageLayout::AddBrowser(verticalLayout, dialog);
    QMetaObject::connectSlotsByName(dialog);
}

MainDialog::MainDialog(QLocalData* localData_, QRuntimeData* runtimeData_, QWidget* parent)
    : BrowserDialog(PageCommandDispatcher::MainDialogBase, localData_, runtimeData_, parent),
      ui(new Ui_MainDialog)
{
    ui->setupUi(this);
    AttachBrowser(ui->web);
    connect(this, &StyledDialog::SignalIsMoving, this, &MainDialog::OnWindowMoved);
}

MainDialog::~MainDialog()
{
    // The downloader abandons its transfer before the tool bar it reports to goes.
    picDownloader.reset();
    delete ui;
}

ToolBarWidget* MainDialog::GetToolBar() const
{
    return ui->wgtToolBar;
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
        BrowserDialog::OnQuery(name, params, result);
}
