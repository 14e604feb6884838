'use strict';
// The start-up page: dots, slow-start hint, version label, the two backend events, the address poll
// and its one navigation, the error display, and the plain-browser branch.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./helpers/env');

const env = setup();

const HINT = '首次启动或版本升级后，安全软件可能正在扫描内置分析引擎，耗时较长属正常，请稍候…';
const ADVICE = [
  '',
  '可尝试完全退出应用后重试。',
  '最常见原因：360 等安全软件把内置分析引擎（vovezaraza-server）当可疑程序拦截或拖慢启动——请把 Vovezaraza 加入安全软件的信任区/白名单，再完全退出重试。',
  '仍失败请到「设置 → 启动诊断」排查（可复制错误信息一并提交反馈）。',
];

// A shell whose backend is still starting: get_backend_url stays unanswered unless told otherwise.
async function openSplash(t, answers = {}, query = '') {
  const page = await env.open(t, {
    bridge: { answers: { get_app_version: { value: '0.2.19' }, check_policy: { value: { action: 'allow' } }, ...answers } },
  });
  const indexLoads = [];
  page.on('request', (r) => {
    if (r.isNavigationRequest() && new URL(r.url()).pathname === '/index.html') indexLoads.push(r.url());
  });
  page.indexLoads = indexLoads;
  await page.goto(env.url('/splash.html' + query));
  return page;
}

const text = (page, sel) => page.locator(sel).textContent();

test('elements, version label and the dots cycle', async (t) => {
  const page = await openSplash(t);
  assert.equal(await page.title(), 'Vovezaraza 启动中');
  assert.equal(await page.locator('img').getAttribute('alt'), 'Vovezaraza');
  assert.equal(await text(page, 'h1'), 'Vovezaraza 信贷智能分析');
  await page.waitForFunction(() => document.getElementById('splash-version').textContent === 'v0.2.19');
  assert.equal(await page.locator('#errorBox').isVisible(), false);
  assert.equal(await page.locator('#spinner').isVisible(), true);
  // The logo is found relative to the page.
  assert.ok(await page.locator('img').evaluate((img) => img.complete && img.naturalWidth > 0));

  const seen = [await text(page, '#status')];
  for (let i = 0; i < 4; i++) {
    await page.clock.runFor(600);
    seen.push(await text(page, '#status'));
  }
  assert.deepEqual(seen, [
    '正在启动分析引擎…', '正在启动分析引擎…', '正在启动分析引擎….', '正在启动分析引擎…..', '正在启动分析引擎…',
  ]);
  await env.shot(page, 'splash');

  // The policy gate ran before the page's own script and asked once, from the remembered verdict.
  const policy = await page.fake.calls('check_policy');
  assert.equal(policy.length, 1);
  assert.deepEqual(policy[0].args, {});
});

test('a rejected version leaves the label empty', async (t) => {
  const page = await openSplash(t, { get_app_version: { error: 'boom' } });
  await page.clock.runFor(100);
  assert.equal(await text(page, '#splash-version'), '');
});

test('ready event missed: the first poll, 1500 ms after start, navigates with the address', async (t) => {
  const page = await openSplash(t, { get_backend_url: { value: 'http://127.0.0.1:41234' } });
  await page.clock.runFor(1499);
  assert.equal((await page.fake.calls('get_backend_url')).length, 0, 'no immediate first poll');
  await Promise.all([page.waitForURL('**/index.html?backend=*'), page.clock.runFor(1)]);
  assert.equal(new URL(page.url()).search, '?backend=http%3A%2F%2F127.0.0.1%3A41234');
  assert.equal(page.indexLoads.length, 1);
});

test('a rejected poll is ignored and the next tick asks again', async (t) => {
  const page = await openSplash(t, { get_backend_url: { error: 'backend is not ready yet' } });
  await page.clock.runFor(3000);
  assert.equal((await page.fake.calls('get_backend_url')).length, 2);
  assert.equal(new URL(page.url()).pathname, '/splash.html');
  await page.fake.setAnswer('get_backend_url', { value: 'http://127.0.0.1:5000' });
  await Promise.all([page.waitForURL('**/index.html?*'), page.clock.runFor(1500)]);
  assert.equal(new URL(page.url()).searchParams.get('backend'), 'http://127.0.0.1:5000');
});

test('event and poll answer together: exactly one navigation, the first one wins', async (t) => {
  const page = await openSplash(t);
  await page.clock.runFor(1500);
  await page.fake.waitForPending('get_backend_url');
  const nav = page.waitForURL('**/index.html?*');
  // Both in one task: the event navigates, the poll answer in the following microtask must not.
  await page.evaluate(() => {
    window.__bridgeFake.emit('backend-ready', 'http://127.0.0.1:1111');
    window.__bridgeFake.resolve('get_backend_url', 'http://127.0.0.1:2222');
  });
  await nav;
  assert.equal(new URL(page.url()).searchParams.get('backend'), 'http://127.0.0.1:1111');
  assert.equal(page.indexLoads.length, 1);
});

test('an empty ready payload loads the main page with an empty backend value', async (t) => {
  const page = await openSplash(t);
  await Promise.all([page.waitForURL('**/index.html?*'), page.fake.emit('backend-ready', '')]);
  assert.equal(new URL(page.url()).search, '?backend=');
});

test('backend error: advice lines, spinner hidden, poll and dots stopped; a later ready still navigates', async (t) => {
  const page = await openSplash(t);
  await page.fake.emit('backend-error', 'failed to start <b>server</b>\nafter 3 attempts');
  assert.equal(await text(page, '#status'), '分析引擎启动失败');
  assert.equal(await page.locator('#spinner').isVisible(), false);
  assert.equal(await page.locator('#errorBox').isVisible(), true);
  assert.equal(await text(page, '#errorBox'), ['failed to start <b>server</b>', 'after 3 attempts', ...ADVICE].join('\n'));
  assert.equal(await page.locator('#errorBox b').count(), 0, 'error text is not markup');
  await env.shot(page, 'splash-error');

  await page.clock.runFor(31000); // the 30 s mark after an error changes nothing
  assert.equal(await text(page, '#status'), '分析引擎启动失败');
  assert.equal((await page.fake.calls('get_backend_url')).length, 0, 'poll stopped');

  await Promise.all([page.waitForURL('**/index.html?*'), page.fake.emit('backend-ready', 'http://127.0.0.1:7')]);
  assert.equal(new URL(page.url()).searchParams.get('backend'), 'http://127.0.0.1:7');
});

test('an empty error payload starts the box with 未知错误', async (t) => {
  const page = await openSplash(t);
  await page.fake.emit('backend-error', '');
  assert.equal(await text(page, '#errorBox'), ['未知错误', ...ADVICE].join('\n'));
});

test('slow start: the hint at 30 s stops the dots but not the poll; a later error still shows', async (t) => {
  const page = await openSplash(t, { get_backend_url: { error: 'backend is not ready yet' } });
  await page.clock.runFor(29999);
  assert.notEqual(await text(page, '#status'), HINT);
  await page.clock.runFor(1);
  assert.equal(await text(page, '#status'), HINT);
  const polls = (await page.fake.calls('get_backend_url')).length;
  await page.clock.runFor(3000);
  assert.equal(await text(page, '#status'), HINT, 'dots stopped');
  assert.equal((await page.fake.calls('get_backend_url')).length, polls + 2, 'poll goes on');

  await page.fake.emit('backend-error', 'spawn failed');
  assert.equal(await text(page, '#status'), '分析引擎启动失败');
  assert.equal(await page.locator('#errorBox').isVisible(), true);
});

test('plain browser: navigates at once with an empty address', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/splash.html'));
  await page.waitForURL('**/index.html?*');
  assert.equal(new URL(page.url()).search, '?backend=');
});

test('plain browser with demo=1: stays without animation and shows the hint after 30 s', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/splash.html?x=1&demo=1'));
  await page.clock.runFor(1800);
  assert.equal(await text(page, '#status'), '正在启动分析引擎…');
  await page.clock.runFor(30000);
  assert.equal(await text(page, '#status'), HINT);
  assert.equal(new URL(page.url()).pathname, '/splash.html');
  assert.deepEqual(page.pageErrors, []);
});
