#include "windows/LoginDialog.h"
#include "app/LocalData.h"
#include "app/RuntimeData.h"
#include "web/WebBrowser.h"
#include "windows/LoginRecord.h"

#include <QDateTime>
#include <QDebug>

QLoginDialog::QLoginDialog(QLocalData* settings, QRuntimeData* runtime, QWidget* parent)
    : QWebDialog(settings, runtime, parent)
{
    connect(this, &QLoginDialog::SgnClientInitComplete, this, &QLoginDialog::OnClientInitComplete);
    connect(this, &QWebDialog::SgnLoadComplete, this, &QLoginDialog::OnLoadComplete);
    connect(this, &QWebDialog::SgnLoadError, this, &QLoginDialog::OnLoadError);
    setWindowTitle(QStringLiteral("Ovantis"));
    resize(330, 500);
}

int QLoginDialog::ParseLoginParams(const QString& params, QString* user, QString* password, bool* autoLogin)
{
    return LoginRecord::Parse(params, user, password, autoLogin);
}

void QLoginDialog::OnLoadComplete()
{
    pageLoaded = true;
    qDebug() << "login complete:" << pageLoaded;
}

void QLoginDialog::OnLoadError(int, QString, QString)
{
    pageLoadOk = false;
    qDebug() << "login result:" << pageLoadOk;
}

void QLoginDialog::OnClientInitComplete()
{
    GetBrowser()->PrepareToCloseBrowser();
}

void QLoginDialog::OnWebCanClose()
{
    browserClosed = true;
    if (loginDone)
        accept();
    else
        reject();
}

int QLoginDialog::ExecOrResult()
{
    if (browserClosed)
        return result();
    return exec();
}

void QLoginDialog::OnQuery(const QString& name, const QString& params, QString& result)
{
    if (name == QLatin1String("LoginComplete")) {
        LoginComplete(params);
    } else if (name == QLatin1String("CloseFrame")) {
        GetBrowser()->PrepareToCloseBrowser();
    } else {
        QWebDialog::OnQuery(name, params, result);
    }
}

void QLoginDialog::LoginComplete(const QString& params)
{
    // Text that does not parse still completes the login, with empty values.
    QString user("");
    QString password("");
    bool autoLogin = false;
    ParseLoginParams(params, &user, &password, &autoLogin);
    loginDone = true;
    if (runtimeData != nullptr) {
        runtimeData->Set(QStringLiteral("username"), user);
        runtimeData->Set(QStringLiteral("password"), password);
    }
    if (localData != nullptr) {
        localData->Set(QStringLiteral("user/auto"), LoginRecord::AutoRecord(user, password, autoLogin));
        localData->Save();
    }
    UpdateUserHistory(params);
    emit SgnClientInitComplete(user, password, autoLogin);
}

void QLoginDialog::UpdateUserHistory(const QString& params)
{
    if (params.isEmpty() || localData == nullptr)
        return;
    QString user("");
    QString password;
    bool autoLogin = false;
    ParseLoginParams(params, &user, &password, &autoLogin);
    // A copy, read without the path walk that would add a missing member.
    const Json::Value& root = localData->Root();
    const Json::Value history =
        root.isObject() && root["user"].isObject() ? root["user"]["history"] : Json::Value();
    Json::Value updated;
    if (!LoginRecord::UpdatedHistory(history, user, QDateTime::currentSecsSinceEpoch(), updated))
        return;
    localData->Set(QStringLiteral("user/history"), updated);
    localData->Save();
}
