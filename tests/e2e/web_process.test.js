// The window outlives its web process: killed on any page, the page comes back with a working
// bridge; a process that keeps ending gets the shell's own page of the failure, whose close
// control ends the program through its orderly exit.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';

// The shell's web content processes: its children of that program.
function webProcesses(shellPid) {
  const pids = [];
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      const m = stat.match(/^\d+ \((.*)\) \S (\d+) /);
      if (m && m[1] === 'WebKitWebProces' && Number(m[2]) === shellPid) pids.push(Number(name));
    } catch (_) { /* gone meanwhile */ }
  }
  return pids;
}

async function killWebProcess(shell) {
  const pids = await h.until(() => { const p = webProcesses(shell.child.pid); return p.length && p; },
                             {what: 'the web process'});
  for (const pid of pids) process.kill(pid, 'SIGKILL');
  return pids;
}

// Reports each load of a shell page with a mark of its own, the page's address and the bridge's
// answers; the test tells it where to go next through the probe.
function pageReporter(probe) {
  return h.reporterScript(probe, `
    var core = window.__VOVEZARAZA__.core;
    var settle = function (p) { return p.then(function (v) { return {ok: v}; }, function (e) { return {err: e}; }); };
    var load = Math.random().toString(36).slice(2);
    Promise.all([settle(core.invoke('get_os_info')), settle(core.invoke('get_backend_url'))]).then(function (a) {
      var close = document.getElementById('crash-close');
      var r = close && close.getBoundingClientRect();
      report({page: page, load: load, search: location.search, os: a[0], backend: a[1],
              close: r && {x: r.x, y: r.y, width: r.width, height: r.height}});
    });
    (function poll() {
      fetch(${JSON.stringify(probe.url + '/next')}).then(function (r) { return r.ok ? r.text() : ''; }).then(function (t) {
        var go = t && JSON.parse(t);
        if (go && go.from === load) location.href = go.to;
        else setTimeout(poll, 200);
      }, function () { setTimeout(poll, 200); });
    })();`);
}

test('a killed web process gives the main page and the settings back, bridge and all', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({display, home, testScript: pageReporter(probe)});
  t.after(() => shell.stop());
  const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
  const address = ready.replace('[sidecar] backend ready at ', '');

  let shown = await probe.next((r) => r.page === '/index.html');
  for (const next of ['/static/config.html', null]) {
    const before = shown;
    const killed = await killWebProcess(shell);
    await shell.waitFor(/^\[sidecar\] web content process ended \(reason \d\)$/, 5000);
    const started = Date.now();
    shown = await probe.next((r) => r.page === before.page && r.load !== before.load, 10000);
    const took = Date.now() - started;
    assert.ok(took < 5000, `${before.page} back after ${took} ms`);
    assert.equal(shown.search, before.search, before.page);
    assert.deepEqual(shown.os, {ok: 'Linux x64'}, before.page);
    assert.deepEqual(shown.backend, {ok: address}, before.page);
    assert.ok(!webProcesses(shell.child.pid).some((p) => killed.includes(p)));
    if (!next) break;
    probe.server.pages['/next'] = JSON.stringify({from: shown.load, to: next});
    shown = await probe.next((r) => r.page === next);
    delete probe.server.pages['/next'];
  }
  const ends = shell.lines.filter((l) => /web content process ended/.test(l.line));
  assert.equal(ends.length, 2, shell.output());
  assert.equal(shell.child.exitCode, null);
});

test('the start page and the block page come back, and a web process that keeps ending gets the failure page, whose close ends the program', async (t) => {
  const {display, home, probe} = await h.session(t);
  // A backend that never answers its health check keeps the start page up. The shell leaves a
  // backend that is still starting alone when it ends, and this one never ends by itself.
  const log = path.join(home.root, 'fixture.log');
  const shell = h.launchShell({display, home, binDir: h.installWith('keeps_open'), testScript: pageReporter(probe),
                               env: {VZ_FIXTURE_LOG: log}});
  t.after(() => shell.stop());
  t.after(() => {
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    for (const m of text.matchAll(/^start (\d+) /gm)) {
      try { process.kill(Number(m[1]), 'SIGKILL'); } catch (_) { /* gone already */ }
    }
  });
  let shown = await probe.next((r) => r.page === '/splash.html');
  for (const next of ['/static/blocked.html', null]) {
    const before = shown;
    await killWebProcess(shell);
    shown = await probe.next((r) => r.page === before.page && r.load !== before.load, 10000);
    assert.deepEqual(shown.os, {ok: 'Linux x64'}, before.page);
    assert.deepEqual(shown.backend, {err: 'backend is not ready yet'}, before.page);
    if (!next) break;
    probe.server.pages['/next'] = JSON.stringify({from: shown.load, to: next});
    shown = await probe.next((r) => r.page === next);
    delete probe.server.pages['/next'];
  }

  // The third end within the minute: the shell stops giving the page back.
  await killWebProcess(shell);
  const failure = await probe.next((r) => r.page === '/static/crashed.html', 10000);
  assert.equal(failure.search, '?reason=0');
  assert.deepEqual(failure.os, {ok: 'Linux x64'});
  assert.equal(shell.lines.filter((l) => /^\[sidecar\] web content process ended \(reason 0\)$/.test(l.line)).length, 3,
               shell.output());
  // Nothing else loads once the failure page is up.
  await h.sleep(1500);
  assert.equal(probe.reports.filter((r) => r.page === '/static/crashed.html').length, 1);

  // Its close control, clicked with the pointer.
  const win = h.listWindows(display).find((w) => w.title === TITLE) || await h.findWindow(display, TITLE);
  const x = Math.round(win.x + failure.close.x + failure.close.width / 2);
  const y = Math.round(win.y + failure.close.y + failure.close.height / 2);
  display.x('xdotool', ['mousemove', String(x), String(y)]);
  await h.sleep(150);
  display.x('xdotool', ['click', '1']);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
});

// A WebKit helper that dies as it starts, before it has told the shell its process id. Each round
// is a shell of its own; VZ_E2E_HELPER_ROUNDS sets how many (20 for a soak, 2 by default).
const ROUNDS = Number(process.env.VZ_E2E_HELPER_ROUNDS || 2);
const RESTART = /^\[sidecar\] WebKit could not start a helper process; starting the shell anew$/;

// Kills the first child of the shell whose program name is `comm` (as the kernel shortens it) the
// moment it has one (`except`: ones already killed). The loop is synchronous on purpose: a helper sends its id to the shell a
// few milliseconds after it started, and the kill has to land before that.
function killOnSight(shellPid, comm, {except = [], timeout = 20000} = {}) {
  const strangers = new Set(except.map(String));
  const deadline = Date.now() + timeout;
  while (Date.now() < deadline) {
    for (const name of fs.readdirSync('/proc')) {
      if (strangers.has(name) || !/^\d+$/.test(name)) continue;
      let m;
      try {
        m = fs.readFileSync(`/proc/${name}/stat`, 'utf8').match(/^\d+ \((.*)\) \S (\d+) /);
      } catch (_) { continue; }
      if (!m || Number(m[2]) !== shellPid) { strangers.add(name); continue; }
      if (m[1] === comm) {
        process.kill(Number(name), 'SIGKILL');
        return Number(name);
      }
    }
  }
  throw new Error(`no ${comm} of the shell within ${timeout} ms`);
}

// The stand-in backends among the shell's descendants.
function backends(shellPid) {
  return h.processTree(shellPid).slice(1).filter((pid) => {
    try { return path.basename(fs.readlinkSync(`/proc/${pid}/exe`)) === 'vovezaraza-server' && h.processAlive(pid); }
    catch (_) { return false; }
  });
}

// One shell: `kill` does the damage once the shell runs; then the window and its main page are
// back with the backend that is running now, the only one, and the shell still ends in order.
async function helperRound(display, kill) {
  const home = h.makeHome();
  const probe = await h.startProbe();
  const shell = h.launchShell({display, home, testScript: pageReporter(probe)});
  try {
    await kill(shell, probe);
    const since = probe.reports.length;
    const restarted = () => shell.lines.some((l) => RESTART.test(l.line));
    const current = () => shell.lines.filter((l) => /backend ready at/.test(l.line)).pop();
    const shown = await probe.next((r) => probe.reports.indexOf(r) >= since && r.page === '/index.html' &&
      r.backend.ok, 30000);
    // The page shows the backend of the image that runs now.
    await h.until(() => current() && current().line.endsWith(' at ' + shown.backend.ok),
                  {timeout: 5000, what: 'the page\'s backend the last one started'});
    assert.equal(shell.child.exitCode, null, shell.output());
    assert.equal(shell.child.signalCode, null, shell.output());
    assert.ok(h.listWindows(display).some((w) => w.title === TITLE), shell.output());
    assert.deepEqual(shown.os, {ok: 'Linux x64'});
    await h.until(() => backends(shell.child.pid).length === 1, {what: 'one backend'});
    // Each image but the last went through the exit sequence before the next started: its
    // heartbeat file gone, its close marker beside it.
    const beats = shell.lines.map((l) => l.line.match(/^\[heartbeat\] shell heartbeat started at (.*)$/))
      .filter(Boolean).map((m) => m[1]);
    assert.equal(beats.length, restarted() ? 2 : 1, shell.output());
    for (const beat of beats.slice(0, -1)) {
      assert.ok(!fs.existsSync(beat), beat);
      assert.equal(fs.readFileSync(beat.replace(/\.hb$/, '.closed'), 'utf8'), 'normal_close');
    }
    const tree = h.processTree(shell.child.pid);
    shell.child.kill('SIGTERM');
    assert.deepEqual(await shell.exited, {code: 0, signal: null}, shell.output());
    await h.until(() => !tree.some(h.processAlive), {what: 'the shell\'s processes gone'});
    return restarted();
  } finally {
    await shell.stop();
    await probe.close();
  }
}

test('a web or network process killed as the shell starts does not take the window away', async (t) => {
  const {display} = await h.session(t, {probe: false});
  let restarts = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const comm = round % 2 ? 'WebKitNetworkPr' : 'WebKitWebProces';
    if (await helperRound(display, (shell) => killOnSight(shell.child.pid, comm))) restarts++;
  }
  t.diagnostic(`${restarts} of ${ROUNDS} rounds started the shell anew`);
});

test('a replacement web process killed as soon as it appears does not take the window away', async (t) => {
  const {display} = await h.session(t, {probe: false});
  let restarts = 0;
  for (let round = 0; round < ROUNDS; round++) {
    const kill = async (shell, probe) => {
      await probe.next((r) => r.page === '/index.html');
      const first = await killWebProcess(shell);
      killOnSight(shell.child.pid, 'WebKitWebProces', {except: first});
    };
    if (await helperRound(display, kill)) restarts++;
  }
  t.diagnostic(`${restarts} of ${ROUNDS} rounds started the shell anew`);
});

test('an end that started the shell anew counts among the three in a minute', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({display, home, testScript: pageReporter(probe)});
  t.after(() => shell.stop());
  const first = await probe.next((r) => r.page === '/index.html');
  // Two ends: the web process, then its replacement as it starts (which restarts the shell, or,
  // where the kill came late, ends as any web process does).
  const killed = await killWebProcess(shell);
  killOnSight(shell.child.pid, 'WebKitWebProces', {except: killed});
  const back = await probe.next((r) => r.page === '/index.html' && r.load !== first.load && r.backend.ok, 30000);
  // The third within the minute gets the failure page.
  await killWebProcess(shell);
  const failure = await probe.next((r) => r.page === '/static/crashed.html', 15000);
  assert.equal(failure.search, '?reason=0');
  assert.ok(probe.reports.indexOf(failure) > probe.reports.indexOf(back));
  assert.equal(shell.child.exitCode, null, shell.output());
});
