// The real shell under Xvfb: the window "main", the first page, a second launch (and who it may
// hand over to), the exit codes, and what a person does at the frameless window with a real pointer.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const net = require('node:net');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';

test('the window "main" opens frameless on the start page and a second launch raises it', async (t) => {
  const {display, home, probe} = await h.session(t);
  const tracePath = path.join(home.root, 'trace.txt');
  const shell = h.launchShell({
    display, home,
    env: {VOVEZARAZA_TEST_TRACE: tracePath},
    testScript: h.reporterScript(probe, `
      report({page: page, title: document.title, bridge: !!window.__VOVEZARAZA__,
              label: window.__VOVEZARAZA__ && window.__VOVEZARAZA__.window.getCurrentWindow().label});`),
  });
  t.after(() => shell.stop());

  const loaded = await probe.next((r) => r.page === '/splash.html');
  assert.equal(loaded.title, 'Vovezaraza 启动中');
  assert.equal(loaded.bridge, true);
  assert.equal(loaded.label, 'main');
  // The start-up profile of the benchmark marks each step, the web process's start included, and
  // the start says nothing of the toolkit's own.
  await h.until(() => /load finished/.test(fs.readFileSync(tracePath, 'utf8')), {what: 'the trace'});
  const steps = fs.readFileSync(tracePath, 'utf8').split('\n').map((l) => l.replace(/^\d+ /, ''));
  for (const step of ['main', 'configuration', 'web context ready', 'web process', 'window shown']) {
    assert.ok(steps.includes(step), `no "${step}" in the trace: ${steps}`);
  }
  assert.doesNotMatch(shell.output(), /-(WARNING|CRITICAL) \*\*/);

  const win = await h.findWindow(display, TITLE);
  assert.equal(h.listWindows(display).filter((w) => w.pid === shell.child.pid).length, 1);
  assert.deepEqual([win.width, win.height], [1280, 800]);
  // No system title bar or frame: decorations are switched off in the Motif hints.
  const motif = h.xprop(display, win.id, '_MOTIF_WM_HINTS');
  assert.match(motif, /= 0x2, 0x0, 0x0/, motif);
  const hints = h.xprop(display, win.id, 'WM_NORMAL_HINTS');
  assert.match(hints, /minimum size: 900 by 600/, hints);
  // The minimum holds against a resize from outside.
  display.x('xdotool', ['windowsize', win.id, '500', '400']);
  await h.sleep(500);
  const after = await h.findWindow(display, TITLE);
  assert.ok(after.width >= 900 && after.height >= 600, JSON.stringify(after));

  // The start page rendered something, not a blank window.
  const shot = h.screenshot(display, path.join(home.root, 'splash.png'), win.id);
  assert.ok(h.colourCount(display, shot) > 50, 'the splash page looks blank');
  fs.copyFileSync(shot, path.join(require('node:os').tmpdir(), 'vz-e2e-splash.png'));

  // Minimise, then launch again: the second launch ends with 0, the first window comes back
  // and takes the focus, and there is still one window.
  display.x('xdotool', ['windowminimize', win.id]);
  await h.until(() => /Iconic/.test(h.windowState(display, win.id).wm), {what: 'minimized'});
  const second = h.launchShell({display, home});
  const {code} = await second.exited;
  assert.equal(code, 0, second.output());
  await h.until(() => /Normal/.test(h.windowState(display, win.id).wm), {what: 'restored'});
  await h.until(() => h.activeWindow(display) === parseInt(win.id, 16), {what: 'focused'});
  assert.equal(h.listWindows(display).filter((w) => w.title === TITLE).length, 1);
  assert.ok(!/\[sidecar\] starting backend/.test(second.output()), 'the second launch started a backend');

  // The user's close request ends the shell with 0.
  display.x('wmctrl', ['-ic', win.id]);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
});

test('a failed configuration build ends with exit code 101 and one line on standard error', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home, env: {VOVEZARAZA_TEST_CONFIG_PANIC: '1'}});
  const {code} = await shell.exited;
  assert.equal(code, 101);
  const errs = shell.lines.filter((l) => l.stream === 'err');
  assert.equal(errs.length, 1, shell.output());
  assert.match(errs[0].line, /generated application context panicked/);
  assert.equal(h.listWindows(display).length, 0);
});

test('a window that cannot be built is logged and the start goes on', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home, env: {VOVEZARAZA_TEST_WINDOW_FAILS: '1'}});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] failed to create main window: /);
  // A second launch finds no window to raise and still ends with 0.
  const second = h.launchShell({display, home});
  assert.equal((await second.exited).code, 0);
  assert.equal(h.listWindows(display).length, 0);
  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0);
});

// How a launch ends, or null when it is still running after `ms`.
function endsWithin(shell, ms) {
  return Promise.race([shell.exited, h.sleep(ms).then(() => null)]);
}

test('a listener of another user on the instance name gets nothing and the shell starts', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // Where the socket cannot be a file in the folder's guard folder (here a folder is in the way),
  // the guard uses abstract socket names, which any user can bind first. Here a listener of uid
  // 65534 takes the first of them, and answers "ok" to whoever connects.
  const data = path.join(home.local, 'vornadell0x01');
  fs.mkdirSync(path.join(data, 'com.vovezaraza.app.guard', 'instance.socket'), {recursive: true, mode: 0o700});
  const st = fs.statSync(data, {bigint: true});
  const stranger = spawn(path.join(h.BIN_DIR, 'vz_foreign_listener'),
                         [`@com.vovezaraza.app.instance.${process.getuid()}.${st.dev}.${st.ino}`],
                         {stdio: ['ignore', 'pipe', 'inherit']});
  let said = '';
  stranger.stdout.on('data', (d) => { said += d; });
  t.after(() => stranger.kill('SIGKILL'));
  await h.until(() => said.includes('listening'), {what: 'the other user\'s listener'});

  const env = {XDG_RUNTIME_DIR: ''};
  const shell = h.launchShell({display, home, env});
  t.after(() => shell.stop());
  assert.equal(await endsWithin(shell, 3000), null, shell.output());
  await h.findWindow(display, TITLE);
  // Our own later launch still reaches the shell, also one that shares only this folder with it
  // and so can reach it only through these names.
  const otherData = path.join(home.root, 'other-data');
  fs.mkdirSync(otherData, {mode: 0o700});
  const onlyBackend = h.launchShell({display, home, env: {...env, XDG_DATA_HOME: otherData}});
  assert.equal((await onlyBackend.exited).code, 0, onlyBackend.output());
  const second = h.launchShell({display, home, env});
  assert.equal((await second.exited).code, 0, second.output());
  assert.equal(h.listWindows(display).filter((w) => w.title === TITLE).length, 1);
  assert.ok(!/received [1-9]/.test(said), said);

  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0);
});

test('a launch that finds an instance it cannot reach ends non-zero and starts nothing', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // Another process of our own user holds the data folder's guard lock and listens at its
  // socket: it takes the launch and never answers.
  const guard = path.join(home.local, 'vornadell0x01', 'com.vovezaraza.app.guard');
  fs.mkdirSync(guard, {recursive: true, mode: 0o700});
  const lock = path.join(guard, 'instance.lock');
  const holder = spawn('flock', [lock, 'sleep', '600'], {stdio: 'ignore'});
  t.after(() => holder.kill('SIGKILL'));
  await h.until(() => {
    try { execFileSync('flock', ['-n', lock, 'true']); return false; } catch (_) { return true; }
  }, {what: 'the lock holder'});
  const held = [];
  const server = net.createServer((c) => { held.push(c); });
  await new Promise((r) => server.listen(path.join(guard, 'instance.socket'), r));
  t.after(() => { held.forEach((c) => c.destroy()); server.close(); });

  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  const end = await endsWithin(shell, 30000);
  assert.ok(end, 'the launch is still running:\n' + shell.output());
  assert.notEqual(end.code, 0);
  assert.equal(shell.lines.length, 1, shell.output());
  assert.equal(shell.lines[0].stream, 'err');
  assert.match(shell.lines[0].line, /^\[sidecar\] not starting a second instance: /);
  assert.equal(held.length, 1);
  assert.equal(h.listWindows(display).length, 0);
});

// A real pointer: one xdotool run per gesture, so the gaps between presses are the ones given.
function pointer(display, steps) {
  display.x('xdotool', steps.map(String));
}

// Presses, moves and releases of the primary button from (x, y) by (dx, dy), in ten steps.
function dragSteps(x, y, dx, dy) {
  const steps = ['mousemove', x, y, 'sleep', 0.2, 'mousedown', 1, 'sleep', 0.1];
  for (let i = 1; i <= 10; i++) {
    steps.push('mousemove', Math.round(x + (dx * i) / 10), Math.round(y + (dy * i) / 10), 'sleep', 0.04);
  }
  return [...steps, 'sleep', 0.1, 'mouseup', 1];
}

// Double click at (x, y): two presses `gap` ms apart.
function doubleClickSteps(x, y, gap) {
  const held = Math.min(40, gap / 2) / 1000;
  return ['mousemove', x, y, 'sleep', 0.2, 'mousedown', 1, 'sleep', held, 'mouseup', 1,
          'sleep', gap / 1000 - held, 'mousedown', 1, 'sleep', held, 'mouseup', 1];
}

// The main page with the title bar: reports where the bar's parts are and every press it gets.
const BAR_REPORTER = `
  if (page !== '/index.html') return;
  window.addEventListener('mousedown', function (e) {
    report({press: {x: e.clientX, y: e.clientY, detail: e.detail}});
  }, true);
  var rect = function (sel) {
    var r = document.querySelector(sel).getBoundingClientRect();
    return {x: r.x, y: r.y, width: r.width, height: r.height};
  };
  var tries = 0;
  (function send() {
    if (!document.querySelector('.app-titlebar-max') && tries++ < 50) return setTimeout(send, 100);
    report({bar: {drag: rect('.app-titlebar-drag'), max: rect('.app-titlebar-max'),
                 close: rect('.app-titlebar-close')}});
  })();`;

async function mainPageWithBar(t) {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, BAR_REPORTER)});
  t.after(() => shell.stop());
  const {bar} = await probe.next((r) => r.bar);
  const win = await h.findWindow(display, TITLE);
  const geometry = () => h.listWindows(display).find((x) => x.id === win.id);
  const maximized = () => /MAXIMIZED_VERT/.test(h.windowState(display, win.id).net) &&
                          /MAXIMIZED_HORZ/.test(h.windowState(display, win.id).net);
  // Away from the corner where the window manager put it, so that every border can move.
  display.x('xdotool', ['windowmove', win.id, '160', '100']);
  await h.until(() => geometry().x === 160 && geometry().y === 100, {what: 'the window moved to 160,100'});
  return {display, probe, shell, bar, win, geometry, maximized};
}

test('a double click on the title bar maximizes and restores, a press and move drags, a click changes nothing', async (t) => {
  const {display, probe, bar, geometry, maximized} = await mainPageWithBar(t);
  const presses = () => JSON.stringify(probe.reports.filter((r) => r.press).map((r) => r.press));
  // A point of the drag region, left of the title text's end and far from the buttons.
  const onBar = () => {
    const g = geometry();
    return [Math.round(g.x + bar.drag.x + 200), Math.round(g.y + bar.drag.y + bar.drag.height / 2)];
  };
  const start = geometry();

  pointer(display, ['mousemove', ...onBar(), 'sleep', 0.2, 'click', 1]);
  await h.sleep(1500);
  assert.equal(maximized(), false, 'a single click maximized the window');
  assert.deepEqual(geometry(), start);

  for (const gap of [60, 150]) {
    const wasMaximized = maximized();
    const what = `a double click ${gap} ms apart to ${wasMaximized ? 'restore' : 'maximize'}`;
    // On a loaded machine the two presses may reach the page further apart than a double click:
    // the page then has both as single presses, and the gesture is made again.
    let outcome = 'late';
    for (let attempt = 0; attempt < 3 && outcome === 'late'; attempt++) {
      await h.sleep(600);  // past the double-click time since the last press
      const seen = probe.reports.filter((r) => r.press).length;
      pointer(display, doubleClickSteps(...onBar(), gap));
      outcome = await h.until(() => {
        if (maximized() !== wasMaximized) return 'done';
        const now = probe.reports.filter((r) => r.press).slice(seen);
        return now.length >= 2 && now.every((r) => r.press.detail < 2) ? 'late' : null;
      }, {what}).catch((e) => assert.fail(`${e.message}; the page had the presses ${presses()}`));
    }
    assert.equal(outcome, 'done', `${what}: the presses never reached the page as a double click`);
  }
  await h.until(() => {
    const g = geometry();
    return g.width === 1280 && g.height === 800 && g.x === start.x && g.y === start.y;
  }, {what: 'the window back where it was'});

  await h.sleep(600);
  const [x, y] = onBar();
  pointer(display, dragSteps(x, y, -80, 60));
  await h.until(() => {
    const g = geometry();
    return Math.abs(g.x - (start.x - 80)) <= 2 && Math.abs(g.y - (start.y + 60)) <= 2;
  }, {what: 'the window moved with the pointer'});
  await h.sleep(800);
  assert.equal(maximized(), false);
  assert.deepEqual([geometry().width, geometry().height], [1280, 800]);
});

// The X cursor's name under the pointer now.
function cursorName(display) {
  return display.x(path.join(h.BIN_DIR, 'vz_cursor_name'), []).trim();
}

test('every border of the window resizes it with the mouse, down to the minimum, and clicks inside reach the page', async (t) => {
  const {display, probe, win, geometry, maximized} = await mainPageWithBar(t);
  const reset = async () => {
    display.x('xdotool', ['windowsize', win.id, '1280', '800']);
    display.x('xdotool', ['windowmove', win.id, '160', '100']);
    await h.until(() => {
      const g = geometry();
      return g.width === 1280 && g.height === 800 && g.x === 160 && g.y === 100;
    }, {what: 'the window at 160,100 in 1280×800'});
    await h.sleep(300);
  };
  // Where each case grabs the window (from its geometry), which way it pulls, and what it gets.
  const right = (g, inset) => [g.x + g.width - inset, g.y + 400];
  const cases = [
    {name: 'right border, 1 px in', at: (g) => right(g, 1), by: [100, 0], cursor: 'e-resize', want: [0, 0, 100, 0]},
    {name: 'right border, 3 px in', at: (g) => right(g, 3), by: [60, 0], cursor: 'e-resize', want: [0, 0, 60, 0]},
    {name: 'left border', at: (g) => [g.x + 1, g.y + 400], by: [-40, 0], cursor: 'w-resize', want: [-40, 0, 40, 0]},
    {name: 'top border', at: (g) => [g.x + 600, g.y + 1], by: [0, -30], cursor: 'n-resize', want: [0, -30, 0, 30]},
    {name: 'bottom border', at: (g) => [g.x + 600, g.y + g.height - 2], by: [0, 50], cursor: 's-resize', want: [0, 0, 0, 50]},
    {name: 'bottom-right corner', at: (g) => [g.x + g.width - 2, g.y + g.height - 2], by: [-50, 40],
     cursor: 'se-resize', want: [0, 0, -50, 40]},
    {name: 'top-left corner, along the top', at: (g) => [g.x + 10, g.y + 2], by: [30, 20], cursor: 'nw-resize',
     want: [30, 20, -30, -20]},
    {name: 'top-right corner, along the right', at: (g) => [g.x + g.width - 2, g.y + 10], by: [40, -20],
     cursor: 'ne-resize', want: [0, -20, 40, 20]},
    {name: 'bottom-left corner', at: (g) => [g.x + 1, g.y + g.height - 1], by: [-20, 30], cursor: 'sw-resize',
     want: [-20, 0, 20, 30]},
    {name: 'the minimum width', at: (g) => right(g, 2), by: [-600, 0], cursor: 'e-resize', want: [0, 0, 900 - 1280, 0]},
    {name: 'the minimum height', at: (g) => [g.x + 600, g.y + g.height - 2], by: [0, -400], cursor: 's-resize',
     want: [0, 0, 0, 600 - 800]},
  ];
  for (const c of cases) {
    await reset();
    const before = geometry();
    const [x, y] = c.at(before);
    pointer(display, ['mousemove', x, y, 'sleep', 0.3]);
    assert.equal(cursorName(display), c.cursor, c.name);
    pointer(display, dragSteps(x, y, ...c.by));
    const want = [before.x + c.want[0], before.y + c.want[1], before.width + c.want[2], before.height + c.want[3]];
    const got = () => { const g = geometry(); return [g.x, g.y, g.width, g.height]; };
    await h.until(() => got().every((v, i) => Math.abs(v - want[i]) <= 2), {
      timeout: 5000, what: `${c.name}: the window at ${want} (it is at ${got()})`,
    }).catch((e) => assert.fail(e.message));
  }

  // Just inside the band the page has the press; on the band it does not.
  await reset();
  const g = geometry();
  const presses = () => probe.reports.filter((r) => r.press).length;
  const pressed = presses();
  pointer(display, ['mousemove', g.x + g.width - 2, g.y + 400, 'sleep', 0.3, 'click', 1]);
  await h.sleep(800);
  assert.equal(presses(), pressed, 'a press on the band reached the page');
  pointer(display, ['mousemove', g.x + g.width - 8, g.y + 400, 'sleep', 0.3]);
  assert.notEqual(cursorName(display), 'e-resize');
  pointer(display, ['click', 1]);
  const inside = await probe.next((r) => r.press && r.press.x >= g.width - 10);
  assert.deepEqual([inside.press.x, inside.press.y], [g.width - 8, 400]);

  // A maximized window has no border to resize by: its edge belongs to the page.
  display.x('wmctrl', ['-ir', win.id, '-b', 'add,maximized_vert,maximized_horz']);
  await h.until(maximized, {what: 'maximized'});
  await h.sleep(500);
  const m = geometry();
  pointer(display, dragSteps(m.x + m.width - 1, m.y + 400, -100, 0));
  await probe.next((r) => r.press && r.press.x === m.width - 1);
  await h.sleep(800);
  assert.deepEqual(geometry(), m);
  assert.equal(maximized(), true);
});

// A reload asks for each page and asset again; what the web view already holds is answered "not
// modified", so it keeps what it made of it (a web font's faces among them) instead of building it
// anew at every load. The faces are Inter's static ones of the weights the pages use: a variable
// face is copied anew at every load by this WebKit, and its web process grows with each.
test('a reload revalidates the pages and assets it holds, and the page keeps its static font faces', async (t) => {
  const {display, home, probe} = await h.session(t);
  const tracePath = path.join(home.root, 'trace.txt');
  const shell = h.launchShell({
    display, home,
    env: {VOVEZARAZA_TEST_TRACE: tracePath},
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var again = sessionStorage.getItem('vz-reloaded') === '1';
      var go = function () {
        var inter = Array.from(document.fonts).filter(function (f) { return f.family.replace(/"/g, '') === 'Inter'; });
        // Every weight the pages use, so that each face is asked for.
        Promise.all(['400', '600', '700'].map(function (w) { return document.fonts.load(w + ' 14px Inter'); }))
          .then(function () {
            report({again: again, faces: inter.map(function (f) { return f.weight + ' ' + f.status; })});
            if (!again) {
              sessionStorage.setItem('vz-reloaded', '1');
              setTimeout(function () { location.reload(); }, 300);
            }
          });
      };
      if (document.readyState === 'complete') go();
      else window.addEventListener('load', go);`),
  });
  t.after(() => shell.stop());
  const first = await probe.next((r) => r.again === false, 60000);
  const second = await probe.next((r) => r.again === true, 60000);
  const faces = ['400 loaded', '600 loaded', '700 loaded'];
  assert.deepEqual(first.faces, faces);
  assert.deepEqual(second.faces, faces);
  const steps = fs.readFileSync(tracePath, 'utf8').split('\n').map((l) => l.replace(/^\d+ /, ''));
  for (const face of ['Inter-Regular', 'Inter-SemiBold', 'Inter-Bold']) {
    const font = steps.filter((l) => l.startsWith(`page answered /static/fonts/${face}.woff2`));
    assert.ok(font.length >= 2, steps.join('\n'));
    assert.equal(font[0], `page answered /static/fonts/${face}.woff2`);
    assert.ok(font.slice(1).every((l) => l.endsWith(' (not modified)')), font.join('\n'));
  }
  assert.ok(!steps.some((l) => l.includes('InterVariable')), steps.join('\n'));
});

// A right click with the real pointer on what the shell's pages show: the menu that opens holds
// what an application's text offers, nothing of a browser; and the web view saves nothing by itself,
// not even over a file of the same name in the desktop's download folder.
test('the web view\'s own menu holds text items only, and it downloads nothing by itself', async (t) => {
  const {display, home, probe} = await h.session(t);
  const downloads = path.join(home.home, 'Downloads');
  fs.mkdirSync(downloads, {recursive: true});
  fs.mkdirSync(path.join(home.home, '.config'), {recursive: true});
  fs.writeFileSync(path.join(home.home, '.config', 'user-dirs.dirs'), 'XDG_DOWNLOAD_DIR="$HOME/Downloads"\n');
  const report = path.join(downloads, 'report.xlsx');
  fs.writeFileSync(report, 'the analyst\'s report');
  probe.server.pages['/report.xlsx'] = 'a file of the backend';
  const shell = h.launchShell({
    display, home, env: {VOVEZARAZA_TEST_MENU_LOG: '1'},
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var box = document.createElement('div');
      box.style.cssText = 'position:fixed;left:40px;top:140px;z-index:2147483647;background:#fff;padding:8px';
      var add = function (tag, props, style) {
        var e = document.createElement(tag);
        Object.assign(e, props);
        e.style.cssText = 'margin:0 24px 0 0;' + (style || '');
        box.appendChild(e);
        return e;
      };
      add('a', {id: 'vz-link', href: ${JSON.stringify(probe.url + '/report.xlsx')}, textContent: 'report'});
      add('a', {id: 'vz-save', href: '/static/logo.png', download: 'report.xlsx', textContent: 'save'});
      add('input', {id: 'vz-text', value: 'credit notes'}, 'width:200px');
      add('img', {id: 'vz-img', src: '/static/logo.png'}, 'width:40px;height:40px');
      document.body.appendChild(box);
      var rect = function (sel) {
        var r = document.querySelector(sel).getBoundingClientRect();
        return {x: r.x, y: r.y, width: r.width, height: r.height};
      };
      setTimeout(function () {
        report({link: rect('#vz-link'), save: rect('#vz-save'), text: rect('#vz-text'), img: rect('#vz-img')});
      }, 300);`),
  });
  t.after(() => shell.stop());
  const at = await probe.next((r) => r.link);
  const win = await h.findWindow(display, TITLE);
  const point = (r) => [Math.round(win.x + r.x + r.width / 2), Math.round(win.y + r.y + r.height / 2)];
  const menus = () => shell.lines.filter((l) => /^\[sidecar\] context menu: /.test(l.line)).map((l) => {
    const m = l.line.match(/offered (.*); kept (.*)$/);
    return {offered: m[1].split(','), kept: m[2] ? m[2].split(',') : []};
  });
  const rightClick = async (r) => {
    const before = menus().length;
    display.x('xdotool', ['mousemove', ...point(r).map(String)]);
    await h.sleep(150);
    display.x('xdotool', ['click', '3']);
    await h.until(() => menus().length > before, {what: 'the context menu'});
    return menus()[before];
  };

  // A link: Copy Link Location at most. The keys that would pick "Download Linked File" in the
  // browser's menu pick nothing of the kind here.
  const link = await rightClick(at.link);
  assert.ok(link.offered.includes('download-link') && link.offered.includes('open-link'), link.offered.join());
  assert.deepEqual(link.kept, ['copy-link']);
  await h.sleep(200);
  for (const key of ['Down', 'Down', 'Down', 'Return']) display.x('xdotool', ['key', key]);
  await h.sleep(300);
  display.x('xdotool', ['key', 'Escape']);

  // Editable text: Cut, Copy, Paste, Select All.
  display.x('xdotool', ['mousemove', ...point(at.text).map(String), 'click', '1']);
  await h.sleep(200);
  const text = await rightClick(at.text);
  assert.deepEqual([...text.kept].sort(), ['copy', 'cut', 'paste', 'select-all'], text.offered.join());
  display.x('xdotool', ['key', 'Escape']);
  await h.sleep(200);

  // An image and the page itself: nothing is left, and no menu opens.
  const img = await rightClick(at.img);
  assert.ok(img.offered.includes('download-image') && img.offered.includes('copy-image'), img.offered.join());
  assert.deepEqual(img.kept, []);
  const page = await rightClick({x: 700, y: 600, width: 1, height: 1});
  assert.ok(page.offered.includes('reload'), page.offered.join());
  assert.deepEqual(page.kept, []);

  // A link that asks the web view to save its target: refused before anything is written.
  display.x('xdotool', ['mousemove', ...point(at.save).map(String), 'click', '1']);
  await shell.waitFor(/^\[sidecar\] refused a download of vovezaraza:\/\/localhost\/static\/logo\.png$/, 10000);
  await h.sleep(1000);
  assert.deepEqual(fs.readdirSync(downloads), ['report.xlsx']);
  assert.equal(fs.readFileSync(report, 'utf8'), 'the analyst\'s report');
  assert.ok(!probe.requests.some((r) => r.startsWith('GET /report.xlsx')), probe.requests.join('\n'));
});
// The main page in the real web view, by keyboard: it fits the window at the default and at the
// minimum size with nothing to scroll, and "重新检测" keeps the focus through its check.
test('the main page fits the window, and its check button keeps the keyboard focus', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, `
    if (page !== '/index.html') return;
    // A backend that takes its time over the health check, as a busy one does.
    var fetchNow = window.fetch;
    window.fetch = function (url) {
      var args = arguments, self = this;
      if (String(url).indexOf('/api/health') < 0) return fetchNow.apply(self, args);
      return new Promise(function (r) { setTimeout(r, 700); }).then(function () { return fetchNow.apply(self, args); });
    };
    var state = function (why) {
      var s = document.scrollingElement, a = document.activeElement;
      return {why: why, focus: (a && a.id) || (a ? a.tagName : ''), scrollY: scrollY,
              height: s.scrollHeight, width: s.scrollWidth, innerHeight: innerHeight, innerWidth: innerWidth,
              health: document.getElementById('backend-health').className};
    };
    window.addEventListener('keyup', function (e) { report(Object.assign(state('key'), {key: e.key})); });
    window.addEventListener('resize', function () { report(state('resize')); });
    new MutationObserver(function () { report(state('health')); })
      .observe(document.getElementById('backend-health'), {attributes: true});
    (function ready() {
      if (document.getElementById('backend-health').className !== 'state-ok') return setTimeout(ready, 100);
      report(state('ready'));
    })();`)});
  t.after(() => shell.stop());
  const ready = await probe.next((r) => r.why === 'ready');
  const fits = (r) => r.height <= r.innerHeight && r.width <= r.innerWidth;
  assert.deepEqual([ready.innerWidth, ready.innerHeight], [1280, 800]);

  const win = await h.findWindow(display, TITLE);
  display.x('wmctrl', ['-ia', win.id]);
  await h.sleep(300);
  // Tab from the page's start: the title bar's buttons, "设置", then the check button.
  let at = null;
  for (let i = 0; i < 8 && !(at && at.focus === 'backend-recheck'); i++) {
    const seen = probe.reports.length;
    display.x('xdotool', ['key', 'Tab']);
    at = await probe.next((r) => r.key === 'Tab' && probe.reports.indexOf(r) >= seen, 5000);
  }
  assert.equal(at.focus, 'backend-recheck', JSON.stringify(probe.reports.filter((r) => r.key)));
  for (let round = 1; round <= 2; round++) {
    const seen = probe.reports.length;
    display.x('xdotool', ['key', 'space']);
    const after = (r) => probe.reports.indexOf(r) >= seen;
    await probe.next((r) => after(r) && r.why === 'health' && r.health === 'state-pending', 5000);
    const done = await probe.next((r) => after(r) && r.why === 'health' && r.health === 'state-ok', 10000);
    assert.equal(done.focus, 'backend-recheck', `check ${round}: ${JSON.stringify(done)}`);
    assert.equal(done.scrollY, 0);
  }

  display.x('xdotool', ['windowsize', win.id, '900', '600']);
  const small = await probe.next((r) => r.why === 'resize' && r.innerWidth === 900 && r.innerHeight === 600, 10000);
  assert.ok(fits(ready), JSON.stringify(ready));
  assert.ok(fits(small), JSON.stringify(small));
});

function heartbeatFiles(home) {
  const dir = path.join(home.data, 'com.vovezaraza.app', 'run');
  return fs.existsSync(dir) ? fs.readdirSync(dir).map((f) => path.join(dir, f)) : [];
}

// A crashed compositor or a dropped remote session is a normal end of a session.
for (const [kind, wayland] of [['X', false], ['Wayland, sway', true], ['Wayland, mutter', 'mutter']]) {
  test(`a display (${kind}) that goes away ends the shell through its exit sequence`, async (t) => {
    const {display, home} = await h.session(t, {probe: false, wayland});
    // Every toolkit message names its process: a web process of WebKit's holds a display
    // connection of its own and says so on the stderr it shares with the shell (under mutter
    // "Error reading events from display"), which is not the shell's to silence.
    const shell = h.launchShell({display, home, env: {G_MESSAGES_PREFIXED: 'all'}});
    t.after(() => shell.stop());
    await shell.waitFor(/^\[sidecar\] backend ready at /);
    const lock = path.join(home.local, 'vornadell0x01', 'server.lock');
    const backend = Number(fs.readFileSync(lock, 'utf8').trim());
    const [hb] = heartbeatFiles(home).filter((f) => f.endsWith('.hb'));
    assert.ok(hb && h.processAlive(backend));

    process.kill(display.pid, 'SIGKILL');
    const end = await shell.exited;
    assert.deepEqual(end, {code: 0, signal: null}, shell.output());
    const lost = shell.lines.filter((l) => /lost the display/.test(l.line));
    assert.equal(lost.length, 1, shell.output());
    assert.ok(!shell.lines.some((l) => /^\((?!WebKit)[^:]+:\d+\): Gdk/.test(l.line)), shell.output());
    assert.equal(lost[0].stream, 'err');
    assert.ok(lost[0].line.includes(!wayland ? display.display : path.basename(display.display)), lost[0].line);
    assert.match(shell.output(), /\[sidecar\] shutting down backend gracefully/);
    assert.ok(!fs.existsSync(hb), 'the heartbeat file was left');
    assert.equal(fs.readFileSync(hb.replace(/\.hb$/, '.closed'), 'utf8'), 'normal_close');
    assert.ok(!h.processAlive(backend), 'the backend outlived the shell');
  });
}

test('a screen smaller than the minimum holds the whole window, maximized too, and its close button works', async (t) => {
  const display = await h.startDisplay({screen: '800x560'});
  t.after(() => display.stop());
  const home = h.makeHome();
  const probe = await h.startProbe();
  t.after(() => probe.close());
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, BAR_REPORTER)});
  t.after(() => shell.stop());
  await probe.next((r) => r.bar);
  const win = await h.findWindow(display, TITLE);
  const geometry = () => h.listWindows(display).find((x) => x.id === win.id);
  const inside = (g) => g.x >= 0 && g.y >= 0 && g.x + g.width <= 800 && g.y + g.height <= 560;
  await h.until(() => inside(geometry()), {what: `the window on the screen: ${JSON.stringify(geometry())}`});
  const hints = h.xprop(display, win.id, 'WM_NORMAL_HINTS');
  assert.match(hints, /minimum size: 800 by 560/, hints);

  display.x('wmctrl', ['-ir', win.id, '-b', 'add,maximized_vert,maximized_horz']);
  await h.until(() => /MAXIMIZED_HORZ/.test(h.windowState(display, win.id).net), {what: 'maximized'});
  await h.sleep(500);
  assert.ok(inside(geometry()), JSON.stringify(geometry()));
  // The page's close control, the right-most of its title bar, is on the screen and ends the
  // shell. The page lays its bar out anew for the window's size: its latest report counts.
  await h.until(() => probe.reports.filter((r) => r.bar).length >= 1);
  const g = geometry();
  const {close} = (await probe.next((r) => r.bar && r.bar.close.x + r.bar.close.width <= g.width)).bar;
  const [x, y] = [Math.round(g.x + close.x + close.width / 2), Math.round(g.y + close.y + close.height / 2)];
  assert.ok(x < 800 && y < 560, `the close button at ${x},${y}`);
  pointer(display, ['mousemove', x, y, 'sleep', 0.3, 'click', 1]);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
});

test('under a Wayland compositor the window is tied to its entry, has no frame of the compositor\'s, drags and resizes by the page and takes keys', async (t) => {
  const {display, home, probe} = await h.session(t, {wayland: true});
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, BAR_REPORTER + `
    window.addEventListener('keydown', function (e) { report({key: e.key}); }, true);`)});
  t.after(() => shell.stop());
  const {bar} = await probe.next((r) => r.bar);
  const node = () => display.windows().find((n) => n.pid === shell.child.pid);
  const win = await h.until(() => node(), {what: 'the window under sway'});
  assert.equal(win.app_id, 'com.vovezaraza.app');
  assert.equal(win.name, TITLE);
  // sway's own title bar and border would be drawn unless the window says it draws its own.
  assert.equal(win.border, 'csd', JSON.stringify(win));
  assert.deepEqual([win.rect.width, win.rect.height], [1280, 800]);
  assert.equal(win.deco_rect.height, 0, JSON.stringify(win.deco_rect));

  // The page's title bar drags the window: press, move past the threshold, release.
  const gesture = async (x, y, dx, dy) => {
    await display.pointer(`move ${x} ${y}`);
    await h.sleep(200);
    await display.pointer('down');
    await h.sleep(100);
    for (let i = 1; i <= 10; i++) {
      await display.pointer(`move ${Math.round(x + (dx * i) / 10)} ${Math.round(y + (dy * i) / 10)}`);
      await h.sleep(40);
    }
    await display.pointer('up');
  };
  const start = node().rect;
  await display.pointer(`move ${start.x + 400} ${start.y + 400}`);
  await h.sleep(1000);
  await gesture(Math.round(start.x + bar.drag.x + 200), Math.round(start.y + bar.drag.y + bar.drag.height / 2), -80, 60);
  // A Wayland compositor moves the window from where the pointer is when it takes the move (past
  // the drag threshold), not from the press: the window follows by a little less.
  const followed = (moved, wanted) => Math.sign(moved) === Math.sign(wanted) &&
      Math.abs(moved) >= Math.abs(wanted) / 2 && Math.abs(moved) <= Math.abs(wanted) + 2;
  await h.until(() => {
    const r = node().rect;
    return followed(r.x - start.x, -80) && followed(r.y - start.y, 60);
  }, {what: `the window moved with the pointer: ${JSON.stringify(node().rect)}, the page had the presses ` +
            JSON.stringify(probe.reports.filter((x) => x.press))});

  // The right border resizes it.
  await h.sleep(600);
  const moved = node().rect;
  await gesture(moved.x + moved.width - 2, moved.y + Math.round(moved.height / 2), 100, 0);
  await h.until(() => followed(node().rect.width - moved.width, 100) && node().rect.x === moved.x,
                {what: `the window about 100 px wider: ${JSON.stringify(node().rect)}`});

  // Keys reach the page from a keyboard of the compositor's seat.
  const inner = node().rect;
  await display.pointer(`move ${inner.x + 400} ${inner.y + 400}`, 'down', 'up');
  await h.sleep(500);
  execFileSync('wtype', ['-s', '300', '-k', 'Tab', '-s', '200', '学'], {env: {...process.env, WAYLAND_DISPLAY: display.display}});
  await probe.next((x) => x.key === 'Tab', 10000);
  await probe.next((x) => x.key === '学', 10000);

  // The page's close control ends the shell.
  const r = node().rect;
  await display.pointer(`move ${Math.round(r.x + r.width - (1280 - bar.close.x) + bar.close.width / 2)} ` +
                        `${Math.round(r.y + bar.close.y + bar.close.height / 2)}`);
  await h.sleep(200);
  await display.pointer('down', 'up');
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
});

// A file system whose names are in the locale's encoding (GLib's G_FILENAME_ENCODING): the save
// dialog writes the file under that encoding's bytes, and the page is told the path as text that
// names the same file.
test('a path chosen in a GB18030 file system reaches the page as the UTF-8 path of the file written', async (t) => {
  const {display, home, probe} = await h.session(t);
  const downloads = path.join(home.home, 'Downloads');
  fs.mkdirSync(downloads);
  const shell = h.launchShell({
    display, home, env: {G_FILENAME_ENCODING: 'GB18030'},
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      window.__VOVEZARAZA__.core.invoke('save_download_as', {defaultName: '季度报告.xlsx', bytes: [7, 8]})
        .then(function (v) { report({saved: v}); }, function (e) { report({failed: e}); });`),
  });
  t.after(() => shell.stop());
  const win = await h.findWindow(display, TITLE);
  const dialog = await h.until(() => h.listWindows(display).find((w) => w.id !== win.id && w.width > 0),
                               {what: 'the save dialog'});
  await h.sleep(1000);
  display.x('xdotool', ['windowactivate', '--sync', dialog.id]);
  await h.sleep(300);
  display.x('xdotool', ['key', 'Return']);
  const {saved, failed} = await probe.next((r) => 'saved' in r || 'failed' in r, 15000);
  assert.equal(saved, path.join(downloads, '季度报告.xlsx'), failed);
  const [written] = fs.readdirSync(downloads, {encoding: 'buffer'});
  assert.equal(new TextDecoder('gb18030').decode(written), '季度报告.xlsx');
  assert.notDeepEqual(written, Buffer.from('季度报告.xlsx'));
  assert.deepEqual([...fs.readFileSync(Buffer.concat([Buffer.from(downloads + '/'), written]))], [7, 8]);
});
