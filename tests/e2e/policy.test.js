// The signed version policy in the real shell: a policy that blocks this version replaces the
// start page by the block page; once the maker allows it again, the re-check leads to the main page.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const h = require('./lib/harness');
const rs = require('./lib/release_server');

const TITLE = 'Vovezaraza 信贷分析';

test('a blocking policy shows the block page; the re-check after an allow leads to the main page', async (t) => {
  const release = await rs.startReleaseServer();
  const display = await h.startDisplay();
  const home = h.makeHome();
  const probe = await h.startProbe();
  t.after(async () => { await probe.close(); await release.close(); await display.stop(); });
  rs.publishPolicy(release, {issued_at: '2026-12-01', min_supported: '0.1.0',
                             blocked: [{version: '0.2.19', reason: 'security', message: '此版本存在安全问题，\n请联系管理员。'}]});
  const shell = h.launchShell({
    display, home, env: rs.endpointEnv([`${release.origin}/latest.json`]),
    testScript: h.reporterScript(probe, `
      var tries = 0;
      (function send() {
        var btn = Array.from(document.querySelectorAll('#actions button')).find(function (b) {
          return b.textContent === '重新检查';
        });
        if (page === '/static/blocked.html' && !btn && tries++ < 50) return setTimeout(send, 100);
        var r = btn ? btn.getBoundingClientRect() : null;
        report({page: page, search: location.search,
                title: (document.getElementById('title') || {}).textContent,
                message: (document.getElementById('message') || {}).textContent,
                meta: (document.getElementById('meta') || {}).textContent,
                recheck: r && {x: r.x, y: r.y, width: r.width, height: r.height}});
      })();`),
  });
  t.after(() => shell.stop());

  const blocked = await probe.next((r) => r.page === '/static/blocked.html' && r.recheck);
  assert.equal(blocked.title, '应用已停用');
  assert.equal(blocked.message, '此版本存在安全问题，\n请联系管理员。');
  assert.equal(blocked.meta, 'v0.2.19 · 原因码：security');
  assert.match(blocked.search, /^\?action=blocked&message=.+&reason=security&min_supported=0\.1\.0&ver=0\.2\.19$/);
  await shell.waitFor(/^\[policy\] blocked \(source=network, reason=security\)$/);
  // The verified document is kept for offline use.
  const cache = JSON.parse(fs.readFileSync(path.join(home.data, 'com.vovezaraza.app', 'policy_cache.json'), 'utf8'));
  assert.equal(cache.payload, release.routes['/policy.json']);
  const win = await h.findWindow(display, TITLE);
  await h.sleep(500);
  h.screenshot(display, path.join(os.tmpdir(), 'vz-e2e-blocked.png'), win.id);

  // The maker lifts the block; the page asks again with a refresh.
  rs.publishPolicy(release, {min_supported: '0.1.0', blocked: []});
  const w = h.listWindows(display).find((x) => x.id === win.id);
  display.x('xdotool', ['mousemove', String(Math.round(w.x + blocked.recheck.x + blocked.recheck.width / 2)),
                        String(Math.round(w.y + blocked.recheck.y + blocked.recheck.height / 2)), 'click', '1']);
  await probe.next((r) => r.page === '/index.html');
  await shell.waitFor(/^\[policy\] allow \(source=network\)$/);
  process.kill(shell.child.pid, 'SIGTERM');
  assert.equal((await shell.exited).code, 0);
});

// A policy_cache.json that is not a regular file is no cache, neither read nor written, and never
// holds the check up. Offline is the test build's own endpoints (closed ports on loopback).
const NO_USABLE = /^\[policy\] no usable policy \(offline & no cache\), allowing \(fail-open\)$/;
for (const c of [
  {name: 'a FIFO, offline', make: (p) => execFileSync('mkfifo', [p]), online: false, line: NO_USABLE, source: 'none'},
  {name: 'a FIFO, online', make: (p) => execFileSync('mkfifo', [p]), online: true,
   line: /^\[policy\] allow \(source=network\)$/, source: 'network'},
  {name: 'a link to /dev/zero, offline', make: (p) => fs.symlinkSync('/dev/zero', p), online: false, line: NO_USABLE,
   source: 'none'},
]) {
  test(`policy_cache.json as ${c.name} counts as no cache and check_policy answers`, async (t) => {
    const release = c.online ? await rs.startReleaseServer() : null;
    const {display, home, probe} = await h.session(t);
    if (release) t.after(() => release.close());
    const appData = path.join(home.data, 'com.vovezaraza.app');
    fs.mkdirSync(appData, {recursive: true});
    const cache = path.join(appData, 'policy_cache.json');
    c.make(cache);
    if (release) rs.publishPolicy(release, {min_supported: '0.1.0', blocked: []});
    const shell = h.launchShell({
      display, home, env: release ? rs.endpointEnv([`${release.origin}/latest.json`]) : {},
      testScript: h.reporterScript(probe, `
        if (page !== '/index.html') return;
        window.__VOVEZARAZA__.core.invoke('check_policy', {refresh: true}).then(
            function (v) { report({verdict: v}); }, function (e) { report({verdict: String(e)}); });`),
    });
    t.after(() => shell.stop());
    await shell.waitFor(c.line, 15000);
    const {verdict} = await probe.next((r) => 'verdict' in r, 30000);
    assert.equal(verdict.action, 'allow');
    assert.equal(verdict.source, c.source);
    const st = fs.lstatSync(cache);
    assert.ok(st.isFIFO() || st.isSymbolicLink(), 'the cache path was replaced');
    process.kill(shell.child.pid, 'SIGTERM');
    assert.equal((await shell.exited).code, 0);
  });
}
