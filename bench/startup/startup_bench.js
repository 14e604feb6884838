// Start-up: from process start to the first page's load event, for the shell (its start page from
// its own page table) and for WebKit's reference browser loading the same page over loopback HTTP.
// Prints the medians of several runs and their ratio. Needs a test build (test hooks) of the shell.
//   node bench/startup/startup_bench.js [runs]
'use strict';
const {spawn} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../tests/e2e/lib/harness');

const MINIBROWSER = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const RUNS = Number(process.argv[2] || 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function timeShell(display, probe) {
  const home = h.makeHome('vz-bench-');
  const start = process.hrtime.bigint();
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/splash.html') return;
      if (document.readyState === 'complete') report({loaded: 'shell'});
      else window.addEventListener('load', function () { report({loaded: 'shell'}); });`),
  });
  probe.reports.length = 0;
  await probe.next((r) => r.loaded === 'shell', 30000);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  // An orderly end, so that the shell stops its backend before the home goes.
  process.kill(shell.child.pid, 'SIGTERM');
  await shell.exited;
  fs.rmSync(home.root, {recursive: true, force: true});
  return ms;
}

async function timeMiniBrowser(display, probe) {
  const start = process.hrtime.bigint();
  // demo=1 keeps the page from leaving at once, as it does in a plain browser.
  const child = spawn(MINIBROWSER, [probe.url + '/splash.html?demo=1'],
                      {env: {...display.env, DBUS_SESSION_BUS_ADDRESS: 'unix:path=/nonexistent'},
                       stdio: 'ignore'});
  probe.reports.length = 0;
  await probe.next((r) => r.loaded === 'peer', 30000);
  const ms = Number(process.hrtime.bigint() - start) / 1e6;
  child.kill('SIGKILL');
  await new Promise((r) => child.on('exit', r));
  return ms;
}

(async () => {
  const display = await h.startDisplay();
  const probe = await h.startProbe();
  // The same start page for the peer, with the same load report appended.
  const splash = fs.readFileSync(path.resolve(__dirname, '../../static/splash.html'), 'utf8');
  probe.server.pages['/splash.html'] = splash.replace('</body>', `<script>
    window.addEventListener('load', function () {
      fetch('/report', {method: 'POST', body: JSON.stringify({loaded: 'peer'})});
    });</script></body>`);
  const shell = [], peer = [];
  for (let i = 0; i < RUNS; i++) {
    shell.push(await timeShell(display, probe));
    peer.push(await timeMiniBrowser(display, probe));
  }
  const s = median(shell), p = median(peer);
  console.log(`start to first page loaded, median of ${RUNS} runs:`);
  console.log(`  shell        ${s.toFixed(0)} ms   (runs: ${shell.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  MiniBrowser  ${p.toFixed(0)} ms   (runs: ${peer.map((x) => x.toFixed(0)).join(', ')})`);
  console.log(`  ratio shell / MiniBrowser = ${(s / p).toFixed(2)}`);
  await probe.close();
  await display.stop();
  process.exit(0);
})();
