// Where the backend listens. A page starts from a provisional address (the `backend` query when it is a
// loopback address, else a value the shell injected, else the one remembered in browser storage) and
// then learns the final one from its parent page or, in the shell, from get_backend_url.
// Publishes apiUrl(path) and the promise backendReady (resolves with the final address).
var BackendUrl = (function () {
  var STORAGE_KEY = 'vovezaraza_backend_url';
  var FALLBACK = 'http://127.0.0.1:8720';
  // How long the provisional address waits for the shell before it stands as the answer.
  var SHELL_WAIT_MS = 3000;
  var SHELL_RETRY_MS = 1000;

  function isLoopbackAddress(text) {
    if (typeof text !== 'string' || !text) return false;
    var u;
    try { u = new URL(text); } catch (e) { return false; }
    return (u.protocol === 'http:' || u.protocol === 'https:') &&
      (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
  }

  function readStorage() {
    try { return localStorage.getItem(STORAGE_KEY) || ''; } catch (e) { return ''; }
  }
  function writeStorage(value) {
    try { localStorage.setItem(STORAGE_KEY, value); } catch (e) { /* storage unavailable */ }
  }

  var queryValue = '';
  try { queryValue = new URLSearchParams(location.search).get('backend') || ''; } catch (e) { queryValue = ''; }

  var current = '';
  var source = 'none';
  if (isLoopbackAddress(queryValue)) {
    current = queryValue;
    source = 'query';
    writeStorage(queryValue);
  } else if (typeof window.__VOVEZARAZA_BACKEND__ === 'string' && window.__VOVEZARAZA_BACKEND__) {
    current = window.__VOVEZARAZA_BACKEND__;
    source = 'injected';
  } else {
    current = readStorage();
    if (current) source = 'storage';
  }

  var isFinal = false;
  var settled = false;
  var resolveReady;
  var ready = new Promise(function (resolve) { resolveReady = resolve; });

  function settle(address) {
    if (settled) return;
    settled = true;
    resolveReady(address);
  }

  function setFinal(address, from) {
    if (isFinal || !address) return;
    isFinal = true;
    current = String(address);
    source = from;
    if (isLoopbackAddress(current)) writeStorage(current);
    settle(current);
  }

  function base() {
    var b = current;
    if (!b) {
      b = (location.protocol === 'http:' || location.protocol === 'https:') ? location.origin : FALLBACK;
    }
    return b.replace(/\/+$/, '');
  }

  function fromParent() {
    try {
      var parent = window.parent;
      if (!parent || parent === window) return false;
      var parentReady = parent.backendReady;
      if (!parentReady || typeof parentReady.then !== 'function') return false;
      parentReady.then(function (address) { setFinal(address, 'parent'); });
      return true;
    } catch (e) {
      return false; // a parent of another origin
    }
  }

  function fromShell() {
    var bridge = window.__VOVEZARAZA__;
    if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') return false;

    function ask() {
      if (isFinal) return;
      new Promise(function (resolve) { resolve(bridge.core.invoke('get_backend_url')); }).then(function (address) {
        if (address) setFinal(address, 'shell');
        else setTimeout(ask, SHELL_RETRY_MS);
      }, function () {
        // "backend is not ready yet": ask again until the backend is up.
        setTimeout(ask, SHELL_RETRY_MS);
      });
    }

    if (bridge.event && typeof bridge.event.listen === 'function') {
      try {
        var listening = bridge.event.listen('backend-ready', function (e) {
          if (e && e.payload) setFinal(e.payload, 'shell');
        });
        if (listening && typeof listening.catch === 'function') listening.catch(function () {});
      } catch (e) { /* the poll below still finds the address */ }
    }
    ask();
    setTimeout(function () {
      if (!isFinal && current) settle(current);
    }, SHELL_WAIT_MS);
    return true;
  }

  if (!fromParent() && !fromShell()) settle(base());

  return {
    ready: ready,
    base: base,
    /** The address learned so far, '' before any is known. */
    current: function () { return current; },
    /** Where the address came from: query, injected, storage, parent, shell or none. */
    source: function () { return source; },
    isFinal: function () { return isFinal; },
    isLoopbackAddress: isLoopbackAddress
  };
})();

var backendReady = BackendUrl.ready;

function apiUrl(path) {
  var p = path == null ? '' : String(path);
  if (p.indexOf('http') === 0) return p;
  if (p.charAt(0) !== '/') p = '/' + p;
  return BackendUrl.base() + p;
}
