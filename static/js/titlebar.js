// Self-drawn window title bar. The window has no system frame, so inside the shell every page that
// loads this script gets a drag region and the three window buttons; in a plain browser it draws nothing.
(function () {
  var bridge = window.__VOVEZARAZA__;
  if (!bridge) return;

  var appWindow = null;
  try {
    if (bridge.window && typeof bridge.window.getCurrentWindow === 'function') {
      appWindow = bridge.window.getCurrentWindow();
    } else if (bridge.webviewWindow && typeof bridge.webviewWindow.getCurrentWebviewWindow === 'function') {
      appWindow = bridge.webviewWindow.getCurrentWebviewWindow();
    }
  } catch (e) {
    appWindow = null;
  }
  if (!appWindow) return;

  function call(method) {
    try {
      var r = typeof appWindow[method] === 'function' ? appWindow[method]() : null;
      if (r && typeof r.catch === 'function') r.catch(function (err) {
        console.warn('[titlebar] ' + method + ' failed:', err);
      });
    } catch (err) {
      console.warn('[titlebar] ' + method + ' failed:', err);
    }
  }

  function button(cls, label, glyph, method) {
    var b = document.createElement('button');
    b.type = 'button';
    b.className = 'app-titlebar-btn ' + cls;
    b.title = label;
    b.setAttribute('aria-label', label);
    b.textContent = glyph;
    b.addEventListener('click', function (e) {
      e.stopPropagation();
      call(method);
    });
    // A press on a button must not start a window drag or count toward a double click on the bar.
    b.addEventListener('mousedown', function (e) { e.stopPropagation(); });
    b.addEventListener('dblclick', function (e) { e.stopPropagation(); });
    return b;
  }

  function draw() {
    if (document.querySelector('.app-titlebar')) return;
    var bar = document.createElement('div');
    bar.className = 'app-titlebar';

    var drag = document.createElement('div');
    drag.className = 'app-titlebar-drag';
    var name = document.createElement('span');
    name.className = 'app-titlebar-title';
    name.textContent = 'Vovezaraza';
    drag.appendChild(name);
    drag.addEventListener('mousedown', function (e) {
      // The second press of a double click belongs to the maximize toggle, not to a new drag.
      if (e.button === 0 && e.detail < 2) call('startDragging');
    });

    var controls = document.createElement('div');
    controls.className = 'app-titlebar-controls';
    controls.appendChild(button('app-titlebar-min', '最小化', '\u2014', 'minimize'));
    controls.appendChild(button('app-titlebar-max', '最大化 / 还原', '\u25A1', 'toggleMaximize'));
    controls.appendChild(button('app-titlebar-close', '关闭', '\u2715', 'close'));

    bar.appendChild(drag);
    bar.appendChild(controls);
    bar.addEventListener('dblclick', function () { call('toggleMaximize'); });

    document.body.insertBefore(bar, document.body.firstChild);
    document.body.classList.add('has-app-titlebar');
  }

  if (document.body) draw();
  else document.addEventListener('DOMContentLoaded', draw);
})();
