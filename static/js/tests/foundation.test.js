'use strict';
// The page foundation: the backend address (backend query, injected value, storage, the shell),
// apiUrl, jsonFetch and escHtml.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { setup, startBackend, until } = require('./helpers/env');

const env = setup();
const STORAGE_KEY = 'vovezaraza_backend_url';

let api; // a backend with one route per jsonFetch case
before(async () => {
  api = await startBackend({
    'GET /json': () => ({ json: { a: 1, text: '好' } }),
    'GET /empty': () => ({ raw: '' }),
    'GET /plain': () => ({ raw: 'hello' }),
    'GET /detail': () => ({ status: 404, json: { detail: '项目不存在', error: 'x' } }),
    'GET /error': () => ({ status: 400, json: { error: 'bad request body' } }),
    'GET /message': () => ({ status: 422, json: { message: '字段缺失' } }),
    'GET /detail-list': () => ({ status: 422, json: { detail: [{ loc: ['body'], msg: 'x' }] } }),
    'GET /html-500': () => ({ status: 500, raw: '<html>oops</html>' }),
    'POST /legacy': () => ({ status: 409, json: { code: 'legacy_model_selection_required', detail: '请先选择模型' } }),
    'POST /echo': (req, body) => ({ json: { method: req.method, type: req.headers['content-type'], body } }),
    'GET /slow': () => ({ hang: true }),
  });
});
after(() => api && api.close());

async function address(page) {
  return page.evaluate((key) => ({
    api: apiUrl('/api/x'),
    stored: localStorage.getItem(key),
    source: BackendUrl.source(),
  }), STORAGE_KEY);
}

test('backend query: only http(s) addresses of 127.0.0.1 or localhost are taken and stored', async (t) => {
  const page = await env.open(t);
  const origin = env.server.origin;
  const cases = [
    // [backend value, apiUrl('/api/x'), stored]
    ['http://127.0.0.1:41234', 'http://127.0.0.1:41234/api/x', 'http://127.0.0.1:41234'],
    ['https://localhost:9443', 'https://localhost:9443/api/x', 'https://localhost:9443'],
    ['http://localhost:5000/', 'http://localhost:5000/api/x', 'http://localhost:5000/'],
    ['http://example.com:41234', origin + '/api/x', null],
    ['http://127.0.0.1.example.com:80', origin + '/api/x', null],
    ['javascript:alert(1)//127.0.0.1', origin + '/api/x', null],
    ['file:///etc/passwd', origin + '/api/x', null],
    ['file://127.0.0.1/etc/passwd', origin + '/api/x', null],
    ['ftp://127.0.0.1:21', origin + '/api/x', null],
    ['127.0.0.1:41234', origin + '/api/x', null],
    ['', origin + '/api/x', null],
  ];
  await page.goto(env.url('/index.html'));
  for (const [value, api, stored] of cases) {
    await page.evaluate(() => localStorage.clear());
    await page.goto(env.url('/index.html?backend=' + encodeURIComponent(value)));
    const got = await address(page);
    assert.equal(got.api, api, value);
    assert.equal(got.stored, stored, value);
  }
});

test('provisional address: injected value before storage; a refused query falls back to them', async (t) => {
  const page = await env.open(t, { bridge: { injectedBackend: 'http://127.0.0.1:7001' } });
  await page.goto(env.url('/static/blocked.html'));
  await page.evaluate((key) => localStorage.setItem(key, 'http://127.0.0.1:7002'), STORAGE_KEY);

  await page.goto(env.url('/index.html?backend=http%3A%2F%2Fevil.example%3A1'));
  assert.deepEqual(await address(page), { api: 'http://127.0.0.1:7001/api/x', stored: 'http://127.0.0.1:7002', source: 'injected' });

  const plain = await env.open(t);
  await plain.goto(env.url('/static/blocked.html'));
  await plain.evaluate((key) => localStorage.setItem(key, 'http://127.0.0.1:7002'), STORAGE_KEY);
  await plain.goto(env.url('/index.html?backend=javascript%3Aalert(1)'));
  assert.deepEqual(await address(plain), { api: 'http://127.0.0.1:7002/api/x', stored: 'http://127.0.0.1:7002', source: 'storage' });
  assert.equal(await plain.evaluate(() => backendReady), 'http://127.0.0.1:7002');
});

test('apiUrl: paths, absolute addresses, trailing slashes', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent('http://127.0.0.1:8000//')));
  const got = await page.evaluate(() => [
    apiUrl('/api/health'), apiUrl('api/health'), apiUrl(''), apiUrl(),
    apiUrl('http://127.0.0.1:1/x'), apiUrl('https://elsewhere/x'), apiUrl('/a?b=1'),
  ]);
  assert.deepEqual(got, [
    'http://127.0.0.1:8000/api/health', 'http://127.0.0.1:8000/api/health', 'http://127.0.0.1:8000/',
    'http://127.0.0.1:8000/', 'http://127.0.0.1:1/x', 'https://elsewhere/x', 'http://127.0.0.1:8000/a?b=1',
  ]);
});

test('in the shell the final address comes from get_backend_url and replaces the provisional one', async (t) => {
  const page = await env.open(t, { bridge: { answers: { check_policy: { value: { action: 'allow' } } } } });
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent('http://127.0.0.1:1111')));
  assert.equal((await address(page)).api, 'http://127.0.0.1:1111/api/x');
  await page.fake.waitForPending('get_backend_url');
  await page.fake.resolve('get_backend_url', 'http://127.0.0.1:2222');
  assert.equal(await page.evaluate(() => backendReady), 'http://127.0.0.1:2222');
  assert.deepEqual(await address(page), { api: 'http://127.0.0.1:2222/api/x', stored: 'http://127.0.0.1:2222', source: 'shell' });
});

test('shell not ready: the provisional address stands after the wait, the shell answer still wins later', async (t) => {
  const page = await env.open(t, {
    bridge: { answers: { check_policy: { value: { action: 'allow' } }, get_backend_url: { error: 'backend is not ready yet' } } },
  });
  await page.goto(env.url('/index.html?backend=' + encodeURIComponent('http://127.0.0.1:1111')));
  await page.evaluate(() => { backendReady.then((a) => { window.__ready = a; }); });
  await page.clock.runFor(2999);
  assert.equal(await page.evaluate(() => window.__ready), undefined);
  await page.clock.runFor(1);
  await page.waitForFunction(() => window.__ready === 'http://127.0.0.1:1111');
  const asked = (await page.fake.calls('get_backend_url')).length;
  assert.ok(asked >= 3, 'asked again while not ready');

  await page.fake.setAnswer('get_backend_url', { value: 'http://127.0.0.1:3333' });
  await page.clock.runFor(1000);
  await page.waitForFunction(() => apiUrl('/') === 'http://127.0.0.1:3333/');
  await page.clock.runFor(5000);
  assert.equal((await page.fake.calls('get_backend_url')).length, asked + 1, 'stops asking once answered');
});

test('shell without any provisional address: backendReady waits for the backend-ready event', async (t) => {
  const page = await env.open(t, { bridge: { answers: { check_policy: { value: { action: 'allow' } } } } });
  await page.goto(env.url('/index.html'));
  await page.evaluate(() => { backendReady.then((a) => { window.__ready = a; }); });
  await page.clock.runFor(10000);
  assert.equal(await page.evaluate(() => window.__ready), undefined);
  assert.equal(await page.locator('#backend-address').textContent(), '正在获取后端地址…');
  await page.fake.emit('backend-ready', env.backend.url);
  await page.waitForFunction((u) => window.__ready === u, env.backend.url);
  await page.waitForFunction(() => document.getElementById('backend-health').textContent === '已连接，分析引擎运行正常');
});

test('jsonFetch: answers, error statuses and their messages', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html'));
  const run = (url, opts) => page.evaluate(([u, o]) => jsonFetch(u, o).then(
    (v) => ({ ok: v }),
    (e) => ({ message: e.message, status: e.status, body: e.body === undefined ? 'undefined' : e.body, name: e.name }),
  ), [url, opts]);
  const cases = [
    ['/json', { ok: { a: 1, text: '好' } }],
    ['/empty', { ok: null }],
    ['/plain', { ok: null }],
    ['/detail', { message: '项目不存在', status: 404, body: { detail: '项目不存在', error: 'x' }, name: 'Error' }],
    ['/error', { message: 'bad request body', status: 400, body: { error: 'bad request body' }, name: 'Error' }],
    ['/message', { message: '字段缺失', status: 422, body: { message: '字段缺失' }, name: 'Error' }],
    ['/detail-list', { message: 'HTTP 422', status: 422, body: { detail: [{ loc: ['body'], msg: 'x' }] }, name: 'Error' }],
    ['/html-500', { message: 'HTTP 500', status: 500, body: null, name: 'Error' }],
    ['/missing', { message: 'not found', status: 404, body: { detail: 'not found' }, name: 'Error' }],
  ];
  for (const [p, want] of cases) assert.deepEqual(await run(api.url + p), want, p);

  // No model registry: the legacy 409 is refused like any other status, and sent once.
  const before = api.received.filter((r) => r.path === '/legacy').length;
  assert.deepEqual(await run(api.url + '/legacy', { method: 'POST', body: '{}' }), {
    message: '请先选择模型', status: 409, body: { code: 'legacy_model_selection_required', detail: '请先选择模型' }, name: 'Error',
  });
  assert.equal(api.received.filter((r) => r.path === '/legacy').length, before + 1);

  // Options go out unchanged.
  assert.deepEqual(await run(api.url + '/echo', {
    method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"x":"值"}',
  }), { ok: { method: 'POST', type: 'application/json', body: '{"x":"值"}' } });
});

test('jsonFetch: a failed request and an aborted one', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html'));
  const closed = await startBackend();
  const deadUrl = closed.url;
  await closed.close();
  const failed = await page.evaluate((u) => jsonFetch(u + '/api/health').catch((e) => ({ m: e.message, s: e.status })), deadUrl);
  assert.match(failed.m, /^网络请求失败（无法连接后端）：\S/);
  assert.equal(failed.s, undefined);

  const slowBefore = api.received.filter((r) => r.path === '/slow').length;
  await page.evaluate((u) => {
    const c = new AbortController();
    window.__abort = () => c.abort();
    window.__aborted = jsonFetch(u, { signal: c.signal }).then(() => 'resolved', (e) => ({ name: e.name }));
  }, api.url + '/slow');
  await until(() => api.received.filter((r) => r.path === '/slow').length > slowBefore, 10000, 'the slow request');
  await page.evaluate(() => window.__abort());
  const aborted = await page.evaluate(() => window.__aborted);
  assert.deepEqual(aborted, { name: 'AbortError' });
});

test('escHtml', async (t) => {
  const page = await env.open(t);
  await page.goto(env.url('/index.html'));
  const got = await page.evaluate(() => [
    escHtml('<img src=x onerror="a(\'1\')">&amp;'), escHtml(null), escHtml(undefined), escHtml(0), escHtml(false),
    escHtml('纯文本'),
  ]);
  assert.deepEqual(got, [
    '&lt;img src=x onerror=&quot;a(&#39;1&#39;)&quot;&gt;&amp;amp;', '', '', '0', 'false', '纯文本',
  ]);
});
