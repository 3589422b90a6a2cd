#pragma once

// The one name the program goes by, whichever name started it (the command
// "ovantis", the program file "Ovantis", the restart helper): its settings
// and data folders, its window class and the desktop entry it belongs to.
// Without it the toolkit names all of these after argv[0], so the command
// and the restart helper would each keep settings and a browser profile of
// their own.
class ProgramIdentity
{
public:
    // Names the folders (~/.config/Ovantis, ~/.local/share/Ovantis) and the
    // window class "Ovantis".
    static const char* const kApplicationName;
    // The desktop entry ovantis.desktop.
    static const char* const kDesktopFileName;

    // Must run before anything asks for a standard folder, the web engine's
    // profile included, and before the application object exists.
    static void Apply();
};
