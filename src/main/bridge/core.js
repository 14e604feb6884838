// The shell bridge: the one global object through which the shell's own pages reach the shell.
// Injected at document start into top-frame pages of the shell's origin only. Calls travel as
// script messages; the shell answers each exactly once with {"ok": value} or {"err": text}, and
// a call rejects with the error text itself.
(function () {
  'use strict';
  if (window.__VOVEZARAZA__) return;
  var LABEL = '__VZ_WINDOW_LABEL__';
  var channel = window.webkit && window.webkit.messageHandlers &&
      window.webkit.messageHandlers.vovezaraza;

  function invoke(cmd, args) {
    if (!channel) return Promise.reject('the shell bridge is not available');
    var message;
    try {
      message = JSON.stringify({cmd: String(cmd), args: args === undefined ? {} : args});
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + (e && e.message || e));
    }
    return channel.postMessage(message).then(function (reply) {
      var r = typeof reply === 'string' ? JSON.parse(reply) : reply;
      if (r && Object.prototype.hasOwnProperty.call(r, 'err')) throw r.err;
      return r ? r.ok : null;
    });
  }

  // Event listeners live here; the shell delivers an event by calling __deliver.
  var listeners = new Map();
  var nextId = 1;
  function deliver(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (pair) {
      try {
        pair[1]({event: event, id: pair[0], payload: payload});
      } catch (e) {
        console.error('[bridge] event handler failed:', e);
      }
    });
  }
  function unlisten(event, id) {
    var handlers = listeners.get(event);
    if (handlers) handlers.delete(id);
    return invoke('plugin:event|unlisten', {event: event, eventId: id}).catch(function () {});
  }
  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var id = nextId++;
    if (!listeners.has(event)) listeners.set(event, new Map());
    // Registered before the shell answers, so an event sent meanwhile is not missed.
    listeners.get(event).set(id, handler);
    return invoke('plugin:event|listen', {event: event, eventId: id}).then(
        function () {
          return function () { return unlisten(event, id); };
        },
        function (e) {
          listeners.get(event).delete(id);
          throw e;
        });
  }
  function emit(event, payload) {
    return invoke('plugin:event|emit', {event: event, payload: payload === undefined ? null : payload});
  }

  function windowHandle(label) {
    function call(name, extra) {
      var args = {label: label};
      if (extra) Object.keys(extra).forEach(function (k) { args[k] = extra[k]; });
      return invoke('plugin:window|' + name, args);
    }
    return Object.freeze({
      label: label,
      close: function () { return call('close'); },
      minimize: function () { return call('minimize'); },
      maximize: function () { return call('maximize'); },
      unmaximize: function () { return call('unmaximize'); },
      toggleMaximize: function () { return call('toggle_maximize'); },
      startDragging: function () { return call('start_dragging'); },
      isMaximized: function () { return call('is_maximized'); },
      isMinimized: function () { return call('is_minimized'); },
      isFocused: function () { return call('is_focused'); },
      title: function () { return call('title'); },
      innerSize: function () { return call('inner_size'); },
      setTitle: function (title) { return call('set_title', {value: title}); },
      setSize: function (size) { return call('set_size', {value: size}); },
      show: function () { return call('show'); },
      hide: function () { return call('hide'); },
      setFocus: function () { return call('set_focus'); },
    });
  }
  var current = windowHandle(LABEL);

  var bridge = {
    core: Object.freeze({invoke: invoke}),
    event: Object.freeze({listen: listen, emit: emit, unlisten: unlisten}),
    window: Object.freeze({getCurrentWindow: function () { return current; }}),
    webviewWindow: Object.freeze({getCurrentWebviewWindow: function () { return current; }}),
  };
  Object.defineProperty(bridge, '__deliver', {value: deliver});
  Object.defineProperty(window, '__VOVEZARAZA__', {value: bridge, enumerable: false,
                                                 configurable: false, writable: false});
})();
