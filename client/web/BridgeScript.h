#pragma once

#include <QString>

// The script every frame of every page receives at document creation, before
// any script of its own, and the calls the native side makes into it.
//
// It defines window.native.query(name, params), which hands the two strings
// to the page's original prompt together with a private marker; the page
// object answers marked prompts itself, synchronously, on the GUI thread
// (CefBrowserHandler::javaScriptPrompt) and passes every other prompt on.
// It also installs a relay in every frame through which one call in the main
// frame evaluates a script in each frame the main frame can reach (same
// origin; a frame of another origin is never given native script or message
// text), and it cancels drag and drop and text-area resizing as the engine
// settings of the client always did.
class BridgeScript
{
public:
    // A marker of this process, fixed at first use.
    static QString marker();
    // The document-creation script for `marker`.
    static QString source(const QString& marker);
    // Main-frame script that evaluates `script` in every reachable child
    // frame, depth first in document order (a frame before its children).
    static QString runInChildFrames(const QString& script);
};
