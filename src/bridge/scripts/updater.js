// The updater component's own page interface. The pages update through the shell's commands
// (check_for_update, download_update, install_downloaded_update); these calls are refused.
(function (b) {
  'use strict';
  if (!b || b.updater) return;
  b.updater = Object.freeze({
    check: function (o) { return b.core.invoke('plugin:updater|check', o || {}); },
    downloadAndInstall: function (o) {
      return b.core.invoke('plugin:updater|download_and_install', o || {});
    },
  });
})(window.__VOVEZARAZA__);
