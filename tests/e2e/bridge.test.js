// The bridge in the real web view: the shell's own pages reach the shell, foreign pages reach
// nothing, the self-drawn title bar drives the real window, links leave through the URL opener.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';

// A drag with the real pointer from `from` to `to` in twenty steps, released there.
async function pointerDrag(display, [sx, sy], [tx, ty]) {
  display.x('xdotool', ['mousemove', String(sx), String(sy), 'mousedown', '1']);
  for (let k = 1; k <= 20; k++) {
    display.x('xdotool', ['mousemove', String(Math.round(sx + (tx - sx) * k / 20)),
                          String(Math.round(sy + (ty - sy) * k / 20))]);
    await h.sleep(50);
  }
  await h.sleep(300);
  display.x('xdotool', ['mouseup', '1']);
}

// The fixture's drag source offering `items`, its window clear of the shell's; where to grip it.
async function startDragSource(display, items) {
  const source = require('node:child_process').spawn(path.join(h.BIN_DIR, 'vz_drag_source'), items,
                                                     {env: display.env, stdio: 'ignore'});
  const src = await h.findWindow(display, 'vz-drag-source');
  display.x('xdotool', ['windowmove', src.id, '1400', '850']);
  await h.sleep(500);
  const s = h.listWindows(display).find((w) => w.id === src.id);
  return {source, grip: [s.x + 100, s.y + 60]};
}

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
        var assets = ['/index.html', '/static/js/updater.js?v=3', '/static/tokens.css', '/static/logo.png',
                      '/static/missing.png'];
        Promise.all(assets.map(function (a) {
          return fetch(a).then(function (r) {
            var header = r.headers.get('content-type');
            return r.blob().then(function (b) { return [a, header, b.type]; });
          });
        })).then(function (types) { report({page: page, types: types}); },
                 function (e) { report({page: page, types: String(e)}); });
        // The host freezes no built-in prototype and serves no local file to the page.
        fetch('file:///etc/hostname').then(function (r) { return r.text(); }).then(
            function (text) { report({page: page, localFile: text}); },
            function () { report({page: page, localFile: null}); });
        report({page: page, frozen: [Object, Array, Function, Promise].filter(function (c) {
          return Object.isFrozen(c.prototype);
        }).map(function (c) { return c.name; })});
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

  const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
  const address = ready.replace('[sidecar] backend ready at ', '');
  const main = await probe.next((r) => r.page === '/index.html' && 'url' in r);
  assert.equal(main.url, address);
  // The start page asks before the backend is up, or after: either answer is the shell's. When the
  // backend is quicker than the answer, the page has gone on to the main page and its report with it.
  const first = await probe.next((r) => r.page === '/splash.html', 1).catch(() => null);
  if (first) {
    assert.ok(first.urlError === 'backend is not ready yet' || first.url === address, JSON.stringify(first));
  }
  const bar = await probe.next((r) => r.page === '/index.html' && r.min);
  // Fetched assets carry the type of the asset table, as document loads do.
  const {types} = await probe.next((r) => r.page === '/index.html' && r.types);
  assert.deepEqual(types.map(([a, header]) => [a, header]), [
    ['/index.html', 'text/html; charset=utf-8'],
    ['/static/js/updater.js?v=3', 'text/javascript; charset=utf-8'],
    ['/static/tokens.css', 'text/css; charset=utf-8'],
    ['/static/logo.png', 'image/png'],
    ['/static/missing.png', 'text/html; charset=utf-8'],
  ]);
  for (const [a, header, blobType] of types) assert.equal(blobType, header.split(';')[0], a);
  assert.deepEqual((await probe.next((r) => r.page === '/index.html' && r.frozen)).frozen, []);
  assert.equal((await probe.next((r) => r.page === '/index.html' && 'localFile' in r)).localFile, null);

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

test('an exported file reaches the shell byte for byte, and ill-typed content gets the same answers', async (t) => {
  const {display, home, probe} = await h.session(t);
  // Past one piece of the bridge's frame, every byte value, and -0 (written 0).
  const size = 0x40000 * 4 + 0x8001;
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var big = new Array(${size});
      for (var i = 0; i < big.length; i++) big[i] = (i * 7) & 255;
      big[5] = -0;
      var calls = [
        {defaultName: 'big.bin', bytes: big},
        {bytes: [1, 256], defaultName: 'x.bin'},
        {bytes: [1, 2], defaultName: 5},
        {defaultName: 'h.bin', bytes: [1, , 3]},
        {defaultName: 'f.bin', bytes: [1, 2.5]},
        {defaultName: 'u.bin', bytes: new Uint8Array([1])},
        {defaultName: 'e.bin', bytes: []},
      ];
      (async function () {
        var out = [];
        for (var k = 0; k < calls.length; k++) {
          try { out.push({ok: await window.__VOVEZARAZA__.core.invoke('save_download', calls[k])}); }
          catch (e) { out.push({err: e}); }
        }
        report({answers: out});
      })();`),
  });
  t.after(() => shell.stop());
  const {answers} = await probe.next((r) => r.answers, 60000);
  const downloads = path.join(home.home, 'Downloads');
  const bad = (key, what) => ({err: `invalid args \`${key}\` for command \`save_download\`: ${what}`});
  assert.deepEqual(answers, [
    {ok: path.join(downloads, 'big.bin')},
    bad('bytes', 'invalid value: integer `256`, expected u8'),
    bad('defaultName', 'invalid type: integer `5`, expected a string'),
    bad('bytes', 'invalid type: null, expected u8'),
    bad('bytes', 'invalid type: floating point `2.5`, expected u8'),
    bad('bytes', 'invalid type: map, expected a sequence'),
    {ok: path.join(downloads, 'e.bin')},
  ]);
  const big = fs.readFileSync(path.join(downloads, 'big.bin'));
  const expected = Buffer.alloc(size);
  for (let i = 0; i < size; i++) expected[i] = (i * 7) & 255;
  expected[5] = 0;
  assert.ok(big.equals(expected), `big.bin holds ${big.length} bytes, not the ones sent`);
  assert.equal(fs.statSync(path.join(downloads, 'e.bin')).size, 0);
});

// A hard stop in the middle of an export (a crash, an OOM kill, a power cut) leaves nothing in the
// folder: the next export gets the plain name.
test('a shell killed while an export is written leaves no part of it under its name', async (t) => {
  const {display, home, probe} = await h.session(t);
  const downloads = path.join(home.home, 'Downloads');
  const exporter = (size) => h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var bytes = new Array(${size});
      for (var i = 0; i < bytes.length; i++) bytes[i] = i & 255;
      window.__VOVEZARAZA__.core.invoke('save_download', {defaultName: 'report.xlsx', bytes: bytes}).then(
          function (v) { report({saved: v}); }, function (e) { report({failed: e}); });`);
  // Each quarter MiB is followed by a pause, so the write lasts about a second.
  const first = h.launchShell({
    display, home, testScript: exporter(4 << 20),
    env: {VOVEZARAZA_TEST_EXPORT_PAUSE_MS: '60', VOVEZARAZA_HEARTBEAT_STALE_MS: '3000'},
  });
  t.after(() => first.stop());
  const entries = () => (fs.existsSync(downloads) ? fs.readdirSync(downloads) : []);
  // The content is written to a file without a name: the write is under way once the shell holds
  // a file of the folder open.
  const fds = `/proc/${first.child.pid}/fd`;
  const writing = () => {
    try {
      return fs.readdirSync(fds).some((fd) => {
        try { return fs.readlinkSync(path.join(fds, fd)).startsWith(downloads + '/'); } catch { return false; }
      });
    } catch { return false; }
  };
  await h.until(writing, {timeout: 60000, interval: 5, what: 'the export to begin'});
  process.kill(first.child.pid, 'SIGKILL');
  await first.exited;
  // Nothing at all: no part under its name, and no temporary anybody could find.
  assert.deepEqual(entries(), []);

  const second = h.launchShell({display, home, testScript: exporter(1000)});
  t.after(() => second.stop());
  const {saved} = await probe.next((r) => 'saved' in r || 'failed' in r, 60000);
  assert.equal(saved, path.join(downloads, 'report.xlsx'));
  assert.deepEqual(entries(), ['report.xlsx']);
  assert.equal(fs.statSync(path.join(downloads, 'report.xlsx')).size, 1000);
});

test('the save dialog belongs to the window: modal, centred on it, opening in the Downloads folder', async (t) => {
  const {display, home, probe} = await h.session(t);
  fs.mkdirSync(path.join(home.home, 'Downloads'));
  // Not where the dialog may open: the shell's working folder.
  const cwd = fs.mkdtempSync(path.join(home.root, 'cwd-'));
  const shell = h.launchShell({
    display, home, cwd,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      window.__VOVEZARAZA__.core.invoke('save_download_as', {defaultName: 'reports/年报 2024.docx', bytes: [1, 2, 3]})
        .then(function (v) { report({saved: v}); }, function (e) { report({failed: e}); });`),
  });
  t.after(() => shell.stop());
  const win = await h.findWindow(display, TITLE);
  const dialog = await h.until(() => h.listWindows(display).find((w) => w.id !== win.id && w.width > 0),
                               {what: 'the save dialog'});
  // Drawn and placed: the window manager has had its say.
  await h.sleep(1000);
  const d = h.listWindows(display).find((w) => w.id === dialog.id);
  const main = h.listWindows(display).find((w) => w.id === win.id);
  const parent = h.xprop(display, d.id, 'WM_TRANSIENT_FOR').match(/0x[0-9a-f]+/i);
  assert.ok(parent && parseInt(parent[0], 16) === parseInt(win.id, 16), h.xprop(display, d.id, 'WM_TRANSIENT_FOR'));
  assert.match(h.xprop(display, d.id, '_NET_WM_STATE'), /_NET_WM_STATE_MODAL/);
  const centre = (w) => [w.x + w.width / 2, w.y + w.height / 2];
  const [dx, dy] = centre(d), [mx, my] = centre(main);
  // Centred by the window manager; a dialog as tall as the window is kept clear of its top edge.
  assert.ok(Math.abs(dx - mx) <= 20 && Math.abs(dy - my) <= 80, JSON.stringify({dialog: d, main}));
  // Enter takes the name filled in, in the folder the dialog opened in.
  display.x('xdotool', ['windowactivate', '--sync', d.id]);
  await h.sleep(300);
  display.x('xdotool', ['key', 'Return']);
  const {saved, failed} = await probe.next((r) => 'saved' in r || 'failed' in r, 15000);
  assert.equal(saved, path.join(home.home, 'Downloads', '年报 2024.docx'), failed);
  assert.deepEqual([...fs.readFileSync(saved)], [1, 2, 3]);
  assert.deepEqual(fs.readdirSync(cwd), []);
});

test('a call reads as its text says: the last of a repeated key, content kept whole or refused, any name', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      // A frame posted as the bridge script would post it, answered with the shell's envelope.
      var raw = function (id, frame) {
        return new Promise(function (resolve) {
          document.addEventListener('vovezaraza:reply', function on(e) {
            var r = JSON.parse(e.detail);
            if (r.id !== id) return;
            document.removeEventListener('vovezaraza:reply', on);
            resolve(r.envelope ? JSON.parse(r.envelope) : r);
          });
          document.dispatchEvent(new CustomEvent('vovezaraza:call', {cancelable: true, detail: {id: id, frame: frame}}));
        });
      };
      var content = function (name) {
        return '{"cmd":"save_download","args":{"bytes":@,"defaultName":"' + name + '"}}\\u0000';
      };
      (async function () {
        var out = {};
        out.repeated = await raw('r1', '{"cmd":"save_download","args":{"defaultName":"first.txt","bytes":[49]},' +
            '"cmd":"plugin:x|y","args":{"defaultName":"last.txt","bytes":[50]},"cmd":"save_download"}');
        out.loneHigh = await raw('s1', [content('high.bin'), 'AB\\ud800CD']);
        out.loneLow = await raw('s2', [content('low.bin'), '\\udc00XYZ']);
        out.loneInText = await raw('s3', content('text.bin') + 'AB\\ud800');
        out.afterText = await raw('s4', '{"cmd":"save_download","args":{"defaultName":"tail.txt","bytes":[49]}}\\ud800');
        // Arguments that a command does not read, at any depth.
        var deep = [];
        for (var d = 0; d < 2000; d++) deep = [deep];
        try { out.deep = {ok: await window.__VOVEZARAZA__.core.invoke('get_os_info', {x: deep})}; }
        catch (e) { out.deep = {err: e}; }
        // Names that every plain object holds are names like any other.
        out.names = [];
        for (var name of ['toString', 'constructor', 'hasOwnProperty', '__proto__']) {
          try { out.names.push([name, {ok: await window.__VOVEZARAZA__.core.invoke(name, {bytes: [1, 2]})}]); }
          catch (e) { out.names.push([name, {err: e}]); }
        }
        report({answers: out});
      })();`),
  });
  t.after(() => shell.stop());
  const {answers} = await probe.next((r) => r.answers, 60000);
  const downloads = path.join(home.home, 'Downloads');
  if (process.env.VZ_E2E_VERBOSE) console.log(JSON.stringify(answers));
  const refused = {err: 'the call is not a command'};
  assert.deepEqual(answers.repeated, {ok: path.join(downloads, 'last.txt')});
  assert.equal(fs.readFileSync(path.join(downloads, 'last.txt'), 'utf8'), '2');
  assert.deepEqual(answers.deep, {ok: 'Linux x64'});
  for (const k of ['loneHigh', 'loneLow', 'loneInText', 'afterText']) assert.deepEqual(answers[k], refused, k);
  for (const [name, answer] of answers.names) assert.deepEqual(answer, {err: `Command ${name} not found`}, name);
  assert.equal(answers.names.length, 4);
  assert.deepEqual(fs.readdirSync(downloads), ['last.txt']);
});

test('only the top-level document of a shell page reaches the shell, none of its frames', async (t) => {
  const {display, home, probe} = await h.session(t);
  // Run inside each frame: every way a frame has to the shell asks to save a file in Downloads.
  const attempt = `async function (name) {
    var call = JSON.stringify({cmd: 'save_download', args: {defaultName: name + '.txt', bytes: [104, 105]}});
    var out = {frame: name, bridge: typeof window.__VOVEZARAZA__, answers: {}};
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vovezaraza;
    out.handler = !!handler;
    try { out.answers.own = handler ? JSON.parse(await handler.postMessage(call)) : 'no handler'; }
    catch (e) { out.answers.own = {threw: String(e)}; }
    if (name === 'sandboxed') {
      try { out.answers.page = {ok: await parent.__VOVEZARAZA__.core.invoke('save_download', JSON.parse(call).args)}; }
      catch (e) { out.answers.page = {threw: String(e)}; }
      try {
        parent.document.dispatchEvent(new CustomEvent('vovezaraza:call', {detail: JSON.stringify({id: 1, message: call})}));
        out.answers.event = {ok: 'dispatched'};
      } catch (e) { out.answers.event = {threw: String(e)}; }
      parent.postMessage({cmd: 'save_download', message: call}, '*');
    }
    return out;
  }`;
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var attempt = ${attempt};
      var runner = function (name) {
        return '(' + attempt + ')(' + JSON.stringify(name) + ').then(function (r) { parent.postMessage({vzFrame: r}, "*"); });';
      };
      window.addEventListener('message', function (e) { if (e.data && e.data.vzFrame) report(e.data.vzFrame); });
      var inject = function (frame, name) {
        var d = frame.contentDocument, s = d.createElement('script');
        s.textContent = runner(name);
        (d.body || d.documentElement).appendChild(s);
      };
      var add = function (attrs) {
        var f = document.createElement('iframe');
        Object.keys(attrs).forEach(function (k) { f.setAttribute(k, attrs[k]); });
        document.body.appendChild(f);
        return f;
      };
      add({sandbox: 'allow-scripts', srcdoc: '<script>' + runner('sandboxed') + '<\/script>'});
      add({srcdoc: '<script>' + runner('srcdoc') + '<\/script>'});
      inject(add({}), 'blank');
      var framed = add({src: '/static/error.html?msg=framed'});
      framed.addEventListener('load', function () { inject(framed, 'page'); });
      // The top-level document itself is answered.
      window.__VOVEZARAZA__.core.invoke('save_download', {defaultName: 'top.txt', bytes: [104, 105]}).then(
          function (v) { report({top: v}); }, function (e) { report({top: null, error: e}); });`),
  });
  t.after(() => shell.stop());
  const top = await probe.next((r) => 'top' in r);
  assert.ok(top.top, JSON.stringify(top));
  for (const name of ['sandboxed', 'srcdoc', 'blank', 'page']) {
    const r = await probe.next((x) => x.frame === name);
    assert.equal(r.bridge, 'undefined', name);
    // The shell's message handler is out of every frame's reach.
    assert.equal(r.handler, false, name);
    if (process.env.VZ_E2E_VERBOSE) console.log(JSON.stringify(r));
    for (const way of ['own', 'page']) {
      const answer = r.answers[way];
      assert.ok(!(answer && typeof answer === 'object' && 'ok' in answer),
                `${name} reached the shell through ${way}: ${JSON.stringify(answer)}`);
    }
    if (name === 'sandboxed') assert.ok(r.answers.event.threw, JSON.stringify(r.answers.event));
  }
  await h.sleep(1500);
  assert.deepEqual(fs.readdirSync(path.join(home.home, 'Downloads')), ['top.txt']);
});

test('the main frame never leaves the shell\'s pages, whatever asks for it', async (t) => {
  const {display, home, probe} = await h.session(t);
  probe.server.pages['/foreign.html'] = '<!doctype html><p>foreign</p>';
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      window.addEventListener('pagehide', function () {
        navigator.sendBeacon(${JSON.stringify(probe.url + '/report')}, JSON.stringify({left: location.href}));
      });
      report({page: page});
      if (page !== '/index.html') return;
      var visit = Number(sessionStorage.getItem('vzVisit') || 0) + 1;
      sessionStorage.setItem('vzVisit', String(visit));
      // The frame documents that WebKit commits in the main frame before they can be refused.
      if (visit === 2) setTimeout(function () { location.href = 'about:srcdoc'; }, 300);
      if (visit !== 1) return;
      var foreign = ${JSON.stringify(probe.url + '/foreign.html')};
      var steps = [
        function () { location.href = 'file:///etc/hostname'; },
        function () { location.href = foreign + '?script'; },
        function () {
          var f = document.createElement('form');
          f.method = 'post'; f.action = foreign + '?form';
          document.body.appendChild(f);
          f.submit();
        },
        function () {
          var m = document.createElement('meta');
          m.httpEquiv = 'refresh'; m.content = '0;url=' + foreign + '?refresh';
          document.head.appendChild(m);
        },
        function () { report({stayed: location.href}); },
        function () { location.href = 'about:blank'; },
      ];
      steps.forEach(function (step, i) { setTimeout(step, 300 + i * 1200); });`),
  });
  t.after(() => shell.stop());
  const {stayed} = await probe.next((r) => r.stayed);
  assert.match(stayed, /^vovezaraza:\/\/localhost\/index\.html/);
  assert.ok(!probe.reports.some((r) => r.left && /index\.html/.test(r.left)), JSON.stringify(probe.reports));
  for (const refused of [`${probe.url}/foreign.html?script`, `${probe.url}/foreign.html?form`,
                         `${probe.url}/foreign.html?refresh`, 'about:blank', 'about:srcdoc']) {
    await shell.waitFor(new RegExp('^\\[sidecar\\] refused navigation to ' +
                                   refused.replace(/[.?*+^$()[\]{}|\\/]/g, '\\$&') + '$'), 10000);
  }
  assert.ok(!probe.requests.some((r) => r.includes('/foreign.html')), JSON.stringify(probe.requests));
  // After each of those the window is back on the page it showed.
  await h.until(() => probe.reports.filter((r) => r.page === '/index.html').length === 3,
                {what: 'the main page again'});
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

test('files dropped from another program reach the page\'s drop handler whole, and a drop elsewhere opens nothing', async (t) => {
  const {display, home, probe} = await h.session(t);
  // Three files, one of them binary with every byte value, one empty, and a name with a blank and CJK text.
  const text = path.join(home.root, '年报 2024.txt');
  fs.writeFileSync(text, '华夏银行 annual report\n');
  const empty = path.join(home.root, 'empty.txt');
  fs.writeFileSync(empty, '');
  const binary = path.join(home.root, 'prospectus.pdf');
  const bytes = Buffer.alloc(300000);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 31 + 7) & 255;
  bytes.write('%PDF-1.7\n', 0);
  fs.writeFileSync(binary, bytes);
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      window.addEventListener('pagehide', function () {
        navigator.sendBeacon(${JSON.stringify(probe.url + '/report')}, JSON.stringify({left: location.href}));
      });
      if (page !== '/index.html') return;
      // Every drop the page sees, wherever it lands.
      window.addEventListener('drop', function (e) {
        report({drop: e.target.id || e.target.tagName, files: e.dataTransfer ? e.dataTransfer.files.length : -1});
      }, true);
      // An upload zone on the left half; the right half has no drop handler at all.
      var zone = document.createElement('div');
      zone.id = 'zone';
      zone.style.cssText = 'position:fixed;left:0;top:60px;width:600px;height:700px;z-index:99999';
      document.body.appendChild(zone);
      zone.addEventListener('dragover', function (e) { e.preventDefault(); });
      zone.addEventListener('drop', function (e) {
        e.preventDefault();
        var files = Array.from(e.dataTransfer.files);
        Promise.all(files.map(function (f) {
          return f.arrayBuffer().then(function (b) {
            var a = new Uint8Array(b), sum = 0;
            for (var i = 0; i < a.length; i++) sum = (sum * 31 + a[i]) >>> 0;
            return {name: f.name, size: f.size, type: f.type, sum: sum,
                    head: new TextDecoder().decode(a.subarray(0, 26))};
          });
        })).then(function (got) {
          report({dropped: got, at: [e.clientX, e.clientY], types: Array.from(e.dataTransfer.types)});
        });
      });
      report({ready: true});`),
  });
  t.after(() => shell.stop());
  await probe.next((r) => r.ready);
  const win = await h.findWindow(display, TITLE);
  const {source, grip} = await startDragSource(display, [text, empty, binary]);
  t.after(() => source.kill('SIGKILL'));
  const drag = (tx, ty) => pointerDrag(display, grip, [tx, ty]);
  const sum = (b) => { let v = 0; for (const x of b) v = (v * 31 + x) >>> 0; return v; };
  const head = (b) => new TextDecoder().decode(b.subarray(0, 26));
  const expected = [
    {name: '年报 2024.txt', size: fs.statSync(text).size, type: 'text/plain', sum: sum(fs.readFileSync(text)),
     head: head(fs.readFileSync(text))},
    {name: 'empty.txt', size: 0, type: 'text/plain', sum: 0, head: ''},
    {name: 'prospectus.pdf', size: bytes.length, type: 'application/pdf', sum: sum(bytes), head: head(bytes)},
  ];

  // Outside the zone: the page sees the drop, and the web view opens nothing in place of the
  // interface. A drag that the source does not pick up (the pointer lands before its window has
  // settled) is tried again.
  let outside = null;
  for (let i = 0; i < 3 && !outside; i++) {
    const seen = probe.reports.length;
    await drag(win.x + 1000, win.y + 450);
    outside = await probe.next((r) => r.drop && probe.reports.indexOf(r) >= seen, 7000).catch(() => null);
  }
  assert.ok(outside, JSON.stringify(probe.reports) + shell.output());
  assert.equal(outside.files, 3, JSON.stringify(outside));
  await h.sleep(1000);
  assert.ok(!probe.reports.some((r) => r.left && /index\.html/.test(r.left)), JSON.stringify(probe.reports));
  assert.ok(!/refused navigation/.test(shell.output()), shell.output());

  await drag(win.x + 300, win.y + 450);
  const drop = await probe.next((r) => 'dropped' in r, 15000);
  // Names, sizes, types and every byte, in the order they were dropped, at the drop point.
  assert.deepEqual(drop.dropped, expected);
  assert.deepEqual(drop.types, ['Files']);
  assert.ok(Math.abs(drop.at[0] - 300) <= 2 && Math.abs(drop.at[1] - 450) <= 2, JSON.stringify(drop.at));
  await h.sleep(500);
  assert.ok(!probe.reports.some((r) => r.page && r.page !== '/index.html' && r.page !== '/splash.html'));
  assert.ok(!probe.reports.some((r) => r.left && /index\.html/.test(r.left)), JSON.stringify(probe.reports));
});

// Drops that name nothing the shell may read: each is refused with its line, and the page gets none.
test('a drop of places that are not local files is refused in a line of its own', async (t) => {
  const {display, home, probe} = await h.session(t);
  const local = path.join(home.root, 'local.txt');
  fs.writeFileSync(local, 'local\n');
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, `
    if (page !== '/index.html') return;
    document.addEventListener('dragover', function (e) { e.preventDefault(); });
    document.addEventListener('drop', function (e) {
      e.preventDefault();
      report({dropped: e.dataTransfer.files.length});
    });
    report({ready: true});`)});
  t.after(() => shell.stop());
  await probe.next((r) => r.ready);
  const win = await h.findWindow(display, TITLE);
  const REFUSED = /^\[sidecar\] refused a drop of files: it names places that are not local files$/;
  for (const uris of [['file://otherhost/srv/annual-report.pdf'], ['http://127.0.0.1:9/annual-report.pdf'],
                      ['file://otherhost/a.pdf', 'http://127.0.0.1:9/b.pdf'], [local, 'http://127.0.0.1:9/b.pdf']]) {
    const {source, grip} = await startDragSource(display, uris);
    try {
      const before = shell.lines.filter((l) => REFUSED.test(l.line)).length;
      // A drag that the source does not pick up (the pointer lands before its window has settled) is tried again.
      for (let i = 0; i < 3 && shell.lines.filter((l) => REFUSED.test(l.line)).length === before; i++) {
        await pointerDrag(display, grip, [win.x + 600, win.y + 450]);
        await h.until(() => shell.lines.filter((l) => REFUSED.test(l.line)).length > before,
                      {timeout: 5000, what: 'the refusal'}).catch(() => {});
      }
      const lines = shell.lines.filter((l) => REFUSED.test(l.line));
      assert.equal(lines.length, before + 1, uris.join(' ') + '\n' + shell.output());
      assert.equal(lines[lines.length - 1].stream, 'err');
    } finally {
      source.kill('SIGKILL');
      await h.until(() => !h.listWindows(display).some((w) => w.title === 'vz-drag-source'),
                    {what: 'the source\'s window gone'});
    }
  }
  await h.sleep(500);
  assert.ok(!probe.reports.some((r) => 'dropped' in r), JSON.stringify(probe.reports));
});

// A drop near the limit keeps the page at work while it takes the file: its own 100 ms timer and a
// bridge round trip stay on time from the drag's arrival to the drop event. VZ_E2E_DROP_MIB sets
// the size (the limit is 256).
test('a large drop keeps the page\'s timers and the bridge on time and arrives whole', async (t) => {
  const mib = Number(process.env.VZ_E2E_DROP_MIB || 64);
  const {display, home, probe} = await h.session(t);
  const file = path.join(home.root, 'annual-report.pdf');
  const size = mib * 1024 * 1024 - 12345;
  const block = Buffer.alloc(1 << 20);
  for (let i = 0; i < block.length; i++) block[i] = (i * 31 + 7) & 255;
  block.write('%PDF-1.7\n', 0);
  const fd = fs.openSync(file, 'w');
  // Each mebibyte differs from the next, so a piece delivered twice or out of order shows.
  for (let off = 0, k = 0; off < size; off += block.length, k++) {
    block[100] = k & 255;
    fs.writeSync(fd, block, 0, Math.min(block.length, size - off));
  }
  fs.closeSync(fd);
  const content = fs.readFileSync(file);
  let expectedSum = 0;
  for (let i = 0; i < content.length; i++) expectedSum = (expectedSum * 31 + content[i]) >>> 0;
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, `
    if (page !== '/index.html') return;
    var core = window.__VOVEZARAZA__.core;
    // From the drag's first motion over the page to the drop event: the worst lateness of a 100 ms
    // timer, and the slowest bridge round trip (one still out at the drop counts as far as it got).
    var armed = false, lateTimer = 0, slowTrip = 0, last = performance.now(), out = null;
    setInterval(function () {
      var now = performance.now();
      if (armed) lateTimer = Math.max(lateTimer, now - last - 100);
      last = now;
    }, 100);
    (async function () {
      for (;;) {
        var t0 = performance.now();
        out = t0;
        await core.invoke('get_os_info');
        out = null;
        if (armed) slowTrip = Math.max(slowTrip, performance.now() - t0);
        await new Promise(function (r) { setTimeout(r, 50); });
      }
    })();
    document.addEventListener('dragover', function (e) {
      e.preventDefault();
      if (!armed) { armed = true; lateTimer = 0; slowTrip = 0; last = performance.now(); }
    });
    document.addEventListener('drop', function (e) {
      e.preventDefault();
      var now = performance.now();
      armed = false;
      report({timer: Math.max(lateTimer, now - last - 100), trip: Math.max(slowTrip, out === null ? 0 : now - out)});
      var f = e.dataTransfer.files[0];
      f.arrayBuffer().then(function (b) {
        var a = new Uint8Array(b), sum = 0;
        for (var i = 0; i < a.length; i++) sum = (sum * 31 + a[i]) >>> 0;
        report({dropped: {count: e.dataTransfer.files.length, name: f.name, size: f.size, type: f.type, sum: sum}});
      });
    });
    report({ready: true});`)});
  t.after(() => shell.stop());
  await probe.next((r) => r.ready);
  const win = await h.findWindow(display, TITLE);
  const {source, grip} = await startDragSource(display, [file]);
  t.after(() => source.kill('SIGKILL'));
  // A drag that the source does not pick up (the pointer lands before its window has settled) is tried again.
  let timing = null, released = 0;
  for (let i = 0; i < 3 && !timing; i++) {
    await pointerDrag(display, grip, [win.x + 600, win.y + 450]);
    released = Date.now();
    timing = await probe.next((r) => 'timer' in r, 60000 + mib * 500).catch(() => null);
  }
  assert.ok(timing, shell.output());
  const took = Date.now() - released;
  const {dropped} = await probe.next((r) => 'dropped' in r, 60000);
  console.log(`# ${mib} MiB drop: page had it after ${took} ms; timer late by at most ` +
              `${timing.timer.toFixed(0)} ms, slowest bridge round trip ${timing.trip.toFixed(0)} ms`);
  assert.deepEqual(dropped, {count: 1, name: 'annual-report.pdf', size, type: 'application/pdf', sum: expectedSum});
  assert.ok(timing.timer <= 100, JSON.stringify(timing));
  assert.ok(timing.trip <= 100, JSON.stringify(timing));
});

// The same from a file manager of the desktop: pcmanfm's own drag of a file icon.
test('a file dragged from pcmanfm reaches the page\'s drop handler', async (t) => {
  const {display, home, probe} = await h.session(t);
  const folder = path.join(home.root, 'reports');
  fs.mkdirSync(folder);
  fs.writeFileSync(path.join(folder, '招股说明书.txt'), '招股说明书 全文\n');
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      document.addEventListener('dragover', function (e) { e.preventDefault(); });
      document.addEventListener('drop', function (e) {
        e.preventDefault();
        var f = e.dataTransfer.files[0];
        if (!f) return report({dropped: null});
        f.text().then(function (text) { report({dropped: f.name, count: e.dataTransfer.files.length, text: text}); });
      });
      report({ready: true});`),
  });
  t.after(() => shell.stop());
  await probe.next((r) => r.ready);
  const win = await h.findWindow(display, TITLE);
  const fm = require('node:child_process').spawn('pcmanfm', ['--no-desktop', folder],
                                                 {env: {...display.env, HOME: home.home}, stdio: 'ignore'});
  t.after(() => fm.kill('SIGKILL'));
  const fmWin = await h.findWindow(display, 'reports');
  display.x('xdotool', ['windowmove', fmWin.id, '900', '500']);
  await h.sleep(1000);
  const g = h.listWindows(display).find((w) => w.id === fmWin.id);
  // The folder's one icon, first in the icon view right of the side pane.
  const sx = g.x + 206, sy = g.y + 79;
  let drop = null;
  for (let i = 0; i < 3 && !drop; i++) {
    await pointerDrag(display, [sx, sy], [win.x + 300, win.y + 450]);
    drop = await probe.next((r) => 'dropped' in r, 7000).catch(() => null);
  }
  assert.deepEqual(drop, {dropped: '招股说明书.txt', count: 1, text: '招股说明书 全文\n'});
});
test('an answer given long after its call, while other calls come and go, reaches its page', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var core = window.__VOVEZARAZA__.core;
      var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
      var settle = function (p) {
        return p.then(function (v) { return {ok: v}; }, function (e) { return {err: e}; });
      };
      (async function () {
        // Past the page's own first calls (the update check).
        await sleep(3000);
        // The cost of an answer: one call after another, and many at once.
        var n = 400, t0 = performance.now();
        for (var i = 0; i < n; i++) await core.invoke('get_os_info');
        var serial = (performance.now() - t0) / n;
        t0 = performance.now();
        var all = [];
        for (var k = 0; k < n; k++) all.push(core.invoke('get_app_version'));
        await Promise.all(all);
        var burst = (performance.now() - t0) / n;
        var refused = await settle(core.invoke('test_answer_after', {value: 'x', ms: 'soon'}));
        // Nothing else crosses the bridge for longer than the web view keeps its script context
        // of the last call; then calls come and go until the late answer and after it.
        var late = settle(core.invoke('test_answer_after', {value: '迟到的答复 ✓', ms: '14000'}));
        await sleep(11500);
        var others = [];
        for (var j = 0; j < 40; j++) {
          others.push(settle(core.invoke('get_os_info')));
          await sleep(100);
        }
        var answer = await late;
        for (var m = 0; m < 5; m++) others.push(settle(core.invoke('get_os_info')));
        report({late: answer, refused: refused, others: await Promise.all(others),
                serial: serial, burst: burst});
      })();`),
  });
  t.after(() => shell.stop());
  const outcome = await Promise.race([probe.next((r) => 'late' in r, 60000),
                                      shell.exited.then((e) => ({exited: e}))]);
  assert.ok(!outcome.exited, `the shell ended (${JSON.stringify(outcome.exited)}):\n${shell.output()}`);
  console.log(`# bridge answer: ${(outcome.serial * 1000).toFixed(0)} µs per call one after another, ` +
              `${(outcome.burst * 1000).toFixed(0)} µs per call of ${400} at once`);
  assert.deepEqual(outcome.late, {ok: '迟到的答复 ✓'});
  assert.deepEqual(outcome.refused, {err: 'ms is not a number of milliseconds up to 60000'});
  assert.equal(outcome.others.length, 45);
  for (const o of outcome.others) assert.deepEqual(o, {ok: 'Linux x64'});
  await h.sleep(1000);
  assert.equal(shell.child.exitCode, null, shell.output());
  assert.equal(shell.child.signalCode, null, shell.output());
});
