#include "BridgeScript.h"

#include "PageScript.h"

#include <QUuid>

namespace {

// Names on each frame's window object. Not enumerable, not writable.
const char* const kRelayEval = "__nativeBridgeEval";
const char* const kRelayFrames = "__nativeBridgeFrames";

} // namespace

QString BridgeScript::marker()
{
    static const QString value =
        QStringLiteral("__native_query_") + QUuid::createUuid().toString(QUuid::Id128) + QStringLiteral("__");
    return value;
}

QString BridgeScript::source(const QString& marker)
{
    // Kept in ES5 on purpose: it runs before anything of the page and must not
    // depend on what the page may later change (prompt, call, JSON, eval).
    QString js = QStringLiteral(R"JS((function () {
'use strict';
var MARKER = %1;
var EVAL_NAME = '%2', FRAMES_NAME = '%3';
if (Object.prototype.hasOwnProperty.call(window, EVAL_NAME)) return;
var ask = Function.prototype.bind.call(window.prompt, window);
var stringify = JSON.stringify;
var globalEval = window.eval;
var define = Object.defineProperty;

function query(name, params) {
    var n = typeof name === 'string' ? name : '';
    var p = '';
    if (arguments.length >= 2 && typeof name === 'string') {
        try { p = String(params); } catch (e) { p = ''; }
    }
    var answer = null;
    try { answer = ask(MARKER, stringify([n, p])); } catch (e) { answer = null; }
    return typeof answer === 'string' ? answer : '';
}
window.native = { query: query };

function evalHere(script) {
    try { globalEval(script); } catch (e) { try { console.log(e && e.message); } catch (e2) {} }
}
function reachable(w) {
    try { var f = w[EVAL_NAME]; return typeof f === 'function' ? f : null; } catch (e) { return null; }
}
function runInFrames(script) {
    var targets = [];
    (function walk(w) {
        var count = 0;
        try { count = w.frames.length; } catch (e) { return; }
        for (var i = 0; i < count; ++i) {
            var child = null;
            try { child = w.frames[i]; } catch (e) { child = null; }
            if (!child) continue;
            var f = reachable(child);
            if (f) targets.push(f);
            walk(child);
        }
    })(window);
    for (var k = 0; k < targets.length; ++k) targets[k](script);
}
define(window, EVAL_NAME, { value: evalHere });
define(window, FRAMES_NAME, { value: runInFrames });

function stop(e) { e.stopImmediatePropagation(); e.preventDefault(); }
window.addEventListener('dragstart', function (e) { e.preventDefault(); }, true);
window.addEventListener('dragenter', stop, true);
window.addEventListener('dragover', function (e) { e.stopImmediatePropagation(); }, true);
window.addEventListener('drop', stop, true);
document.addEventListener('DOMContentLoaded', function () {
    var style = document.createElement('style');
    style.textContent = 'textarea { resize: none; }';
    (document.head || document.documentElement).appendChild(style);
}, true);
})();
)JS");
    return js.arg(PageScript::literal(marker), QLatin1String(kRelayEval), QLatin1String(kRelayFrames));
}

QString BridgeScript::runInChildFrames(const QString& script)
{
    return QStringLiteral("(function (s) { var f = window.%1; if (typeof f === 'function') f(s); })(%2);")
        .arg(QLatin1String(kRelayFrames), PageScript::literal(script));
}
