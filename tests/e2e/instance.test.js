// The single-instance guard in the real shell: one instance per application data folder and per
// backend data folder whatever the runtime folder, an instance that is stopped or ending, things
// planted at the guard's paths, and a launch with arguments longer than the guard takes.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';
const STARTS = /^\[sidecar\] starting backend attempt/;

function mainWindows(display) {
  return h.listWindows(display).filter((w) => w.title === TITLE);
}

function started(shell) {
  return shell.lines.some((l) => STARTS.test(l.line));
}

// How a launch ends, or null when it is still running after `ms`.
function endsWithin(shell, ms) {
  return Promise.race([shell.exited, h.sleep(ms).then(() => null)]);
}

async function closeAndWait(display, shell) {
  const [win] = mainWindows(display).filter((w) => w.pid === shell.child.pid);
  if (win) display.x('wmctrl', ['-ic', win.id]);
  else process.kill(shell.child.pid, 'SIGTERM');
  return shell.exited;
}

// A launch is a second launch of the running instance when it shares either of its folders: the
// application data folder (the heartbeat folder and the policy cache) or the backend's data folder
// (`server.lock`), whatever its runtime folder or the variables that lead to the other folder.
test('launches that share the instance\'s application data folder or its backend data folder hand over to it', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  const lock = path.join(home.local, 'vornadell0x01', 'server.lock');
  const backend = Number(fs.readFileSync(lock, 'utf8').trim());
  assert.ok(h.processAlive(backend));

  const other = (name) => {
    const dir = path.join(home.root, name);
    fs.mkdirSync(dir, {recursive: true, mode: 0o700});
    return dir;
  };
  const cases = [
    {what: 'another runtime folder', env: {XDG_RUNTIME_DIR: other('other-runtime')}},
    {what: 'no runtime folder', env: {XDG_RUNTIME_DIR: ''}},
    {what: 'another VORNADELL_DATA_DIR', env: {VORNADELL_DATA_DIR: other('other-backend-data')}},
    {what: 'another LOCALAPPDATA and runtime folder', env: {LOCALAPPDATA: other('other-local'), XDG_RUNTIME_DIR: other('other-runtime')}},
    {what: 'another XDG_DATA_HOME', env: {XDG_DATA_HOME: other('other-data')}},
    {what: 'another XDG_DATA_HOME and LOCALAPPDATA, VORNADELL_DATA_DIR at the backend data folder',
     env: {XDG_DATA_HOME: other('other-data'), LOCALAPPDATA: other('other-local'), VORNADELL_DATA_DIR: path.dirname(lock)}},
  ];
  for (const c of cases) {
    const second = h.launchShell({display, home, env: c.env});
    t.after(() => second.stop());
    const end = await endsWithin(second, 20000);
    assert.ok(end, `the launch with ${c.what} runs beside the instance:\n${second.output()}`);
    assert.equal(end.code, 0, `${c.what}:\n${second.output()}`);
    assert.ok(!started(second), `${c.what}:\n${second.output()}`);
    assert.ok(!/killing stale backend/.test(second.output()), second.output());
  }
  assert.ok(h.processAlive(backend), 'the instance\'s backend was killed');
  assert.equal(mainWindows(display).length, 1);

  // A launch that shares neither folder (another home) is an instance of its own, and leaves this
  // one's backend alone.
  const apart = h.launchShell({display, home: h.makeHome()});
  t.after(() => apart.stop());
  await apart.waitFor(/^\[sidecar\] backend ready at /);
  await h.until(() => mainWindows(display).length === 2, {timeout: 30000, what: 'the second instance\'s window'});
  assert.ok(h.processAlive(backend), 'the instance\'s backend was killed');
  assert.equal((await closeAndWait(display, apart)).code, 0);
  assert.equal((await closeAndWait(display, shell)).code, 0);
});

test('launches against a stopped instance never start a second one', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // Without a runtime folder, as where abstract names were the guard's only place.
  const env = {XDG_RUNTIME_DIR: ''};
  // The backend waits for a stopped shell, however long it stays stopped.
  const shell = h.launchShell({display, home, env});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  await h.findWindow(display, TITLE);

  process.kill(shell.child.pid, 'SIGSTOP');
  let resumed = false;
  t.after(() => { if (!resumed) process.kill(shell.child.pid, 'SIGCONT'); });
  // More launches than the guard's listen backlog holds. They are given up on, or give up, while
  // the instance stays stopped; none may take its place.
  const launches = [];
  for (let i = 0; i < 24; i++) {
    const l = h.launchShell({display, home, env});
    t.after(() => l.stop());
    launches.push(l);
  }
  const allEnded = () => launches.every((l) => l.child.exitCode !== null || l.child.signalCode !== null);
  await h.until(() => allEnded() || launches.some(started), {timeout: 90000, interval: 250, what: 'the launches'});
  process.kill(shell.child.pid, 'SIGCONT');
  resumed = true;
  const ends = await Promise.all(launches.map((l) => endsWithin(l, 1000)));
  for (const [i, l] of launches.entries()) {
    assert.ok(ends[i], `launch ${i} is still running:\n${l.output()}`);
    assert.ok(!started(l), `launch ${i} started a backend:\n${l.output()}`);
  }
  assert.equal(mainWindows(display).length, 1);
  // Once it runs again, the instance takes launches as before.
  const after = h.launchShell({display, home, env});
  assert.equal((await after.exited).code, 0, after.output());
  assert.equal((await closeAndWait(display, shell)).code, 0);
});

test('a launch while the instance ends becomes the next instance', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // A backend that ignores the termination request: the exit sequence takes about 3 s.
  const dir = h.installWith('ignores_term');
  const shell = h.launchShell({display, home, binDir: dir});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  const win = await h.findWindow(display, TITLE);

  display.x('wmctrl', ['-ic', win.id]);
  await shell.waitFor(/^\[sidecar\] shutting down backend gracefully/);
  const next = h.launchShell({display, home, binDir: dir});
  t.after(() => next.stop());
  assert.equal((await shell.exited).code, 0, shell.output());
  assert.equal(await endsWithin(next, 1000), null, 'the launch ended:\n' + next.output());
  await next.waitFor(/^\[sidecar\] backend ready at /);
  await h.until(() => mainWindows(display).some((w) => w.pid === next.child.pid), {timeout: 30000, what: 'the next window'});
  assert.equal((await closeAndWait(display, next)).code, 0);
});

// What a person or a broken tool may leave at the guard's places: the lock and socket names in the
// runtime folder, and the socket names beside `server.lock` and in the application data folder.
// The guard's lock and socket live in a private folder inside the application's and the backend's
// data folders; a folder planted at either name counts as absent.
const guardFiles = (home, name) => [path.join(home.data, 'com.vovezaraza.app', 'com.vovezaraza.app.guard', name),
                                    path.join(home.local, 'vornadell0x01', 'com.vovezaraza.app.guard', name)];
const PLANTED = [
  {what: 'a folder at the instance lock', at: (home) => guardFiles(home, 'instance.lock')},
  {what: 'a folder at the socket', at: (home) => guardFiles(home, 'instance.socket')},
];
for (const c of PLANTED) test(`${c.what} does not stop the one instance`, async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  for (const p of c.at(home)) fs.mkdirSync(path.join(p, 'inside'), {recursive: true, mode: 0o700});
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  assert.equal(await endsWithin(shell, 3000), null, shell.output());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  const second = h.launchShell({display, home});
  t.after(() => second.stop());
  const end = await endsWithin(second, 20000);
  assert.ok(end, 'the second launch runs beside the first:\n' + second.output());
  assert.equal(end.code, 0, second.output());
  assert.ok(!started(second), second.output());
  assert.equal(mainWindows(display).length, 1);
  for (const p of c.at(home)) assert.ok(fs.existsSync(path.join(p, 'inside')), `${p} was removed`);
  assert.equal((await closeAndWait(display, shell)).code, 0);
});

test('a launch with arguments longer than the guard takes hands over and ends with 0', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  const win = await h.findWindow(display, TITLE);
  display.x('xdotool', ['windowminimize', win.id]);
  await h.until(() => /Iconic/.test(h.windowState(display, win.id).wm), {what: 'minimized'});

  const second = h.launchShell({display, home, args: ['x', 'y', 'z'].map((c) => c.repeat(100 * 1024))});
  const end = await endsWithin(second, 20000);
  assert.ok(end, second.output());
  assert.equal(end.code, 0, second.output());
  await h.until(() => /Normal/.test(h.windowState(display, win.id).wm), {what: 'restored'});
  assert.equal((await closeAndWait(display, shell)).code, 0);
});

// A home that cannot hold the application's folders (HOME below a regular file, as a read-only or
// missing home is for an ordinary user): the guard lives in the user's runtime folder, and a second
// launch still hands over. With no place for a guard at all, the launch says so, and a second one
// never starts a backend beside the running one.
test('launches whose home cannot be written hand over, and without any place for a guard no second backend starts', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const file = path.join(home.root, 'not-a-home');
  fs.writeFileSync(file, '');
  const noHome = {HOME: file, XDG_DATA_HOME: '', LOCALAPPDATA: path.join(file, 'local')};
  const shell = h.launchShell({display, home, env: noHome});
  t.after(() => shell.stop());
  await h.findWindow(display, TITLE);
  const second = h.launchShell({display, home, env: noHome});
  t.after(() => second.stop());
  const end = await endsWithin(second, 20000);
  assert.ok(end, 'the second launch runs beside the first:\n' + second.output());
  assert.equal(end.code, 0, second.output());
  assert.ok(!started(second), second.output());
  assert.equal(mainWindows(display).length, 1);
  assert.equal((await closeAndWait(display, shell)).code, 0);

  // Nowhere: no runtime folder, a temporary folder that cannot be, a backend data folder of
  // another user (so that no guard may live in it).
  const data = path.join(home.root, 'foreign-backend-data');
  fs.mkdirSync(data, {mode: 0o777});
  fs.chmodSync(data, 0o777);
  fs.chownSync(data, 65534, 65534);
  const nowhere = {...noHome, XDG_RUNTIME_DIR: '', TMPDIR: path.join(file, 'tmp'), VORNADELL_DATA_DIR: data};
  const first = h.launchShell({display, home, env: nowhere});
  t.after(() => first.stop());
  await first.waitFor(/^\[sidecar\] backend ready at /);
  const errors = (shell) => shell.lines.filter((l) => l.stream === 'err').map((l) => l.line).join('\n');
  assert.match(errors(first), /^\[sidecar\] no place of this user can hold the single-instance guard/m);
  const backend = Number(fs.readFileSync(path.join(data, 'server.lock'), 'utf8').trim());
  const again = h.launchShell({display, home, env: nowhere});
  t.after(() => again.stop());
  const refused = await endsWithin(again, 20000);
  assert.ok(refused, 'a second unguarded launch runs beside the first:\n' + again.output());
  assert.equal(refused.code, 1, again.output());
  assert.ok(!started(again), again.output());
  assert.match(errors(again), /single-instance guard/);
  assert.match(errors(again), new RegExp(`not starting a second instance: a backend already runs \\(pid ${backend}\\)`));
  assert.ok(h.processAlive(backend), 'the running backend was stopped');
  assert.equal((await closeAndWait(display, first)).code, 0);
});

// A desktop raises a running window for a later launch only with the activation token of that
// launch; under X the window carries it as its startup id.
test('a later launch\'s activation token travels with the hand-over and the window presents itself with it', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  const win = await h.findWindow(display, TITLE);
  const startupId = () => (h.xprop(display, win.id, '_NET_STARTUP_ID').match(/= "(.*)"$/m) || [])[1];
  const cases = [
    {env: {DESKTOP_STARTUP_ID: 'vz-launcher-1_TIME4242'}, token: 'vz-launcher-1_TIME4242'},
    {env: {DESKTOP_STARTUP_ID: 'vz-launcher-2_TIME4243', XDG_ACTIVATION_TOKEN: 'vz-activation-3_TIME4244'},
     token: 'vz-activation-3_TIME4244'},
  ];
  for (const c of cases) {
    display.x('xdotool', ['windowminimize', win.id]);
    await h.until(() => /Iconic/.test(h.windowState(display, win.id).wm), {what: 'minimized'});
    const second = h.launchShell({display, home, env: c.env});
    t.after(() => second.stop());
    assert.equal((await second.exited).code, 0, second.output());
    await h.until(() => startupId() === c.token, {what: `the startup id ${c.token}, not ${startupId()}`});
    await h.until(() => /Normal/.test(h.windowState(display, win.id).wm), {what: 'restored'});
    await h.until(() => h.activeWindow(display) === parseInt(win.id, 16), {what: 'focused'});
  }
  assert.equal((await closeAndWait(display, shell)).code, 0);
});

// GNOME's mutter hands the focus on only for a token it gave out itself, tied to a recent input
// event of the launcher's window: the launcher here is the fixture, which holds the focus when the
// later launch starts. The page minimizes its window through the bridge (a Wayland window has no
// minimized state for anyone else to read); focus returns to a minimized window only through
// restoring it, and the page sees both.
test('under mutter a later launch with a token of mutter\'s restores and focuses the minimized window', async (t) => {
  const {display, home, probe} = await h.session(t, {wayland: 'mutter'});
  const shell = h.launchShell({display, home, testScript: h.reporterScript(probe, `
    var win = window.__VOVEZARAZA__.window.getCurrentWindow();
    var last = '';
    setInterval(function () {
      win.isFocused().then(function (focused) {
        var now = {page: page, focused: focused, page_focus: document.hasFocus()};
        if (JSON.stringify(now) !== last) { last = JSON.stringify(now); report(now); }
      });
      fetch(${JSON.stringify(probe.url + '/minimize')}).then(function (r) { if (r.ok) win.minimize(); });
    }, 100);`)});
  t.after(() => shell.stop());
  const since = (n) => (r) => probe.reports.indexOf(r) >= n;
  await probe.next((r) => r.page === '/index.html');
  probe.server.pages['/minimize'] = 'once';
  await h.until(() => probe.requests.includes('GET /minimize'), {what: 'the page\'s minimize'});
  delete probe.server.pages['/minimize'];
  await h.sleep(300);
  const seen = probe.reports.length;

  const launcher = await display.activationToken();
  t.after(() => launcher.release());
  const second = h.launchShell({display, home, env: {XDG_ACTIVATION_TOKEN: launcher.token}});
  t.after(() => second.stop());
  assert.equal((await second.exited).code, 0, second.output());
  await probe.next((r) => since(seen)(r) && r.focused === true, 15000);
  launcher.release();
  await shell.stop();
});
