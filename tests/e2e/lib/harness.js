// Runs the real shell under Xvfb with a small window manager, in a private home, and lets a test
// watch its output, its windows and its pages.
'use strict';
const {spawn, execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const assert = require('node:assert/strict');

const BIN_DIR = process.env.VZ_BIN_DIR || path.resolve(__dirname, '../../../build/bin');
const SHELL = path.join(BIN_DIR, 'vovezaraza');

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function until(fn, {timeout = 15000, interval = 100, what = 'condition'} = {}) {
  const end = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) { last = e; }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}${last ? ': ' + last.message : ''}`);
    await sleep(interval);
  }
}

// Xvfb on a display it picks itself, and openbox on it; `wmConfig` names an openbox rc.xml of the
// caller's own in place of the system's.
async function startDisplay({wmConfig, screen = '1600x1000'} = {}) {
  const xvfb = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', `${screen}x24`, '-nolisten', 'tcp'],
                     {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
  const num = await new Promise((resolve, reject) => {
    let text = '';
    xvfb.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    xvfb.on('exit', (c) => reject(new Error('Xvfb ended with ' + c)));
  });
  const display = ':' + num;
  const env = {...process.env, DISPLAY: display};
  const wm = spawn('openbox', ['--sm-disable', ...(wmConfig ? ['--config-file', wmConfig] : [])],
                   {env, stdio: 'ignore'});
  try {
    await until(() => { execFileSync('wmctrl', ['-m'], {env, stdio: 'ignore'}); return true; },
                {what: 'the window manager'});
  } catch (e) {
    // A display that never got its window manager is nobody's to stop: it goes with the failure.
    wm.kill('SIGKILL');
    xvfb.kill('SIGKILL');
    throw e;
  }
  return {
    display,
    env,
    pid: xvfb.pid,
    x(cmd, args) { return execFileSync(cmd, args, {env, encoding: 'utf8'}); },
    async stop() {
      wm.kill('SIGKILL');
      xvfb.kill('SIGKILL');
    },
  };
}

// sway on a headless output of its own, the Wayland desktop of the window's cases. sway refuses to
// run as root: it runs as uid 1000 of a user namespace of its own (the tester's own uid outside
// it), with its sockets in a private folder of the test's. Windows float, as on a desktop; sway adds a title bar and a border
// to every window whose program does not say that it draws its own. `stop` ends sway as a
// crashed compositor ends (SIGKILL).
async function startCompositor({width = 1600, height = 1000} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-sway-'));
  const config = path.join(dir, 'config');
  fs.writeFileSync(config, `output HEADLESS-1 mode ${width}x${height}\n` +
    'for_window [title=".*"] floating enable\nfocus_on_window_activation focus\n');
  const env = {...process.env, XDG_RUNTIME_DIR: dir, WLR_BACKENDS: 'headless',
               WLR_LIBINPUT_NO_DEVICES: '1', WLR_RENDERER: 'pixman'};
  delete env.WAYLAND_DISPLAY;
  delete env.DISPLAY;
  const sway = spawn('unshare', ['--user', '--map-user=1000', '--map-group=1000', 'sway', '-c', config],
                     {env, stdio: ['ignore', 'ignore', 'pipe']});
  let log = '';
  sway.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
  const socketOf = (re) => fs.readdirSync(dir).find((n) => re.test(n));
  try {
    await until(() => sway.exitCode === null && socketOf(/^wayland-\d+$/) && socketOf(/^sway-ipc/),
                {what: 'sway'});
  } catch (e) {
    sway.kill('SIGKILL');
    throw new Error(`${e.message}\n${log}`);
  }
  const swaysock = path.join(dir, socketOf(/^sway-ipc/));
  const wayland = path.join(dir, socketOf(/^wayland-\d+$/));
  const msg = (...args) => execFileSync('swaymsg', ['-s', swaysock, ...args], {encoding: 'utf8'});
  const exited = new Promise((r) => sway.on('exit', r));
  let pointerDevice = null;
  return {
    wayland: true,
    display: wayland,
    pid: sway.pid,
    env: {WAYLAND_DISPLAY: wayland},
    msg,
    // The windows sway holds: app id, pid, title, geometry, border and what it shows of them.
    windows() {
      const found = [];
      const walk = (node) => {
        if (node.pid) found.push(node);
        for (const n of [...(node.nodes || []), ...(node.floating_nodes || [])]) walk(n);
      };
      walk(JSON.parse(msg('-t', 'get_tree')));
      return found;
    },
    // A pointer device of the compositor's seat: `pointer('move X Y', 'down', 'up')`, each
    // command taken by the compositor before the next is sent.
    async pointer(...commands) {
      if (!pointerDevice) pointerDevice = await startPointer(wayland, width, height);
      for (const c of commands) await pointerDevice.send(c);
    },
    async stop() {
      if (pointerDevice) pointerDevice.child.kill('SIGKILL');
      sway.kill('SIGKILL');
      await exited;
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

// GNOME's mutter headless on a virtual monitor, with a session bus of its own (its remote-desktop
// service is there, which the activation-token fixture needs). `stop` ends mutter as a crashed
// compositor ends (SIGKILL).
async function startMutter({width = 1280, height = 800} = {}) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-mutter-'));
  fs.chmodSync(dir, 0o700);
  const bus = await startSessionBus(dir);
  const env = {...process.env, XDG_RUNTIME_DIR: dir, HOME: dir, XDG_CONFIG_HOME: path.join(dir, 'config'),
               DBUS_SESSION_BUS_ADDRESS: bus.address, GSETTINGS_BACKEND: 'memory'};
  delete env.WAYLAND_DISPLAY;
  delete env.DISPLAY;
  const mutter = spawn('mutter', ['--headless', '--wayland', '--no-x11', '--virtual-monitor', `${width}x${height}`,
                                  '--wayland-display', 'vz-mutter'], {env, stdio: ['ignore', 'ignore', 'pipe']});
  let log = '';
  mutter.stderr.on('data', (d) => { log = (log + d).slice(-4000); });
  const exited = new Promise((r) => mutter.on('exit', r));
  const wayland = path.join(dir, 'vz-mutter');
  try {
    await until(() => mutter.exitCode === null && fs.existsSync(wayland), {what: 'mutter'});
  } catch (e) {
    mutter.kill('SIGKILL');
    bus.stop();
    throw new Error(`${e.message}\n${log}`);
  }
  return {
    wayland: true,
    display: wayland,
    pid: mutter.pid,
    env: {WAYLAND_DISPLAY: wayland, DBUS_SESSION_BUS_ADDRESS: bus.address},
    log: () => log,
    // An activation token of mutter's, as a launcher holds one for the program it starts: from
    // the fixture, whose window has the focus until `release()`.
    async activationToken() {
      const child = spawn(path.join(BIN_DIR, 'vz_activation_token'), [],
                          {env: {...env, WAYLAND_DISPLAY: wayland}, stdio: ['pipe', 'pipe', 'pipe']});
      let err = '';
      child.stderr.on('data', (d) => { err += d; });
      const token = await new Promise((resolve, reject) => {
        readLines(child.stdout, resolve);
        child.on('exit', (c) => reject(new Error(`vz_activation_token ended with ${c}: ${err}`)));
      });
      return {token, release() { child.kill('SIGKILL'); }};
    },
    async stop() {
      mutter.kill('SIGKILL');
      await exited;
      bus.stop();
      fs.rmSync(dir, {recursive: true, force: true});
    },
  };
}

async function startPointer(wayland, width, height) {
  const child = spawn(path.join(BIN_DIR, 'vz_wayland_pointer'), [String(width), String(height)],
                      {env: {...process.env, WAYLAND_DISPLAY: wayland}, stdio: ['pipe', 'pipe', 'inherit']});
  const answers = [];
  let wake = null;
  readLines(child.stdout, (line) => { answers.push(line); if (wake) wake(); });
  const next = async () => {
    while (!answers.length) {
      if (child.exitCode !== null) throw new Error('the pointer device ended');
      await new Promise((r) => { wake = r; setTimeout(r, 200); });
    }
    return answers.shift();
  };
  assert.equal(await next(), 'ready');
  return {child, async send(command) { child.stdin.write(command + '\n'); assert.equal(await next(), 'ok'); }};
}

// A private home for one shell run: data, runtime and download folders of its own.
function makeHome(prefix = 'vz-e2e-') {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  const dirs = {root, home: path.join(root, 'home'), data: path.join(root, 'data'),
                runtime: path.join(root, 'runtime'), local: path.join(root, 'local')};
  for (const d of [dirs.home, dirs.data, dirs.runtime, dirs.local]) fs.mkdirSync(d, {recursive: true, mode: 0o700});
  return dirs;
}

// Calls `onLine` with each whole line of `stream` (UTF-8). A read may end inside a line, or inside
// a character: the rest waits for the next read, and an unfinished last line comes at the end.
function readLines(stream, onLine) {
  stream.setEncoding('utf8');
  let tail = '';
  stream.on('data', (text) => {
    const parts = (tail + text).split('\n');
    tail = parts.pop();
    for (const line of parts) if (line) onLine(line);
  });
  stream.on('end', () => {
    if (tail) onLine(tail);
    tail = '';
  });
}

// Starts the shell. Output lines are collected; `waitFor(re)` resolves with the first match.
// `stdout` (a descriptor) replaces the pipe of the shell's standard output; its lines are then not
// collected. `wrap`: a command that ends by executing the shell (in the same process, so that the
// child's pid stays the shell's), which the shell's path and arguments are appended to. `cwd`: the
// shell's working folder (default: the test's).
function launchShell({display, home, env = {}, binDir = BIN_DIR, testScript, args = [],
                      stdout = 'pipe', wrap = [], cwd} = {}) {
  const fullEnv = {
    ...process.env,
    ...(display.wayland ? {WAYLAND_DISPLAY: display.display, GDK_BACKEND: 'wayland'}
                        : {DISPLAY: display.display, GDK_BACKEND: 'x11'}),
    HOME: home.home,
    XDG_DATA_HOME: home.data,
    XDG_RUNTIME_DIR: home.runtime,
    LOCALAPPDATA: home.local,
    TMPDIR: home.root,
    DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent',
    NO_AT_BRIDGE: '1',
    ...env,
  };
  // The tester's own, unless the test gives them; and the other kind of display than the test's.
  for (const name of ['VORNADELL_DATA_DIR', 'USERPROFILE', display.wayland ? 'DISPLAY' : 'WAYLAND_DISPLAY']) {
    if (!(name in env)) delete fullEnv[name];
  }
  if (testScript) {
    const file = path.join(home.root, 'test-script.js');
    fs.writeFileSync(file, testScript);
    fullEnv.VOVEZARAZA_TEST_SCRIPT = file;
  }
  const argv = [...wrap, path.join(binDir, 'vovezaraza'), ...args];
  const child = spawn(argv[0], argv.slice(1), {env: fullEnv, cwd, stdio: ['ignore', stdout, 'pipe']});
  const lines = [];
  const waiters = [];
  const take = (stream) => (line) => {
    lines.push({stream, line});
    if (process.env.VZ_E2E_VERBOSE) console.log(`[${stream}] ${line}`);
    for (const w of [...waiters]) {
      if (w.re.test(line)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(line); }
    }
  };
  if (child.stdout) readLines(child.stdout, take('out'));
  readLines(child.stderr, take('err'));
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({code, signal})));
  return {
    child, lines, exited, env: fullEnv,
    output() { return lines.map((l) => l.line).join('\n'); },
    waitFor(re, timeout = 60000) {
      const hit = lines.find((l) => re.test(l.line));
      if (hit) return Promise.resolve(hit.line);
      return new Promise((resolve, reject) => {
        const w = {re, resolve};
        waiters.push(w);
        setTimeout(() => {
          if (waiters.includes(w)) {
            waiters.splice(waiters.indexOf(w), 1);
            reject(new Error(`no line matching ${re} within ${timeout} ms; output:\n${this.output()}`));
          }
        }, timeout).unref();
      });
    },
    async stop() {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
      await exited;
    },
  };
}

// Windows the window manager knows: id, pid, geometry, title.
function listWindows(display) {
  let out = '';
  try { out = display.x('wmctrl', ['-l', '-p', '-G']); } catch (_) { return []; }
  return out.split('\n').filter(Boolean).map((line) => {
    const p = line.split(/\s+/);
    return {id: p[0], desktop: p[1], pid: Number(p[2]), x: +p[3], y: +p[4], width: +p[5], height: +p[6],
            title: p.slice(8).join(' ')};
  });
}

async function findWindow(display, title, timeout = 60000) {
  return until(() => listWindows(display).find((w) => w.title === title),
               {timeout, what: `window "${title}"`});
}

function xprop(display, id, prop) {
  try { return display.x('xprop', ['-id', id, prop]); } catch (_) { return ''; }
}

function windowState(display, id) {
  return {net: xprop(display, id, '_NET_WM_STATE'), wm: xprop(display, id, 'WM_STATE')};
}

function activeWindow(display) {
  const out = display.x('xprop', ['-root', '_NET_ACTIVE_WINDOW']);
  const m = out.match(/0x[0-9a-f]+/i);
  return m ? parseInt(m[0], 16) : 0;
}

function screenshot(display, file, id = 'root') {
  display.x('import', ['-window', id, file]);
  return file;
}

// Distinct colours in a picture: a blank window has one or two.
function colourCount(display, file) {
  return Number(display.x('convert', [file, '-format', '%k', 'info:']).trim());
}

// A loopback server that pages of the shell (through the test script) report to.
async function startProbe() {
  const reports = [];
  const waiters = [];
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(`${req.method} ${req.url}`);
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      res.setHeader('Access-Control-Allow-Origin', '*');
      if (req.method === 'POST' && req.url === '/report') {
        let v;
        try { v = JSON.parse(body); } catch (_) { v = {raw: body}; }
        reports.push(v);
        for (const w of [...waiters]) {
          if (w.pred(v)) { waiters.splice(waiters.indexOf(w), 1); w.resolve(v); }
        }
        res.end('ok');
        return;
      }
      if (server.pages && server.pages[req.url.split('?')[0]]) {
        res.setHeader('Content-Type', 'text/html; charset=utf-8');
        res.end(server.pages[req.url.split('?')[0]]);
        return;
      }
      res.statusCode = 404;
      res.end();
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const port = server.address().port;
  server.pages = {};
  return {
    port, reports, requests, server,
    url: `http://127.0.0.1:${port}`,
    next(pred = () => true, timeout = 60000) {
      const hit = reports.find(pred);
      if (hit) return Promise.resolve(hit);
      return new Promise((resolve, reject) => {
        const w = {pred, resolve};
        waiters.push(w);
        setTimeout(() => {
          if (waiters.includes(w)) {
            waiters.splice(waiters.indexOf(w), 1);
            reject(new Error('no matching report; got ' + JSON.stringify(reports)));
          }
        }, timeout).unref();
      });
    },
    close() {
      return new Promise((r) => {
        server.close(r);
        server.closeAllConnections();
      });
    },
  };
}

// The script injected into the shell's own pages (test builds): posts `report(...)` to the probe.
function reporterScript(probe, body) {
  return `(function(){
    var report = function (v) {
      return fetch(${JSON.stringify(probe.url + '/report')}, {method: 'POST', body: JSON.stringify(v)});
    };
    var page = location.pathname;
    ${body}
  })();`;
}

// A folder holding the shell beside a fixture backend (tests/fixtures/backends/<name>), as an
// installation would; with none, the shell stands alone.
function installWith(backendFixture) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-install-'));
  fs.copyFileSync(SHELL, path.join(dir, 'vovezaraza'));
  fs.chmodSync(path.join(dir, 'vovezaraza'), 0o755);
  if (!backendFixture) return dir;
  const fixture = path.resolve(BIN_DIR, '..', 'fixtures', 'backends', backendFixture, 'vovezaraza-server');
  fs.copyFileSync(fixture, path.join(dir, 'vovezaraza-server'));
  fs.chmodSync(path.join(dir, 'vovezaraza-server'), 0o755);
  return dir;
}

// One test's display, private home and probe, ended when the test ends.
async function session(t, {probe = true, wayland = false} = {}) {
  const display = wayland === 'mutter' ? await startMutter() : wayland ? await startCompositor() : await startDisplay();
  const home = makeHome();
  const p = probe ? await startProbe() : null;
  t.after(async () => {
    if (p) await p.close();
    await display.stop();
  });
  return {display, home, probe: p};
}

// A session bus of the test's own, in `dir`: it starts no service by itself, so only the services
// a test runs are on it. Its address goes into DBUS_SESSION_BUS_ADDRESS of the shell and of them.
async function startSessionBus(dir) {
  const config = path.join(dir, 'session-bus.conf');
  fs.writeFileSync(config, `<busconfig><type>session</type><listen>unix:dir=${dir}</listen>` +
    '<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*" eavesdrop="true"/>' +
    '<allow eavesdrop="true"/><allow own="*"/></policy></busconfig>');
  const daemon = spawn('dbus-daemon', ['--nofork', '--print-address=1', `--config-file=${config}`],
                       {stdio: ['ignore', 'pipe', 'ignore']});
  const address = await new Promise((resolve, reject) => {
    let text = '';
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
    daemon.on('exit', (c) => reject(new Error('dbus-daemon ended with ' + c)));
  });
  return {address, stop() { daemon.kill('SIGKILL'); }};
}

function processAlive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return !/\) Z /.test(stat);
  } catch (_) { return false; }
}

// The process and all its descendants, parents before their children.
function processTree(pid) {
  const parents = new Map();
  for (const name of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${name}/stat`, 'utf8');
      parents.set(Number(name), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch (_) { /* ended meanwhile */ }
  }
  const tree = [pid];
  for (let i = 0; i < tree.length; i++) {
    for (const [child, parent] of parents) if (parent === tree[i]) tree.push(child);
  }
  return tree;
}

module.exports = {BIN_DIR, SHELL, sleep, until, startDisplay, startCompositor, startMutter, makeHome, launchShell, readLines, listWindows,
                  findWindow, xprop, windowState, activeWindow, screenshot, colourCount,
                  startProbe, reporterScript, processAlive, processTree, session, installWith,
                  startSessionBus};
