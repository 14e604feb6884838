// Soak: the memory growth of the shell's web process over a long working session, against WebKit's
// reference browser working the same pages through the same loop in the same run. The loop is an
// analyst's day made fast: exports of 1 KB to 5 MB saved through the bridge, notifications, policy
// checks, maximize, restore, minimize and restore of the window, reloads, and a visit to the
// settings page and back. Both programs run at the same time, each on a display of its own, so
// that both meet the same load of the machine; the steps come from this benchmark one at a time,
// the same list for both, the window steps done from outside as a window manager would.
//
// The peer's pages are the shell's own (the main page and the settings page, served over loopback
// HTTP from static/ and, for the published libraries and the web font, from node_modules, as the
// shell's page table holds them), with the shell's bridge scripts injected at their start and, in place of the
// shell's relay, a stand-in that takes each call off the same "vovezaraza:call" event and posts its
// frame to this benchmark, which answers as the shell would: the page side of every call (the
// export's bytes made, the frame built, the answer read) is the same in both programs, only the
// way to the other process differs.
//
// The figure is the growth rate of each process's PSS after the warm-up: the slope of a least
// squares line through samples taken every few seconds, in MB per hour of the loop. The loop runs
// many times faster than a person works, so an hour of it holds many hours of a person's work;
// per 1000 rounds of the loop is printed beside it, the figure to scale by a day's work.
// Needs a build with the test hooks and the stand-in backend beside the shell.
//   node bench/soak/soak_bench.js [minutes] [--warmup=MIN] [--pace=MS] [--steps=a,b,...]
//                                 [--only=shell|peer] [--profile] [--reloads=N]
// minutes: how long the loop runs (default 45); --warmup: minutes left out of the growth (default
// 15, the time the web process takes to settle, or a third of a run shorter than 45 minutes);
// --pace: the pause after each step (default 150 ms); --steps: only these kinds of step (save,
// notify, policy, window, reload, settings); --profile: the web process's mappings whose PSS
// changed most over the measured part.
// --reloads=N: the main page reloaded N times and nothing else, in place of the timed loop; the
// figure is then what the web process keeps per load: the least squares slope of its PSS over the
// number of loads done, the first fifth of the loads left out (its caches fill there).
'use strict';
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('../../tests/e2e/lib/harness');
const {processTree, mappingProfile} = require('../lib/process_tree');

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const ROOT = path.resolve(__dirname, '../..');
const STATIC = path.join(ROOT, 'static');
const args = process.argv.slice(2);
const option = (name, fallback) => {
  const a = args.find((x) => x.startsWith(`--${name}=`));
  return a ? a.slice(name.length + 3) : fallback;
};
const RELOADS = Number(option('reloads', 0));
// A run of reloads ends with its last load; the time is only a bound on a loop that stalls.
const MINUTES = RELOADS ? 30 : Number(args.find((a) => /^\d+(\.\d+)?$/.test(a)) || 45);
const WARMUP = RELOADS ? 0 : Number(option('warmup', MINUTES >= 45 ? 15 : MINUTES / 3));
const PACE = Number(option('pace', 150));
const KINDS = RELOADS ? ['reload'] : option('steps', 'save,notify,policy,window,reload,settings').split(',');
const ONLY = option('only', '');
const PROFILE = args.includes('--profile');
const SAMPLE_MS = RELOADS ? 1000 : 5000;
const STALL_MS = 90000;

// One round of the loop. `kind` is what --steps selects by.
const ROUND = [
  {kind: 'save', op: 'save', size: 1024},
  {kind: 'notify', op: 'notify'},
  {kind: 'policy', op: 'policy'},
  {kind: 'save', op: 'save', size: 64 * 1024},
  {kind: 'window', op: 'maximize'},
  {kind: 'save', op: 'save', size: 1024 * 1024},
  {kind: 'window', op: 'unmaximize'},
  {kind: 'notify', op: 'notify'},
  {kind: 'window', op: 'minimize'},
  {kind: 'window', op: 'restore'},
  {kind: 'save', op: 'save', size: 5 * 1024 * 1024},
  {kind: 'policy', op: 'policy'},
  {kind: 'reload', op: 'reload'},
].filter((s) => KINDS.includes(s.kind));
// Every fourth round the settings page, and back by its own link.
const SETTINGS = [{kind: 'settings', op: 'open', path: '/static/config.html'},
                  {kind: 'settings', op: 'open', path: '/index.html'}].filter((s) => KINDS.includes(s.kind));
if (!ROUND.length && !SETTINGS.length) throw new Error('no steps left by --steps');

// The loop of the pages: asks the benchmark for each step, does it, and asks for the next one. A
// reload or a visit ends the loop of this document; the next document's goes on with the list.
function driverScript(next) {
  return `(function () {
  if (['/index.html', '/static/config.html'].indexOf(location.pathname) < 0) return;
  var NEXT = ${JSON.stringify(next)};
  var b = window.__VOVEZARAZA__;
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
  var made = 0;
  function bytesOf(n) {
    var a = new Array(n);
    for (var i = 0; i < n; i++) a[i] = (Math.random() * 256) | 0;
    return a;
  }
  function step(s) {
    switch (s.op) {
      case 'save':
        return b.core.invoke('save_download', {defaultName: 'soak-' + s.size + '.bin', bytes: bytesOf(s.size)});
      case 'notify':
        return b.core.invoke('notify_user', {title: '导出完成', body: '报告已保存 ' + (++made)});
      case 'policy':
        return typeof window.__policyGate === 'function' ? window.__policyGate(true)
                                                          : b.core.invoke('check_policy', {refresh: true});
      case 'reload':
        location.reload();
        return 'leaving';
      case 'open':
        location.href = s.path;
        return 'leaving';
    }
    return null;
  }
  (async function () {
    var last = 'start';
    for (;;) {
      var s = await fetch(NEXT + '?last=' + encodeURIComponent(last)).then(function (r) { return r.json(); });
      if (s.op === 'stop') return;
      var r;
      try { r = await step(s); last = 'ok'; } catch (e) { last = 'err'; }
      if (r === 'leaving') return;
      await sleep(s.pause);
    }
  })();
})();`;
}

// The peer's stand-in for the shell's relay: the same events, the frame posted to the benchmark.
const PEER_RELAY = `(function () {
  document.addEventListener('vovezaraza:call', function (e) {
    var call = e.detail;
    e.preventDefault();
    var body = Array.isArray(call.frame) ? new Blob(call.frame) : call.frame;
    var answer = function (reply) {
      reply.id = call.id;
      document.dispatchEvent(new CustomEvent('vovezaraza:reply', {detail: JSON.stringify(reply)}));
    };
    fetch('/bridge', {method: 'POST', body: body}).then(function (r) { return r.text(); }).then(
        function (envelope) { answer({envelope: envelope}); },
        function (err) { answer({error: String(err && err.message || err)}); });
  });
})();`;

// The shell's bridge scripts in the order the shell injects them (its build lists them); the
// host's relay.js is the stand-in's part here.
function bridgeScripts() {
  const dir = path.join(ROOT, 'src/bridge/scripts');
  const order = ['core.js', ...fs.readdirSync(dir)
    .filter((f) => f.endsWith('.js') && f !== 'core.js' && f !== 'relay.js').sort()];
  return order.map((f) => fs.readFileSync(path.join(dir, f), 'utf8')
    .replace("'__VZ_WINDOW_LABEL__'", JSON.stringify('main'))
    .replace("'__VZ_BRIDGE_CHANNEL__'", JSON.stringify('vovezaraza')));
}

// The published page libraries that the shell's table takes from node_modules (the web font among
// them), by the path the pages ask for, as the shell's build lists them.
function pageLibraries() {
  const list = fs.readFileSync(path.join(ROOT, 'src/assets/CMakeLists.txt'), 'utf8');
  const out = {};
  for (const m of list.matchAll(/^\s+(\/static\/\S+)=(\S+?)\)?$/gm)) out[m[1]] = path.join(ROOT, 'node_modules', m[2]);
  return out;
}

// The steps of one program, handed out one at a time; the window steps are done here.
function schedule(name, windowOp) {
  let i = 0, round = 0, rounds = 0, lastAsked = Date.now(), errors = 0, calls = 0;
  const steps = () => (round % 4 === 3 ? [...ROUND, ...SETTINGS] : ROUND);
  return {
    name,
    get rounds() { return rounds; },
    get errors() { return errors; },
    get calls() { return calls; },
    get lastAsked() { return lastAsked; },
    stopped: false,
    next(last) {
      lastAsked = Date.now();
      if (last === 'err') errors++;
      if (last === 'ok') calls++;
      for (;;) {
        if (RELOADS && rounds >= RELOADS) this.stopped = true;
        if (this.stopped) return {op: 'stop'};
        const list = steps();
        if (i >= list.length) {
          i = 0;
          round++;
          rounds++;
          continue;
        }
        const s = list[i++];
        if (['maximize', 'unmaximize', 'minimize', 'restore'].includes(s.op)) {
          windowOp(s.op);
          continue;
        }
        return {...s, pause: PACE};
      }
    },
  };
}

function windowOps(display, pid) {
  let id = null;
  return (op) => {
    if (!id) {
      const w = h.listWindows(display).find((x) => x.pid === pid);
      if (!w) return;
      id = w.id;
    }
    try {
      if (op === 'maximize') display.x('wmctrl', ['-ir', id, '-b', 'add,maximized_vert,maximized_horz']);
      if (op === 'unmaximize') display.x('wmctrl', ['-ir', id, '-b', 'remove,maximized_vert,maximized_horz']);
      if (op === 'minimize') display.x('xdotool', ['windowminimize', id]);
      if (op === 'restore') display.x('wmctrl', ['-ia', id]);
    } catch (_) { /* the window went meanwhile; the stall check reports a dead loop */ }
  };
}

// The benchmark's server: the steps of both programs, the peer's pages, its backend health and its
// bridge answers.
async function startServer() {
  const page = (file) => {
    const html = fs.readFileSync(path.join(STATIC, file), 'utf8');
    const start = [...bridgeScripts(), PEER_RELAY].map((s) => `<script>${s}</script>`).join('\n');
    return html.replace('<head>', '<head>\n' + start).replace('</body>', () => `<script>${server.driverPeer}</script></body>`);
  };
  const types = {'.html': 'text/html; charset=utf-8', '.js': 'text/javascript; charset=utf-8',
                 '.css': 'text/css; charset=utf-8', '.png': 'image/png', '.woff2': 'font/woff2'};
  const answers = {
    get_app_version: '"0.0.0"',
    get_backend_url: null,  // the server's own address, filled in below
    check_policy: JSON.stringify({action: 'allow', message: '', reason: '', min_supported: '',
                                  app_version: '0.0.0', source: 'none'}),
    notify_user: 'null',
    save_download: '"/dev/null"',
    check_for_update: null,
  };
  const libraries = pageLibraries();
  const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (d) => chunks.push(d));
    req.on('end', () => {
      const url = new URL(req.url, 'http://x');
      res.setHeader('Access-Control-Allow-Origin', '*');
      const m = url.pathname.match(/^\/next\/(shell|peer)$/);
      if (m) {
        res.setHeader('Content-Type', 'application/json');
        res.end(JSON.stringify(server.schedules[m[1]].next(url.searchParams.get('last'))));
        return;
      }
      if (url.pathname === '/api/health') {
        res.setHeader('Content-Type', 'application/json');
        res.end('{"status":"ok"}');
        return;
      }
      if (req.method === 'POST' && url.pathname === '/bridge') {
        const body = Buffer.concat(chunks);
        const nul = body.indexOf(0);
        const text = (nul < 0 ? body : body.subarray(0, nul)).toString('utf8').replace('"bytes":@', '"bytes":0');
        let cmd = '';
        try { cmd = JSON.parse(text).cmd; } catch (_) { /* answered as an unknown command */ }
        const ok = Object.prototype.hasOwnProperty.call(answers, cmd) ? answers[cmd] : 'null';
        res.end(ok === null ? `{"err":"no release information"}` : `{"ok":${ok}}`);
        return;
      }
      const file = url.pathname === '/index.html' ? 'index.html' :
                   url.pathname.startsWith('/static/') ? url.pathname.slice('/static/'.length) : null;
      const library = libraries[url.pathname];
      const full = library || (file && path.join(STATIC, file));
      if (!full || !(library || full.startsWith(STATIC + path.sep)) || !fs.existsSync(full)) {
        res.statusCode = 404;
        res.end();
        return;
      }
      res.setHeader('Content-Type', types[path.extname(full)] || 'application/octet-stream');
      res.end(!library && full.endsWith('.html') ? page(file) : fs.readFileSync(full));
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const url = `http://127.0.0.1:${server.address().port}`;
  answers.get_backend_url = JSON.stringify(url);
  server.url = url;
  server.schedules = {};
  server.driverPeer = driverScript(url + '/next/peer');
  return server;
}

// Least squares slope of y over t, per hour (t in ms).
function slopePerHour(samples) {
  const n = samples.length;
  if (n < 2) return NaN;
  const mt = samples.reduce((a, s) => a + s.t, 0) / n, my = samples.reduce((a, s) => a + s.y, 0) / n;
  let num = 0, den = 0;
  for (const s of samples) {
    num += (s.t - mt) * (s.y - my);
    den += (s.t - mt) ** 2;
  }
  return (num / den) * 3600e3;
}

// A program's processes by kind, the web process and each other kind summed.
function kindOf(name) {
  if (name.startsWith('WebKitWebProces')) return 'web process';
  if (name.startsWith('WebKitNetworkPr')) return 'network process';
  if (name.startsWith('vovezaraza-serv')) return 'backend';
  return 'program';
}
function sampleTree(root) {
  const byKind = {};
  let web = null;
  for (const p of processTree(root)) {
    const k = kindOf(p.name);
    byKind[k] = (byKind[k] || 0) + p.pss;
    if (k === 'web process') {
      web = p.pid;
      byKind['web process, private'] = (byKind['web process, private'] || 0) + p.uss;
    }
  }
  return {byKind, web};
}

async function startShell(display, home, server) {
  const shell = h.launchShell({display, home, testScript: driverScript(server.url + '/next/shell')});
  await shell.waitFor(/backend ready at/, 60000);
  return {pid: shell.child.pid, stop: () => shell.stop(), downloads: path.join(home.home, 'Downloads')};
}

async function startPeer(display, home, server, backend) {
  const env = {...display.env, HOME: home.home, XDG_DATA_HOME: home.data,
               XDG_RUNTIME_DIR: home.runtime, TMPDIR: home.root,
               DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', NO_AT_BRIDGE: '1'};
  const child = spawn(MINIBROWSER, [`${server.url}/index.html?backend=${encodeURIComponent(backend)}`],
                      {env, stdio: 'ignore'});
  const exited = new Promise((r) => child.on('exit', r));
  return {pid: child.pid, stop: async () => { child.kill('SIGKILL'); await exited; }};
}

function mb(kb) { return (kb / 1024).toFixed(1); }

// What each web process keeps per load of a run of reloads, and the ratio of the two.
function printKeptPerLoad(programs) {
  console.log(`web process PSS kept per load of the main page over ${RELOADS} reloads ` +
              `(least squares slope over the loads after the first ${Math.round(RELOADS / 5)}), ` +
              `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}:`);
  const kept = {};
  for (const p of programs) {
    const warm = p.samples.filter((s) => s.loads >= RELOADS / 5);
    // The slope per hour over "hours" that are loads: the same fit, another axis.
    kept[p.name] = slopePerHour(warm.map((s) => ({t: s.loads * 3600e3, y: (s.byKind['web process'] || 0) / 1024})));
    const first = warm.length ? warm[0].byKind['web process'] || 0 : 0;
    const last = p.samples.length ? p.samples[p.samples.length - 1].byKind['web process'] || 0 : 0;
    console.log(`  ${p.label.padEnd(11)} ${kept[p.name].toFixed(3)} MB per load (${mb(first)} → ${mb(last)} MB, ` +
                `${p.samples.length ? p.samples[p.samples.length - 1].loads : 0} loads)` + (p.webPids.size > 1 ? '; THE WEB PROCESS WAS REPLACED' : ''));
  }
  if ('shell' in kept && 'peer' in kept) {
    console.log(`  kept per load ratio shell / MiniBrowser = ${(kept.shell / kept.peer).toFixed(2)}` +
                ` (shell ${kept.shell.toFixed(3)} MB, MiniBrowser ${kept.peer.toFixed(3)} MB)`);
  }
}

(async () => {
  const server = await startServer();
  const programs = [];
  const cleanups = [];
  const cleanUp = async () => { for (const c of cleanups.reverse()) await c().catch(() => {}); };
  process.on('SIGINT', () => cleanUp().then(() => process.exit(130)));
  try {
    for (const name of ['shell', 'peer']) {
      if (ONLY && ONLY !== name) continue;
      const display = await h.startDisplay();
      cleanups.push(() => display.stop());
      const home = h.makeHome(`vz-soak-${name}-`);
      cleanups.push(async () => fs.rmSync(home.root, {recursive: true, force: true}));
      const proc = name === 'shell' ? await startShell(display, home, server)
                                    : await startPeer(display, home, server, server.url);
      cleanups.push(() => proc.stop());
      server.schedules[name] = schedule(name, windowOps(display, proc.pid));
      programs.push({name, label: name === 'shell' ? 'shell' : 'MiniBrowser', proc, samples: [],
                     webPids: new Set(), profiles: {}});
    }
    const t0 = Date.now(), end = t0 + MINUTES * 60e3, warmEnd = t0 + WARMUP * 60e3;
    console.log((RELOADS ? `reloads: ${RELOADS} loads of the main page in each program` :
                 `soak: ${MINUTES} min of the loop, the first ${WARMUP} min left out`) + `; ${os.cpus().length} CPUs, ` +
                `load average ${os.loadavg().map((x) => x.toFixed(2)).join(' ')}`);
    console.log(`  steps of a round: ${ROUND.map((s) => s.op + (s.size ? ' ' + s.size : '')).join(', ')}` +
                (SETTINGS.length ? '; every 4th round the settings page and back' : ''));
    let stalled = null, lastPrinted = -1;
    const done = () => RELOADS && programs.every((p) => server.schedules[p.name].stopped);
    while (Date.now() < end && !stalled && !done()) {
      for (const p of programs) {
        const s = sampleTree(p.proc.pid);
        const t = Date.now() - t0;
        if (s.web) p.webPids.add(s.web);
        p.samples.push({t, byKind: s.byKind, loads: server.schedules[p.name].rounds});
        if (PROFILE && s.web && !p.profiles.start && Date.now() >= warmEnd) p.profiles.start = mappingProfile(s.web);
        if (PROFILE && s.web) p.lastWeb = s.web;
        const sched = server.schedules[p.name];
        if (!sched.stopped && Date.now() - sched.lastAsked > STALL_MS) stalled = `${p.label}'s pages stopped asking for steps`;
      }
      const elapsed = (Date.now() - t0) / 60e3;
      if (Math.floor(elapsed) !== lastPrinted) {
        lastPrinted = Math.floor(elapsed);
        console.log(`  ${elapsed.toFixed(0).padStart(3)} min: ` + programs.map((p) => {
          const last = p.samples[p.samples.length - 1].byKind;
          return `${p.label} web ${mb(last['web process'] || 0)} MB, round ${server.schedules[p.name].rounds}`;
        }).join('; '));
      }
      for (const p of programs) {
        if (p.proc.downloads && fs.existsSync(p.proc.downloads)) {
          for (const f of fs.readdirSync(p.proc.downloads)) fs.rmSync(path.join(p.proc.downloads, f), {force: true});
        }
      }
      await h.sleep(SAMPLE_MS);
    }
    for (const p of programs) {
      if (PROFILE && p.lastWeb) {
        try { p.profiles.end = mappingProfile(p.lastWeb); } catch (_) { /* ended */ }
      }
      server.schedules[p.name].stopped = true;
    }
    if (stalled) console.log(`STOPPED EARLY: ${stalled}; the figures cover the loop until then`);
    if (RELOADS) {
      printKeptPerLoad(programs);
      return;
    }
    const measuredMin = (Date.now() - t0) / 60e3 - WARMUP;
    console.log(`PSS growth after the first ${WARMUP} min, over ${measuredMin.toFixed(1)} min of the loop ` +
                `(least squares slope of samples every ${SAMPLE_MS / 1000} s), MB per hour of the loop:`);
    const growth = {};
    for (const p of programs) {
      const sched = server.schedules[p.name];
      const kinds = Object.keys(p.samples[p.samples.length - 1].byKind).sort();
      const warm = p.samples.filter((s) => s.t >= WARMUP * 60e3);
      const roundsPerHour = sched.rounds / ((Date.now() - t0) / 3600e3);
      const rows = kinds.map((k) => {
        const rate = slopePerHour(warm.map((s) => ({t: s.t, y: (s.byKind[k] || 0) / 1024})));
        if (k === 'web process') growth[p.name] = rate;
        const first = warm.length ? warm[0].byKind[k] || 0 : 0, last = p.samples[p.samples.length - 1].byKind[k] || 0;
        return `${k} ${rate.toFixed(1)} MB/h (${mb(first)} → ${mb(last)} MB)`;
      });
      console.log(`  ${p.label.padEnd(11)} ${rows.join('; ')}`);
      console.log(`  ${''.padEnd(11)} ${sched.rounds} rounds (${roundsPerHour.toFixed(0)} an hour), ` +
                  `${sched.calls} calls answered, ${sched.errors} failed; web process ` +
                  `${(growth[p.name] / roundsPerHour * 1000).toFixed(1)} MB per 1000 rounds` +
                  (p.webPids.size > 1 ? `; THE WEB PROCESS WAS REPLACED (${p.webPids.size} pids)` : ''));
    }
    if ('shell' in growth && 'peer' in growth) {
      console.log(`  web process growth ratio shell / MiniBrowser = ${(growth.shell / growth.peer).toFixed(2)}` +
                  ` (shell ${growth.shell.toFixed(1)} MB/h, MiniBrowser ${growth.peer.toFixed(1)} MB/h)`);
    }
    if (PROFILE) {
      for (const p of programs) {
        const {start, end: last} = p.profiles;
        if (!start || !last) continue;
        const keys = new Set([...Object.keys(start), ...Object.keys(last)]);
        const diffs = [...keys].map((k) => [k, (last[k] || 0) - (start[k] || 0), last[k] || 0])
          .sort((a, b) => Math.abs(b[1]) - Math.abs(a[1])).slice(0, 8);
        console.log(`  ${p.label}'s web process, mappings whose PSS changed most over the measured part:`);
        for (const [k, d, v] of diffs) console.log(`    ${(d >= 0 ? '+' : '') + mb(d)} MB (now ${mb(v)})  ${k}`);
      }
    }
  } finally {
    await cleanUp();
    server.close();
    server.closeAllConnections();
  }
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
