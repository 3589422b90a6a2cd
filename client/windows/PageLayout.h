#pragma once

#include <QSize>
#include <QString>

class QBoxLayout;
class QDialog;
class QWebBrowser;

// The pieces both page windows' generated layouts are made of: the window's
// name, size and title; a box layout that leaves no room around or between
// its widgets; and the browser, which takes all the space it is given.
class PageLayout
{
public:
    static void NameWindow(QDialog* dialog, const QString& name, QSize size, const QString& title);
    static void Frame(QBoxLayout* layout, const QString& name);
    static QWebBrowser* AddBrowser(QBoxLayout* layout, QDialog* dialog);
};
