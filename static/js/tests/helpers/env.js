'use strict';
// One browser per test file with one page that the file's tests take in turn; pages are served by a
// local server on 127.0.0.1. Creating a page costs far more than loading one, so each test gets the
// same page back with its storage cleared, its fake bridge chosen, its permissions and routes reset.
// The page's clock is fake and paused throughout: page timers fire only when a test moves the clock.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startPageServer, startBackend, BLANK } = require('./server');
const { installFakeBridge, installFetchLog, Fake } = require('./fake-bridge');

const SHOTS = '/tmp/pages-shots';
const CLOCK_START = Date.parse('2025-03-01T08:00:00Z');
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const OPTIONS_KEY = '__bridgeFakeOptions';

function isLoopback(url) {
  try {
    const u = new URL(url);
    return u.hostname === '127.0.0.1' || u.hostname === 'localhost';
  } catch {
    return url.startsWith('data:') || url.startsWith('blob:') || url.startsWith('about:');
  }
}

// Runs in every document at its start: the fetch log always, the fake bridge when the test asked for one.
function bootScript() {
  /* global installFakeBridge, installFetchLog */
  installFetchLog();
  let options = null;
  try { options = JSON.parse(sessionStorage.getItem('__bridgeFakeOptions') || 'null'); } catch (e) { options = null; }
  if (options) installFakeBridge(options);
}

function setup() {
  let context = null;
  let page = null;
  let outside = [];

  const env = {
    browser: null,
    server: null,
    backend: null,
    url(p) {
      return env.server.origin + p;
    },
    /**
     * The file's page, reset for test t. opts.bridge: fake bridge options (absent: a plain browser);
     * opts.permissions: browser permissions for the page server's origin.
     */
    async open(t, opts = {}) {
      await page.unrouteAll({ behavior: 'ignoreErrors' });
      await context.clearPermissions();
      if (opts.permissions) await context.grantPermissions(opts.permissions, { origin: env.server.origin });
      await page.goto(env.url(BLANK));
      await page.evaluate(([key, options]) => {
        localStorage.clear();
        sessionStorage.clear();
        if (options) sessionStorage.setItem(key, JSON.stringify(options));
      }, [OPTIONS_KEY, opts.bridge || null]);
      page.consoleLines.length = 0;
      page.pageErrors.length = 0;
      t.after(() => {
        const seen = outside;
        outside = [];
        assert.deepEqual(seen, [], 'requests to outside addresses');
        assert.deepEqual(page.pageErrors, [], 'uncaught page errors');
        assert.deepEqual(page.consoleLines.filter((l) => l.includes('Content Security Policy')), [],
          'content security policy violations');
      });
      return page;
    },
    async shot(p, name) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await p.screenshot({ path: path.join(SHOTS, name + '.png') });
    },
  };

  before(async () => {
    [env.browser, env.server, env.backend] = await Promise.all([
      chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGS }),
      startPageServer(),
      startBackend(),
    ]);
    context = await env.browser.newContext({ viewport: { width: 1280, height: 800 }, locale: 'zh-CN' });
    // Nothing may leave the machine: requests to any other host are refused and remembered.
    await context.route((url) => !isLoopback(url.href), (route) => {
      outside.push(route.request().url());
      return route.abort('blockedbyclient');
    });
    await context.addInitScript({
      content: `${installFetchLog}\n${installFakeBridge}\n(${bootScript})();`,
    });
    page = await context.newPage();
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_START + 1000);
    page.fake = new Fake(page);
    page.consoleLines = [];
    page.on('console', (m) => page.consoleLines.push(m.text()));
    page.pageErrors = [];
    page.on('pageerror', (e) => page.pageErrors.push(String(e)));
  });
  after(async () => {
    await Promise.all([env.browser && env.browser.close(), env.server && env.server.close(),
      env.backend && env.backend.close()]);
  });
  return env;
}

/** Waits until fn() gives a truthy value (checked every 20 ms) and returns it; fails after `ms`. */
async function until(fn, ms = 10000, what = 'condition') {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

/** Fake bridge options of a shell whose backend is up at `backendUrl` and whose policy allows. */
function shellBridge(backendUrl, extra = {}) {
  return {
    ...extra,
    answers: {
      get_app_version: { value: '0.2.19' },
      get_backend_url: { value: backendUrl },
      check_policy: { value: { action: 'allow', message: '', reason: '', min_supported: '', app_version: '0.2.19', source: 'none' } },
      ...(extra.answers || {}),
    },
  };
}

module.exports = { setup, shellBridge, until, startBackend, startPageServer };
