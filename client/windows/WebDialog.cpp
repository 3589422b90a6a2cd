#include "WebDialog.h"

#include "app/JsonText.h"
#include "app/LocalData.h"
#include "web/BridgeAccess.h"
#include "web/WebBrowser.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QIcon>
#include <QMetaObject>
#include <QSizePolicy>

namespace {

// A setting read without the store's path walk, which would add the member
// (as null) to the file when it is missing.
QString settingText(const Json::Value& root, const char* group, const char* name)
{
    if (!root.isObject() || !root[group].isObject())
        return QString();
    return JsonText::textOf(root[group][name]);
}

} // namespace

void Ui_QWebDialog::setupUi(QDialog* dialog)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(QStringLiteral("QWebDialog"));
    dialog->resize(684, 584);
    dialog->setWindowTitle(QStringLiteral("QWebDialog"));
    horizontalLayout = new QHBoxLayout(dialog);
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    horizontalLayout->setSpacing(0);
    horizontalLayout->setContentsMargins(0, 0, 0, 0);
    web = new QWebBrowser(dialog);
    web->setObjectName(QStringLiteral("web"));
    QSizePolicy policy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    web->setSizePolicy(policy);
    web->setMinimumSize(0, 0);
    web->setMaximumSize(65536, 65536);
    horizontalLayout->addWidget(web);
    QMetaObject::connectSlotsByName(dialog);
}

QWebDialog::QWebDialog(QLocalData* localData_, QRuntimeData* runtimeData_, QWidget* parent)
    : QDialog(parent), localData(localData_), runtimeData(runtimeData_), ui(new Ui_QWebDialog),
      dispatcher(PageCommandDispatcher::WebDialogBase,
                 PageCommandContext{localData_, runtimeData_, &tools, this, this, {}, QString()})
{
    setAttribute(Qt::WA_MouseTracking, true);
    ui->setupUi(this);
    connect(ui->web, &QWebBrowser::SgnCanLoad, this, &QWebDialog::OnWebCanLoad, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnCanClose, this, &QWebDialog::OnWebCanClose, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadEnd, this, &QWebDialog::SgnLoadComplete, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadError, this, &QWebDialog::SgnLoadError, Qt::QueuedConnection);
    ui->web->SetJavaScriptBackend(this);
    if (localData) {
        // Unless the host has done so, the first page window (the login
        // window) fixes which service may use the page bridge, as the
        // settings name it before any page could change them.
        if (QBridgeAccess::ServiceDomain().isEmpty())
            QBridgeAccess::SetServiceDomain(settingText(localData->Root(), "url", "Domain"));
        const QString icon = JsonText::textOf(localData->Get(QStringLiteral("skin/trayIcon")));
        setWindowIcon(QIcon(QCoreApplication::applicationDirPath() + icon));
    }
    setWindowFlags(Qt::WindowFlags(kWindowFlags));
}

QWebDialog::~QWebDialog()
{
    delete ui;
}

QWebBrowser* QWebDialog::GetBrowser() const
{
    return ui->web;
}

int QWebDialog::LoadUrl(QString url)
{
    if (browserReady)
        ui->web->LoadUrl(url);
    else
        pendingUrl = url;
    return 0;
}

QWidget* QWebDialog::PageWidget()
{
    return this;
}

void QWebDialog::RunPageScript(const QString& script, bool mainFrameOnly)
{
    RunJavaScript(script, mainFrameOnly);
}

void QWebDialog::PageGoBack()
{
    ui->web->GoBack();
}

void QWebDialog::PageGoForward()
{
    ui->web->GoFoward();
}

void QWebDialog::OnQuery(const QString& name, const QString& params, QString& result)
{
    dispatcher.Dispatch(name, params, result);
}

void QWebDialog::RunJavaScript(QString script, bool mainFrameOnly)
{
    ui->web->RunJavaScript(script, mainFrameOnly);
}

void QWebDialog::RunJavaScript(QString script)
{
    RunJavaScript(script, true);
}

void QWebDialog::OnWebCanLoad()
{
    browserReady = true;
    if (!pendingUrl.isEmpty()) {
        LoadUrl(pendingUrl);
        pendingUrl.clear();
    }
}

void QWebDialog::OnWebCanClose()
{
    close();
}
