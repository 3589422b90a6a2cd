// The main window's own page commands, in front of the main dialog's.

#include "app/JsonText.h"
#include "app/LocalData.h"
#include "app/RuntimeData.h"
#include "platform/Platform.h"
#include "web/PageScript.h"
#include "web/WebBrowser.h"
#include "windows/MainFrame.h"
#include "windows/MessageDialog.h"
#include "windows/PTZBtns.h"
#include "windows/PageAnswer.h"
#include "windows/TipDlg.h"
#include "windows/UserInfoDlg.h"

#include <QDebug>
#include <QFile>
#include <QGuiApplication>
#include <QScreen>
#include <QUrl>

#include <exception>

void QMainFrame::OnQuery(const QString& name, const QString& params, QString& result)
{
    qDebug("strName = %s", name.toLocal8Bit().constData());
    try {
        if (DispatchWindowCommand(name, params, result) || DispatchPageCommand(name, params, result))
            return;
    } catch (const std::exception& error) {
        // Nothing a page sends may end the process.
        qDebug() << "page command" << name << "failed:" << error.what();
        return;
    }
    MainDialog::OnQuery(name, params, result);
}

// Rows that act on the window and, but where they say otherwise, hand the
// same name on, so the main dialog acts on it too.
bool QMainFrame::DispatchWindowCommand(const QString& name, const QString& params, QString&)
{
    if (name == QLatin1String("CloseFrame")) {
        hide();
    } else if (name == QLatin1String("SetFrameSizeMin")) {
        showMinimized();
    } else if (name == QLatin1String("SetFrameSizeMax")) {
        if (isMaximized()) {
            showNormal();
            return true;
        }
        QRect area;
        if (Platform::Screens().AvailableGeometry(area))
            setGeometry(area);
    } else if (name == QLatin1String("SetFrameSizeNormal")) {
        showNormal();
        raise();
    } else if (name == QLatin1String("UpdateDialogIcon") || name == QLatin1String("UpdateDialogName")) {
        if (userInfoDlg != nullptr) {
            const QString message = name == QLatin1String("UpdateDialogIcon")
                                        ? QStringLiteral("UpdateUserIcon")
                                        : QStringLiteral("UpdateUserName");
            userInfoDlg->RunJavaScript(PageScript::message(PageScript::SixTabs, message, params), false);
        }
        return true;
    } else if (name == QLatin1String("SetFrameSizeFullScreen")) {
        showFullScreen();
    } else if (name == QLatin1String("PTZShow")) {
        ptzShown = true;
        if (ptzPad != nullptr) {
            // The pad is a window of its own: its place over the page's
            // picture is a point of this window on the screen, wherever
            // this window is now. A pad already shown keeps the place the
            // user may have dragged it to.
            if (ptzPad->isHidden())
                ptzPad->move(mapToGlobal(QPoint(kPtzPadX, height() - kPtzPadBottom)));
            ptzPad->show();
        }
    } else if (name == QLatin1String("PTZHide")) {
        ptzShown = false;
        if (ptzPad != nullptr)
            ptzPad->hide();
    } else if (name == QLatin1String("MoveFrame")) {
        // The main window does not move on a page's request.
        return true;
    }
    return false;
}

void QMainFrame::RunInPage(QWebDialog* window, const QString& function, const QString& params)
{
    if (window != nullptr)
        window->RunJavaScript(function + QLatin1Char('(') + PageScript::literal(params) + QLatin1Char(')'),
                              false);
}

namespace {

bool parse(const QString& params, Json::Value& root)
{
    return JsonText::parse(params, root);
}

} // namespace

bool QMainFrame::DispatchPageCommand(const QString& name, const QString& params, QString& result)
{
    const MainFrameServices& services = MainFrameServices::Current();
    Json::Value root;

    if (name == QLatin1String("OpenPicturePathDialog") || name == QLatin1String("OpenRecordPathDialog")) {
        const QString folder = SettingText(
            name == QLatin1String("OpenPicturePathDialog") ? "config/picturePath" : "config/recordPath");
        result =
            services.chooseFolder ? services.chooseFolder(this, tr("Open Directory"), folder) : QString("");
    } else if (name == QLatin1String("ExplorePicturePath") || name == QLatin1String("ExploreRecordPath")) {
        const QString folder = SettingText(name == QLatin1String("ExplorePicturePath") ? "config/picturePath"
                                                                                       : "config/recordPath");
        if (!QTools::IsDir(folder)) {
            result = PageAnswer::Code(10002);
        } else {
            Platform::Shell().Explore(folder);
            result = PageAnswer::Code(0);
        }
    } else if (name == QLatin1String("OpenMessageBox") || name == QLatin1String("OpenUpdateBox") ||
               name == QLatin1String("OpenLoadingBox")) {
        QMessageDialog* box = name == QLatin1String("OpenMessageBox")  ? messageBox
                              : name == QLatin1String("OpenUpdateBox") ? updateBox
                                                                       : loadingBox;
        if (box != nullptr) {
            box->DoShow();
            RunInPage(box, QStringLiteral("addAlarmMsgToShow"), params);
        }
    } else if (name == QLatin1String("tipInit") || name == QLatin1String("tipError")) {
        if (tipDlg != nullptr) {
            tipDlg->DoShow();
            RunInPage(tipDlg, name, params);
        }
    } else if (name == QLatin1String("clearStorage")) {
        RunJavaScript(QStringLiteral("clearStorage(") + PageScript::literal(params) + QLatin1Char(')'),
                      false);
    } else if (name == QLatin1String("DownloadPicture")) {
        // The dialog comes first: the page learns of bad parameters only
        // after the user chose a file.
        const QString file =
            services.chooseSaveFile
                ? services.chooseSaveFile(this, tr("Save"), SettingText("config/picturePath"),
                                          tr("Config Files (*.jpg)"))
                : QString();
        if (file.isEmpty())
            return true;
        QString url;
        if (!parse(params, root) || !JsonText::readText(root, "imgurl", url)) {
            result = PageAnswer::Failed();
            return true;
        }
        tools.DownloadPicture(url.toUtf8(), file);
    } else if (name == QLatin1String("DownloadFile")) {
        QString url;
        QString path;
        if (!parse(params, root) || !JsonText::readText(root, "imgurl", url) ||
            !JsonText::readText(root, "path", path)) {
            result = PageAnswer::Failed();
            return true;
        }
        tools.DownloadFile(url, path);
    } else if (name == QLatin1String("SetAutoStart")) {
        tools.SetAutoStart(params.toInt(nullptr, 10) != 0);
    } else if (name == QLatin1String("InitP2P")) {
        QString host;
        QString key;
        int port = 0;
        if (!parse(params, root) || !JsonText::readText(root, "svrip", host) ||
            !JsonText::readInt(root, "svrport", port) || !JsonText::readText(root, "passwordkey", key)) {
            result = PageAnswer::Failed();
            return true;
        }
        if (p2pClient)
            p2pClient->Init(host.toStdString(), port, key.toStdString());
    } else if (name == QLatin1String("PortN") || name == QLatin1String("AddPort")) {
        QString device;
        int port = 0;
        if (!parse(params, root) || !JsonText::readText(root, "deviceid", device) ||
            !JsonText::readInt(root, "targetport", port)) {
            result = PageAnswer::Failed();
            return true;
        }
        if (name == QLatin1String("PortN")) {
            if (p2pClient)
                p2pClient->OpenPort(device, port);
        } else {
            int localPort = 0;
            if (p2pClient)
                p2pClient->QueryPort(device, port, localPort);
            result = QString::number(localPort, 10);
        }
    } else if (name == QLatin1String("Quit")) {
        QuitSequence(params);
    } else if (name == QLatin1String("Logout")) {
        LogoutSequence();
    } else if (name == QLatin1String("SendMsgToJSBeforeQuit")) {
        RunJavaScript(PageScript::message(PageScript::SixTabs, QStringLiteral("Quit"), QString("")), true);
    } else if (name == QLatin1String("OpenFileByPath")) {
        if (!parse(params, root))
            return true;
        QString file;
        if (!JsonText::hasMember(root, "strFileName") || !JsonText::readText(root, "strFileName", file)) {
            result = PageAnswer::Code(10001);
        } else if (file.contains(QChar(0)) || !QFile::exists(file)) {
            result = PageAnswer::Code(10002);
        } else {
            Platform::Shell().Open(QUrl::fromLocalFile(file));
            result = PageAnswer::Code(0);
        }
    } else if (name == QLatin1String("GetDiskFreeSpace")) {
        QString disk;
        if (!PageAnswer::ReadTextKeys(params, {{"strDisk", &disk}}, result))
            return true;
        Json::Value answer(Json::objectValue);
        answer["code"] = 0;
        answer["freeDiskSpace"] = Json::UInt64(GetDiskFreeSpace(disk));
        result = JsonText::fastQ(answer);
    } else if (name == QLatin1String("SetPushMsgAddress")) {
        if (!pushStarted)
            SetPushMsgAddress(localData, params);
    } else if (name == QLatin1String("SetTipDlgSize")) {
        int width = 0;
        int height = 0;
        if (!PageAnswer::ReadIntKeys(params, {{"dlgWidth", &width}, {"dlgHeight", &height}}, result))
            return true;
        if (tipDlg != nullptr)
            tipDlg->resize(width, height);
        result = PageAnswer::Code(0);
    } else if (name == QLatin1String("ShowTipDlg")) {
        if (tipDlg != nullptr)
            tipDlg->show();
    } else if (name == QLatin1String("SetTipDlgPos")) {
        int x = 0;
        int y = 0;
        if (!PageAnswer::ReadIntKeys(params, {{"dlgX", &x}, {"dlgY", &y}}, result))
            return true;
        if (tipDlg != nullptr)
            tipDlg->move(mapToGlobal(rect().topLeft()) + QPoint(x, y));
        result = PageAnswer::Code(0);
    } else if (name == QLatin1String("HideTipDlg")) {
        if (tipDlg != nullptr)
            tipDlg->hide();
    } else if (name == QLatin1String("hideMessage")) {
        if (messageBox != nullptr)
            messageBox->hide();
    } else {
        return PageCommandDispatcher::DispatchSign(name, params, result);
    }
    return true;
}

void QMainFrame::QuitSequence(const QString& params)
{
    pushStarted = false;
    StopPushClient();
    RemoveTrayIcon();
    // The window is going: the close that follows the browser's must not be
    // turned into another question to a page that no longer runs.
    closeIntercept = false;
    hide();
    Json::Value root;
    if (JsonText::parse(params, root) && localData != nullptr) {
        const Json::Value ask =
            root.isObject() && root.isMember("askBeforeQuit") ? root["askBeforeQuit"] : Json::Value();
        localData->Set(QStringLiteral("status/askBeforeQuit"), ask);
        localData->Save();
    }
    GetBrowser()->PrepareToCloseBrowser();
    RestartOrKill(false);
}

void QMainFrame::LogoutSequence()
{
    closeIntercept = false;
    pushStarted = false;
    StopPushClient();
    RemoveTrayIcon();
    hide();
    if (runtimeData != nullptr)
        runtimeData->Set(QStringLiteral("logout"), QStringLiteral("2"));
    if (localData != nullptr) {
        const Json::Value& previous = localData->Root();
        Json::Value autoLogin;
        if (previous.isObject() && previous["user"].isObject() && previous["user"]["auto"].isObject())
            autoLogin = previous["user"]["auto"]["autoLogin"];
        Json::Value record(Json::objectValue);
        record["name"] = runtimeData != nullptr
                             ? runtimeData->Get(QStringLiteral("username")).toUtf8().toStdString()
                             : std::string();
        record["password"] = "";
        record["autoLogin"] = autoLogin;
        localData->Set(QStringLiteral("user/auto"), record);
        localData->Save();
    }
    GetBrowser()->PrepareToCloseBrowser();
    RestartOrKill(true);
}
