// The self-update in the real shell: release hosts over TLS on two loopback ports of their own,
// handed to the test build as its endpoints (a server certificate signed here with the build's
// test CA), a signed manifest, a signed installer package and a signed policy. The banner finds the
// release, downloads it in the background, "重启并安装" runs the installer detached and the shell
// ends with 0.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const https = require('node:https');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const h = require('./lib/harness');
const {endpointEnv} = require('./lib/release_server');

const KEY_DIR = path.resolve(__dirname, '../fixtures/keys');
const CA_DIR = process.env.VZ_TEST_CA_DIR || path.join(h.BIN_DIR, '..', 'test-ca');
const MIRROR = '/vovezaraza/vovezaraza-desktop/releases/download/updates';

// A server identity for 127.0.0.1 and localhost, signed by the CA the test build trusts.
function serverIdentity(dir) {
  const key = path.join(dir, 'server.key');
  const csr = path.join(dir, 'server.csr');
  const cert = path.join(dir, 'server.pem');
  const ext = path.join(dir, 'server.ext');
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n' +
                        'keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n');
  const run = (args) => execFileSync('openssl', args, {stdio: ['ignore', 'ignore', 'pipe']});
  run(['genpkey', '-algorithm', 'EC', '-pkeyopt', 'ec_paramgen_curve:P-256', '-out', key]);
  run(['req', '-new', '-key', key, '-subj', '/CN=localhost', '-out', csr]);
  run(['x509', '-req', '-in', csr, '-CA', path.join(CA_DIR, 'ca.pem'), '-CAkey', path.join(CA_DIR, 'ca.key'),
       '-set_serial', '0x' + crypto.randomBytes(8).toString('hex'), '-days', '1', '-sha256',
       '-extfile', ext, '-out', cert]);
  return {key: fs.readFileSync(key), cert: fs.readFileSync(cert)};
}

// The .minisig text that the real minisign makes for `bytes` with the test key.
function sign(dir, name, bytes) {
  const file = path.join(dir, name);
  fs.writeFileSync(file, bytes);
  execFileSync('minisign', ['-S', '-s', path.join(KEY_DIR, 'e2e.key'), '-m', file], {stdio: 'ignore'});
  return fs.readFileSync(file + '.minisig', 'utf8');
}

// Answers a GET of the package: the range it asks for, or the whole.
function sendPackage(req, res, pkg) {
  const range = req.headers.range && req.headers.range.match(/^bytes=(\d+)-(\d+)$/);
  if (range) {
    const [a, b] = [Number(range[1]), Math.min(Number(range[2]), pkg.length - 1)];
    res.writeHead(206, {'Content-Range': `bytes ${a}-${b}/${pkg.length}`, 'Content-Length': b - a + 1});
    res.end(pkg.subarray(a, b + 1));
  } else {
    res.writeHead(200, {'Content-Length': pkg.length});
    res.end(pkg);
  }
}

// The signed manifest of release 9.9.9 with `pkg` at `origin`/pkg.bin, and a policy that permits it.
function signedRelease(work, origin, pkg) {
  const policy = '{"issued_at":"2026-03-01T08:00:00Z","min_supported":"0.1.0","blocked":[]}';
  return {
    '/latest.json': JSON.stringify({
      version: '9.9.9', notes: '修复若干问题', pub_date: '2026-03-01T08:00:00Z',
      platforms: {'linux-x86_64': {url: `${origin}/pkg.bin`,
                                   signature: Buffer.from(sign(work, 'pkg.bin', pkg)).toString('base64')}},
    }),
    '/policy.json': policy, '/policy.json.sig': sign(work, 'policy.json', policy),
  };
}

// One release host on a loopback port of its own; `name` marks its requests in `requests`. A file
// given as a function answers the request itself.
async function startHost(identity, name, prefix, files, requests) {
  const server = https.createServer(identity, (req, res) => {
    requests.push(`${name} ${req.method} ${req.url}`);
    const file = req.url.startsWith(prefix) ? files[req.url.slice(prefix.length)] : undefined;
    if (file === undefined) { res.writeHead(404); res.end(); return; }
    if (typeof file === 'function') { file(req, res); return; }
    res.writeHead(200, {'Content-Length': Buffer.byteLength(file), 'Content-Type': 'application/octet-stream'});
    res.end(req.method === 'HEAD' ? undefined : file);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => { server.off('error', reject); resolve(); });
  });
  return server;
}

function readEvents(home) {
  const file = path.join(home.local, 'vornadell0x01', 'metrics-events.log');
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l).event);
}

test('the banner downloads the release, and restart-and-install runs the signed installer', async (t) => {
  assert.ok(fs.existsSync(path.join(CA_DIR, 'ca.key')), `no test CA in ${CA_DIR}`);
  const {display, home, probe} = await h.session(t);
  const work = path.join(home.root, 'release');
  fs.mkdirSync(work);
  const identity = serverIdentity(work);

  // The installer: records its arguments, then waits until the test says the shell is gone and
  // records that it is still there.
  const marker = path.join(home.root, 'installed');
  const shellGone = path.join(home.root, 'shell-gone');
  const survived = path.join(home.root, 'survived');
  const pkg = `#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}.tmp' && mv '${marker}.tmp' '${marker}'\n` +
              `i=0; while [ ! -e '${shellGone}' ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done\n` +
              `echo alive > '${survived}'\nrm -f "$0"\n`;
  // The download host and the release page, each on a port of its own.
  const files = {};
  const requests = [];
  const dl = await startHost(identity, 'dl', '', files, requests);
  const mirror = await startHost(identity, 'mirror', MIRROR, files, requests);
  t.after(() => {
    for (const s of [dl, mirror]) { s.closeAllConnections(); s.close(); }
  });
  const dlOrigin = `https://127.0.0.1:${dl.address().port}`;
  const endpoints = [`${dlOrigin}/latest.json`,
                     `https://localhost:${mirror.address().port}${MIRROR}/latest.json`];
  const manifest = JSON.stringify({
    version: '9.9.9', notes: '修复若干问题', pub_date: '2026-03-01T08:00:00Z',
    platforms: {'linux-x86_64': {url: `${dlOrigin}/pkg.bin`,
                                 signature: Buffer.from(sign(work, 'pkg.bin', pkg)).toString('base64')}},
  });
  const policy = '{"issued_at":"2026-03-01T08:00:00Z","min_supported":"0.1.0","blocked":[]}';
  Object.assign(files, {'/latest.json': manifest, '/pkg.bin': pkg, '/policy.json': policy,
                        '/policy.json.sig': sign(work, 'policy.json', policy)});

  const shell = h.launchShell({
    display, home, env: endpointEnv(endpoints),
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var loaded = null, seen = false;
      window.addEventListener('load', function () { loaded = Date.now(); });
      if (document.readyState === 'complete') loaded = Date.now();
      (function poll() {
        var banner = document.querySelector('.update-banner');
        if (banner && !seen) { seen = true; report({banner: banner.textContent, after: Date.now() - loaded}); }
        var go = banner && banner.querySelector('.ub-go');
        if (go && go.textContent === '重启并安装') {
          report({ready: banner.textContent, expanded: banner.classList.contains('expanded')})
            .then(function () { go.click(); });
          return;
        }
        setTimeout(poll, 50);
      })();`),
  });
  t.after(() => shell.stop());

  const first = await probe.next((r) => 'banner' in r);
  assert.ok(first.after >= 1900, `banner ${first.after} ms after load`);
  assert.match(first.banner, /9\.9\.9/);
  const ready = await probe.next((r) => 'ready' in r);
  assert.ok(ready.expanded);
  assert.match(ready.ready, /新版本 9\.9\.9 已下载完成/);
  assert.match(ready.ready, /修复若干问题/);

  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
  assert.equal(fs.readFileSync(marker, 'utf8'), 'passive\n');
  fs.writeFileSync(shellGone, '');
  await h.until(() => fs.existsSync(survived), {what: 'the installer outliving the shell'});

  assert.match(shell.output(), /^\[updater\] 并行下载完成: \d+ bytes \/ 1 段 \/ \d+ms$/m);
  assert.ok(requests.includes('dl GET /policy.json'), requests.join('\n'));
  assert.ok(requests.includes('dl GET /pkg.bin'), requests.join('\n'));
  // The page sends its usage events one after another, so the backend holds them in order.
  const events = readEvents(home).filter((e) => e.startsWith('updater.'));
  assert.deepEqual(events, ['updater.update_available', 'updater.download_ms.lt30s',
                            'updater.download_ok', 'updater.install_click']);
});

test('a package announced past the body limit is not fetched; the updater\'s own download brings it', async (t) => {
  const {display, home, probe} = await h.session(t);
  const work = path.join(home.root, 'release');
  fs.mkdirSync(work);
  const identity = serverIdentity(work);

  // The host's HEAD announces 1.5 GiB with byte ranges; a ranged GET would be refused at once. The
  // plain GET of the updater's own download gets the real, signed package.
  const pkg = '#!/bin/sh\nexit 0\n';
  const announced = 3 * 2 ** 29;
  const ranged = [];
  const files = {
    '/pkg.bin': (req, res) => {
      if (req.method === 'HEAD') {
        res.writeHead(200, {'Content-Length': announced, 'Accept-Ranges': 'bytes'});
        res.end();
      } else if (req.headers.range) {
        ranged.push(req.headers.range);
        res.writeHead(416, {'Content-Length': 0});
        res.end();
      } else {
        res.writeHead(200, {'Content-Length': Buffer.byteLength(pkg)});
        res.end(pkg);
      }
    },
  };
  const requests = [];
  const dl = await startHost(identity, 'dl', '', files, requests);
  t.after(() => { dl.closeAllConnections(); dl.close(); });
  const dlOrigin = `https://127.0.0.1:${dl.address().port}`;
  files['/latest.json'] = JSON.stringify({
    version: '9.9.9', notes: '修复若干问题', pub_date: '2026-03-01T08:00:00Z',
    platforms: {'linux-x86_64': {url: `${dlOrigin}/pkg.bin`,
                                 signature: Buffer.from(sign(work, 'pkg.bin', pkg)).toString('base64')}},
  });

  const shell = h.launchShell({
    display, home, env: endpointEnv([`${dlOrigin}/latest.json`]),
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      (function poll() {
        var go = document.querySelector('.update-banner .ub-go');
        if (go && go.textContent === '重启并安装') { report({ready: true}); return; }
        setTimeout(poll, 50);
      })();`),
  });
  t.after(() => shell.stop());

  await probe.next((r) => r.ready, 90000);
  const limit = 2 ** 30;
  assert.match(shell.output(), new RegExp(
      `^\\[updater\\] 并行下载失败（回退单线程）: 读取响应体失败: the response body \\(${announced} bytes\\) ` +
      `exceeds the limit of ${limit} bytes$`, 'm'));
  assert.doesNotMatch(shell.output(), /并行下载完成/);
  assert.deepEqual(ranged, []);
  assert.equal(requests.filter((r) => r === 'dl GET /pkg.bin').length, 1, requests.join('\n'));
});

// Behind a company network: the release host answers the first manifest request only after
// 3.5 s (a proxy far away), and a filter answers the package with its block page. The check gets
// through, the page is never taken as the package, and the user sees the updater's own text. The
// button, pressed while the background download ran, becomes the retry again once that download
// has failed.
test('a slow manifest is read, and a filter\'s 403 page is never the package', async (t) => {
  const {display, home, probe} = await h.session(t);
  const work = path.join(home.root, 'release');
  fs.mkdirSync(work);
  const identity = serverIdentity(work);
  const page403 = '<html><head><title>403 Forbidden</title></head><body><h1>Forbidden</h1>' +
                  '<p>Blocked by the company web filter.</p></body></html>';
  const files = {
    '/pkg.bin': (req, res) => {
      res.writeHead(403, {'Content-Type': 'text/html', 'Content-Length': Buffer.byteLength(page403)});
      res.end(req.method === 'HEAD' ? undefined : page403);
    },
  };
  const requests = [];
  const dl = await startHost(identity, 'dl', '', files, requests);
  t.after(() => { dl.closeAllConnections(); dl.close(); });
  const dlOrigin = `https://127.0.0.1:${dl.address().port}`;
  const manifest = JSON.stringify({
    version: '9.9.9', notes: '修复若干问题', pub_date: '2026-03-01T08:00:00Z',
    platforms: {'linux-x86_64': {url: `${dlOrigin}/pkg.bin`,
                                 signature: Buffer.from(sign(work, 'pkg.bin', 'the package')).toString('base64')}},
  });
  // The update check's first request is the slow one; the later ones answer at once, to keep the
  // test short.
  let slow = true;
  files['/latest.json'] = (req, res) => {
    setTimeout(() => {
      res.writeHead(200, {'Content-Length': Buffer.byteLength(manifest)});
      res.end(manifest);
    }, slow ? 3500 : 0);
    slow = false;
  };

  const shell = h.launchShell({
    display, home, env: endpointEnv([`${dlOrigin}/latest.json`]),
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var presses = 0, busySeen = false;
      (function poll() {
        var banner = document.querySelector('.update-banner');
        var go = banner && banner.querySelector('.ub-go');
        var err = banner && banner.querySelector('.ub-err');
        if (err) { report({error: err.textContent, go: go.textContent, presses: presses, busySeen: busySeen}); return; }
        if (go && go.textContent === '正在后台下载中…') busySeen = true;
        if (go && go.textContent === '下载更新' && !go.disabled && presses < 3) { presses++; go.click(); }
        setTimeout(poll, 50);
      })();`),
  });
  t.after(() => shell.stop());

  const seen = await probe.next((r) => 'error' in r, 90000);
  assert.equal(seen.error, '更新失败：下载更新包失败: HTTP 403 Forbidden（可到下载页手动安装）');
  assert.equal(seen.go, '下载更新');
  // The first press met the background download; the second, after that one failed, is the retry.
  assert.ok(seen.busySeen, JSON.stringify(seen));
  assert.equal(seen.presses, 2, JSON.stringify(seen));
  assert.match(shell.output(), /^\[updater\] 并行下载失败（回退单线程）: 下载失败: HTTP 403 Forbidden$/m);
  assert.doesNotMatch(shell.output(), /并行下载完成/);
  const events = readEvents(home).filter((e) => e.startsWith('updater.'));
  assert.deepEqual(events, ['updater.update_available', 'updater.download_fail', 'updater.download_fail']);
});

// A line that drops: the release host answers its HEAD but drops every download until it comes
// back, so the background download's segments and the updater's own download fail (silently, as a
// download in the background does; "下载更新" stays the way to try again). The page then stays quiet for longer than the web view keeps its script
// context of the last call; the host comes back, the user presses the button, the answer arrives
// some seconds after the press, and "重启并安装" runs the installer. The shell lives through all of
// it (VZ_E2E_ROUNDS repeats the case).
const ROUNDS = Number(process.env.VZ_E2E_ROUNDS || 1);
for (let round = 1; round <= ROUNDS; round++) {
  test(`a download on a line that drops, retried once the host is back, installs (round ${round})`, async (t) => {
    const {display, home, probe} = await h.session(t);
    const work = path.join(home.root, 'release');
    fs.mkdirSync(work);
    const identity = serverIdentity(work);
    const marker = path.join(home.root, 'installed');
    // 4 MiB, so that the background download takes it in ranged segments.
    const pkg = Buffer.from(`#!/bin/sh\nprintf '%s\\n' "$@" > '${marker}'\nexit 0\n` +
                            `#${'x'.repeat(1023)}\n`.repeat(4096));
    let up = false, dropped = 0;
    const served = [];
    const files = {
      '/pkg.bin': (req, res) => {
        if (req.method === 'HEAD') {
          res.writeHead(200, {'Content-Length': pkg.length, 'Accept-Ranges': 'bytes'});
          res.end();
          return;
        }
        if (!up) { dropped++; req.socket.destroy(); return; }
        // The retry after the host came back answers slowly, as a line that has just recovered.
        setTimeout(() => {
          served.push(req.headers.range || 'whole');
          sendPackage(req, res, pkg);
        }, 3000);
      },
    };
    const requests = [];
    const dl = await startHost(identity, 'dl', '', files, requests);
    t.after(() => { dl.closeAllConnections(); dl.close(); });
    const dlOrigin = `https://127.0.0.1:${dl.address().port}`;
    Object.assign(files, signedRelease(work, dlOrigin, pkg));

    const shell = h.launchShell({
      display, home, env: endpointEnv([`${dlOrigin}/latest.json`]),
      testScript: h.reporterScript(probe, `
        if (page !== '/index.html') return;
        var offered = false, pressed = false;
        // The test's word to press comes from the probe, not across the bridge.
        (function ask() {
          fetch(${JSON.stringify(probe.url + '/press')}).then(function (r) {
            if (!r.ok) return setTimeout(ask, 200);
            pressed = true;
            document.querySelector('.update-banner .ub-go').click();
          }, function () { setTimeout(ask, 200); });
        })();
        (function poll() {
          var go = document.querySelector('.update-banner .ub-go');
          var text = go ? go.textContent : '';
          if (!offered && text === '下载更新') { offered = true; report({offered: true}); }
          if (pressed && text === '重启并安装') {
            report({ready: true}).then(function () { go.click(); });
            return;
          }
          setTimeout(poll, 50);
        })();`),
    });
    t.after(() => shell.stop());
    const ended = shell.exited.then((e) => ({ended: e}));

    const offer = await Promise.race([probe.next((r) => r.offered, 90000), ended]);
    assert.ok(!offer.ended, `the shell ended: ${JSON.stringify(offer.ended)}\n${shell.output()}`);
    await shell.waitFor(/^\[updater\] 并行下载失败（回退单线程）: 分段 \d 三次重试耗尽: /, 60000);
    // Then the updater's own download fails too: no further attempt for 2 s.
    for (let last = -1; last !== dropped;) {
      last = dropped;
      await h.sleep(2000);
    }
    // Nothing crosses the bridge for longer than the web view keeps the script context of the last
    // call; then the host is back and the button is pressed.
    await h.sleep(11000);
    up = true;
    probe.server.pages['/press'] = 'press';
    const ready = await Promise.race([probe.next((r) => r.ready, 60000), ended]);
    assert.ok(!ready.ended, `the shell ended: ${JSON.stringify(ready.ended)}\n${shell.output()}`);
    const end = await shell.exited;
    assert.deepEqual(end, {code: 0, signal: null}, shell.output());
    assert.equal(fs.readFileSync(marker, 'utf8'), 'passive\n');
    assert.ok(dropped >= 4, `${dropped} downloads dropped`);
    assert.ok(served.length >= 1, requests.join('\n'));
  });
}

// The shell's web content processes: its children of that program.
function webProcesses(shellPid) {
  return h.processTree(shellPid).slice(1).filter((pid) => {
    try {
      const m = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').match(/^\d+ \((.*)\) \S (\d+) /);
      return m && m[1] === 'WebKitWebProces' && Number(m[2]) === shellPid;
    } catch (_) { return false; }
  });
}

// The page that started the background download goes 1.5 s into it, by a web process that ends or
// by a reload; the page that comes back shows the download running, then the package ready, and
// the package is fetched once.
for (const [how, away] of [
  ['its web process ends', (shell) => { for (const pid of webProcesses(shell.child.pid)) process.kill(pid, 'SIGKILL'); }],
  ['the page is reloaded', (shell, probe, first) => { probe.server.pages['/reload'] = first.load; }],
]) {
  test(`the banner of a page that comes back during the download shows it as it is (${how})`, async (t) => {
    const {display, home, probe} = await h.session(t);
    const work = path.join(home.root, 'release');
    fs.mkdirSync(work);
    const identity = serverIdentity(work);
    const pkg = Buffer.from('#!/bin/sh\nexit 0\n' + `#${'x'.repeat(1023)}\n`.repeat(4096));
    const gets = [];
    const files = {
      '/pkg.bin': (req, res) => {
        if (req.method === 'HEAD') {
          res.writeHead(200, {'Content-Length': pkg.length, 'Accept-Ranges': 'bytes'});
          res.end();
          return;
        }
        gets.push({at: Date.now(), range: req.headers.range || 'whole'});
        // Slow enough that the page is gone and back before the package is.
        setTimeout(() => sendPackage(req, res, pkg), 15000);
      },
    };
    const requests = [];
    const dl = await startHost(identity, 'dl', '', files, requests);
    t.after(() => { dl.closeAllConnections(); dl.close(); });
    const dlOrigin = `https://127.0.0.1:${dl.address().port}`;
    Object.assign(files, signedRelease(work, dlOrigin, pkg));
    const shell = h.launchShell({
      display, home, env: endpointEnv([`${dlOrigin}/latest.json`]),
      testScript: h.reporterScript(probe, `
        if (page !== '/index.html') return;
        var load = Math.random().toString(36).slice(2), last = null;
        (function reload() {
          fetch(${JSON.stringify(probe.url + '/reload')}).then(function (r) { return r.ok ? r.text() : ''; }).then(function (t) {
            if (t === load) location.reload(); else setTimeout(reload, 100);
          }, function () { setTimeout(reload, 100); });
        })();
        (function poll() {
          var banner = document.querySelector('.update-banner');
          var go = banner && banner.querySelector('.ub-go');
          var state = go ? go.textContent + '|' + banner.classList.contains('expanded') : '';
          if (state !== last) { last = state; report({load: load, banner: banner ? banner.textContent : '', state: state}); }
          setTimeout(poll, 50);
        })();`),
    });
    t.after(() => shell.stop());

    const first = await probe.next((r) => r.state === '下载更新|false', 60000);
    await h.until(() => gets.length > 0, {timeout: 30000, what: 'the download under way'});
    await h.sleep(1500);
    away(shell, probe, first);
    const back = await probe.next((r) => r.load !== first.load && r.state === '正在后台下载中…|false', 30000);
    const ready = await probe.next((r) => r.load === back.load && r.state === '重启并安装|true', 30000);
    assert.match(ready.banner, /^新版本 9\.9\.9 已下载完成/);
    await h.sleep(3000);
    // One download: its segments all asked for before the page went, and nothing since.
    assert.ok(gets.every((g) => g.at < gets[0].at + 1500), JSON.stringify(gets));
    assert.equal((shell.output().match(/^\[updater\] 并行下载完成: /gm) || []).length, 1, shell.output());
    assert.equal(shell.child.exitCode, null);
    shell.child.kill('SIGTERM');
    assert.deepEqual(await shell.exited, {code: 0, signal: null}, shell.output());
  });
}
