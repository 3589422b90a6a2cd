// Shared by the stand-in pages: the page bridge call, the marks the test
// harness waits for, and the actions it queues for the page. Marks and
// actions go to the stand-in's plain-http control port on 127.0.0.1 (the
// pages' own https host has a certificate the browser only lets the page
// itself through with), so the pages use no-cors requests and script tags.
var standin = {
  control: '@CONTROL@',
  query: function (name, params) {
    return window.native ? window.native.query(name, params) : '';
  },
  mark: function (what) {
    fetch(standin.control + 'mark-' + what, {mode: 'no-cors', cache: 'no-store'}).catch(function () {});
  },
  lastAction: 0,
  handlers: {},
  onAction: function (a) {
    if (!a || !a.id || a.id <= standin.lastAction) return;
    standin.lastAction = a.id;
    if (standin.handlers[a.name]) standin.handlers[a.name](a.params || '');
    else standin.query(a.name, a.params || '');
    standin.mark('did-' + encodeURIComponent(a.name));
  },
  poll: function (handlers) {
    standin.handlers = handlers;
    setInterval(function () {
      var s = document.createElement('script');
      s.src = standin.control + 'action.js?t=' + Date.now();
      s.onload = s.onerror = function () { s.remove(); };
      document.head.appendChild(s);
    }, 250);
  }
};
