// The bridge in the real web view: the shell's own pages reach the shell, foreign pages reach
// nothing, the self-drawn title bar drives the real window, links leave through the URL opener.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';

// Clicks at the centre of a page element's rectangle (as reported by the page) in a window.
async function clickAt(display, win, rect, button = 1) {
  const w = h.listWindows(display).find((x) => x.id === win.id);
  const x = Math.round(w.x + rect.x + rect.width / 2);
  const y = Math.round(w.y + rect.y + rect.height / 2);
  display.x('xdotool', ['mousemove', String(x), String(y)]);
  await h.sleep(150);
  display.x('xdotool', ['click', String(button)]);
}

test('shell pages call the shell, and the title bar minimizes, maximizes, restores and closes', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      var b = window.__VOVEZARAZA__;
      b.core.invoke('get_backend_url').then(function (v) { report({page: page, url: v}); },
                                           function (e) { report({page: page, urlError: e}); });
      if (page === '/index.html') {
        var rect = function (sel) {
          var r = document.querySelector(sel).getBoundingClientRect();
          return {x: r.x, y: r.y, width: r.width, height: r.height};
        };
        var tries = 0;
        (function send() {
          if (!document.querySelector('.app-titlebar-min') && tries++ < 50) return setTimeout(send, 100);
          report({page: page, min: rect('.app-titlebar-min'), max: rect('.app-titlebar-max'),
                  close: rect('.app-titlebar-close'), drag: rect('.app-titlebar-drag')});
        })();
      }`),
  });
  t.after(() => shell.stop());

  // The start page asks before the backend is up, or after: either answer is the shell's.
  const first = await probe.next((r) => r.page === '/splash.html');
  assert.ok(first.urlError === 'backend is not ready yet' || /^http:\/\/127\.0\.0\.1:\d+$/.test(first.url),
            JSON.stringify(first));
  const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
  const address = ready.replace('[sidecar] backend ready at ', '');
  const main = await probe.next((r) => r.page === '/index.html' && 'url' in r);
  assert.equal(main.url, address);
  const bar = await probe.next((r) => r.page === '/index.html' && r.min);

  const win = await h.findWindow(display, TITLE);
  const state = () => h.windowState(display, win.id);

  await clickAt(display, win, bar.min);
  await h.until(() => /Iconic/.test(state().wm), {what: 'minimized by the title bar'});
  display.x('wmctrl', ['-ia', win.id]);
  await h.until(() => /Normal/.test(state().wm), {what: 'restored'});

  await h.sleep(300);
  await clickAt(display, win, bar.max);
  await h.until(() => /MAXIMIZED_VERT/.test(state().net) && /MAXIMIZED_HORZ/.test(state().net),
                {what: 'maximized by the title bar'});
  const maxed = h.listWindows(display).find((x) => x.id === win.id);
  assert.ok(maxed.width > 1280, JSON.stringify(maxed));
  // The buttons sit at the right edge: in the wider window they moved right by the difference.
  await h.sleep(300);
  await clickAt(display, win, {...bar.max, x: bar.max.x + (maxed.width - 1280)});
  await h.until(() => !/MAXIMIZED/.test(state().net), {what: 'restored from maximized'});

  // Dragging the bar moves the window.
  await h.sleep(300);
  const before = h.listWindows(display).find((x) => x.id === win.id);
  const sx = Math.round(before.x + bar.drag.x + 200), sy = Math.round(before.y + bar.drag.y + bar.drag.height / 2);
  display.x('xdotool', ['mousemove', String(sx), String(sy), 'mousedown', '1']);
  for (let i = 1; i <= 10; i++) {
    display.x('xdotool', ['mousemove', String(sx - 8 * i), String(sy + 6 * i)]);
    await h.sleep(40);
  }
  display.x('xdotool', ['mouseup', '1']);
  await h.until(() => {
    const now = h.listWindows(display).find((x) => x.id === win.id);
    return now.x !== before.x || now.y !== before.y;
  }, {what: 'the window moved by the drag region'});

  const started = Date.now();
  await clickAt(display, win, bar.close);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
  assert.ok(Date.now() - started < 4000 + 1000);
});

test('a page of another origin in the window is refused every command', async (t) => {
  const {display, home, probe} = await h.session(t);
  probe.server.pages['/foreign.html'] = `<!doctype html><meta charset="utf-8"><script>
    (async function () {
      var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vovezaraza;
      var res = {bridge: typeof window.__VOVEZARAZA__, handler: !!handler, answers: {}};
      var calls = ['get_backend_url', 'get_app_version', 'save_download', 'plugin:window|minimize',
                   'plugin:event|listen', 'plugin:opener|open_url'];
      for (var i = 0; handler && i < calls.length; i++) {
        try {
          var reply = await handler.postMessage(JSON.stringify({cmd: calls[i],
              args: {label: 'main', event: 'x', eventId: 1, url: 'https://example.invalid/',
                     defaultName: 'x.txt', bytes: [1]}}));
          res.answers[calls[i]] = JSON.parse(reply);
        } catch (e) { res.answers[calls[i]] = {threw: String(e)}; }
      }
      fetch('/report', {method: 'POST', body: JSON.stringify({foreign: res})});
    })();</script>`;
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page === '/splash.html' && !sessionStorage.getItem('vzLeft')) {
        sessionStorage.setItem('vzLeft', '1');
        location.href = ${JSON.stringify(probe.url + '/foreign.html')};
      }`),
  });
  t.after(() => shell.stop());
  const {foreign} = await probe.next((r) => r.foreign);
  assert.equal(foreign.bridge, 'undefined');
  for (const [cmd, answer] of Object.entries(foreign.answers)) {
    assert.ok(answer.err || answer.threw, `${cmd} was not refused: ${JSON.stringify(answer)}`);
  }
  assert.ok(!fs.existsSync(path.join(home.home, 'Downloads', 'x.txt')));
  const win = await h.findWindow(display, TITLE);
  assert.ok(!/Iconic/.test(h.windowState(display, win.id).wm));
});

test('links meant for a new window open https addresses in the default handler only', async (t) => {
  const {display, home, probe} = await h.session(t);
  // A stand-in for the desktop's browser: the default handler of the four schemes.
  const opened = path.join(home.root, 'opened.txt');
  const config = path.join(home.root, 'config');
  fs.mkdirSync(path.join(home.data, 'applications'), {recursive: true});
  fs.mkdirSync(config, {recursive: true});
  fs.writeFileSync(path.join(home.data, 'applications', 'vz-fake-browser.desktop'),
      `[Desktop Entry]\nType=Application\nName=Fake browser\n` +
      `Exec=/bin/sh -c 'echo "$1" >> ${opened}' sh %u\n` +
      `MimeType=x-scheme-handler/https;x-scheme-handler/http;x-scheme-handler/mailto;x-scheme-handler/tel;\n`);
  fs.writeFileSync(path.join(config, 'mimeapps.list'), '[Default Applications]\n' +
      ['https', 'http', 'mailto', 'tel'].map((s) => `x-scheme-handler/${s}=vz-fake-browser.desktop\n`).join(''));
  const shell = h.launchShell({
    display, home, env: {XDG_CONFIG_HOME: config},
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var links = [['https://example.invalid/dl', '_blank'], ['http://example.invalid/', '_blank'],
                   ['mailto:a@example.invalid', '_blank'], ['tel:123', '_blank']];
      var out = {};
      links.forEach(function (l, i) {
        var a = document.createElement('a');
        a.href = l[0]; a.target = l[1]; a.textContent = 'link ' + i;
        a.style.cssText = 'position:fixed;left:40px;top:' + (120 + i * 40) + 'px;font-size:20px;z-index:99999';
        document.body.appendChild(a);
        var r = a.getBoundingClientRect();
        out[l[0]] = {x: r.x, y: r.y, width: r.width, height: r.height};
      });
      report({links: out, href: location.href});
      window.addEventListener('focus', function () {});
      setInterval(function () { report({still: location.href}); }, 500);`),
  });
  t.after(() => shell.stop());
  const {links} = await probe.next((r) => r.links);
  const win = await h.findWindow(display, TITLE);
  for (const rect of Object.values(links)) {
    await clickAt(display, win, rect);
    await h.sleep(300);
  }
  await h.until(() => fs.existsSync(opened), {what: 'the default handler to run', timeout: 10000});
  await h.sleep(1500);
  assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), ['https://example.invalid/dl']);
  // The web view followed none of them.
  const last = probe.reports.filter((r) => r.still).pop();
  assert.match(last.still, /^vovezaraza:\/\/localhost\/index\.html/);
  assert.equal(h.listWindows(display).length, 1);
});

test('a file dropped on the page reaches the page, and the web view does not open it', async (t) => {
  const {display, home, probe} = await h.session(t);
  const file = path.join(home.root, '年报 2024.txt');
  fs.writeFileSync(file, 'annual report');
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      document.addEventListener('dragover', function (e) { e.preventDefault(); });
      document.addEventListener('drop', function (e) {
        e.preventDefault();
        var f = e.dataTransfer.files[0];
        if (!f) return report({dropped: null, types: Array.from(e.dataTransfer.types), uris: e.dataTransfer.getData('text/uri-list'), items: e.dataTransfer.items.length});
        f.text().then(function (text) { report({dropped: f.name, size: f.size, text: text}); });
      });
      report({ready: true});`),
  });
  t.after(() => shell.stop());
  await probe.next((r) => r.ready);
  const win = await h.findWindow(display, TITLE);
  const source = require('node:child_process').spawn(path.join(h.BIN_DIR, 'vz_drag_source'), [file],
                                                     {env: display.env, stdio: 'ignore'});
  t.after(() => source.kill('SIGKILL'));
  const src = await h.findWindow(display, 'vz-drag-source');
  // Keep the source clear of the shell's window.
  display.x('xdotool', ['windowmove', src.id, '1400', '850']);
  await h.sleep(500);
  const s = h.listWindows(display).find((w) => w.id === src.id);
  const sx = s.x + 100, sy = s.y + 60;
  const tx = win.x + 640, ty = win.y + 450;
  display.x('xdotool', ['mousemove', String(sx), String(sy), 'mousedown', '1']);
  for (let i = 1; i <= 20; i++) {
    display.x('xdotool', ['mousemove', String(Math.round(sx + (tx - sx) * i / 20)),
                          String(Math.round(sy + (ty - sy) * i / 20))]);
    await h.sleep(50);
  }
  await h.sleep(300);
  display.x('xdotool', ['mouseup', '1']);
  const drop = await probe.next((r) => 'dropped' in r, 15000);
  // The drop reaches the page's own handler. (This WebKitGTK hands a drop from another program
  // over as a URI list only, for pages of any origin: `files` stays empty, see the README.)
  assert.ok(drop.dropped === '年报 2024.txt' || drop.types.includes('text/uri-list'),
            JSON.stringify(drop));
  await h.sleep(500);
  assert.ok(!probe.reports.some((r) => r.page && r.page !== '/index.html' && r.page !== '/splash.html'));
});
