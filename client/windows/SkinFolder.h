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
};
