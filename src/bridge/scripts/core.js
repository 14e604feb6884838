// The shell bridge: the one global object through which the shell's own pages reach the shell.
// Injected at document start into top-frame pages of the shell's origin only. Calls travel as
// "<channel>:call" events on the document to the host's relay (relay.js), which alone can reach
// the shell and answers with a "<channel>:reply" event; the host puts the channel's name in place
// of its placeholder below, as it does in the relay. A call carries {id, frame}, the frame being
// the call's JSON text (or, for a file's content, an array of texts: see fileFrame); a detail
// object reaches the relay's world as a copy, never as an object of this one. A reply carries a
// JSON text. The shell answers each call exactly once with {"ok": value} or {"err": text}, and a
// call rejects with the error text itself.
(function () {
  'use strict';
  if (window.__VOVEZARAZA__) return;
  var LABEL = '__VZ_WINDOW_LABEL__';
  var CHANNEL = '__VZ_BRIDGE_CHANNEL__';
  var doc = document;
  var pending = new Map();
  var nextCall = 1;

  doc.addEventListener(CHANNEL + ':reply', function (e) {
    var reply;
    try { reply = typeof e.detail === 'string' ? JSON.parse(e.detail) : null; } catch (_) { return; }
    var call = reply && pending.get(reply.id);
    if (!call) return;
    pending.delete(reply.id);
    if (Object.prototype.hasOwnProperty.call(reply, 'error')) return call.reject(reply.error);
    var r;
    try { r = JSON.parse(reply.envelope); } catch (err) { return call.reject('the shell answered no JSON'); }
    if (r && Object.prototype.hasOwnProperty.call(r, 'err')) return call.reject(r.err);
    call.resolve(r ? r.ok : null);
  });

  // The commands whose `bytes` argument is an exported file's content. Without a prototype, so
  // that a name such as "toString" is not found in it.
  var FILE_COMMANDS = Object.create(null);
  FILE_COMMANDS.save_download = true;
  FILE_COMMANDS.save_download_as = true;
  // The shell converts a frame's texts one at a time: pieces of a large content keep what it
  // holds twice meanwhile small.
  var PIECE = 0x40000;

  // A file's content given as an array of byte values goes after the call's text and a NUL
  // character, one character of U+0000 to U+00FF per byte, with `@` in the array's place: as
  // JSON it would be 3.5 characters per byte, seconds of work on both sides for an export of a
  // few MB. (Script messages carry no binary data: a typed array reaches the shell as an object
  // of one property per element.) The shell decodes it to the very values the array's JSON
  // gives, so only an array that JSON.stringify would write as plain integers of 0 to 255 goes
  // this way; anything else goes as JSON and gets the same answer as ever. Answers the frame, an
  // array of texts that the shell reads as their concatenation, or null when the call goes as
  // JSON.
  function fileFrame(name, args) {
    if (!FILE_COMMANDS[name] || args === null || typeof args !== 'object' || Array.isArray(args) ||
        typeof args.toJSON === 'function') {
      return null;
    }
    var keys = Object.keys(args);
    if (keys.indexOf('bytes') < 0) return null;
    // The other arguments as JSON.stringify writes them, each read once, in order.
    var rest = Object.create(null);
    var bytes;
    for (var k = 0; k < keys.length; k++) {
      if (keys[k] === 'bytes') bytes = args.bytes;
      else rest[keys[k]] = args[keys[k]];
    }
    if (!Array.isArray(bytes) || typeof bytes.toJSON === 'function') return null;
    var n = bytes.length;
    var content = new Uint8Array(n);
    for (var i = 0; i < n; i++) {
      var v = bytes[i];
      // Integers only (-0 is written 0); a hole, NaN or anything else is left to JSON.
      if (typeof v !== 'number' || !(v >= 0 && v <= 255) || (v | 0) !== v) return null;
      content[i] = v;
    }
    var restText = JSON.stringify(rest);
    var frame = ['{"cmd":' + JSON.stringify(name) + ',"args":{"bytes":@' +
                 (restText === '{}' ? '}' : ',' + restText.slice(1)) + '}\u0000'];
    for (var at = 0; at < n; at += PIECE) {
      var end = Math.min(n, at + PIECE);
      var piece = [];
      for (var p = at; p < end; p += 0x8000) {
        piece.push(String.fromCharCode.apply(null, content.subarray(p, Math.min(end, p + 0x8000))));
      }
      frame.push(piece.join(''));
    }
    return frame;
  }

  function invoke(cmd, args) {
    var frame;
    try {
      var name = String(cmd);
      args = args === undefined ? {} : args;
      frame = fileFrame(name, args);
      if (frame === null) frame = JSON.stringify({cmd: name, args: args});
    } catch (e) {
      return Promise.reject('arguments are not JSON: ' + (e && e.message || e));
    }
    return new Promise(function (resolve, reject) {
      var id = nextCall++;
      pending.set(id, {resolve: resolve, reject: reject});
      // Listeners run during the dispatch: the relay cancels the event when it takes the call.
      var taken = !doc.dispatchEvent(new CustomEvent(CHANNEL + ':call', {
        cancelable: true, detail: {id: id, frame: frame}}));
      if (!taken) {
        pending.delete(id);
        reject('the shell bridge is not available');
      }
    });
  }

  // Event listeners live here; the shell delivers an event by calling __deliver. The shell may also
  // hand back, with its answer to a listen, an event it sent before the page listened; a listener
  // remembers whether it was given its event, so that one the sent event reached gets no second.
  var listeners = new Map();
  var nextId = 1;
  function give(event, id, listener, payload) {
    listener.given = true;
    try {
      listener.handler({event: event, id: id, payload: payload});
    } catch (e) {
      console.error('[bridge] event handler failed:', e);
    }
  }
  function deliver(event, payload) {
    var handlers = listeners.get(event);
    if (!handlers) return;
    Array.from(handlers.entries()).forEach(function (pair) {
      give(event, pair[0], pair[1], payload);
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
    var listener = {handler: handler, given: false};
    listeners.get(event).set(id, listener);
    return invoke('plugin:event|listen', {event: event, eventId: id}).then(
        function (answer) {
          // An event sent before this listener existed, which the shell kept: {eventId, payload}.
          if (answer !== null && typeof answer === 'object' &&
              Object.prototype.hasOwnProperty.call(answer, 'payload') && !listener.given &&
              listeners.get(event).get(id) === listener) {
            give(event, id, listener, answer.payload);
          }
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
