// Process control; restarts reach the pages only through the shell's own commands.
(function (b) {
  'use strict';
  if (!b || b.process) return;
  b.process = Object.freeze({
    exit: function (code) { return b.core.invoke('plugin:process|exit', {code: code | 0}); },
    relaunch: function () { return b.core.invoke('plugin:process|restart', {}); },
  });
})(window.__VOVEZARAZA__);
