'use strict';
// The start-up error page: the twice-decoded message, the diagnostics link, the copy button's feedback,
// and the title bar inside the shell.
const { test } = require('node:test');
const assert = require('node:assert/strict');
const { setup } = require('./helpers/env');

const env = setup();

const shown = (page) => page.locator('#error-message').textContent();
const href = (page) => page.locator('#diagnose-link').getAttribute('href');

test('static texts, no msg, and no title bar in a plain browser', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/static/error.html'));
  assert.equal(await page.title(), 'Vovezaraza - 启动失败');
  assert.equal(await page.locator('h1').textContent(), '后端启动失败');
  assert.deepEqual(await page.locator('li').allTextContents(), [
    '系统是否满足运行环境要求（Python、依赖库等）；', '端口是否被其他程序占用；', '日志中是否有更详细的错误信息。',
  ]);
  assert.equal(await shown(page), '未提供详细错误信息。');
  assert.equal(await href(page), '/static/config.html?scene=startup&error_msg=');
  assert.equal(await page.locator('.app-titlebar').count(), 0);
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-app-titlebar')), false);
});

test('msg decoding and the link carry the same text', async (t) => {
  const page = await env.open(t);
  const cases = [
    // [msg as written in the address, text shown, error_msg of the link]
    ['a%2Bb', 'a b', 'a%2Bb'],
    ['port+in+use', 'port in use', 'port%20in%20use'],
    ['%25E7%25AB%25AF%25E5%258F%25A3', '端口', '%25E7%25AB%25AF%25E5%258F%25A3'],
    ['line1%250Aline2', 'line1\nline2', 'line1%250Aline2'],
    ['<img src=x onerror=window.__hit=1>', '<img src=x onerror=window.__hit=1>', '%3Cimg%20src%3Dx%20onerror%3Dwindow.__hit%3D1%3E'],
    ['100%25', '100%', '100%25'], // the second decoding fails on a lone "%": shown as it came
  ];
  for (const [msg, text, link] of cases) {
    await page.goto(env.url('/static/error.html?msg=' + msg));
    assert.equal(await shown(page), text, msg);
    assert.equal(await href(page), '/static/config.html?scene=startup&error_msg=' + link, msg);
  }
  assert.equal(await page.locator('#error-message img').count(), 0);
  assert.equal(await page.evaluate(() => window.__hit), undefined);
  await env.shot(page, 'error-page');
});

test('the diagnostics link opens the settings page with the same text', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/static/error.html?msg=' + encodeURIComponent('启动失败: a+b c')));
  const text = await shown(page);
  await Promise.all([page.waitForURL('**/static/config.html?**'), page.click('#diagnose-link')]);
  await page.waitForFunction(() => document.getElementById('section-startup').classList.contains('active'));
  assert.equal(await page.locator('#startup-error').textContent(), text);
});

test('copy: success feedback, two clicks end with the plain label', async (t) => {
  const page = await env.open(t, { permissions: ['clipboard-read', 'clipboard-write'] });
  await page.goto(env.url('/static/error.html?msg=' + encodeURIComponent('spawn failed: 端口 8720')));
  // The clipboard answers outside the fake clock: each click's copy is waited for before the clock
  // moves on, or its 2000 ms would start late.
  await page.evaluate(() => {
    const write = navigator.clipboard.writeText.bind(navigator.clipboard);
    window.__copies = 0;
    navigator.clipboard.writeText = (text) => write(text).then((v) => { window.__copies++; return v; });
  });
  const btn = page.locator('#copy-error-btn');
  await btn.click();
  await page.waitForFunction(() => window.__copies === 1);
  assert.equal(await btn.textContent(), '已复制 ✓');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'spawn failed: 端口 8720');
  await page.clock.runFor(1000);
  await btn.click();
  await page.waitForFunction(() => window.__copies === 2);
  await page.clock.runFor(1000);
  assert.equal(await btn.textContent(), '已复制 ✓');
  await page.clock.runFor(1000);
  assert.equal(await btn.textContent(), '复制错误信息');
  await page.clock.runFor(5000);
  assert.equal(await btn.textContent(), '复制错误信息');
});

test('copy refused: failure label for 3000 ms, no dialog', async (t) => {
  const page = await env.open(t);
  let dialogs = 0;
  const onDialog = (d) => { dialogs++; d.dismiss(); };
  page.on('dialog', onDialog);
  t.after(() => page.off('dialog', onDialog));
  await page.goto(env.url('/static/error.html?msg=x'));
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException('denied', 'NotAllowedError'));
  });
  const btn = page.locator('#copy-error-btn');
  await btn.click();
  await page.waitForFunction(() => document.getElementById('copy-error-btn').textContent === '复制失败，请手动选取文本复制');
  await page.clock.runFor(2999);
  assert.equal(await btn.textContent(), '复制失败，请手动选取文本复制');
  await page.clock.runFor(1);
  assert.equal(await btn.textContent(), '复制错误信息');
  assert.equal(dialogs, 0);
});

test('inside the shell the title bar is drawn and its controls drive the window', async (t) => {
  const page = await env.open(t, { bridge: {} });
  await page.goto(env.url('/static/error.html?msg=x'));
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-app-titlebar')), true);
  assert.equal(await page.evaluate(() => document.body.firstElementChild.className), 'app-titlebar');
  await page.click('button[title="最小化"]');
  await page.click('button[title="最大化 / 还原"]');
  await page.click('button[title="关闭"]');
  await page.dblclick('.app-titlebar-drag');
  await page.click('.app-titlebar-drag', { button: 'right' });
  const calls = (await page.fake.calls()).map((c) => c.cmd);
  assert.deepEqual(calls, [
    'window.minimize', 'window.toggleMaximize', 'window.close',
    'window.startDragging', 'window.toggleMaximize',
  ]);
  await env.shot(page, 'error-page-shell');
});

test('the title bar falls back to the web-view window facet', async (t) => {
  const page = await env.open(t, { bridge: { omit: ['window'] } });
  await page.goto(env.url('/static/error.html'));
  await page.click('button[title="关闭"]');
  assert.deepEqual((await page.fake.calls()).map((c) => c.cmd), ['window.close']);
});
