// The URL opener, and the page-wide link interception: a link meant to leave the page (target
// _blank, or Ctrl/Shift held) with an http, https, mailto or tel address is handed to the opener
// instead of being followed inside the web view. The access list lets the opener open https only.
(function (b) {
  'use strict';
  if (!b || b.opener) return;
  function openUrl(url, openWith) {
    var args = {url: String(url)};
    if (openWith !== undefined) args.with = openWith;
    return b.core.invoke('plugin:opener|open_url', args);
  }
  b.opener = Object.freeze({
    openUrl: openUrl,
    openPath: function (p) { return b.core.invoke('plugin:opener|open_path', {path: String(p)}); },
    revealItemInDir: function (p) {
      return b.core.invoke('plugin:opener|reveal_item_in_dir', {path: String(p)});
    },
  });
  // Bubble phase on window: page handlers run first and may cancel the click.
  window.addEventListener('click', function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.altKey || e.metaKey) return;
    var a = e.target && e.target.closest ? e.target.closest('a') : null;
    if (!a || !a.href) return;
    var external = a.target === '_blank' || e.ctrlKey || e.shiftKey;
    if (!external) return;
    var scheme;
    try { scheme = new URL(a.href).protocol; } catch (_) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(scheme) < 0) return;
    e.preventDefault();
    openUrl(a.href).catch(function (err) { console.warn('[opener] refused:', err); });
  });
})(window.__VOVEZARAZA__);
