'use strict';
// The update banner: the check 2 s after load, the background download, the banner's states, the usage
// events and their order, the error line, and the page without the shell.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { setup, shellBridge, until } = require('./helpers/env');

const env = setup();

const AVAILABLE = { version: '9.9.9', notes: '修复若干问题\n提升稳定性', downloaded: false, in_progress: false };
const HELD = { version: '9.9.9', notes: '修复若干问题\n提升稳定性', downloaded: true, in_progress: false };
const BUSY = { version: '', notes: null, downloaded: false, in_progress: true };
const NO_NOTES = '（本次更新未附说明，可到下载页查看）';

async function openMain(t, answers = {}) {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url, { answers }) });
  await page.goto(env.url('/index.html'));
  return page;
}

// Usage events in the order the page sent them.
const events = (page) => page.evaluate(() => window.__fetchLog
  .filter((f) => f.url.endsWith('/api/metrics/event')).map((f) => JSON.parse(f.body).event));
const waitEvents = (page, n) => page.waitForFunction(
  (k) => window.__fetchLog.filter((f) => f.url.endsWith('/api/metrics/event')).length >= k, n);

async function runCheck(page) {
  await page.clock.runFor(2000);
  await page.fake.waitForPending('check_for_update');
}

async function banner(page) {
  return page.evaluate(() => {
    const b = document.querySelector('.update-banner');
    if (!b) return null;
    const go = b.querySelector('.ub-go');
    const err = b.querySelector('.ub-err');
    const notes = b.querySelector('.ub-notes');
    return {
      count: document.querySelectorAll('.update-banner').length,
      expanded: b.classList.contains('expanded'),
      text: b.textContent,
      go: go && go.textContent,
      goDisabled: go && go.disabled,
      notes: notes && notes.textContent,
      err: err && err.textContent,
      errCount: b.querySelectorAll('.ub-err').length,
    };
  });
}

test('no update: exactly check_ok, no banner; the event is a JSON POST to the backend', async (t) => {
  const page = await openMain(t);
  await page.clock.runFor(1999);
  assert.equal((await page.fake.calls('check_for_update')).length, 0, 'the check waits 2 s after load');
  await page.clock.runFor(1);
  await page.fake.waitForPending('check_for_update');
  await page.fake.resolve('check_for_update', null);
  await waitEvents(page, 1);
  await page.clock.runFor(100);
  assert.deepEqual(await events(page), ['updater.check_ok']);
  assert.equal(await banner(page), null);

  const sent = await until(() => env.backend.received.find(
    (r) => r.path === '/api/metrics/event' && r.body.includes('updater.check_ok')), 10000, 'the usage event');
  assert.ok(sent, 'the backend received the event');
  assert.equal(sent.method, 'POST');
  assert.equal(sent.headers['content-type'], 'application/json');
  assert.deepEqual(JSON.parse(sent.body), { event: 'updater.check_ok' });
});

test('a failed check: exactly check_fail, written to the console, no banner', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.reject('check_for_update', '检查更新失败: 无法连接更新服务器');
  await waitEvents(page, 1);
  assert.deepEqual(await events(page), ['updater.check_fail']);
  assert.equal(await banner(page), null);
  assert.ok(page.consoleLines.some((l) => l.startsWith('[updater] check failed:') && l.includes('无法连接更新服务器')));
});

test('update found: background download delivers, banner turns ready, events in order, one download', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  const first = await banner(page);
  assert.equal(first.expanded, false);
  assert.equal(first.text, '发现新版本 9.9.9下载更新稍后');
  await env.shot(page, 'update-banner-download');

  await page.fake.resolve('download_update', HELD);
  await waitEvents(page, 3);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_ms.lt30s', 'updater.download_ok']);
  const ready = await banner(page);
  assert.equal(ready.expanded, true);
  assert.match(ready.text, /^新版本 9\.9\.9 已下载完成/);
  assert.equal(ready.go, '重启并安装');
  assert.equal(ready.notes, '修复若干问题\n提升稳定性');
  assert.ok(ready.text.endsWith('安装将关闭并重启应用，进行中的尽调重启后可续跑。点「稍后」可继续工作：本会话内从「设置 → 关于 → 检查更新」可找回安装入口；若直接关闭应用，已下载的包不保留，下次启动需重新下载。'));
  assert.equal((await page.fake.calls('download_update')).length, 1);
  await env.shot(page, 'update-banner');
});

test('download time buckets', async (t) => {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url) });
  for (const [ms, bucket] of [[0, 'lt30s'], [29999, 'lt30s'], [30000, '30to60'], [59999, '30to60'],
    [60000, '60to120'], [119999, '60to120'], [120000, 'ge120s']]) {
    await page.goto(env.url('/index.html'));
    await runCheck(page);
    await page.fake.resolve('check_for_update', AVAILABLE);
    await page.fake.waitForPending('download_update');
    if (ms) await page.clock.runFor(ms);
    await page.fake.resolve('download_update', HELD);
    await waitEvents(page, 3);
    assert.equal((await events(page))[1], 'updater.download_ms.' + bucket, String(ms));
  }
});

test('background download meets a running one: download state stays, no event but update_available', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.fake.resolve('download_update', BUSY);
  await page.clock.runFor(100);
  const b = await banner(page);
  assert.equal(b.expanded, false);
  assert.ok(!b.text.includes('已下载完成'));
  assert.deepEqual(await events(page), ['updater.update_available']);

  // The button meets the running download too, every time it is pressed.
  for (let i = 0; i < 2; i++) {
    await page.click('.ub-go');
    assert.equal((await banner(page)).go, '正在下载更新…');
    assert.equal((await banner(page)).goDisabled, true);
    await page.fake.waitForPending('download_update');
    await page.fake.resolve('download_update', BUSY);
    await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '正在后台下载中…');
    const now = await banner(page);
    assert.equal(now.goDisabled, false);
    assert.ok(!now.text.includes('重启并安装'));
  }
  await page.clock.runFor(100);
  assert.deepEqual(await events(page), ['updater.update_available']);
});

// The download's own page has gone (a reload, a web process that came back) and the banner of this
// one would otherwise stay in the download state for good.
test('a download started by a page that has gone: the banner says it runs, follows it and turns ready, no second download', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.fake.resolve('download_update', BUSY);
  await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '正在后台下载中…');
  const running = await banner(page);
  assert.equal(running.expanded, false);
  assert.equal(running.goDisabled, false);

  // Asked again every second while it runs; a press of the button meanwhile is the one call out.
  await page.clock.runFor(1000);
  await page.fake.waitForPending('download_update');
  await page.fake.resolve('download_update', BUSY);
  await page.click('.ub-go');
  await page.clock.runFor(3000);
  assert.equal((await page.fake.calls('download_update')).length, 3);
  await page.fake.resolve('download_update', BUSY);
  await page.clock.runFor(1000);
  await page.fake.waitForPending('download_update');
  assert.equal((await page.fake.calls('download_update')).length, 4);
  await page.fake.resolve('download_update', HELD);
  await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '重启并安装');
  await waitEvents(page, 3);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_ms.lt30s', 'updater.download_ok']);
  await page.clock.runFor(5000);
  assert.equal((await page.fake.calls('download_update')).length, 4, 'nothing asked once the package is held');
});

test('the background download fails after the button met it: the button reads 下载更新 again', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.fake.setAnswer('download_update', { value: BUSY });
  await page.click('.ub-go');
  await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '正在后台下载中…');
  await page.fake.setAnswer('download_update', null);
  await page.fake.reject('download_update', '下载更新失败: 连接被重置');
  await waitEvents(page, 2);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_fail']);
  const b = await banner(page);
  assert.equal(b.go, '下载更新');
  assert.equal(b.goDisabled, false);
  assert.equal(b.expanded, false);
  assert.equal(b.errCount, 0);
  assert.equal(b.text, '发现新版本 9.9.9下载更新稍后');

  // The retry is the button's own download.
  await page.click('.ub-go');
  await page.fake.waitForPending('download_update');
  await page.fake.resolve('download_update', HELD);
  await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '重启并安装');

  // A button busy with its own download is not touched by the background download's failure.
  await page.goto(env.url('/index.html'));
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.click('.ub-go');
  await until(async () => (await page.fake.calls('download_update')).length === 2, 5000, 'the button\'s download');
  await page.fake.reject('download_update', '下载更新失败: 连接被重置');
  await waitEvents(page, 2);
  assert.equal((await banner(page)).go, '正在下载更新…');
  assert.equal((await banner(page)).goDisabled, true);
  await page.fake.resolve('download_update', HELD);
  await page.waitForFunction(() => document.querySelector('.ub-go').textContent === '重启并安装');
});

test('already downloaded: ready at once, no background download', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', HELD);
  await waitEvents(page, 1);
  const b = await banner(page);
  assert.equal(b.expanded, true);
  assert.equal(b.go, '重启并安装');
  await page.clock.runFor(100);
  assert.deepEqual(await events(page), ['updater.update_available']);
  assert.equal((await page.fake.calls('download_update')).length, 0);
});

test('a second check in the same page starts no second background download', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.evaluate(() => { window.__checkUpdate(); });
  await page.fake.waitForPending('check_for_update');
  await page.fake.resolve('check_for_update', AVAILABLE);
  await waitEvents(page, 2);
  await page.clock.runFor(100);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.update_available']);
  assert.equal((await page.fake.calls('download_update')).length, 1);
  assert.equal((await banner(page)).count, 1);
});

test('稍后 before the background download ends: no banner comes back, the events are still sent', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.click('.ub-later');
  assert.equal(await banner(page), null);
  await page.fake.resolve('download_update', HELD);
  await waitEvents(page, 3);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_ms.lt30s', 'updater.download_ok']);
  assert.equal(await banner(page), null);
});

test('download failures: counted each time; only the button shows the error line', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', AVAILABLE);
  await page.fake.waitForPending('download_update');
  await page.fake.reject('download_update', '下载更新失败: 连接被重置');
  await waitEvents(page, 2);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_fail']);
  assert.equal((await banner(page)).errCount, 0);

  await page.click('.ub-go');
  await page.fake.waitForPending('download_update');
  await page.fake.reject('download_update', '下载更新失败: <b>404</b>');
  await waitEvents(page, 3);
  const b = await banner(page);
  assert.equal(b.err, '更新失败：下载更新失败: <b>404</b>（可到下载页手动安装）');
  assert.equal(await page.locator('.ub-err b').count(), 0);
  assert.equal(b.expanded, true);
  assert.equal(b.go, '下载更新');
  assert.equal(b.goDisabled, false);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.download_fail', 'updater.download_fail']);

  // Pressed again: the package arrives and the banner turns ready.
  await page.click('.ub-go');
  await page.fake.waitForPending('download_update');
  await page.fake.resolve('download_update', HELD);
  await waitEvents(page, 5);
  assert.deepEqual((await events(page)).slice(3), ['updater.download_ms.lt30s', 'updater.download_ok']);
  assert.equal((await banner(page)).go, '重启并安装');
  assert.equal((await banner(page)).errCount, 0);
  assert.ok(!(await events(page)).includes('updater.install_click'));
});

test('an error text of 5000 characters is cut to 200 in a line of 216', async (t) => {
  const page = await openMain(t);
  await page.evaluate((s) => window.__showUpdateBanner(s), AVAILABLE);
  await page.click('.ub-go');
  await page.fake.waitForPending('download_update');
  const long = '错'.repeat(100) + 'x'.repeat(4900);
  await page.fake.reject('download_update', long);
  await page.waitForSelector('.ub-err');
  const err = (await banner(page)).err;
  assert.equal(err.length, 216);
  assert.equal(err, '更新失败：' + long.slice(0, 200) + '（可到下载页手动安装）');
});

test('重启并安装: one install_click, a second press sends nothing; failures show one error line each time', async (t) => {
  const page = await openMain(t);
  await runCheck(page);
  await page.fake.resolve('check_for_update', HELD);
  await page.waitForSelector('.update-banner .ub-go');
  await page.click('.ub-go');
  assert.equal((await banner(page)).go, '正在安装…');
  assert.equal((await banner(page)).goDisabled, true);
  await page.click('.ub-go', { force: true });
  await page.fake.waitForPending('install_downloaded_update');
  assert.equal((await page.fake.calls('install_downloaded_update')).length, 1);
  await waitEvents(page, 2);
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.install_click']);

  await page.fake.reject('install_downloaded_update', '更新包签名校验失败');
  await waitEvents(page, 3);
  let b = await banner(page);
  assert.equal(b.err, '更新失败：更新包签名校验失败（可到下载页手动安装）');
  assert.equal(b.go, '重启并安装');
  assert.equal(b.goDisabled, false);

  await page.click('.ub-go');
  await page.fake.waitForPending('install_downloaded_update');
  await page.fake.reject('install_downloaded_update', '更新包不存在（应用可能已重启），请重新下载');
  await waitEvents(page, 5);
  b = await banner(page);
  assert.equal(b.errCount, 1);
  assert.equal(b.err, '更新失败：更新包不存在（应用可能已重启），请重新下载（可到下载页手动安装）');
  assert.deepEqual(await events(page), ['updater.update_available', 'updater.install_click', 'updater.install_fail',
    'updater.install_click', 'updater.install_fail']);
});

test('__showUpdateBanner: blank notes, markup as text, one banner only, no event and no download', async (t) => {
  const page = await openMain(t);
  for (const notes of [null, '', '   \n\t ']) {
    await page.evaluate((s) => { document.querySelectorAll('.update-banner').forEach((b) => b.remove()); window.__showUpdateBanner(s); },
      { ...HELD, notes });
    assert.equal((await banner(page)).notes, NO_NOTES, JSON.stringify(notes));
  }
  await page.evaluate(() => document.querySelector('.update-banner').remove());
  const evil = { version: '<img src=x onerror="window.__pwned=1">', notes: '  <script>window.__pwned=2</script>\n<b>粗体</b>  ', downloaded: true, in_progress: false };
  await page.evaluate((s) => window.__showUpdateBanner(s), evil);
  const b = await banner(page);
  assert.ok(b.text.startsWith('新版本 <img src=x onerror="window.__pwned=1"> 已下载完成'));
  assert.equal(b.notes, '<script>window.__pwned=2</script>\n<b>粗体</b>');
  assert.equal(await page.locator('.update-banner img, .update-banner script, .update-banner .ub-notes b').count(), 0);

  await page.evaluate((s) => window.__showUpdateBanner(s), AVAILABLE);
  assert.equal((await banner(page)).count, 1);
  assert.ok((await banner(page)).text.startsWith('新版本 <img'), 'the existing banner is kept');

  await page.evaluate(() => document.querySelector('.update-banner').remove());
  await page.evaluate((s) => window.__showUpdateBanner(s), { ...AVAILABLE, version: '1.0 & <i>x</i>' });
  assert.equal((await banner(page)).text, '发现新版本 1.0 & <i>x</i>下载更新稍后');
  await page.clock.runFor(100);
  assert.deepEqual(await events(page), []);
  assert.equal((await page.fake.calls('download_update')).length, 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('no shell bridge: no banner, no globals, no style, no request', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent(env.backend.url)));
  await page.clock.runFor(5000);
  assert.deepEqual(await page.evaluate(() => [typeof window.__checkUpdate, typeof window.__showUpdateBanner,
    document.querySelectorAll('.update-banner').length, document.querySelectorAll('style').length]), ['undefined', 'undefined', 0, 0]);
  assert.deepEqual(await events(page), []);
});
