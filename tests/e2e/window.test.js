// The real shell under Xvfb: the window "main", the first page, a second launch (and who it may
// hand over to), the exit codes.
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
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      report({page: page, title: document.title, bridge: !!window.__VOVEZARAZA__,
              label: window.__VOVEZARAZA__ && window.__VOVEZARAZA__.window.getCurrentWindow().label});`),
  });
  t.after(() => shell.stop());

  const loaded = await probe.next((r) => r.page === '/splash.html');
  assert.equal(loaded.title, 'Vovezaraza 启动中');
  assert.equal(loaded.bridge, true);
  assert.equal(loaded.label, 'main');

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
  // Where the socket cannot be a file beside server.lock (here a folder is in the way), the guard
  // uses abstract socket names, which any user can bind first. Here a listener of uid 65534 takes
  // the first of them, and answers "ok" to whoever connects.
  const data = path.join(home.local, 'vornadell0x01');
  fs.mkdirSync(path.join(data, 'com.vovezaraza.app.instance'), {recursive: true});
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
  // Our own later launch still reaches the shell.
  const second = h.launchShell({display, home, env});
  assert.equal((await second.exited).code, 0, second.output());
  assert.equal(h.listWindows(display).filter((w) => w.title === TITLE).length, 1);
  assert.ok(!/received [1-9]/.test(said), said);

  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0);
});

test('a launch that finds an instance it cannot reach ends non-zero and starts nothing', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // Another process of our own user holds the data folder's lock and listens at the instance
  // socket: it takes the launch and never answers.
  const data = path.join(home.local, 'vornadell0x01');
  fs.mkdirSync(data, {recursive: true});
  const holder = spawn('flock', [data, 'sleep', '600'], {stdio: 'ignore'});
  t.after(() => holder.kill('SIGKILL'));
  await h.until(() => {
    try { execFileSync('flock', ['-n', data, 'true']); return false; } catch (_) { return true; }
  }, {what: 'the lock holder'});
  const held = [];
  const server = net.createServer((c) => { held.push(c); });
  await new Promise((r) => server.listen(path.join(data, 'com.vovezaraza.app.instance'), r));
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
