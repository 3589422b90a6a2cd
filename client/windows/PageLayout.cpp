#include "windows/PageLayout.h"
#include "web/WebBrowser.h"

#include <QBoxLayout>
#include <QDialog>
#include <QSizePolicy>

void PageLayout::NameWindow(QDialog* dialog, const QString& name, QSize size, const QString& title)
{
    if (dialog->objectName().isEmpty())
        dialog->setObjectName(name);
    dialog->resize(size);
    dialog->setWindowTitle(title);
}

void PageLayout::Frame(QBoxLayout* layout, const QString& name)
{
    layout->setObjectName(name);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
}

QWebBrowser* PageLayout::AddBrowser(QBoxLayout* layout, QDialog* dialog)
{
    auto* web = new QWebBrowser(dialog);
    web->setObjectName(QStringLiteral("web"));
    web->setSizePolicy(QSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding));
    layout->addWidget(web);
    return web;
}
