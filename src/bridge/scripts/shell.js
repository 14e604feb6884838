// The child-process launcher: spawn and kill are allowed for the backend program entry only.
(function (b) {
  'use strict';
  if (!b || b.shell) return;
  function call(name, args) { return b.core.invoke('plugin:shell|' + name, args); }
  b.shell = Object.freeze({
    spawn: function (program, args, options) {
      return call('spawn', {program: program, args: args || [], options: options || {}});
    },
    kill: function (pid) { return call('kill', {cmd: 'killChild', pid: pid}); },
    execute: function (program, args, options) {
      return call('execute', {program: program, args: args || [], options: options || {}});
    },
    open: function (path, openWith) { return call('open', {path: path, with: openWith}); },
  });
})(window.__VOVEZARAZA__);
