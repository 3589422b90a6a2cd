#include "windows/PageCommandDispatcher.h"
#include "app/ClientHost.h"
#include "app/JsonText.h"
#include "app/LocalData.h"
#include "app/RuntimeData.h"
#include "platform/Platform.h"
#include "services/SignUtil.h"
#include "web/JavaScriptBackend.h"
#include "windows/PageAnswer.h"
#include "windows/PageFileCommands.h"
#include "windows/PageWindow.h"
#include "windows/Tools.h"

#include <QCoreApplication>
#include <QDebug>
#include <QFile>
#include <QFileInfo>
#include <QUrl>
#include <QWidget>

#include <climits>
#include <exception>
#include <initializer_list>
#include <utility>

namespace {

// A zero character would cut the path short at the system's interface, and
// Qt's copy fallback of a refused rename then empties the source: such a
// page path names nothing.
bool namesNothing(const QString& path)
{
    return path.contains(QChar(0));
}

std::string utf8(const QString& text)
{
    return text.toUtf8().toStdString();
}

} // namespace

PageCommandDispatcher::PageCommandDispatcher(Base baseKind, PageCommandContext commandContext)
    : base(baseKind), context(std::move(commandContext))
{
}

const std::vector<PageCommandDispatcher::Command>& PageCommandDispatcher::Commands()
{
    using D = PageCommandDispatcher;
    static const std::vector<Command> commands = {
        {"CloseFrame", &D::CloseFrame, false},
        {"SetFrameSizeMin", &D::SetFrameSizeMin, false},
        {"SetFrameSizeNormal", &D::SetFrameSizeNormal, false},
        {"MoveFrame", &D::MoveFrame, false},
        {"GetLocal", &D::GetLocal, false},
        {"SetLocal", &D::SetLocal, false},
        {"GetRuntimeData", &D::GetRuntimeData, false},
        {"SetRuntimeData", &D::SetRuntimeData, false},
        {"GetOS", &D::GetOS, false},
        {"OpenWeb", &D::OpenWeb, false},
        {"BroadcastMsg", &D::SendMessage, false},
        {"SendToMainMsg", &D::SendMessage, false},
        {"IsApp", &D::IsApp, false},
        {"GetCryptServerPort", &D::GetCryptServerPort, false},
        {"PlaySound", &D::PlaySound, false},
        {"GetMacAddress", &D::GetMacAddress, false},
        {"UpdateApp", &D::UpdateApp, false},
        {"GetLocalFileList", &D::GetLocalFileList, false},
        {"RenameLocalFile", &D::RenameLocalFile, false},
        {"PathIsExist", &D::PathIsExist, false},
        {"SetMainFrameSize", &D::SetMainFrameSize, false},
        {"CreateDir", &D::CreateDir, false},
        {"OpenBrowser", &D::OpenBrowser, false},
        {"GetScreenSize", &D::GetScreenSize, false},
        {"DeleteLocalFile", &D::DeleteLocalFile, false},
        {"GoBack", &D::GoBack, false},
        {"GoForward", &D::GoForward, false},
        {"Base64Encode", &D::Base64Encode, false},
        {"createNonce", &D::Sign, true},
        {"dmsRequestSign", &D::Sign, true},
        {"transformInformation", &D::Sign, true},
    };
    return commands;
}

const QStringList& PageCommandDispatcher::SharedNames()
{
    static const QStringList names = [] {
        QStringList shared;
        for (const Command& command : Commands()) {
            if (!command.pageWindowOnly)
                shared << QLatin1String(command.name);
        }
        return shared;
    }();
    return names;
}

const QStringList& PageCommandDispatcher::SignNames()
{
    static const QStringList names = {"createNonce", "dmsRequestSign", "transformInformation",
                                      "DeviceVersionSign"};
    return names;
}

PageCommandDispatcher::Handler PageCommandDispatcher::Find(const QString& name) const
{
    for (const Command& command : Commands()) {
        if ((base == WebDialogBase || !command.pageWindowOnly) && name == QLatin1String(command.name))
            return command.handler;
    }
    return nullptr;
}

bool PageCommandDispatcher::Dispatch(const QString& name, const QString& params, QString& result)
{
    const Handler handler = Find(name);
    if (handler == nullptr)
        return false;
    try {
        (this->*handler)(name, params, result);
    } catch (const std::exception& error) {
        // Nothing a page sends may end the process.
        qDebug() << "page command" << name << "failed:" << error.what();
    }
    return true;
}

bool PageCommandDispatcher::IsInsideScreen(int x, int y, const QSize& windowSize, const QSize& desktop)
{
    return x >= 0 && y >= 0 && x <= desktop.width() - windowSize.width() &&
           y <= desktop.height() - windowSize.height();
}

QString PageCommandDispatcher::AppDir() const
{
    return context.appDir.isEmpty() ? QCoreApplication::applicationDirPath() : context.appDir;
}

void PageCommandDispatcher::Redispatch(const QString& params, QString& result)
{
    if (context.backend != nullptr)
        context.backend->OnQuery(QStringLiteral("BroadcastMsg"), params, result);
    else
        Dispatch(QStringLiteral("BroadcastMsg"), params, result);
}

void PageCommandDispatcher::CloseFrame(const QString&, const QString&, QString&)
{
    if (context.window != nullptr && context.window->PageWidget() != nullptr)
        context.window->PageWidget()->hide();
}

void PageCommandDispatcher::SetFrameSizeMin(const QString&, const QString&, QString&)
{
    if (context.window != nullptr && context.window->PageWidget() != nullptr)
        context.window->PageWidget()->showMinimized();
}

void PageCommandDispatcher::SetFrameSizeNormal(const QString&, const QString&, QString&)
{
    if (context.window != nullptr && context.window->PageWidget() != nullptr)
        context.window->PageWidget()->showNormal();
}

void PageCommandDispatcher::MoveFrame(const QString&, const QString& params, QString&)
{
    qDebug() << params;
    QWidget* widget = context.window != nullptr ? context.window->PageWidget() : nullptr;
    if (widget == nullptr)
        return;
    // A part that is missing or no number counts 0.
    const QStringList parts = params.split(QLatin1Char(','));
    const int dx = parts.value(0).toInt(nullptr, 10);
    const int dy = parts.value(1).toInt(nullptr, 10);
    // The page's offsets may be anything an int holds: add them in 64 bits.
    const qint64 x = qint64(widget->x()) + dx;
    const qint64 y = qint64(widget->y()) + dy;
    if (x < 0 || y < 0 || x > INT_MAX || y > INT_MAX)
        return;
    QRect desktop;
    if (!Platform::Screens().VirtualGeometry(desktop))
        return;
    if (IsInsideScreen(int(x), int(y), widget->geometry().size(), desktop.size()))
        widget->move(int(x), int(y));
}

void PageCommandDispatcher::GetLocal(const QString&, const QString& params, QString& result)
{
    if (context.localData == nullptr)
        return;
    const Json::Value& value = context.localData->Get(params);
    result = QStringLiteral("{\"data\" : ") + JsonText::styledQ(value) + QStringLiteral("}");
    qDebug() << result;
}

void PageCommandDispatcher::SetLocal(const QString&, const QString& params, QString& result)
{
    Json::Value root;
    QString path;
    if (!JsonText::parse(params, root) || !JsonText::readText(root, "path", path) ||
        context.localData == nullptr) {
        result = PageAnswer::Failed();
        return;
    }
    const Json::Value value = root.isObject() && root.isMember("value") ? root["value"] : Json::Value();
    // A setting that was not stored, or not written to the file, is a failure
    // the page must see.
    const bool stored = context.localData->Set(path, value);
    const bool saved = stored && context.localData->Save();
    Redispatch(QStringLiteral("{\"msg\":\"LocalDataChanged\"}"), result);
    result = saved ? PageAnswer::Success() : PageAnswer::Failed();
}

void PageCommandDispatcher::GetRuntimeData(const QString&, const QString& params, QString& result)
{
    if (context.runtimeData != nullptr)
        result = context.runtimeData->Get(params);
}

void PageCommandDispatcher::SetRuntimeData(const QString&, const QString& params, QString& result)
{
    Json::Value root;
    QString key;
    QString value;
    if (!JsonText::parse(params, root) || !JsonText::readText(root, "key", key) ||
        !JsonText::readText(root, "value", value) || context.runtimeData == nullptr)
        return;
    context.runtimeData->Set(key, value);
    Redispatch(QStringLiteral("{\"msg\":\"RuntimeDataChanged\"}"), result);
    result = PageAnswer::Success();
}

void PageCommandDispatcher::GetOS(const QString&, const QString&, QString& result)
{
    result = QStringLiteral("win32");
}

void PageCommandDispatcher::OpenWeb(const QString&, const QString& params, QString&)
{
    Platform::Shell().Open(QUrl::fromUserInput(params, AppDir()));
}

void PageCommandDispatcher::SendMessage(const QString& name, const QString& params, QString&)
{
    Json::Value root;
    QString message;
    if (!JsonText::parse(params, root) || !JsonText::readText(root, "msg", message))
        return;
    const QString paramString = root.isObject() ? JsonText::textOf(root["paramString"]) : QString("");
    if (context.window != nullptr)
        context.window->RunPageScript(PageScript::message(ScriptPair(), message, paramString),
                                      name == QLatin1String("SendToMainMsg"));
}

void PageCommandDispatcher::IsApp(const QString&, const QString&, QString& result)
{
    result = QStringLiteral("app");
}

void PageCommandDispatcher::GetCryptServerPort(const QString&, const QString&, QString& result)
{
    const int port =
        context.cryptServerPort ? context.cryptServerPort() : QClientHost::Instance()->GetCryptServerPort();
    result = QString::number(port, 10);
}

void PageCommandDispatcher::PlaySound(const QString&, const QString& params, QString&)
{
    Platform::Sound().Play(params);
}

void PageCommandDispatcher::GetMacAddress(const QString&, const QString&, QString& result)
{
    if (context.tools != nullptr)
        result = context.tools->GetMacAddress();
}

void PageCommandDispatcher::UpdateApp(const QString&, const QString& params, QString&)
{
    if (context.tools != nullptr)
        context.tools->UpdateApp(params);
}

void PageCommandDispatcher::GetLocalFileList(const QString&, const QString& params, QString& result)
{
    QString folder;
    QString suffix;
    if (!PageAnswer::ReadTextKeys(params, {{"path", &folder}, {"ext", &suffix}}, result))
        return;
    Json::Value answer(Json::objectValue);
    answer["code"] = 0;
    answer["filelist"] = PageFileCommands::ListLocalFiles(folder, suffix);
    result = JsonText::fastQ(answer);
}

void PageCommandDispatcher::RenameLocalFile(const QString&, const QString& params, QString& result)
{
    QString oldName;
    QString newName;
    if (!PageAnswer::ReadTextKeys(params, {{"oldName", &oldName}, {"newName", &newName}}, result))
        return;
    if (namesNothing(oldName) || (!QFileInfo(oldName).exists() && !QFileInfo(oldName).isSymLink())) {
        result = PageAnswer::Code(10002);
        return;
    }
    if (namesNothing(newName)) {
        result = PageAnswer::Code(10003);
        return;
    }
    // QFile::rename never replaces an existing file: renaming onto one fails.
    result = PageAnswer::Code(QFile::rename(oldName, newName) ? 0 : 10003);
}

void PageCommandDispatcher::PathIsExist(const QString&, const QString& params, QString& result)
{
    QString path;
    if (!PageAnswer::ReadTextKeys(params, {{"path", &path}}, result))
        return;
    result = PageAnswer::Code(!path.isEmpty() && !namesNothing(path) && QFileInfo::exists(path) ? 0 : 10002);
}

void PageCommandDispatcher::SetMainFrameSize(const QString&, const QString& params, QString& result)
{
    int corners[4] = {0, 0, 0, 0};
    if (!PageAnswer::ReadIntKeys(
            params, {{"x1", &corners[0]}, {"y1", &corners[1]}, {"x2", &corners[2]}, {"y2", &corners[3]}},
            result))
        return;
    QWidget* widget = context.window != nullptr ? context.window->PageWidget() : nullptr;
    if (widget != nullptr) {
        // Both corners inclusive.
        const qint64 width = qint64(corners[2]) - corners[0] + 1;
        const qint64 height = qint64(corners[3]) - corners[1] + 1;
        widget->setGeometry(corners[0], corners[1],
                            static_cast<int>(qBound<qint64>(0, width, qint64(QWIDGETSIZE_MAX))),
                            static_cast<int>(qBound<qint64>(0, height, qint64(QWIDGETSIZE_MAX))));
    }
    result = PageAnswer::Code(0);
}

void PageCommandDispatcher::CreateDir(const QString&, const QString& params, QString& result)
{
    QString path;
    QString suffix;
    if (!PageAnswer::ReadTextKeys(params, {{"path", &path}, {"ext", &suffix}}, result))
        return;
    const bool made =
        !namesNothing(path) && !namesNothing(suffix) && PageFileCommands::MakeDir(path, suffix, AppDir());
    Json::Value answer(Json::objectValue);
    answer["code"] = made ? 0 : 10006;
    answer["path"] = utf8(path);
    result = JsonText::fastQ(answer);
}

void PageCommandDispatcher::OpenBrowser(const QString&, const QString& params, QString& result)
{
    QString url;
    if (!PageAnswer::ReadTextKeys(params, {{"url", &url}}, result))
        return;
    result = PageAnswer::Code(Platform::Shell().Open(QUrl(url, QUrl::TolerantMode)) ? 0 : -1);
}

void PageCommandDispatcher::GetScreenSize(const QString&, const QString&, QString& result)
{
    QRect screen;
    if (!Platform::Screens().PrimaryGeometry(screen))
        return;
    Json::Value answer(Json::objectValue);
    answer["code"] = 0;
    answer["data"]["nWidth"] = screen.width();
    answer["data"]["nHeight"] = screen.height();
    result = JsonText::fastQ(answer);
}

void PageCommandDispatcher::DeleteLocalFile(const QString&, const QString& params, QString& result)
{
    QString file;
    if (!PageAnswer::ReadTextKeys(params, {{"filename", &file}}, result))
        return;
    const QFileInfo info(file);
    if (namesNothing(file) || (!info.exists() && !info.isSymLink())) {
        result = PageAnswer::Code(10002);
        return;
    }
    // On Linux a file's own mode never stops its removal (the folder's does),
    // so there is no read-only state to clear and retry: a second attempt
    // could only leave the file or a folder with broken permissions.
    result = PageAnswer::Code(QFile::remove(file) ? 0 : -1);
}

void PageCommandDispatcher::Base64Encode(const QString&, const QString& params, QString& result)
{
    QString file;
    if (!PageAnswer::ReadTextKeys(params, {{"filename", &file}}, result))
        return;
    if (namesNothing(file) || !QFileInfo::exists(file)) {
        result = PageAnswer::Code(10002);
        return;
    }
    std::string text;
    const int code = PageFileCommands::EncodeFileBase64(file, text);
    Json::Value answer(Json::objectValue);
    answer["base64Value"] = code == 0 ? text : std::string();
    answer["code"] = code;
    result = JsonText::fastQ(answer);
}

void PageCommandDispatcher::GoBack(const QString&, const QString&, QString&)
{
    if (context.window != nullptr)
        context.window->PageGoBack();
}

void PageCommandDispatcher::GoForward(const QString&, const QString&, QString&)
{
    if (context.window != nullptr)
        context.window->PageGoForward();
}

void PageCommandDispatcher::Sign(const QString& name, const QString& params, QString& result)
{
    DispatchSign(name, params, result);
}

bool PageCommandDispatcher::DispatchSign(const QString& name, const QString& params, QString& result)
{
    if (!SignNames().contains(name))
        return false;
    // Parameters that are not JSON, and members that are not text, answer
    // the failed form.
    result = PageAnswer::Failed();
    Json::Value root;
    if (!JsonText::parse(params, root))
        return true;
    CSignUtil* sign = CSignUtil::Instance();
    // A digest the cipher library cannot make comes back empty and answers
    // the failed form, never an empty or made-up signature.
    const auto answerDigest = [&result](const QString& digest) {
        if (!digest.isEmpty())
            result = digest;
    };
    if (name == QLatin1String("createNonce")) {
        // "len" holds decimal text; text that is no number counts 0.
        QString length;
        if (JsonText::readText(root, "len", length))
            result = sign->CreateNonce(length.toInt(nullptr, 10));
    } else if (name == QLatin1String("dmsRequestSign")) {
        // An absent password signs with the empty one.
        QString nonce;
        QString created;
        QString password;
        if (JsonText::readText(root, "nonce", nonce) && JsonText::readText(root, "created", created) &&
            JsonText::readText(root, "password", password))
            answerDigest(sign->RequestSign(nonce.toUtf8().constData(), created.toUtf8().constData(),
                                           password.toUtf8().constData()));
    } else if (name == QLatin1String("transformInformation")) {
        QString text;
        if (JsonText::readText(root, "string", text))
            answerDigest(sign->Md5HexUpper(text.toUtf8().constData()));
    } else {
        QString version; // DeviceVersionSign
        if (JsonText::readText(root, "DevVersion", version))
            answerDigest(sign->Sha1Base64(version.toUtf8().constData()));
    }
    return true;
}
