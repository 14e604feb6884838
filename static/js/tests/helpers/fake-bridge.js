'use strict';
// A stand-in for the shell bridge, installed into every page of a browser context before any page
// script runs. It records each command, window and opener call; a command answers from a preset or
// stays pending until the test answers it. Tests drive it through the Fake wrapper below.

// Runs inside the page (serialised by addInitScript), so it may use nothing from this file.
function installFakeBridge(opts) {
  const options = opts || {};
  const answers = Object.assign({}, options.answers || {});
  const omit = options.omit || [];
  const calls = [];
  const pending = [];
  const listeners = {};
  let eventId = 0;

  function clone(v) {
    return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
  }

  // Every call is also kept in session storage, so a test can read what a page did before it navigated.
  function record(entry) {
    calls.push(entry);
    try {
      const log = JSON.parse(sessionStorage.getItem('__bridgeFakeLog') || '[]');
      log.push(Object.assign({ page: location.pathname }, entry));
      sessionStorage.setItem('__bridgeFakeLog', JSON.stringify(log));
    } catch (e) { /* storage unavailable */ }
  }

  function invoke(cmd, args) {
    record({ cmd, args: clone(args), hasArgs: args !== undefined });
    const preset = answers[cmd];
    if (preset && Object.prototype.hasOwnProperty.call(preset, 'value')) return Promise.resolve(clone(preset.value));
    if (preset && Object.prototype.hasOwnProperty.call(preset, 'error')) return Promise.reject(preset.error);
    return new Promise((resolve, reject) => pending.push({ cmd, resolve, reject }));
  }

  function settle(cmd, how, value) {
    const i = pending.findIndex((p) => p.cmd === cmd);
    if (i < 0) return false;
    const p = pending.splice(i, 1)[0];
    p[how](value);
    return true;
  }

  function recorder(prefix, name) {
    return function (arg) {
      record({ cmd: prefix + name, args: clone(arg), hasArgs: arg !== undefined });
      return Promise.resolve();
    };
  }

  function appWindow() {
    const w = { label: 'main' };
    for (const m of ['close', 'minimize', 'maximize', 'unmaximize', 'toggleMaximize', 'startDragging']) {
      w[m] = recorder('window.', m);
    }
    w.isMaximized = () => Promise.resolve(false);
    return w;
  }

  function refused() {
    return Promise.reject('not allowed');
  }

  const bridge = {
    core: { invoke },
    event: {
      listen(name, handler) {
        (listeners[name] = listeners[name] || []).push(handler);
        return Promise.resolve(() => {
          listeners[name] = (listeners[name] || []).filter((h) => h !== handler);
        });
      },
      emit(name, payload) {
        record({ cmd: 'event.emit', args: clone({ name, payload }), hasArgs: true });
        return Promise.resolve();
      },
    },
    window: { getCurrentWindow: appWindow },
    webviewWindow: { getCurrentWebviewWindow: appWindow },
    opener: { openUrl: recorder('opener.', 'openUrl') },
    dialog: { open: refused, save: refused, message: refused },
    notification: { sendNotification: refused },
    process: { exit: refused, relaunch: refused },
    shell: { open: refused },
    updater: { check: refused },
  };
  for (const facet of omit) delete bridge[facet];
  if (options.injectedBackend !== undefined) window.__VOVEZARAZA_BACKEND__ = options.injectedBackend;
  window.__VOVEZARAZA__ = bridge;

  window.__bridgeFake = {
    calls,
    setAnswer(cmd, preset) {
      if (preset == null) delete answers[cmd];
      else answers[cmd] = preset;
    },
    resolve: (cmd, value) => settle(cmd, 'resolve', value),
    reject: (cmd, err) => settle(cmd, 'reject', err),
    pendingCount: (cmd) => pending.filter((p) => p.cmd === cmd).length,
    listenerCount: (name) => (listeners[name] || []).length,
    emit(name, payload) {
      for (const h of (listeners[name] || []).slice()) h({ event: name, id: ++eventId, payload });
    },
  };
}

// Records every fetch the page starts, in the order it starts them (a server sees parallel requests
// in any order).
function installFetchLog() {
  const log = [];
  window.__fetchLog = log;
  const original = window.fetch;
  window.fetch = function (input, init) {
    const url = typeof input === 'string' ? input : input && input.url;
    log.push({
      url: String(url),
      method: (init && init.method) || 'GET',
      body: init && typeof init.body === 'string' ? init.body : null,
    });
    return original.apply(this, arguments);
  };
}

class Fake {
  constructor(page) {
    this.page = page;
  }

  /** Recorded calls of this page load, optionally only those of one command. */
  async calls(cmd) {
    const all = await this.page.evaluate(() => (window.__bridgeFake ? window.__bridgeFake.calls.slice() : []));
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  /** Calls of every page load of this tab so far, each with the page path it came from. */
  async history(cmd) {
    const all = await this.page.evaluate(() => JSON.parse(sessionStorage.getItem('__bridgeFakeLog') || '[]'));
    return cmd ? all.filter((c) => c.cmd === cmd) : all;
  }

  /** Answers the oldest pending call of cmd; false when none was pending. */
  resolve(cmd, value) {
    return this.page.evaluate(([c, v]) => window.__bridgeFake.resolve(c, v), [cmd, value]);
  }

  reject(cmd, error) {
    return this.page.evaluate(([c, e]) => window.__bridgeFake.reject(c, e), [cmd, error]);
  }

  setAnswer(cmd, preset) {
    return this.page.evaluate(([c, p]) => window.__bridgeFake.setAnswer(c, p), [cmd, preset]);
  }

  emit(name, payload) {
    return this.page.evaluate(([n, p]) => window.__bridgeFake.emit(n, p), [name, payload]);
  }

  async waitForCall(cmd, count = 1) {
    await this.page.waitForFunction(
      ([c, n]) => window.__bridgeFake && window.__bridgeFake.calls.filter((x) => x.cmd === c).length >= n,
      [cmd, count],
    );
    return this.calls(cmd);
  }

  waitForPending(cmd, count = 1) {
    return this.page.waitForFunction(
      ([c, n]) => window.__bridgeFake && window.__bridgeFake.pendingCount(c) >= n,
      [cmd, count],
    );
  }
}

module.exports = { installFakeBridge, installFetchLog, Fake };
