// Desktop notifications: the pages notify through the shell's notify_user command.
(function (b) {
  'use strict';
  if (!b || b.notification) return;
  function call(name, args) { return b.core.invoke('plugin:notification|' + name, args || {}); }
  b.notification = Object.freeze({
    isPermissionGranted: function () { return call('is_permission_granted'); },
    requestPermission: function () { return call('request_permission'); },
    sendNotification: function (o) { return call('notify', {options: o}); },
  });
})(window.__VOVEZARAZA__);
