// The backend under the real shell: start, heartbeat, the start-up pages, and the orderly close
// that leaves no process behind.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');

const TITLE = 'Vovezaraza 信贷分析';

function heartbeatFiles(home) {
  const dir = path.join(home.data, 'com.vovezaraza.app', 'run');
  return fs.existsSync(dir) ? fs.readdirSync(dir).map((f) => path.join(dir, f)) : [];
}

function backendPid(home) {
  const lock = path.join(home.local, 'vornadell0x01', 'server.lock');
  return fs.existsSync(lock) ? Number(fs.readFileSync(lock, 'utf8').trim()) : 0;
}

test('the backend starts, the main page reaches it, and a close leaves nothing running', async (t) => {
  const {display, home, probe} = await h.session(t);
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      window.__VOVEZARAZA__.core.invoke('get_backend_url').then(function (url) {
        report({search: location.search, url: url});
        // The page's policy: requests to the backend pass, a script or image from it does not.
        var refused = [];
        document.addEventListener('securitypolicyviolation', function (e) {
          refused.push(e.effectiveDirective);
          if (refused.length === 2) report({refused: refused.sort()});
        });
        fetch(url + '/api/health').then(function (r) { return r.json(); })
            .then(function (j) { report({fetched: j.status}); }, function (e) { report({fetched: String(e)}); });
        var s = document.createElement('script');
        s.src = url + '/api/health';
        document.head.appendChild(s);
        var img = document.createElement('img');
        img.src = url + '/api/health';
        document.body.appendChild(img);
      });
      var tries = 0;
      (function poll() {
        if (document.body.innerText.indexOf('已连接') >= 0) return report({connected: true});
        if (tries++ < 100) setTimeout(poll, 100);
      })();`),
  });
  t.after(() => shell.stop());

  const ready = await shell.waitFor(/^\[sidecar\] backend ready at http:\/\/127\.0\.0\.1:\d+$/);
  const address = ready.slice('[sidecar] backend ready at '.length);
  assert.match(shell.output(), /\[sidecar\] starting backend attempt 1 on port \d+/);
  assert.match(shell.output(), /\[heartbeat\] shell heartbeat started at /);

  // The start page hands the address to the main page, which takes the same from the shell.
  const main = await probe.next((r) => 'search' in r);
  assert.equal(main.search, '?backend=' + encodeURIComponent(address));
  assert.equal(main.url, address);
  await probe.next((r) => r.connected);
  assert.equal((await probe.next((r) => 'fetched' in r)).fetched, 'ok');
  assert.deepEqual((await probe.next((r) => r.refused)).refused, ['img-src', 'script-src-elem']);
  await shell.waitFor(/^\[backend stdout\] .*GET \/api\/health/);
  const win = await h.findWindow(display, TITLE);
  await h.sleep(700);
  h.screenshot(display, path.join(os.tmpdir(), 'vz-e2e-main.png'), win.id);

  // The heartbeat names this shell and is rewritten every 3 s.
  const [hb] = heartbeatFiles(home).filter((f) => f.endsWith('.hb'));
  assert.ok(hb, 'no heartbeat file');
  assert.match(path.basename(hb), new RegExp(`^heartbeat-${shell.child.pid}-\\d+\\.hb$`));
  const first = fs.readFileSync(hb, 'utf8');
  const [ms, pid] = first.split(' ');
  assert.equal(Number(pid), shell.child.pid);
  assert.ok(Math.abs(Date.now() - Number(ms)) < 10000, first);
  await h.until(() => fs.readFileSync(hb, 'utf8') !== first, {timeout: 8000, what: 'a heartbeat rewrite'});

  const backend = backendPid(home);
  assert.ok(backend > 0 && h.processAlive(backend));
  // The backend holds nothing of the shell's but its standard streams: no pipe or socket of the
  // web view or of the single-instance guard (they would outlive the shell in the backend).
  const targets = (pid) => fs.readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return {fd: Number(fd), to: fs.readlinkSync(`/proc/${pid}/fd/${fd}`)}; } catch (_) { return {fd: -1, to: ''}; }
  });
  const shellSide = new Set(targets(shell.child.pid).map((x) => x.to).filter((x) => /^(pipe|socket):/.test(x)));
  const shared = targets(backend).filter((x) => x.fd > 2 && shellSide.has(x.to));
  assert.deepEqual(shared, [], 'the backend inherited descriptors of the shell');

  const started = Date.now();
  display.x('wmctrl', ['-ic', win.id]);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
  assert.ok(Date.now() - started < 4000, `the close took ${Date.now() - started} ms`);
  assert.match(shell.output(), /\[sidecar\] shutting down backend gracefully/);
  assert.ok(!fs.existsSync(hb));
  assert.equal(fs.readFileSync(hb.replace(/\.hb$/, '.closed'), 'utf8'), 'normal_close');
  assert.ok(!h.processAlive(backend), 'the backend outlived the shell');
});

test('a shell killed outright leaves a backend that ends itself within about 3 s', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  // The backend's own limit for a shell that shows no sign of life (15 s): it is the shell's
  // process that is seen to be gone, not its heartbeat going quiet.
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  const backend = backendPid(home);
  assert.ok(h.processAlive(backend));
  const killed = Date.now();
  process.kill(shell.child.pid, 'SIGKILL');
  await h.until(() => !h.processAlive(backend), {timeout: 10000, interval: 50, what: 'the orphaned backend to end itself'});
  const took = Date.now() - killed;
  t.diagnostic(`the backend ended ${took} ms after the shell was killed`);
  assert.ok(took < 3500, `the backend ended ${took} ms after the shell was killed`);
  await shell.exited;
  assert.equal(heartbeatFiles(home).filter((f) => f.endsWith('.closed')).length, 0);
});

// A suspend, modelled by stopping the whole tree (the shell, its web processes and the backend)
// and continuing it in each order a resume may take. In CI the backend's limit for a shell that
// shows no sign of life is short and the pause a little longer than it; the limit still leaves
// twice the shell's 3 s between two touches, so that a busy machine, which may hold the shell's
// heartbeat thread back for a second or more, does not pass for a silent shell. VZ_E2E_LONG_SUSPEND=1
// runs the pauses of a closed lid (30 s and 120 s) against the backend's own limit, and keeps the
// heartbeat folder read-only for 20 s.
const LONG = Boolean(process.env.VZ_E2E_LONG_SUSPEND);
const STALE_MS = LONG ? 15000 : 6000;
const STALE_ENV = LONG ? {} : {VOVEZARAZA_HEARTBEAT_STALE_MS: String(STALE_MS)};
const PAUSES = LONG ? [30000, 120000] : [STALE_MS + 2000];

function signal(pids, sig) {
  for (const pid of pids) {
    try { process.kill(pid, sig); } catch (_) { /* ended meanwhile */ }
  }
}

function health(address) {
  return new Promise((resolve) => {
    const req = http.get(address + '/api/health', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(`${res.statusCode} ${body}`));
    });
    req.on('error', (e) => resolve(String(e)));
    req.setTimeout(2000, () => req.destroy(new Error('no answer')));
  });
}

// The backend runs on for longer than its limit, and answers.
async function backendStaysUp(shell, backend, address) {
  const until = Date.now() + STALE_MS + 2000;
  while (Date.now() < until) {
    assert.ok(h.processAlive(backend), 'the backend ended:\n' + shell.output());
    await h.sleep(200);
  }
  assert.equal(await health(address), '200 {"status":"ok"}', shell.output());
  assert.doesNotMatch(shell.output(), /heartbeat is stale|no longer running|backend terminated/);
}

// Each order continues the stopped processes: `shell` (the shell and its web processes) and
// `backend` (the backend and anything it started). `due` is how long after a resume the shell's
// next tick would come if a suspend had stopped its clock: what is left of its 3 s.
const ORDERS = {
  'backend first': async ({shell, backend}) => {
    signal(backend, 'SIGCONT');
    await h.sleep(1500);
    signal(shell, 'SIGCONT');
  },
  'shell first': async ({shell, backend}) => {
    signal(shell, 'SIGCONT');
    await h.sleep(1500);
    signal(backend, 'SIGCONT');
  },
  'all at once': async ({shell, backend}) => signal([...shell, ...backend], 'SIGCONT'),
  'as after a system suspend': async ({shell, backend, due}) => {
    signal([...backend, ...shell.slice(1)], 'SIGCONT');
    await h.sleep(due);
    signal(shell.slice(0, 1), 'SIGCONT');
  },
};

for (const pause of PAUSES) {
  for (const [order, resume] of Object.entries(ORDERS)) {
    test(`a pause of ${pause / 1000} s, resumed ${order}, leaves the backend running`, async (t) => {
      const {display, home} = await h.session(t, {probe: false});
      const shell = h.launchShell({display, home, env: STALE_ENV});
      t.after(() => shell.stop());
      const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
      const address = ready.slice('[sidecar] backend ready at '.length);
      await h.findWindow(display, TITLE);
      const backend = backendPid(home);
      const [hb] = heartbeatFiles(home).filter((f) => f.endsWith('.hb'));
      assert.ok(hb && h.processAlive(backend));

      const tree = h.processTree(shell.child.pid);
      const backendTree = h.processTree(backend);
      const shellTree = tree.filter((p) => !backendTree.includes(p));
      let stopped = true;
      t.after(() => { if (stopped) signal(tree, 'SIGCONT'); });
      signal(tree, 'SIGSTOP');
      const stoppedAt = Date.now();
      const before = fs.readFileSync(hb, 'utf8');
      const due = Math.max(0, Math.min(3000, 3000 - (stoppedAt - Number(before.split(' ')[0]))));
      await h.sleep(pause);
      const resumed = Date.now();
      await resume({shell: shellTree, backend: backendTree, due});
      stopped = false;
      // The first touch after the resume comes within about 1 s.
      const shellBack = Date.now();
      await h.until(() => fs.readFileSync(hb, 'utf8') !== before, {timeout: 5000, interval: 50, what: 'a touch after the resume'});
      assert.ok(Date.now() - shellBack < 1500, `the first touch came ${Date.now() - shellBack} ms after the resume`);
      t.diagnostic(`resumed in ${shellBack - resumed} ms; first touch ${Date.now() - shellBack} ms after it`);
      await backendStaysUp(shell, backend, address);
      await closeWithin(shell, display, await h.findWindow(display, TITLE), 4000);
      assert.ok(!h.processAlive(backend), 'the backend outlived the shell');
    });
  }
}

// Writes to the heartbeat folder fail, for root too: the shell runs in a mount namespace of its
// own, where the folder is a bind mount of itself that the test makes read-only and writable again.
test('a heartbeat folder that cannot be written for a while ends nothing, and the heartbeat comes back', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const run = path.join(home.data, 'com.vovezaraza.app', 'run');
  fs.mkdirSync(run, {recursive: true});
  const shell = h.launchShell({
    display, home, env: STALE_ENV,
    wrap: ['unshare', '--mount', '--propagation', 'private', 'sh', '-c', 'mount --bind "$0" "$0" && exec "$@"', run],
  });
  t.after(() => shell.stop());
  const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
  const address = ready.slice('[sidecar] backend ready at '.length);
  const backend = backendPid(home);
  const [hb] = heartbeatFiles(home).filter((f) => f.endsWith('.hb'));
  assert.ok(hb && h.processAlive(backend));
  const remount = (mode) => execFileSync('nsenter', ['-t', String(shell.child.pid), '-m', 'mount', '-o', `remount,bind,${mode}`, run]);

  remount('ro');
  const readOnly = Date.now();
  await shell.waitFor(/^\[heartbeat\] touch failed \(retry next tick\): Read-only file system \(os error 30\)$/, 5000);
  const quiet = fs.readFileSync(hb, 'utf8');
  const span = LONG ? 20000 : 2 * STALE_MS;
  while (Date.now() - readOnly < span) {
    assert.ok(h.processAlive(backend), 'the backend ended while the folder was read-only:\n' + shell.output());
    await h.sleep(200);
  }
  assert.equal(fs.readFileSync(hb, 'utf8'), quiet, 'the heartbeat changed in a read-only folder');
  remount('rw');
  await h.until(() => fs.readFileSync(hb, 'utf8') !== quiet, {timeout: 5000, what: 'the heartbeat to come back'});
  await backendStaysUp(shell, backend, address);
  await closeWithin(shell, display, await h.findWindow(display, TITLE), 4000);
  assert.ok(!h.processAlive(backend), 'the backend outlived the shell');
});

// However early the start fails (at once, before the start page has loaded or listens), or however
// late (each backend lingers 3 s), the page shows the error soon after both the failure and its own
// load. "leaves_sleeper" leaves a detached process behind that holds its output pipes for 30 s: the
// attempts end with the backend itself all the same.
const SPAWN_FAILED = 'failed to start backend after 3 attempts. attempt 3: failed to spawn sidecar backend: No such file or directory (os error 2)';
const EXITED = 'failed to start backend after 3 attempts. attempt 3: backend exited before health check succeeded';
for (const [fixture, text, lingerMs] of [[null, SPAWN_FAILED], ['exits', EXITED], ['leaves_sleeper', EXITED],
  ['exits', EXITED, 3000]]) test(`a start that fails ${lingerMs ? 'late' : 'at once'} (${fixture || 'no backend program'}): three attempts, then the error display with the launcher text`, async (t) => {
  const {display, home, probe} = await h.session(t);
  const dir = h.installWith(fixture);
  const shell = h.launchShell({
    display, home, binDir: dir,
    env: {VZ_FIXTURE_LOG: path.join(home.root, 'fixture.log'), ...(lingerMs ? {VZ_FIXTURE_EXIT_AFTER_MS: String(lingerMs)} : {})},
    testScript: h.reporterScript(probe, `
      if (page !== '/splash.html') return;
      var loaded = Date.now();
      (function poll() {
        var box = document.getElementById('errorBox');
        if (box && getComputedStyle(box).display !== 'none') {
          return report({status: document.getElementById('status').textContent, error: box.textContent,
                         loaded: loaded, shown: Date.now()});
        }
        setTimeout(poll, 50);
      })();`),
  });
  const failedAt = shell.waitFor(/^\[sidecar\] failed to start backend: /, 60000).then(() => Date.now());
  t.after(() => shell.stop());
  t.after(() => {
    const log = path.join(home.root, 'fixture.log');
    const text = fs.existsSync(log) ? fs.readFileSync(log, 'utf8') : '';
    for (const m of text.matchAll(/^start (\d+) sleeper$/gm)) {
      try { process.kill(Number(m[1]), 'SIGKILL'); } catch (_) { /* gone already */ }
    }
  });
  const failed = await shell.waitFor(/^\[sidecar\] failed to start backend: /, 60000);
  assert.equal(failed.slice('[sidecar] failed to start backend: '.length), text);
  for (const n of [1, 2, 3]) assert.match(shell.output(), new RegExp(`starting backend attempt ${n} on port`));
  const shown = await probe.next((r) => r.error, 30000);
  assert.equal(shown.status, '分析引擎启动失败');
  assert.ok(shown.error.startsWith(text + '\n\n可尝试完全退出应用后重试。'), shown.error);
  // Shown within about 2 s of the later of the two (a generous bound: the machine is shared).
  const late = shown.shown - Math.max(await failedAt, shown.loaded);
  if (lingerMs) assert.ok(await failedAt > shown.loaded, 'the start ended before the page had loaded');
  assert.ok(late < 5000, `the error was shown ${late} ms after the failure and the page's load`);
  const win = await h.findWindow(display, TITLE);
  await h.sleep(700);  // let the web view paint the change
  h.screenshot(display, path.join(os.tmpdir(), `vz-e2e-error-${fixture || 'none'}${lingerMs ? '-late' : ''}.png`), win.id);
  // get_backend_url keeps answering "not ready" for the rest of the run.
  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0);
});

test('an exit while the backend is still starting stops the heartbeat and leaves that backend alone', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const dir = h.installWith('keeps_open');
  const log = path.join(home.root, 'fixture.log');
  const shell = h.launchShell({display, home, binDir: dir, env: {VZ_FIXTURE_LOG: log}});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] launching production backend sidecar$/);
  const pid = await h.until(() => {
    const m = fs.existsSync(log) && fs.readFileSync(log, 'utf8').match(/^start (\d+) /m);
    return m && Number(m[1]);
  }, {what: 'the backend to start'});
  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0, shell.output());
  assert.ok(h.processAlive(pid), 'a backend still being started was ended by the shell');
  assert.ok(!/shutting down backend/.test(shell.output()));
  assert.equal(heartbeatFiles(home).filter((f) => f.endsWith('.closed')).length, 1);
  process.kill(pid, 'SIGKILL');
});

// Whatever a health answer the backend gives, it is read to its end: one far longer than a few
// headers (its status member after the padding), and one that comes in pieces within the second of
// each read but over more than 5 s in all.
for (const c of [{name: 'a health answer of 64 KiB', env: {VZ_FIXTURE_ANSWER_PAD: String(64 * 1024)}},
                 {name: 'a health answer sent in pieces over 6 s', env: {VZ_FIXTURE_ANSWER_DRIP_MS: '700'}}]) {
  test(`${c.name} makes the backend ready at the first attempt`, async (t) => {
    const {display, home} = await h.session(t, {probe: false});
    const shell = h.launchShell({display, home, binDir: h.installWith('healthy'), env: c.env});
    t.after(() => shell.stop());
    await shell.waitFor(/^\[sidecar\] backend ready at http:\/\/127\.0\.0\.1:\d+$/, 40000);
    assert.doesNotMatch(shell.output(), /starting backend attempt 2/);
    process.kill(shell.child.pid, 'SIGTERM');
    assert.equal((await shell.exited).code, 0);
  });
}

// The close, with a time limit of its own so that a shell that hangs fails the test instead of
// holding it up.
async function closeWithin(shell, display, win, ms) {
  const started = Date.now();
  display.x('wmctrl', ['-ic', win.id]);
  const end = await Promise.race([shell.exited, h.sleep(ms + 10000).then(() => null)]);
  assert.ok(end, 'the close did not end the shell');
  assert.equal(end.code, 0);
  assert.ok(Date.now() - started < ms, `the close took ${Date.now() - started} ms`);
}

test('with a standard output nobody reads and a backend that writes without end, the start gets ready and the close ends the shell', async (t) => {
  const {display, home, probe} = await h.session(t);
  const fifo = path.join(home.root, 'stdout.fifo');
  execFileSync('mkfifo', [fifo]);
  // Held open for reading and never read, as a paused terminal or a stuck log reader would.
  const unread = fs.openSync(fifo, fs.constants.O_RDWR);
  t.after(() => fs.closeSync(unread));
  const shell = h.launchShell({
    display, home, binDir: h.installWith('healthy'), stdout: unread, env: {VZ_FIXTURE_CHATTER: '1'},
    testScript: h.reporterScript(probe, `if (page === '/index.html') report({search: location.search});`),
  });
  t.after(() => shell.stop());
  const main = await probe.next((r) => 'search' in r, 40000);
  assert.match(main.search, /^\?backend=http%3A%2F%2F127\.0\.0\.1%3A\d+$/);
  await closeWithin(shell, display, await h.findWindow(display, TITLE), 4000);
  assert.ok(!h.processAlive(backendPid(home)), 'the backend outlived the shell');
});

test('a FIFO at the heartbeat\'s temporary path neither stops the heartbeat nor holds up the close', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home});
  t.after(() => shell.stop());
  await shell.waitFor(/^\[sidecar\] backend ready at /);
  const [hb] = heartbeatFiles(home).filter((f) => f.endsWith('.hb'));
  assert.ok(hb, 'no heartbeat file');
  // The backend is told the heartbeat's path, so it may put this there.
  execFileSync('mkfifo', [hb.replace(/\.hb$/, '.tmp')]);
  const before = fs.readFileSync(hb, 'utf8');
  await h.until(() => {
    const now = fs.readFileSync(hb, 'utf8');
    return now !== before && /^\d+ \d+$/.test(now);
  }, {timeout: 8000, what: 'a heartbeat after the FIFO appeared'});
  await closeWithin(shell, display, await h.findWindow(display, TITLE), 4000);
  assert.ok(!fs.existsSync(hb));
  assert.equal(fs.readFileSync(hb.replace(/\.hb$/, '.closed'), 'utf8'), 'normal_close');
});

// A company proxy in the environment is for the shell's update and policy requests, never for the
// pages: they talk only to the shell's origin and the backend on loopback. This proxy records
// every request it is asked and forwards plain ones to loopback (so that a page would still work
// through it); it refuses tunnels.
async function startRecordingProxy() {
  const asked = [];
  const server = http.createServer((req, res) => {
    asked.push(`${req.method} ${req.url}`);
    let target;
    try { target = new URL(req.url); } catch (_) { target = null; }
    if (!target || !['127.0.0.1', 'localhost'].includes(target.hostname)) {
      res.writeHead(403);
      res.end();
      return;
    }
    const upstream = http.request({host: '127.0.0.1', port: target.port, path: target.pathname + target.search,
                                   method: req.method, headers: req.headers}, (up) => {
      res.writeHead(up.statusCode, up.headers);
      up.pipe(res);
    });
    upstream.on('error', () => { res.writeHead(502); res.end(); });
    req.pipe(upstream);
  });
  server.on('connect', (req, socket) => {
    asked.push(`CONNECT ${req.url}`);
    socket.end('HTTP/1.1 403 Forbidden\r\n\r\n');
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {asked, url: `http://127.0.0.1:${server.address().port}`,
          close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); })};
}

test('with proxy variables set, the pages reach the backend directly and the proxy sees nothing', async (t) => {
  const {display, home, probe} = await h.session(t);
  const proxy = await startRecordingProxy();
  t.after(() => proxy.close());
  const env = {};
  for (const name of ['http_proxy', 'HTTP_PROXY', 'https_proxy', 'HTTPS_PROXY', 'all_proxy', 'ALL_PROXY'])
    env[name] = proxy.url;
  env.no_proxy = env.NO_PROXY = 'localhost';  // not naming 127.0.0.1, as a company's often does not
  const shell = h.launchShell({
    display, home, env,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      window.__VOVEZARAZA__.core.invoke('get_backend_url').then(function (url) {
        return fetch(url + '/api/metrics/event', {method: 'POST', headers: {'Content-Type': 'application/json'},
                                                  body: JSON.stringify({event: 'test.proxy'})}).then(function (r) {
          report({posted: r.status});
        }, function (e) { report({posted: String(e)}); });
      });
      var tries = 0;
      (function poll() {
        var text = document.body.innerText;
        if (text.indexOf('已连接') >= 0 || text.indexOf('健康检查失败') >= 0) return report({health: text});
        if (tries++ < 200) setTimeout(poll, 100);
      })();`),
  });
  t.after(() => shell.stop());
  const ready = await shell.waitFor(/^\[sidecar\] backend ready at /);
  const backend = new URL(ready.slice('[sidecar] backend ready at '.length));
  const {health} = await probe.next((r) => 'health' in r);
  assert.match(health, /已连接/);
  assert.equal((await probe.next((r) => 'posted' in r)).posted, 200);
  // The shell's own policy check may ask the proxy for a tunnel to its release endpoints; nothing
  // the pages send (to the backend, or to the probe) reaches it.
  const pages = proxy.asked.filter((l) => l.includes(`:${backend.port}`) || l.includes(`:${probe.port}`));
  assert.deepEqual(pages, [], proxy.asked.join('\n'));
});
