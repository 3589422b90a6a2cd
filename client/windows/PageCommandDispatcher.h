#pragma once

#include "web/PageScript.h"

#include <QString>
#include <QSize>
#include <QStringList>

#include <functional>
#include <vector>

class IJavaScriptBackend;
class IPageWindow;
class QLocalData;
class QRuntimeData;
class QTools;

// What a dispatcher uses of its window. The pointers are not owned.
struct PageCommandContext
{
    QLocalData* localData = nullptr;
    QRuntimeData* runtimeData = nullptr;
    QTools* tools = nullptr;
    IPageWindow* window = nullptr;
    // The most-derived window: SetLocal and SetRuntimeData announce their
    // change by running "BroadcastMsg" through its whole chain again.
    IJavaScriptBackend* backend = nullptr;
    // The local picture proxy's port; unset means the host object's.
    std::function<int()> cryptServerPort;
    // The program's folder (the CreateDir fallback); empty means the real one.
    QString appDir;
};

// The page commands that MainDialog and QWebDialog share, written once. A
// window tests its own names first and hands every other name here; the
// comparison is exact and case-sensitive, and a name that matches nothing
// leaves the result as it was.
//
// Answers never come from an exception: parameters of the wrong JSON type
// answer as missing ones would ({"code":10001}, {"result" : "failed"}, or
// nothing where a command has no failed form).
class PageCommandDispatcher
{
public:
    enum Base
    {
        MainDialogBase, // six-tab page messages
        WebDialogBase,  // seven-tab page messages, plus the three sign commands
    };

    PageCommandDispatcher(Base base, PageCommandContext context);

    // True when the name is one of this base's commands (it has then run).
    bool Dispatch(const QString& name, const QString& params, QString& result);

    // createNonce, dmsRequestSign, transformInformation and DeviceVersionSign:
    // QWebDialog has the first three, the main window all four.
    static bool DispatchSign(const QString& name, const QString& params, QString& result);

    // The names every base shares, in their compare order, and the sign names.
    static const QStringList& SharedNames();
    static const QStringList& SignNames();

    // Whether a window of size `size` at (x, y) stays on a desktop of `desktop` size.
    static bool IsInsideScreen(int x, int y, const QSize& windowSize, const QSize& desktop);

    PageScript::Pair ScriptPair() const
    {
        return base == MainDialogBase ? PageScript::SixTabs : PageScript::SevenTabs;
    }
    const PageCommandContext& Context() const { return context; }

private:
    using Handler = void (PageCommandDispatcher::*)(const QString& name, const QString& params,
                                                    QString& result);
    struct Command
    {
        const char* name;
        Handler handler;
        bool pageWindowOnly; // the sign commands QWebDialog has after the shared ones
    };
    // Every command of both bases in compare order: the one list the names
    // and the dispatch come from.
    static const std::vector<Command>& Commands();
    Handler Find(const QString& name) const;

    void CloseFrame(const QString& name, const QString& params, QString& result);
    void SetFrameSizeMin(const QString& name, const QString& params, QString& result);
    void SetFrameSizeNormal(const QString& name, const QString& params, QString& result);
    void MoveFrame(const QString& name, const QString& params, QString& result);
    void GetLocal(const QString& name, const QString& params, QString& result);
    void SetLocal(const QString& name, const QString& params, QString& result);
    void GetRuntimeData(const QString& name, const QString& params, QString& result);
    void SetRuntimeData(const QString& name, const QString& params, QString& result);
    void GetOS(const QString& name, const QString& params, QString& result);
    void OpenWeb(const QString& name, const QString& params, QString& result);
    void SendMessage(const QString& name, const QString& params, QString& result);
    void IsApp(const QString& name, const QString& params, QString& result);
    void GetCryptServerPort(const QString& name, const QString& params, QString& result);
    void PlaySound(const QString& name, const QString& params, QString& result);
    void GetMacAddress(const QString& name, const QString& params, QString& result);
    void UpdateApp(const QString& name, const QString& params, QString& result);
    void GetLocalFileList(const QString& name, const QString& params, QString& result);
    void RenameLocalFile(const QString& name, const QString& params, QString& result);
    void PathIsExist(const QString& name, const QString& params, QString& result);
    void SetMainFrameSize(const QString& name, const QString& params, QString& result);
    void CreateDir(const QString& name, const QString& params, QString& result);
    void OpenBrowser(const QString& name, const QString& params, QString& result);
    void GetScreenSize(const QString& name, const QString& params, QString& result);
    void DeleteLocalFile(const QString& name, const QString& params, QString& result);
    void Base64Encode(const QString& name, const QString& params, QString& result);
    void GoBack(const QString& name, const QString& params, QString& result);
    void GoForward(const QString& name, const QString& params, QString& result);
    void Sign(const QString& name, const QString& params, QString& result);

    void Redispatch(const QString& params, QString& result);
    QString AppDir() const;

    Base base;
    PageCommandContext context;
};
