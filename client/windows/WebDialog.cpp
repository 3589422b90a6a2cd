#include "WebDialog.h"

#include "web/WebBrowser.h"

#include <QHBoxLayout>
#include <QMetaObject>
#include <QSizePolicy>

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
    : QDialog(parent), localData(localData_), runtimeData(runtimeData_), ui(new Ui_QWebDialog)
{
    setAttribute(Qt::WA_MouseTracking, true);
    ui->setupUi(this);
    connect(ui->web, &QWebBrowser::SgnCanLoad, this, &QWebDialog::OnWebCanLoad, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnCanClose, this, &QWebDialog::OnWebCanClose, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadEnd, this, &QWebDialog::SgnLoadComplete, Qt::QueuedConnection);
    connect(ui->web, &QWebBrowser::SgnLoadError, this, &QWebDialog::SgnLoadError, Qt::QueuedConnection);
    ui->web->SetJavaScriptBackend(this);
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

void QWebDialog::OnQuery(const QString& name, const QString& params, QString& result)
{
    Q_UNUSED(name);
    Q_UNUSED(params);
    Q_UNUSED(result);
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
