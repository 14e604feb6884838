'use strict';
// One browser per test file, one fresh context per test, pages served by a local server on 127.0.0.1.
const { before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { chromium } = require('playwright-core');
const { startPageServer, startBackend } = require('./server');
const { installFakeBridge, installFetchLog, Fake } = require('./fake-bridge');

const SHOTS = '/tmp/pages-shots';
const CLOCK_START = Date.parse('2025-03-01T08:00:00Z');
const ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

function isLoopback(url) {
  try {
    const u = new URL(url);
    return u.hostname === '127.0.0.1' || u.hostname === 'localhost';
  } catch {
    return url.startsWith('data:') || url.startsWith('blob:') || url.startsWith('about:');
  }
}

/**
 * Sets up the file's browser, page server and stand-in backend. `env.open(t, opts)` gives a page in a
 * fresh context; opts: bridge (fake bridge options, or omitted for a plain browser), clock (install the
 * fake clock), permissions, backendRoutes are set with env.backend directly.
 */
function setup() {
  const env = {
    browser: null,
    server: null,
    backend: null,
    url(p) {
      return env.server.origin + p;
    },
    async open(t, opts = {}) {
      const context = await env.browser.newContext({
        viewport: { width: 1280, height: 800 },
        permissions: opts.permissions || [],
        locale: 'zh-CN',
      });
      const outside = [];
      // Nothing may leave the machine: requests to any other host are refused and remembered.
      await context.route((url) => !isLoopback(url.href), (route) => {
        outside.push(route.request().url());
        return route.abort('blockedbyclient');
      });
      await context.addInitScript(installFetchLog);
      if (opts.bridge) await context.addInitScript(installFakeBridge, opts.bridge);
      if (opts.init) await context.addInitScript(opts.init.fn, opts.init.arg);
      const page = await context.newPage();
      if (opts.clock) {
        // Paused from the start: page timers fire only when the test moves the clock.
        await page.clock.install({ time: CLOCK_START });
        await page.clock.pauseAt(CLOCK_START + 1000);
      }
      page.fake = new Fake(page);
      page.consoleLines = [];
      page.on('console', (m) => page.consoleLines.push(m.text()));
      page.pageErrors = [];
      page.on('pageerror', (e) => page.pageErrors.push(String(e)));
      t.after(async () => {
        await context.close();
        assert.deepEqual(outside, [], 'requests to outside addresses');
      });
      return page;
    },
    async shot(page, name) {
      fs.mkdirSync(SHOTS, { recursive: true });
      await page.screenshot({ path: path.join(SHOTS, name + '.png') });
    },
  };

  before(async () => {
    [env.browser, env.server, env.backend] = await Promise.all([
      chromium.launch({ executablePath: '/usr/bin/chromium', args: ARGS }),
      startPageServer(),
      startBackend(),
    ]);
  });
  after(async () => {
    await Promise.all([env.browser && env.browser.close(), env.server && env.server.close(),
      env.backend && env.backend.close()]);
  });
  return env;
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

module.exports = { setup, shellBridge, startBackend, startPageServer };
