#include "WebDialog.h"

#include "app/JsonText.h"
#include "app/LocalData.h"
#include "web/BridgeAccess.h"
#include "web/WebBrowser.h"
#include "windows/PageLayout.h"

#include <QHBoxLayout>
#include <QMetaObject>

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

// The generated layout of a page window: a browser filling the window.
struct Ui_QWebDialog
{
    QHBoxLayout* horizontalLayout = nullptr;
    QWebBrowser* web = nullptr;

    void setupUi(QDialog* dialog);
};

void Ui_QWebDialog::setupUi(QDialog* dialog)
{
    PageLayout::NameWindow(dialog, QStringLiteral("QWebDialog"), QSize(684, 584),
                           QStringLiteral("QWebDialog"));
    horizontalLayout = new QHBoxLayout(dialog);
    PageLayout::Frame(horizontalLayout, QStringLiteral("horizontalLayout"));
    web = PageLayout::AddBrowser(horizontalLayout, dialog);
    web->setMinimumSize(0, 0);
    web->setMaximumSize(65536, 65536);
    QMetaObject::connectSlotsByName(dialog);
}

QWebDialog::QWebDialog(QLocalData* localData_, QRuntimeData* runtimeData_, QWidget* parent)
    : BrowserDialog(PageCommandDispatcher::WebDialogBase, localData_, runtimeData_, parent),
      ui(new Ui_QWebDialog)
{
    setAttribute(Qt::WA_MouseTracking, true);
    ui->setupUi(this);
    AttachBrowser(ui->web);
    if (localData) {
        // Unless the host has done so, the first page window (the login
        // window) fixes which service may use the page bridge, as the
        // settings name it before any page could change them.
        if (QBridgeAccess::ServiceDomain().isEmpty())
            QBridgeAccess::SetServiceDomain(settingText(localData->Root(), "url", "Domain"));
    }
    setWindowFlags(Qt::WindowFlags(kWindowFlags));
}

QWebDialog::~QWebDialog()
{
    delete ui;
}
