#pragma once

#include <QFrame>
#include <QString>

// The main window's title and tool bar: what the page commands set on it.
class ToolBarWidget : public QFrame
{
    Q_OBJECT
public:
    explicit ToolBarWidget(QWidget* parent = nullptr);

    void SetUserName(QString name);
    // A file name inside the skin folder, or picture data text when !isFile.
    void SetUserPicture(QString picture, bool isFile);
    void SetMessageIndicator(bool unread);
    void SetSettingsIndicator(bool unread);

    QString UserName() const { return userName; }
    QString UserPicture() const { return userPicture; }
    bool MessageIndicator() const { return messageUnread; }
    bool SettingsIndicator() const { return settingsUnread; }

private:
    QString userName;
    QString userPicture;
    bool messageUnread = false;
    bool settingsUnread = false;
};
