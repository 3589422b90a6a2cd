#pragma once

#include <QString>

// The skin folder: "skin" in the program's folder, whatever the current
// folder is. Style sheets of the skin address its pictures as
// url(skin:ToolBar/btnMin.png) through the "skin" search path.
class SkinFolder
{
public:
    // The folder, without a final slash.
    static QString Root();
    // Root() + "/" + name.
    static QString Path(const QString& name);
    // Tests point the skin elsewhere; an empty folder gives the program's back.
    static void SetRoot(const QString& folder);
    // The whole text of a skin file, empty when it cannot be read.
    static QString ReadText(const QString& name);

    // Where the program keeps the skin files it writes (the user's picture):
    // the skin folder when it can be written, otherwise "skin" in the user's
    // data folder, since an installed program's folder is not the user's.
    // Without a final slash.
    static QString WritableRoot();
    // WritableRoot() + "/" + name, its folder made when missing.
    static QString WritablePath(const QString& name);
    // The file to read a skin name from: the one the program wrote when there
    // is one, otherwise the skin folder's.
    static QString Find(const QString& name);
    // Tests send the written files elsewhere; an empty folder gives the
    // program's choice back.
    static void SetWritableRoot(const QString& folder);
};
