// The relay of the bridge world: takes the calls that the bridge's core module dispatches on the
// top document as "<channel>:call" events and answers each with a "<channel>:reply" event, the
// channel being the name of the host's message handler, which the host puts in place of the
// placeholder below as it does in the core module. Injected by the host into the top frame of
// the shell's pages only, in a script world of its own where nothing else runs.
// Only plain data crosses between the worlds: a call's detail object {id, frame} reaches this
// world as a copy, its frame (a text, or an array of texts) goes on to the shell behind a key of
// this document's own, and a reply is a text. A cancelled call event tells the core module that
// the relay took it. A frame other than the top one cannot dispatch on this document unless it is
// of the page's own origin, and such a frame can run script in the page anyway.
//
// The shell answers by running __vzAnswer in this world with [key, envelope] or [key, null,
// error] pairs, never through a script value of the message: the web view drops a message's
// script context on a timer of its own, and one kept for a slow answer outlived it. A key starts
// with a random prefix of its document, so an answer for a document that has gone finds no call
// in the next one.
(function () {
  'use strict';
  var CHANNEL = '__VZ_BRIDGE_CHANNEL__';
  var handler = window.webkit.messageHandlers[CHANNEL];
  var doc = document;
  var words = new Uint32Array(2);
  crypto.getRandomValues(words);
  var prefix = words[0].toString(16) + words[1].toString(16) + '.';
  var nextKey = 1;
  var pending = new Map();
  var answer = function (id, reply) {
    reply.id = id;
    doc.dispatchEvent(new CustomEvent(CHANNEL + ':reply', {detail: JSON.stringify(reply)}));
  };
  Object.defineProperty(window, '__vzAnswer', {value: function (answers) {
    for (var i = 0; i < answers.length; i++) {
      var a = answers[i];
      if (!pending.has(a[0])) continue;
      var id = pending.get(a[0]);
      pending.delete(a[0]);
      answer(id, a[1] === null ? {error: a[2]} : {envelope: a[1]});
    }
  }});
  doc.addEventListener(CHANNEL + ':call', function (e) {
    var call = e.detail;
    if (!call || typeof call !== 'object' ||
        (typeof call.frame !== 'string' && !Array.isArray(call.frame))) {
      return;
    }
    var id = call.id;
    e.preventDefault();
    var key = prefix + nextKey++;
    pending.set(key, id);
    try {
      handler.postMessage([key].concat(call.frame));
    } catch (err) {
      pending.delete(key);
      answer(id, {error: String(err && err.message || err)});
    }
  });
})();
