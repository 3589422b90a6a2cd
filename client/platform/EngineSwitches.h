#pragma once

#include <QByteArray>

// The web engine's switches as the engine reads them from
// QTWEBENGINE_CHROMIUM_FLAGS: words split at blanks, a double quote grouping
// blanks into its word and itself dropped (a "" that a blank ends is an empty
// word, one at the very end is nothing); a word before a lone "--" is a
// switch when it begins with "--" or "-", and its name runs to the first '='
// (a switch that wants no value is on whatever value it is given). Names are
// compared as written: on this system the engine does not fold their case,
// so "--No-Sandbox" turns nothing off.
class EngineSwitches
{
public:
    // Whether `flags` turn the switch `name` (without its dashes) on, in any
    // form the engine reads.
    static bool Has(const QByteArray& flags, const QByteArray& name);

    // `flags` without the switches that run a part of the engine without the
    // sandbox it has by default: "no-sandbox", the Linux sandbox layers'
    // own switches (setuid, seccomp filter, namespaces, zygote, the graphics
    // process's sandbox), and "single-process" and "in-process-gpu", which
    // move the pages or the graphics work into the browser's process, which
    // has none. The other words are kept as written, empty ones included,
    // one blank apart, and read by the engine as they were; `flags` come
    // back as they are when none of those is in them.
    static QByteArray WithoutSandboxOff(const QByteArray& flags);
};
