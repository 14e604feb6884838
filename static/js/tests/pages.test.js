'use strict';
// The main page's backend connection view and the settings page's start-up diagnostics and About.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, startBackend, shellBridge, until } = require('./helpers/env');

const env = setup();

let sick; // a backend whose health check fails with markup in its detail
before(async () => {
  sick = await startBackend({ 'GET /api/health': () => ({ status: 503, json: { detail: '<b>维护中</b>' } }) });
});
after(() => sick && sick.close());

const health = (page) => page.locator('#backend-health').textContent();
const waitHealth = (page, prefix) => page.waitForFunction(
  (p) => document.getElementById('backend-health').textContent.startsWith(p), prefix);

test('main page in a plain browser: address from the query and a healthy backend', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent(env.backend.url)));
  await waitHealth(page, '已连接');
  assert.equal(await page.title(), 'Vovezaraza 信贷分析');
  assert.equal(await page.locator('#backend-address').textContent(), env.backend.url);
  assert.equal(await health(page), '已连接，分析引擎运行正常');
  assert.equal(await page.locator('.app-titlebar').count(), 0);
  assert.equal(await page.evaluate(() => typeof window.__policyGate), 'undefined');
  assert.deepEqual(page.pageErrors, []);
});

test('main page: failures of the health check are shown in words, markup as text', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent(sick.url)));
  await waitHealth(page, '健康检查失败');
  assert.equal(await health(page), '健康检查失败：<b>维护中</b>');
  assert.equal(await page.locator('#backend-health b').count(), 0);

  const gone = await startBackend();
  const url = gone.url;
  await gone.close();
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent(url)));
  await waitHealth(page, '健康检查失败');
  assert.match(await health(page), /^健康检查失败：网络请求失败（无法连接后端）：/);
});

test('main page in the shell: title bar, the gate asks once, address from the shell', async (t) => {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url) });
  await page.goto(env.url('/index.html'));
  await waitHealth(page, '已连接');
  assert.equal(await page.locator('#backend-address').textContent(), env.backend.url);
  assert.equal(await page.evaluate(() => document.body.classList.contains('has-app-titlebar')), true);
  const gate = await page.fake.calls('check_policy');
  assert.deepEqual(gate.map((c) => c.args), [{}]);
  await env.shot(page, 'main-page');
});

test('settings scene=startup: diagnostics open at once, error_msg decoded, health check once the address is known', async (t) => {
  const page = await env.open(t, { bridge: { answers: { check_policy: { value: { action: 'allow' } }, get_app_version: { value: '0.2.19' } } } });
  const cases = [
    // [error_msg as written in the address, shown]
    ['a%2Bb', 'a b'],
    ['%25E7%25AB%25AF%25E5%258F%25A3+busy', '端口 busy'],
    ['', '未提供错误信息'],
    ['%3Cb%3Ex%3C%2Fb%3E', '<b>x</b>'],
    ['50%25', '50%'],
  ];
  for (const [raw, shown] of cases) {
    await page.goto(env.url('/static/config.html?scene=startup&error_msg=' + raw));
    assert.equal(await page.locator('#section-startup').isVisible(), true, raw);
    assert.equal(await page.locator('#startup-error').textContent(), shown, raw);
    assert.equal(await page.locator('#startup-error b').count(), 0);
  }
  // The shell has not answered get_backend_url yet: no health check so far.
  assert.equal(await page.locator('#startup-health').textContent(), '等待后端地址…');
  await page.fake.waitForPending('get_backend_url');
  await page.fake.resolve('get_backend_url', env.backend.url);
  await page.waitForFunction(() => document.getElementById('startup-health').className === 'state-ok');
  assert.equal(await page.locator('#startup-health').textContent(), '后端运行正常（' + env.backend.url + '）');
  assert.equal(await page.locator('#about-version').textContent(), 'v0.2.19');
  await env.shot(page, 'settings-startup');
});

test('settings without a scene opens About; its check asks the gate with refresh, then shows the banner', async (t) => {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url) });
  await page.goto(env.url('/static/config.html'));
  assert.equal(await page.locator('#section-about').isVisible(), true);
  assert.equal(await page.locator('#section-startup').isVisible(), false);

  await page.click('#check-update-btn');
  await page.fake.waitForCall('check_for_update');
  const order = (await page.fake.calls()).map((c) => c.cmd).filter((c) => c === 'check_policy' || c === 'check_for_update');
  assert.deepEqual(order, ['check_policy', 'check_policy', 'check_for_update']);
  assert.deepEqual((await page.fake.calls('check_policy'))[1].args, { refresh: true });
  await page.fake.resolve('check_for_update', { version: '0.3.0', notes: null, downloaded: true, in_progress: false });
  await page.waitForSelector('.update-banner.expanded');
  assert.match(await page.locator('.update-banner').textContent(), /新版本 0\.3\.0 已下载完成/);
  assert.equal((await page.fake.calls('download_update')).length, 0, 'the page-driven banner starts no download');
});

test('settings check: no update, a failed check, and a blocking verdict', async (t) => {
  const page = await env.open(t, { bridge: shellBridge(env.backend.url, { answers: { check_for_update: { value: null } } }) });
  await page.goto(env.url('/static/config.html'));
  await page.click('#check-update-btn');
  await page.waitForFunction(() => document.getElementById('update-result').textContent === '当前已是最新版本');

  await page.fake.setAnswer('check_for_update', { error: '检查更新失败: 网络不可达' });
  await page.click('#check-update-btn');
  await page.waitForFunction(() => document.getElementById('update-result').textContent.startsWith('检查更新失败：'));
  assert.equal(await page.locator('#update-result').textContent(), '检查更新失败：检查更新失败: 网络不可达');

  await page.fake.setAnswer('check_policy', { value: { action: 'blocked', message: '停用', reason: 'r', min_supported: '', app_version: '0.2.19' } });
  await Promise.all([page.waitForURL('**/static/blocked.html?**'), page.click('#check-update-btn')]);
  const fromSettings = (await page.fake.history()).filter((c) => c.page === '/static/config.html')
    .map((c) => c.cmd).filter((c) => c === 'check_policy' || c === 'check_for_update');
  assert.deepEqual(fromSettings, ['check_policy', 'check_policy', 'check_for_update', 'check_policy', 'check_for_update',
    'check_policy'], 'no update check after a blocking verdict');
});

// A check button stays where the keyboard left it: it keeps the focus (and with it its place in the
// Tab order) while its check runs and after, and a second Space while it runs starts nothing.
test('a check button keeps the keyboard focus through its check', async (t) => {
  const cases = [
    // [page, button, the check's result element, how the check is held]
    ['/index.html', '#backend-recheck', '#backend-health', 'health'],
    ['/static/config.html?scene=startup', '#startup-recheck', '#startup-health', 'health'],
    ['/static/config.html', '#check-update-btn', '#update-result', 'check_for_update'],
  ];
  for (const [p, button, result, held] of cases) {
    const page = await env.open(t, { bridge: shellBridge(env.backend.url) });
    const health = [];
    let asked = 0;
    await page.route('**/api/health', (route) => { asked++; health.push(route); });
    await page.goto(env.url(p));
    // How many checks the page has started.
    const pending = () => (held === 'health' ? asked : page.fake.calls('check_for_update').then((c) => c.length));
    const release = async () => {
      if (held === 'health') return health.shift().fulfill({ json: { status: 'ok' } });
      return page.fake.resolve('check_for_update', null);
    };
    // The check the page runs by itself when it loads.
    if (held === 'health') {
      await until(() => health.length === 1, 10000, 'the first health check');
      await release();
    }
    await page.waitForFunction((sel) => !/正在检查/.test(document.querySelector(sel).textContent), result);
    const before = await pending();
    await page.focus(button);
    await page.keyboard.press('Space');
    await until(async () => (await pending()) === before + 1, 10000, `${p}: the check`);
    const focused = () => page.evaluate(() => (document.activeElement && document.activeElement.id) || 'body');
    assert.equal(await focused(), button.slice(1), `${p}: while the check runs`);
    assert.equal(await page.locator(button).getAttribute('aria-disabled'), 'true', p);
    await page.keyboard.press('Space');
    await page.keyboard.press('Enter');
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await pending(), before + 1, `${p}: a press while it runs checks again`);
    assert.equal(await page.evaluate(() => scrollY), 0, p);
    await release();
    await page.waitForFunction((sel) => !/正在检查/.test(document.querySelector(sel).textContent), result);
    assert.equal(await focused(), button.slice(1), `${p}: after the check`);
    assert.notEqual(await page.locator(button).getAttribute('aria-disabled'), 'true', p);
    await page.keyboard.press('Space');
    await until(async () => (await pending()) === before + 2, 10000, `${p}: the next check`);
    await release();
  }
});

// The title bar's room is part of a page's height, not added to it: a page whose content fits the
// window has nothing to scroll, so nothing can slide under the fixed title bar.
test('main, settings and block pages fit the window with nothing to scroll', async (t) => {
  const pages = [
    '/index.html',
    '/static/config.html',
    '/static/config.html?scene=startup&error_msg=' + encodeURIComponent('端口被占用'),
    '/static/blocked.html?action=upgrade_required&message=&reason=min_supported&min_supported=0.2.0&ver=0.1.14',
  ];
  let page = null;
  t.after(() => page && page.setViewportSize({ width: 1280, height: 800 }));
  for (const bridge of [shellBridge(env.backend.url), null]) {
    page = await env.open(t, bridge ? { bridge } : {});
    for (const size of [{ width: 1280, height: 800 }, { width: 900, height: 600 }]) {
      await page.setViewportSize(size);
      for (const p of pages) {
        await page.goto(env.url(p));
        const m = await page.evaluate(() => {
          const s = document.scrollingElement;
          // A bottom margin of the body's last child that reaches the body's bottom edge with no
          // padding or border between: WebKit lets it collapse through the body (whose height is
          // the window's) and adds it below; this browser keeps it inside.
          let escaping = 0;
          for (let box = document.body; box;) {
            const style = getComputedStyle(box);
            if (parseFloat(style.paddingBottom) || parseFloat(style.borderBottomWidth)) break;
            const last = [...box.children].reverse().find((c) => {
              const cs = getComputedStyle(c);
              return cs.display !== 'none' && cs.position !== 'fixed' && cs.position !== 'absolute' &&
                c.tagName !== 'SCRIPT' && c.tagName !== 'STYLE';
            });
            if (!last) break;
            escaping = Math.max(escaping, parseFloat(getComputedStyle(last).marginBottom) || 0);
            box = last;
          }
          return { titlebar: document.body.classList.contains('has-app-titlebar'),
            height: s.scrollHeight, width: s.scrollWidth, innerHeight: innerHeight, innerWidth: innerWidth,
            escaping };
        });
        const what = `${p} at ${size.width}x${size.height}${bridge ? ' in the shell' : ''}: ${JSON.stringify(m)}`;
        if (bridge && !p.includes('blocked')) assert.equal(m.titlebar, true, what);
        assert.ok(m.height + m.escaping <= m.innerHeight && m.width <= m.innerWidth, what);
      }
    }
  }
});

test('settings in a plain browser: the check explains itself', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/static/config.html'));
  await page.click('#check-update-btn');
  assert.equal(await page.locator('#update-result').textContent(), '仅在桌面应用内可检查更新');
});

test('the failure page names the reason of the last end in words', async (t) => {
  const page = await env.open(t);
  const cases = [['?reason=0', '显示界面的进程崩溃'], ['?reason=1', '显示界面的进程内存不足'],
                 ['?reason=2', '显示界面的进程被程序结束'], ['?reason=7', '未知'], ['', '未知'],
                 ['?reason=toString', '未知']];
  for (const [search, words] of cases) {
    await page.goto(env.url('/static/crashed.html' + search));
    assert.equal(await page.locator('#crash-reason').textContent(), '最后一次结束的原因：' + words, search);
  }
  assert.deepEqual(page.pageErrors, []);
});
