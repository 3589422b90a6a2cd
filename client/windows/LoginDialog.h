#pragma once

#include "windows/WebDialog.h"

// The window of the service's login page. The page signs the user in by
// itself and reports it with "LoginComplete"; the window records the user,
// closes its browser and ends accepted. Any other end is a rejection.
class QLoginDialog : public QWebDialog
{
    Q_OBJECT
public:
    QLoginDialog(QLocalData* settings, QRuntimeData* runtime, QWidget* parent = nullptr);

    static int ParseLoginParams(const QString& params, QString* user, QString* password, bool* autoLogin);
    void UpdateUserHistory(const QString& params);

    void OnQuery(const QString& name, const QString& params, QString& result) override;

    bool LoginDone() const { return loginDone; }
    bool PageLoaded() const { return pageLoaded; }
    bool PageLoadOk() const { return pageLoadOk; }
    // The browser has closed and the window has its answer.
    bool BrowserClosed() const { return browserClosed; }
    // Runs the window modally, unless its browser closed already: then the
    // answer it recorded is the result (1 accepted, 0 rejected).
    int ExecOrResult();

signals:
    void SgnClientInitComplete(QString user, QString password, bool autoLogin);

public slots:
    void OnWebCanClose() override;
    void OnClientInitComplete();
    void OnLoadComplete();
    void OnLoadError(int errorCode, QString failedUrl, QString errorText);

private:
    void LoginComplete(const QString& params);

    bool loginDone = false;
    bool pageLoaded = false;
    bool pageLoadOk = true;
    bool browserClosed = false;
};
