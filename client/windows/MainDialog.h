#pragma once

#include "windows/BrowserDialog.h"
#include "windows/MainFrameServices.h"
#include "windows/StyledDialog.h"

#include <QString>

#include <memory>

class QLocalData;
class QRuntimeData;
class ToolBarWidget;
struct Ui_MainDialog;

// The base of the main window: a frameless skinned window holding the tool
// bar and the browser of the main page. It answers the main page's calls with
// the main-window command set (its own tool-bar commands, then the shared
// ones with six-tab page messages), loads its URL once the browser is ready
// and keeps the tool bar in step with what the page reports.
class MainDialog : public BrowserDialog<StyledDialog>
{
    Q_OBJECT
public:
    MainDialog(QLocalData* localData, QRuntimeData* runtimeData, QWidget* parent = nullptr);
    ~MainDialog() override;

    ToolBarWidget* GetToolBar() const;
    QLocalData* LocalData() const { return localData; }
    QRuntimeData* RuntimeData() const { return runtimeData; }

signals:
    void SgnLoadComplete(int httpStatusCode);
    void SgnLoadError(int errorCode, QString failedUrl, QString errorText);

public slots:
    void OnQuery(const QString& name, const QString& params, QString& result) override;
    void OnUserPicDownloadFished(int result);
    void OnWindowMoved(bool moving);

protected:
    void OnBrowserLoadEnd(int httpStatusCode) override;
    void OnBrowserLoadError(int errorCode, QString failedUrl, QString errorText) override;

    // True when the name was one of the main dialog's own commands.
    bool DispatchOwn(const QString& name, const QString& params);
    void UserPixUpdate(const QString& params);

    Ui_MainDialog* ui;
    std::unique_ptr<IUserPictureDownloader> picDownloader;

private:
    // A failed load ends with a load end of its own; that one is no page.
    bool loadFailed = false;
};
