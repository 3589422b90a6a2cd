#include "windows/MainFrameServices.h"
#include "app/ClientHost.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QTimer>

MainFrameServices& MainFrameServices::Current()
{
    static MainFrameServices services = [] {
        MainFrameServices defaults;
        defaults.chooseFolder = [](QWidget* parent, const QString& caption, const QString& folder) {
            return QFileDialog::getExistingDirectory(
                parent, caption, folder, QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
        };
        defaults.chooseSaveFile = [](QWidget* parent, const QString& caption, const QString& folder,
                                     const QString& filter) {
            return QFileDialog::getSaveFileName(parent, caption, folder, filter);
        };
        // Qt 6 ends the event loop on the last visible window only; the main
        // window is hidden before it closes, so the pass is ended here.
        defaults.endPass = [] { QCoreApplication::exit(0); };
        defaults.showNetworkError = [] { QClientHost::Instance()->ShowNetworkError(); };
        defaults.runLater = [](int ms, QObject* context, std::function<void()> callback) {
            QTimer::singleShot(ms, context, std::move(callback));
        };
        return defaults;
    }();
    return services;
}
