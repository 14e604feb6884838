// save_download through the real bridge: the shell under Xvfb with the stand-in backend beside it,
// its main page posting an exported file of 1, 5, 20 and 50 MiB (random bytes, as an array of
// numbers, the way the pages pass it; the bridge script sends the bytes beside the call's text). For each size: the time from the call to the shell's answer
// as the page sees it (JSON.stringify in the page included), and the shell's peak resident memory
// above what it held just before the call, against the budget of the message text plus twice the
// payload; and as a peer, a plain write of the same bytes from node. Needs a test build (test
// hooks) and root (to reset the peak through /proc/PID/clear_refs). Run by hand, one shell at a
// time:
//   flock /tmp/vz-e2e.lock node bench/bridge/save_download_e2e.js [MiB ...]
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('../../tests/e2e/lib/harness');

const SIZES = process.argv.slice(2).map(Number).filter((n) => n > 0);
if (!SIZES.length) SIZES.push(1, 5, 20, 50);

function statusKb(pid, field) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(new RegExp(`^${field}:\\s+(\\d+)`, 'm'));
  return m ? Number(m[1]) : NaN;
}

function plainWriteMs(mib) {
  const dir = fs.mkdtempSync(path.join(require('node:os').tmpdir(), 'vz-bench-plain-'));
  const bytes = Buffer.alloc(mib << 20);
  for (let i = 0; i < bytes.length; i++) bytes[i] = (i * 2654435761) >>> 24;
  const file = path.join(dir, 'plain.bin');
  const t0 = process.hrtime.bigint();
  const fd = fs.openSync(file, 'wx');
  fs.writeSync(fd, bytes);
  fs.closeSync(fd);
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  fs.rmSync(dir, {recursive: true, force: true});
  return ms;
}

(async () => {
  const display = await h.startDisplay();
  const probe = await h.startProbe();
  const home = h.makeHome('vz-bench-');
  // The page makes each payload, says how long its message is, waits for the go, then calls.
  const shell = h.launchShell({
    display, home,
    testScript: h.reporterScript(probe, `
      if (page !== '/index.html') return;
      var sizes = ${JSON.stringify(SIZES)};
      var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };
      (async function () {
        for (var k = 0; k < sizes.length; k++) {
          var mib = sizes[k];
          var bytes = new Array(mib * 1048576);
          for (var i = 0; i < bytes.length; i++) bytes[i] = (Math.random() * 256) | 0;
          var args = {defaultName: 'export-' + mib + '.bin', bytes: bytes};
          var textLength = JSON.stringify({cmd: 'save_download', args: args}).length;
          await report({ready: mib, textLength: textLength});
          for (;;) {
            var go = await fetch(${JSON.stringify(probe.url)} + '/go/' + mib).then(function (r) { return r.ok; });
            if (go) break;
            await sleep(50);
          }
          var t0 = performance.now();
          var answer;
          try {
            answer = {ok: await window.__VOVEZARAZA__.core.invoke('save_download', args)};
          } catch (e) { answer = {err: String(e)}; }
          var ms = performance.now() - t0;
          bytes = null;
          args = null;
          await report({done: mib, ms: ms, answer: answer});
        }
      })();`),
  });
  const pid = shell.child.pid;
  const rows = [];
  try {
    for (const mib of SIZES) {
      const ready = await probe.next((r) => r.ready === mib, 300000);
      await h.sleep(500);  // let the shell settle after the page's work
      const baselineKb = statusKb(pid, 'VmRSS');
      fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');  // the peak starts again from here
      probe.server.pages[`/go/${mib}`] = 'go';
      const done = await probe.next((r) => r.done === mib, 600000);
      const peakKb = statusKb(pid, 'VmHWM');
      if (!done.answer.ok) throw new Error(`save_download of ${mib} MiB failed: ${JSON.stringify(done.answer)}`);
      const size = fs.statSync(done.answer.ok).size;
      if (size !== mib << 20) throw new Error(`${done.answer.ok} holds ${size} bytes`);
      fs.rmSync(done.answer.ok);
      const payload = mib * 1048576;
      const budget = ready.textLength + 2 * payload;
      rows.push({mib, ms: done.ms, baselineMb: baselineKb / 1024, peakAboveMb: (peakKb - baselineKb) / 1024,
                 budgetMb: budget / 1048576, textMb: ready.textLength / 1048576, plainMs: plainWriteMs(mib)});
      console.error(JSON.stringify(rows[rows.length - 1]));
    }
  } finally {
    await shell.stop();
    await probe.close();
    await display.stop();
    fs.rmSync(home.root, {recursive: true, force: true});
  }
  console.log('save_download through the real bridge (page call to answer; shell peak RSS above its baseline)');
  console.log('payload  text     time      plain write  ratio   baseline  peak above  budget (text + 2 x payload)');
  for (const r of rows) {
    console.log(`${String(r.mib).padStart(4)} MiB ${r.textMb.toFixed(1).padStart(6)} MB ` +
                `${(r.ms / 1000).toFixed(2).padStart(6)} s ${r.plainMs.toFixed(1).padStart(9)} ms ` +
                `${(r.ms / r.plainMs).toFixed(0).padStart(6)}  ${r.baselineMb.toFixed(0).padStart(6)} MB ` +
                `${r.peakAboveMb.toFixed(0).padStart(8)} MB ${r.budgetMb.toFixed(0).padStart(8)} MB ` +
                (r.peakAboveMb <= r.budgetMb ? ' within' : ' OVER'));
  }
  process.exit(0);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
