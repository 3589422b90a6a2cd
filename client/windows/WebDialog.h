#pragma once

#include "windows/BrowserDialog.h"

#include <QDialog>
#include <QString>

class QLocalData;
class QRuntimeData;
struct Ui_QWebDialog;

// The base of the secondary windows that show one service page (login,
// message, tip, account): a frameless dialog whose only content is the
// browser. It answers its page's calls with the page-window command set (the
// shared commands, then createNonce, dmsRequestSign and transformInformation;
// its page messages use the seven-tab pair) and loads its URL once the
// browser is ready. Subclasses put their own commands in front of OnQuery and
// pass every other name here.
class QWebDialog : public BrowserDialog<QDialog>
{
    Q_OBJECT
public:
    // Window, frameless, system menu, minimise and maximise hints.
    static constexpr int kWindowFlags = 59393;

    QWebDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);
    ~QWebDialog() override;

signals:
    void SgnLoadComplete(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);

protected:
    void OnBrowserLoadEnd(int httpStatusCode) override { emit SgnLoadComplete(httpStatusCode); }
    void OnBrowserLoadError(int errorCode, QString failedUrl, QString errorText) override
    {
        emit SgnLoadError(errorCode, failedUrl, errorText);
    }

    Ui_QWebDialog* ui;
};
