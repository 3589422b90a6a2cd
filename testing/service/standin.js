// Shared by the stand-in pages: the page bridge call, the marks the test
// harness waits for, and the actions it queues for the page. Marks and
// actions go to the stand-in's plain-http control port on 127.0.0.1 (the
// pages' own https host has a certificate the browser only lets the page
// itself through with), so the pages use no-cors requests and script tags.
// The page keeps one request for the next action open at the stand-in, which
// answers it when that action comes. The action "rest <seconds>" leaves the
// page without a request for that long (the browser keeps looking after an
// open request several times a second, which a measurement of the client's
// idle wake-ups must not see); "end" (the stand-in's input ended) for good.
var standin = {
  control: '@CONTROL@',
  query: function (name, params) {
    return window.native ? window.native.query(name, params) : '';
  },
  mark: function (what) {
    fetch(standin.control + 'mark-' + what, {mode: 'no-cors', cache: 'no-store'}).catch(function () {});
  },
  lastAction: @LAST_ACTION@,
  moreActions: @MORE_ACTIONS@,
  restMs: 0,
  handlers: {},
  onAction: function (a) {
    if (!a || !a.id || a.id <= standin.lastAction) return;
    standin.lastAction = a.id;
    if (a.name === 'end') standin.moreActions = false;
    else if (a.name === 'rest') standin.restMs = 1000 * (parseFloat(a.params) || 0);
    else if (standin.handlers[a.name]) standin.handlers[a.name](a.params || '');
    else standin.query(a.name, a.params || '');
    standin.mark('did-' + encodeURIComponent(a.name));
  },
  poll: function (handlers) {
    standin.handlers = handlers;
    // A pending script would hold the page's load event back.
    if (document.readyState === 'complete') standin.next();
    else window.addEventListener('load', standin.next);
  },
  next: function () {
    if (!standin.moreActions) return;
    var s = document.createElement('script');
    s.src = standin.control + 'action-' + (standin.lastAction + 1) + '.js';
    s.onload = function () {
      s.remove();
      setTimeout(standin.next, standin.restMs);
      standin.restMs = 0;
    };
    // Not yet (the stand-in's wait ran out) or the stand-in is gone: ask again a little later.
    s.onerror = function () { s.remove(); setTimeout(standin.next, 1000); };
    document.head.appendChild(s);
  }
};
