// Start-up: from process start to the load event of the first page painted, for the shell (its
// start page from its own page table, or the main page when the start page left for it before its
// first frames, as it does once the backend is ready right away) and for WebKit's reference browser
// loading the same start page, with the same image and script, over loopback HTTP, measured alike. The moment of the load event is the page's own (Date.now()
// in its load handler, the system clock the launch is timed on too), not the arrival of its report:
// the shell's page reports across origins to the benchmark, the peer's to its own server, and that
// trip is no part of the start. Each program keeps one home of its own for all its runs,
// with the same environment, and has one untimed run first: both start as on a desktop where they
// ran before, with their caches (the GL shader cache, the media registry, the web caches) filled,
// and the shell with the files its last run left. Both pages get the same viewport: the peer's
// window is sized by the window manager to give its page the shell's 1280×800 (its own default
// gives 1024×730, and fewer pixels paint faster). Runs alternate, shell then peer, so that both meet
// the same load of the machine, and each starts only once every process of the run before it has
// ended (a web process outlives its program's end by a while, and would take the CPU from the
// next start); the load average is printed before and after. Also the memory of each whole
// process tree once that page has been painted: PSS summed over the program and every descendant
// (the web and network processes of WebKit, and the shell's backend once it runs), so that pages
// shared between the processes are counted once. Prints medians, spreads and their ratios.
// Needs a build with the test hooks.
//   node bench/startup/startup_bench.js [runs] [--profile]
// --profile adds the median time since launch of each start-up step: the shell's own marks
// (VOVEZARAZA_TEST_TRACE), the moments its output lines arrive, and the page's navigation timing
// for both programs.
// --memory adds where that memory lies: for each kind of process (the program's
// own, the web process, the network process, the rest), the median PSS of each kind of mapping (a
// library, the heap, anonymous memory, shared memory), shell against MiniBrowser, largest
// difference first.
'use strict';
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const http = require('node:http');
const os = require('node:os');
const path = require('node:path');
const h = require('../../tests/e2e/lib/harness');
const {treeMemory, processTree, mappingProfile} = require('../lib/process_tree');

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const STATIC = path.resolve(__dirname, '../../static');
const args = process.argv.slice(2);
const PROFILE = args.includes('--profile');
const MEMORY = args.includes('--memory');
const RUNS = Number(args.find((a) => /^\d+$/.test(a)) || 7);

const sorted = (xs) => [...xs].sort((a, b) => a - b);
const median = (xs) => sorted(xs)[Math.floor(xs.length / 2)];
const quartile = (xs, q) => sorted(xs)[Math.min(xs.length - 1, Math.floor(q * (xs.length - 1) + 0.5))];
const loadavg = () => os.loadavg().map((x) => x.toFixed(2)).join(' ');

// The page's own view of its load, reported by both programs: the epoch milliseconds of the
// navigation's start, of the document's arrival, of DOMContentLoaded and of the load event.
// And the size of the page's viewport, which both programs are given alike.
const TIMING = `var t = performance.timing;
  var timing = {navigation: t.navigationStart, response: t.responseEnd,
                dom: t.domContentLoadedEventStart, load: Date.now(),
                view: innerWidth + 'x' + innerHeight};`;

// The report goes out once the loaded page has been painted (the frame after the one that drew
// it has begun), so that the memory is taken of a page on the screen: a program that paints only
// after the load event would otherwise be measured without its first frame's buffers.
const PAINTED = '(function (then) { requestAnimationFrame(function () { requestAnimationFrame(then); }); })';

// Resolves once none of `pids` runs any more (a zombie counts as ended). Each run starts only when
// every process of the run before it has ended: the web and network processes of a program that
// was just stopped go on for a while and would take the CPU from the next program's start.
async function allEnded(pids, timeout = 10000) {
  const running = (pid) => {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
    } catch (_) {
      return false;
    }
  };
  const end = Date.now() + timeout;
  while (pids.some(running)) {
    if (Date.now() > end) throw new Error(`processes still running after the stop: ${pids.filter(running)}`);
    await h.sleep(10);
  }
}

// Steps of one run, in ms since launch: page timing (epoch based) and, for the shell, its trace
// marks (monotonic, the clock of process.hrtime) and the first arrival of its output lines.
function pageSteps(timing, epoch0) {
  return {'page: navigation start': timing.navigation - epoch0,
          'page: document received': timing.response - epoch0,
          'page: DOMContentLoaded': timing.dom - epoch0, 'page: load event': timing.load - epoch0};
}

async function timeShell(display, probe, home) {
  const tracePath = path.join(home.root, 'trace.txt');
  const epoch0 = Date.now();
  const start = process.hrtime.bigint();
  const sinceStart = () => Number(process.hrtime.bigint() - start) / 1e6;
  const shell = h.launchShell({
    display, home,
    env: PROFILE ? {VOVEZARAZA_TEST_TRACE: tracePath} : {},
    testScript: h.reporterScript(probe, `
      if (page !== '/splash.html' && page !== '/index.html') return;
      // The first page painted is the one measured: once the backend is ready the start page leaves
      // for the main page within a few ms of its load, often before its second frame, and then the
      // main page is the first one on the screen. A beacon outlives the page that sends it.
      var send = function () {
        ${TIMING}
        ${PAINTED}(function () {
          navigator.sendBeacon(${JSON.stringify(probe.url + '/report')},
                               JSON.stringify({loaded: 'shell', page: page, timing: timing}));
        });
      };
      if (document.readyState === 'complete') send();
      else window.addEventListener('load', send);`),
  });
  const steps = {};
  if (PROFILE) {
    const seen = (re, name) => (d) => {
      if (!(name in steps) && re.test(d)) steps[name] = sinceStart();
    };
    for (const [re, name] of [[/starting backend attempt 1/, 'out: backend attempt 1'],
                              [/\[vovezaraza-server\] listening/, 'out: backend listening'],
                              [/backend ready at/, 'out: backend ready']]) {
      shell.child.stdout.on('data', seen(re, name));
    }
  }
  probe.reports.length = 0;
  const report = await probe.next((r) => r.loaded === 'shell', 30000).catch((e) => {
    shell.child.kill('SIGKILL');  // a failed run leaves nothing running behind it
    throw e;
  });
  const ms = report.timing.load - epoch0;
  const mem = treeMemory(shell.child.pid);
  const maps = MEMORY ? mappingsByRole(shell.child.pid) : null;
  // An orderly end, so that the shell stops its backend before the home goes.
  process.kill(shell.child.pid, 'SIGTERM');
  await shell.exited;
  await allEnded(mem.pids);
  if (PROFILE) {
    Object.assign(steps, pageSteps(report.timing, epoch0), mem.cpu);
    const trace = fs.existsSync(tracePath) ? fs.readFileSync(tracePath, 'utf8') : '';
    for (const line of trace.split('\n')) {
      const m = line.match(/^(\d+) (.*)$/);
      if (m && !(`shell: ${m[2]}` in steps)) {
        steps[`shell: ${m[2]}`] = Number(BigInt(m[1]) - start) / 1e6;
      }
    }
  }
  fs.rmSync(tracePath, {force: true});
  return {ms, mem, maps, view: report.timing.view, page: report.page, steps};
}

async function timeMiniBrowser(display, peer, home) {
  // The environment the shell gets from the harness.
  const env = {...display.env, HOME: home.home, XDG_DATA_HOME: home.data,
               XDG_RUNTIME_DIR: home.runtime, TMPDIR: home.root,
               DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent', NO_AT_BRIDGE: '1'};
  const epoch0 = Date.now();
  const start = process.hrtime.bigint();
  // demo=1 keeps the page from leaving at once, as it does in a plain browser.
  const child = spawn(MINIBROWSER, [peer.url + '/splash.html?demo=1'], {env, stdio: 'ignore'});
  const report = await peer.loaded().catch((e) => {
    child.kill('SIGKILL');
    throw e;
  });
  const ms = report.timing.load - epoch0;
  const mem = treeMemory(child.pid);
  const maps = MEMORY ? mappingsByRole(child.pid) : null;
  const win = h.listWindows(display).find((w) => w.pid === child.pid);
  child.kill('SIGKILL');
  await new Promise((r) => child.on('exit', r));
  await allEnded(mem.pids);
  return {ms, mem, maps, view: report.timing.view, win, page: report.page,
          steps: PROFILE ? {...pageSteps(report.timing, epoch0), ...mem.cpu} : {}};
}

// The peer's server: the start page as the shell has it, with the same load report appended, and
// the image and script it loads from the shell's page table, so both programs load the same page.
async function startPeerServer() {
  const splash = fs.readFileSync(path.join(STATIC, 'splash.html'), 'utf8').replace('</body>',
      `<script>window.addEventListener('load', function () { ${TIMING}
        ${PAINTED}(function () {
          navigator.sendBeacon('/report', JSON.stringify({page: location.pathname, timing: timing}));
        });
      });</script></body>`);
  const files = {
    '/splash.html': ['text/html; charset=utf-8', splash],
    '/static/logo.png': ['image/png', fs.readFileSync(path.join(STATIC, 'logo.png'))],
    '/static/js/policy-gate.js': ['text/javascript; charset=utf-8',
                                  fs.readFileSync(path.join(STATIC, 'js/policy-gate.js'))],
  };
  let waiter = null;
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', () => {
      const file = files[req.url.split('?')[0]];
      if (req.method === 'POST' && req.url === '/report') {
        res.end('ok');
        if (waiter) waiter(JSON.parse(body));
        waiter = null;
      } else if (file) {
        res.setHeader('Content-Type', file[0]);
        res.end(file[1]);
      } else {
        res.statusCode = 404;
        res.end();
      }
    });
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return {
    url: `http://127.0.0.1:${server.address().port}`,
    loaded: () => new Promise((resolve, reject) => {
      waiter = resolve;
      setTimeout(() => reject(new Error('the peer did not load its page')), 30000).unref();
    }),
    close: () => new Promise((r) => { server.close(r); server.closeAllConnections(); }),
  };
}

function spread(xs, digits = 0) {
  const f = (x) => x.toFixed(digits);
  return `min ${f(Math.min(...xs))}, quartiles ${f(quartile(xs, 0.25))}–${f(quartile(xs, 0.75))}, ` +
         `max ${f(Math.max(...xs))}`;
}

// PSS in kB by kind of process and kind of mapping: {program: {'[heap]': …}, 'web process': …}.
function mappingsByRole(root) {
  const roles = {};
  for (const p of processTree(root)) {
    const role = p.pid === root ? 'program' : p.name === 'WebKitWebProces' ? 'web process'
               : p.name === 'WebKitNetworkPr' ? 'network process' : p.name;
    let maps = {};
    try { maps = mappingProfile(p.pid); } catch (_) { continue; }
    const into = roles[role] || (roles[role] = {});
    for (const [kind, kb] of Object.entries(maps)) {
      // Libraries by their name without the folder and version: the same library in both trees.
      const key = kind.startsWith('/') ? path.basename(kind).replace(/\.so[.\d]*$/, '.so') : kind;
      into[key] = (into[key] || 0) + kb;
    }
  }
  return roles;
}

// Each kind of process: its median PSS in both programs, then the mappings that differ most.
function printMemoryProfile(shell, peer, top = 12) {
  const roleOf = (runs) => runs.map((r) => r.maps);
  const roles = new Set([...roleOf(shell), ...roleOf(peer)].flatMap((m) => Object.keys(m)));
  const mid = (runs, role, kind) => median(runs.map((r) => ((r.maps[role] || {})[kind] || 0) / 1024));
  const total = (runs, role) => median(runs.map((r) => Object.values(r.maps[role] || {}).reduce((a, b) => a + b, 0) / 1024));
  console.log('memory of the painted first page by kind of process and of mapping, PSS in MB, median, shell / MiniBrowser:');
  for (const role of roles) {
    console.log(`  ${role}: ${total(shell, role).toFixed(1)} / ${total(peer, role).toFixed(1)}`);
    const kinds = new Set([...shell, ...peer].flatMap((r) => Object.keys(r.maps[role] || {})));
    const rows = [...kinds].map((k) => ({k, s: mid(shell, role, k), p: mid(peer, role, k)}))
        .filter((r) => Math.abs(r.s - r.p) >= 0.1).sort((a, b) => Math.abs(b.s - b.p) - Math.abs(a.s - a.p));
    for (const r of rows.slice(0, top)) {
      console.log(`    ${(r.s - r.p >= 0 ? '+' : '') + (r.s - r.p).toFixed(1).padStart(6)}  ` +
                  `${r.s.toFixed(1).padStart(6)} / ${r.p.toFixed(1).padStart(6)}  ${r.k}`);
    }
  }
}

// The steps in time order, then the CPU time each kind of process had used by the load event.
function printProfile(name, runs) {
  const names = [];
  for (const r of runs) for (const k of Object.keys(r.steps)) if (!names.includes(k)) names.push(k);
  const rows = names.map((k) => {
    const xs = runs.map((r) => r.steps[k]).filter((x) => x !== undefined);
    return {k, m: median(xs), lo: quartile(xs, 0.25), hi: quartile(xs, 0.75), n: xs.length};
  }).sort((a, b) => (a.k.startsWith('cpu: ') - b.k.startsWith('cpu: ')) || a.m - b.m);
  console.log(`  profile of ${name}: ms since launch, or CPU ms used by the load event (cpu:), ` +
              `median [quartiles], runs seen:`);
  for (const r of rows) {
    console.log(`    ${r.m.toFixed(1).padStart(7)} [${r.lo.toFixed(0)}–${r.hi.toFixed(0)}] ` +
                `${String(r.n).padStart(2)}  ${r.k}`);
  }
}

// The window manager's configuration: the system's, and once the untimed runs have shown both
// viewports, a rule that gives the peer's window the size at which its page gets the viewport the
// shell's page has (the shell's window is larger than the peer's default, and more pixels take
// longer to paint).
const WM_CONFIG_SYSTEM = '/etc/xdg/openbox/rc.xml';
function sizePeerWindow(display, file, shellView, peer) {
  const [sw, sh] = shellView.split('x').map(Number);
  const [pw, ph] = peer.view.split('x').map(Number);
  const width = peer.win.width + sw - pw, height = peer.win.height + sh - ph;
  const rule = `<application class="MiniBrowser"><size><width>${width}</width>` +
               `<height>${height}</height></size></application>`;
  fs.writeFileSync(file, fs.readFileSync(WM_CONFIG_SYSTEM, 'utf8').replace('<applications>', '<applications>' + rule));
  display.x('openbox', ['--reconfigure']);
}

const wmConfig = path.join(os.tmpdir(), `vz-bench-openbox-${process.pid}.xml`);
let display = null;
const shellHome = h.makeHome('vz-bench-'), peerHome = h.makeHome('vz-bench-peer-');
async function cleanUp() {
  for (const home of [shellHome, peerHome]) fs.rmSync(home.root, {recursive: true, force: true});
  fs.rmSync(wmConfig, {force: true});
  if (display) await display.stop();
}

(async () => {
  fs.copyFileSync(WM_CONFIG_SYSTEM, wmConfig);
  display = await h.startDisplay({wmConfig});
  const probe = await h.startProbe();
  const peerServer = await startPeerServer();
  const shellView = (await timeShell(display, probe, shellHome)).view;
  const peerDefault = await timeMiniBrowser(display, peerServer, peerHome);
  sizePeerWindow(display, wmConfig, shellView, peerDefault);
  const peerView = (await timeMiniBrowser(display, peerServer, peerHome)).view;
  console.log(`viewport of the page: shell ${shellView}, MiniBrowser ${peerView} ` +
              `(${peerDefault.view} in its default window)` +
              (peerView === shellView ? '' : ': NOT THE SAME, the figures compare unlike pages'));
  const loadBefore = loadavg();
  const shell = [], peer = [];
  for (let i = 0; i < RUNS; i++) {
    shell.push(await timeShell(display, probe, shellHome));
    peer.push(await timeMiniBrowser(display, peerServer, peerHome));
  }
  const loadAfter = loadavg();
  const ms = (runs) => runs.map((r) => r.ms);
  const mb = (runs) => runs.map((r) => r.mem.pss / 1024);
  const s = median(ms(shell)), p = median(ms(peer));
  console.log(`load average (1, 5, 15 min): before ${loadBefore}; after ${loadAfter}; ${os.cpus().length} CPUs`);
  console.log(`start to first page loaded, median of ${RUNS} interleaved runs:`);
  console.log(`  shell        ${s.toFixed(0)} ms   (${spread(ms(shell))}; runs: ${ms(shell).map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  MiniBrowser  ${p.toFixed(0)} ms   (${spread(ms(peer))}; runs: ${ms(peer).map((x) => x.toFixed(0)).join(', ')})`);
  // Each shell run against the peer run just after it: the machine's load drifts slower than that.
  const pairs = shell.map((r, i) => r.ms / peer[i].ms);
  console.log(`  run by run, shell / MiniBrowser: median ${median(pairs).toFixed(2)} (${spread(pairs, 2)})`);
  console.log(`  ratio shell / MiniBrowser = ${(s / p).toFixed(2)}`);
  const pages = (runs) => Object.entries(runs.reduce((n, r) => ({...n, [r.page]: (n[r.page] || 0) + 1}), {}))
      .map(([page, n]) => `${page} ${n}×`).join(', ');
  console.log(`  first page painted: shell ${pages(shell)}; MiniBrowser ${pages(peer)}`);
  const ms_ = median(mb(shell)), mp = median(mb(peer));
  const parts = (runs) => {
    const last = runs[Math.floor(runs.length / 2)].mem.byName;
    return Object.entries(last).map(([n, kb]) => `${n} ${(kb / 1024).toFixed(0)}`).join(', ');
  };
  console.log(`memory of the whole process tree once the first page has been painted, PSS summed over ` +
              `the program and its descendants, median of ${RUNS}:`);
  console.log(`  shell        ${ms_.toFixed(0)} MB   (${spread(mb(shell))}; one run by process: ${parts(shell)})`);
  console.log(`  MiniBrowser  ${mp.toFixed(0)} MB   (${spread(mb(peer))}; one run by process: ${parts(peer)})`);
  console.log(`  memory ratio shell / MiniBrowser = ${(ms_ / mp).toFixed(2)}`);
  // The backend is a program of its own that the shell starts beside itself, with no counterpart in
  // the peer's tree: the shell's window and web view alone are what compares with a bare browser.
  const withoutBackend = median(shell.map((r) => (r.mem.pss - (r.mem.byName['vovezaraza-serv'] || 0)) / 1024));
  console.log(`  shell without its backend ${withoutBackend.toFixed(0)} MB: ` +
              `memory ratio shell without backend / MiniBrowser = ${(withoutBackend / mp).toFixed(2)}`);
  if (MEMORY) printMemoryProfile(shell, peer);
  if (PROFILE) {
    printProfile('the shell', shell);
    printProfile('MiniBrowser', peer);
  }
  await peerServer.close();
  await probe.close();
  await cleanUp();
  process.exit(0);
})().catch(async (e) => {
  console.error(e);
  await cleanUp();
  process.exit(1);
});
