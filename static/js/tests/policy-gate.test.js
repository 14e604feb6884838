'use strict';
// The version policy gate on the entry pages and the block page.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { setup, shellBridge } = require('./helpers/env');

const env = setup();
const DOWNLOAD_URL = 'https://dl.vovezaraza.com/download';
const UPGRADE_TEXT = '您使用的版本已不再受支持，升级到新版本后即可继续使用，已有项目与数据不受影响。';

function verdict(action, extra = {}) {
  return { action, message: '', reason: '', min_supported: '', app_version: '', source: 'remote', ...extra };
}

async function shellPage(t, policyAnswer) {
  return env.open(t, { bridge: shellBridge(env.backend.url, { answers: { check_policy: policyAnswer } }) });
}

async function blockPage(page) {
  return page.evaluate(() => ({
    title: document.getElementById('title').textContent,
    message: document.getElementById('message').textContent,
    meta: document.getElementById('meta').textContent,
    buttons: Array.from(document.querySelectorAll('#actions button')).map((b) => b.className + ':' + b.textContent),
    closeShown: getComputedStyle(document.getElementById('closebtn')).display !== 'none',
    docTitle: document.title,
  }));
}

test('allow: the page stays; the load-time call sends an empty object once, a refresh sends refresh:true', async (t) => {
  const allow = verdict('allow', { app_version: '0.2.19', source: 'cache' });
  const page = await shellPage(t, { value: allow });
  await page.goto(env.url('/index.html'));
  await page.fake.waitForCall('check_policy');
  assert.deepEqual(await page.fake.calls('check_policy'), [{ cmd: 'check_policy', args: {}, hasArgs: true }]);
  assert.deepEqual(await page.evaluate(() => window.__policyGate(true)), allow);
  assert.deepEqual((await page.fake.calls('check_policy'))[1].args, { refresh: true });
  assert.equal(new URL(page.url()).pathname, '/index.html');
});

test('upgrade_required: the block page query carries the five values in order', async (t) => {
  const page = await shellPage(t, { value: verdict('upgrade_required', {
    message: '请升级。', reason: 'min_supported', min_supported: '0.2.0', app_version: '0.1.14',
  }) });
  await page.goto(env.url('/index.html'));
  await page.waitForURL('**/static/blocked.html?**');
  assert.equal(new URL(page.url()).search,
    '?action=upgrade_required&message=%E8%AF%B7%E5%8D%87%E7%BA%A7%E3%80%82&reason=min_supported&min_supported=0.2.0&ver=0.1.14');
  assert.deepEqual(await blockPage(page), {
    title: '版本过旧，请升级后继续使用',
    message: '请升级。',
    meta: '当前版本 v0.1.14 · 政策最低支持 v0.2.0',
    buttons: ['btn:前往下载页', 'link-btn:重新检查'],
    closeShown: true,
    docTitle: 'Vovezaraza',
  });
  await env.shot(page, 'blocked-page');
});

test('the query is form-encoded byte by byte; missing fields give empty values', async (t) => {
  const message = ' 请 a*-._~!\'()/+&=%?#\n中😀 ';
  const page = await shellPage(t, { value: { action: 'blocked', message, reason: null, app_version: '0.2.19' } });
  await page.goto(env.url('/index.html'));
  await page.waitForURL('**/static/blocked.html?**');
  const expected = '?action=blocked&message=' +
    '+%E8%AF%B7+a*-._%7E%21%27%28%29%2F%2B%26%3D%25%3F%23%0A%E4%B8%AD%F0%9F%98%80+' +
    '&reason=&min_supported=&ver=0.2.19';
  assert.equal(new URL(page.url()).search, expected);
  // The same as the form serialisation of the URL standard, as node implements it.
  assert.equal(expected.slice(1), new URLSearchParams({ action: 'blocked', message, reason: '', min_supported: '', ver: '0.2.19' }).toString());
  // The block page reads the same text back, trimmed.
  assert.equal((await blockPage(page)).message, message.trim());
});

test('the gate runs on all three entry pages', async (t) => {
  const page = await shellPage(t, { value: verdict('blocked', { message: '已停用', app_version: '0.2.19' }) });
  for (const p of ['/splash.html', '/index.html', '/static/config.html']) {
    await page.goto(env.url(p));
    await page.waitForURL('**/static/blocked.html?**');
    assert.equal(new URL(page.url()).searchParams.get('message'), '已停用', p);
  }
});

test('blocked: heading, message unchanged, version and reason code, no way past', async (t) => {
  const page = await shellPage(t, { value: verdict('blocked', {
    message: '该版本存在严重问题，\n已被停用。', reason: 'revoked', app_version: '0.2.19',
  }) });
  await page.goto(env.url('/index.html'));
  await page.waitForURL('**/static/blocked.html?**');
  assert.deepEqual(await blockPage(page), {
    title: '应用已停用',
    message: '该版本存在严重问题，\n已被停用。',
    meta: 'v0.2.19 · 原因码：revoked',
    buttons: ['link-btn:重新检查'],
    closeShown: true,
    docTitle: 'Vovezaraza',
  });
  assert.equal(await page.locator('.btn').count(), 0);
});

test('block page texts: defaults, trimming, meta lines, markup as text', async (t) => {
  const page = await env.open(t);
  const cases = [
    // [query, title, message, meta]
    ['action=blocked', '应用已停用', '当前版本已停用。', ''],
    ['action=blocked&message=+++&reason=+r1+&ver=', '应用已停用', '当前版本已停用。', '原因码：r1'],
    ['action=upgrade_required', '版本过旧，请升级后继续使用', UPGRADE_TEXT, ''],
    ['action=upgrade_required&min_supported=0.3.0', '版本过旧，请升级后继续使用', UPGRADE_TEXT, '政策最低支持 v0.3.0'],
    ['action=upgrade_required&ver=+0.2.1+&reason=x', '版本过旧，请升级后继续使用', UPGRADE_TEXT, '当前版本 v0.2.1'],
    ['action=+upgrade_required&message=m', '应用已停用', 'm', ''],
    ['action=other&message=m&ver=1&reason=z', '应用已停用', 'm', 'v1 · 原因码：z'],
    ['', '应用已停用', '当前版本已停用。', ''],
    ['action=blocked&message=' + encodeURIComponent('<img src=x onerror="window.__pwned=1">') + '&reason=' +
      encodeURIComponent('<b>r</b>'), '应用已停用', '<img src=x onerror="window.__pwned=1">', '原因码：<b>r</b>'],
  ];
  for (const [query, title, message, meta] of cases) {
    await page.goto(env.url('/static/blocked.html?' + query));
    const got = await blockPage(page);
    assert.deepEqual([got.title, got.message, got.meta], [title, message, meta], query);
  }
  assert.equal(await page.locator('#message img, #meta b').count(), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
});

test('no bridge, or a bridge without the command facet: no gate, nothing sent', async (t) => {
  const plain = await env.open(t);
  await plain.goto(env.url('/index.html?backend=' + encodeURIComponent(env.backend.url)));
  assert.equal(await plain.evaluate(() => typeof window.__policyGate), 'undefined');
  assert.equal(new URL(plain.url()).pathname, '/index.html');

  const noCore = await env.open(t, { bridge: { omit: ['core'] } });
  await noCore.goto(env.url('/index.html'));
  assert.equal(await noCore.evaluate(() => typeof window.__policyGate), 'undefined');
  assert.deepEqual(await noCore.fake.calls(), []);
});

test('a rejected or empty check lets the page through', async (t) => {
  const page = await shellPage(t, { error: '策略检查失败: 超时' });
  await page.goto(env.url('/index.html'));
  await page.waitForFunction(() => typeof window.__policyGate === 'function');
  assert.equal(await page.evaluate(() => window.__policyGate(true)), null);
  assert.ok(page.consoleLines.some((l) => l.startsWith('[policy-gate] policy check failed:') && l.includes('策略检查失败: 超时')));

  for (const answer of [null, {}, { action: '' }]) {
    await page.fake.setAnswer('check_policy', { value: answer });
    assert.deepEqual(await page.evaluate(() => window.__policyGate(false)), answer);
  }
  assert.equal(new URL(page.url()).pathname, '/index.html');
});

test('re-check: busy while asking; another block verdict or a failure leaves the page; allow goes to /index.html', async (t) => {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url, { answers: { check_policy: null } }) });
  await page.goto(env.url('/static/blocked.html?action=blocked&message=m&ver=0.2.19'));
  const btn = page.locator('#actions .link-btn');

  for (const settle of [
    () => page.fake.resolve('check_policy', verdict('blocked', { message: '仍然停用' })),
    () => page.fake.reject('check_policy', '策略检查失败'),
    () => page.fake.resolve('check_policy', null),
  ]) {
    await btn.click();
    assert.equal(await btn.textContent(), '正在检查…');
    assert.equal(await btn.isDisabled(), true);
    await btn.click({ force: true }); // a disabled button sends nothing more
    assert.equal(await page.evaluate(() => window.__bridgeFake.pendingCount('check_policy')), 1);
    await settle();
    await page.waitForFunction(() => !document.querySelector('#actions .link-btn').disabled);
    assert.equal(await btn.textContent(), '重新检查');
    assert.equal((await blockPage(page)).message, 'm', 'texts are not updated from the new verdict');
  }
  const calls = await page.fake.calls('check_policy');
  assert.ok(calls.every((c) => c.args.refresh === true));

  await btn.click();
  await page.fake.resolve('check_policy', verdict('allow'));
  await page.waitForURL((u) => u.pathname === '/index.html');
  assert.equal(new URL(page.url()).search, '');
});

test('block page in the shell: download through the opener, close and drag through the window', async (t) => {
  const page = await env.open(t, { bridge: {} });
  await page.goto(env.url('/static/blocked.html?action=upgrade_required&ver=0.1.0'));
  await page.click('.btn');
  await page.click('#closebtn');
  await page.mouse.move(300, 15);
  await page.mouse.down({ button: 'right' });
  await page.mouse.up({ button: 'right' });
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual((await page.fake.calls()).map((c) => [c.cmd, c.args]), [
    ['opener.openUrl', DOWNLOAD_URL], ['window.close', undefined], ['window.startDragging', undefined],
  ]);
  assert.equal(new URL(page.url()).pathname, '/static/blocked.html');
});

test('block page in the shell without the opener or the window facet falls back', async (t) => {
  const page = await env.open(t, { bridge: { omit: ['opener', 'window'] } });
  await page.route(DOWNLOAD_URL, (r) => r.fulfill({ contentType: 'text/html', body: '<p>download</p>' }));
  await page.goto(env.url('/static/blocked.html?action=upgrade_required'));
  await page.click('#closebtn');
  assert.deepEqual((await page.fake.calls()).map((c) => c.cmd), ['window.close']);
  await Promise.all([page.waitForURL(DOWNLOAD_URL), page.click('.btn')]);
});

test('block page in a plain browser: a preview; the download button navigates the page itself', async (t) => {
  const page = await env.open(t);
  await page.route(DOWNLOAD_URL, (r) => r.fulfill({ contentType: 'text/html', body: '<p>download</p>' }));
  await page.goto(env.url('/static/blocked.html?action=upgrade_required&message=m'));
  const got = await blockPage(page);
  assert.deepEqual(got.buttons, ['btn:前往下载页']);
  assert.equal(got.closeShown, false);
  await page.mouse.move(300, 15);
  await page.mouse.down();
  await page.mouse.up();
  await Promise.all([page.waitForURL(DOWNLOAD_URL), page.click('.btn')]);
});
