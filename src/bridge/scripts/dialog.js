// Native dialogs. The pages save files through the shell's own commands; the access list refuses
// these calls, which stay here so that a page sees a clear refusal rather than a missing function.
(function (b) {
  'use strict';
  if (!b || b.dialog) return;
  function call(name, options) { return b.core.invoke('plugin:dialog|' + name, {options: options || {}}); }
  b.dialog = Object.freeze({
    save: function (o) { return call('save', o); },
    open: function (o) { return call('open', o); },
    message: function (m, o) { return call('message', Object.assign({message: m}, o || {})); },
    ask: function (m, o) { return call('ask', Object.assign({message: m}, o || {})); },
    confirm: function (m, o) { return call('confirm', Object.assign({message: m}, o || {})); },
  });
})(window.__VOVEZARAZA__);
