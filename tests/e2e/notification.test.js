// Desktop notifications from the real shell over a session bus of the test's own: what the
// notification service is sent and shows, and a service that never answers.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {spawn, execFileSync} = require('node:child_process');
const h = require('./lib/harness');

const SERVER = path.join(h.BIN_DIR, 'vz_notification_server');
const FAILED = '系统通知发送失败: ';

// Texts a page may well write: comparisons, an ampersand, something that looks like a tag, and
// markup meant as text.
const TEXTS = [
  ['分析完成：华夏银行', '资产负债率 < 60% 且 流动比率 > 1.2；A&B 公司 <未知标签> 结束'],
  ['<b>粗体</b> & 标题', '<b>粗体</b>'],
  ['报告', '第一行\n第二行 &amp; &lt;x&gt;'],
];

// A bus, and a shell on it whose main page runs the jobs the test puts up at the probe's /job, one
// per id: `calls` in order, each `after` ms after the one before, every answer timed and reported.
async function shellOnBus(t) {
  const s = await h.session(t);
  const bus = await h.startSessionBus(s.home.root);
  t.after(() => bus.stop());
  const shell = h.launchShell({
    display: s.display, home: s.home, env: {DBUS_SESSION_BUS_ADDRESS: bus.address},
    testScript: h.reporterScript(s.probe, `
      if (page !== '/index.html') return;
      var core = window.__VOVEZARAZA__.core, done = {};
      setInterval(function () {
        fetch(${JSON.stringify(s.probe.url + '/job')}).then(function (r) { return r.ok ? r.json() : null; })
          .then(function (job) {
            if (!job || done[job.id]) return;
            done[job.id] = true;
            var answers = [], start = performance.now();
            var all = job.calls.map(function (c, i) {
              return new Promise(function (resolve) { setTimeout(resolve, c.after || 0); }).then(function () {
                var sent = performance.now();
                var timed = function (k) { return function (v) {
                  answers[i] = {cmd: c.cmd, sentAt: sent - start, ms: performance.now() - sent};
                  answers[i][k] = v === undefined ? null : v;
                }; };
                return core.invoke(c.cmd, c.args).then(timed('ok'), timed('err'));
              });
            });
            Promise.all(all).then(function () { report({job: job.id, answers: answers}); });
          }, function () {});
      }, 100);
      report({ready: true});`),
  });
  t.after(() => shell.stop());
  await s.probe.next((r) => r.ready);
  let next = 0;
  return {
    ...s, bus, shell,
    async run(calls, timeout = 20000) {
      const id = ++next;
      s.probe.server.pages['/job'] = JSON.stringify({id, calls});
      return (await s.probe.next((r) => r.job === id, timeout)).answers;
    },
  };
}

// Our own notification service on the bus; its records are read from `record`.
async function startServer(t, env, mode) {
  const record = path.join(env.home.root, `notifications-${mode}.jsonl`);
  const child = spawn(SERVER, [record, mode], {env: {...process.env, DBUS_SESSION_BUS_ADDRESS: env.bus.address},
                                                stdio: ['ignore', 'pipe', 'inherit']});
  t.after(() => child.kill('SIGKILL'));
  await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => { if (String(d).includes('ready')) resolve(); });
    child.on('exit', (c) => reject(new Error('the notification service ended with ' + c)));
  });
  return {
    child,
    records() {
      if (!fs.existsSync(record)) return [];
      return fs.readFileSync(record, 'utf8').split('\n').filter(Boolean).map((l) => JSON.parse(l));
    },
    async stop() {
      child.kill('SIGKILL');
      await new Promise((r) => (child.exitCode !== null || child.signalCode ? r() : child.on('exit', r)));
    },
  };
}

const notify = ([title, body]) => ({cmd: 'notify_user', args: {title, body}});

test('a notification shows exactly the page\'s title and body, with and without body markup', async (t) => {
  const env = await shellOnBus(t);
  // One shell for both kinds of service: it asks the one that is there at each notification.
  for (const mode of ['markup', 'plain']) {
    const server = await startServer(t, env, mode);
    const answers = await env.run(TEXTS.map(notify));
    assert.deepEqual(answers.map((a) => a.ok), TEXTS.map(() => null), JSON.stringify(answers));
    const got = server.records();
    assert.equal(got.length, TEXTS.length, JSON.stringify(got));
    // The calls are made at once, so the service may get them in any order.
    const seen = got.map((r) => ({app: r.app, icon: r.icon, summary: r.summary, shown: r.shown, actions: r.actions}));
    const byTitle = (a, b) => (a.summary < b.summary ? -1 : a.summary > b.summary ? 1 : 0);
    assert.deepEqual(seen.sort(byTitle),
                     TEXTS.map(([title, body]) => ({app: 'Vovezaraza LLM', icon: '', summary: title, shown: body,
                                                    actions: 0})).sort(byTitle), mode);
    await server.stop();
  }
});

test('a notification service that never answers holds neither the window nor the page for long', async (t) => {
  const env = await shellOnBus(t);
  const server = await startServer(t, env, 'silent');
  const answers = await env.run([notify(TEXTS[0]), {cmd: 'get_backend_url', after: 300}]);
  const [shown, url] = answers;
  t.diagnostic(JSON.stringify(answers));
  assert.equal(server.records().length, 1, 'the service got the notification');
  // The window's event loop goes on: the next call is answered at once.
  assert.ok(typeof url.ok === 'string' && url.ok.startsWith('http://127.0.0.1:'), JSON.stringify(url));
  assert.ok(url.ms < 1000, JSON.stringify(answers));
  // The notification's own answer comes after the shell's time-out, once, as a failure.
  assert.ok(typeof shown.err === 'string' && shown.err.startsWith(FAILED) && shown.err.length > FAILED.length,
            JSON.stringify(shown));
  assert.ok(shown.ms > 4000 && shown.ms < 8000, JSON.stringify(shown));
});

// dunst offers body markup and renders the body with Pango: what it shows is the text of its
// formatted message, which its history keeps.
test('dunst shows the page\'s title and body as written', async (t) => {
  const env = await shellOnBus(t);
  const conf = path.join(env.home.root, 'dunstrc');
  fs.writeFileSync(conf, '[global]\nmarkup = full\nformat = "%s\\n%b"\n');
  const busEnv = {...env.display.env, DBUS_SESSION_BUS_ADDRESS: env.bus.address};
  const dunst = spawn('dunst', ['-config', conf], {env: busEnv, stdio: 'ignore'});
  t.after(() => dunst.kill('SIGKILL'));
  await h.until(() => {
    execFileSync('dunstctl', ['count'], {env: busEnv, stdio: 'ignore'});
    return true;
  }, {what: 'dunst on the bus'});
  const answers = await env.run(TEXTS.slice(0, 2).map(notify));
  assert.deepEqual(answers.map((a) => a.ok), [null, null], JSON.stringify(answers));
  execFileSync('dunstctl', ['close-all'], {env: busEnv});
  const history = await h.until(() => {
    const out = JSON.parse(execFileSync('dunstctl', ['history'], {env: busEnv, encoding: 'utf8'}));
    return out.data[0].length === 2 && out.data[0];
  }, {what: 'two notifications in dunst\'s history'});
  // The calls are made at once, so they may be shown in either order.
  const shown = history.map((n) => {
    try {
      return execFileSync(SERVER, ['--text', n.message.data], {encoding: 'utf8'});
    } catch (_) {
      return {unreadable: n.message.data};
    }
  });
  assert.deepEqual(shown.sort(), TEXTS.slice(0, 2).map(([title, body]) => title + '\n' + body).sort());
});
