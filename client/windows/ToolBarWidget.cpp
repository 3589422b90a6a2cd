#include "windows/ToolBarWidget.h"

ToolBarWidget::ToolBarWidget(QWidget* parent) : QFrame(parent)
{
    setObjectName(QStringLiteral("wgtToolBar"));
}

void ToolBarWidget::SetUserName(QString name)
{
    userName = name;
}

void ToolBarWidget::SetUserPicture(QString picture, bool isFile)
{
    userPicture = isFile ? picture : QStringLiteral("UserDefined.jpg");
}

void ToolBarWidget::SetMessageIndicator(bool unread)
{
    messageUnread = unread;
}

void ToolBarWidget::SetSettingsIndicator(bool unread)
{
    settingsUnread = unread;
}
