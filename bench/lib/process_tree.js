// The memory and CPU time of a program's whole process tree, read from /proc: the program and
// every descendant (the web and network processes of WebKit, the shell's backend), so that pages
// shared between the processes are counted once (PSS).
'use strict';
const fs = require('node:fs');
const h = require('../../tests/e2e/lib/harness');

// CPU time a process has run so far, all its threads, in ms.
function cpuMs(pid) {
  let ns = 0;
  for (const task of fs.readdirSync(`/proc/${pid}/task`)) {
    try {
      ns += Number(fs.readFileSync(`/proc/${pid}/task/${task}/schedstat`, 'utf8').split(' ')[0]);
    } catch (_) { /* ended meanwhile */ }
  }
  return ns / 1e6;
}

// Every process below `root`, itself included: pid, name, PSS, RSS and private memory (USS, what
// no other process maps) in kB, CPU time in ms.
function processTree(root) {
  const out = [];
  for (const pid of h.processTree(root)) {
    try {
      const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
      const kb = (key) => Number((rollup.match(new RegExp(`^${key}:\\s+(\\d+)`, 'm')) || [0, 0])[1]);
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      out.push({pid, name, pss: kb('Pss'), rss: kb('Rss'), uss: kb('Private_Clean') + kb('Private_Dirty'),
                cpu: cpuMs(pid)});
    } catch (_) { /* gone meanwhile */ }
  }
  return out;
}

// The tree's PSS and RSS summed (kB), PSS by process name, CPU time by process name, the pids.
function treeMemory(root) {
  const procs = processTree(root);
  const byName = {}, cpu = {};
  for (const p of procs) {
    byName[p.name] = (byName[p.name] || 0) + p.pss;
    cpu[`cpu: ${p.name}`] = (cpu[`cpu: ${p.name}`] || 0) + p.cpu;
  }
  cpu['cpu: whole tree'] = procs.reduce((a, p) => a + p.cpu, 0);
  return {pss: procs.reduce((a, p) => a + p.pss, 0), rss: procs.reduce((a, p) => a + p.rss, 0),
          byName, cpu, pids: procs.map((p) => p.pid)};
}

// The kind of a mapping of /proc/PID/smaps, by what backs it: a file (a library or data file by
// its path), the process heap, a stack, a shared-memory file (memfd:NAME), or anonymous memory.
function mappingKind(name) {
  if (!name) return 'anonymous';
  if (name.startsWith('/memfd:')) return name.replace(/ \(deleted\)$/, '');
  if (name.startsWith('[')) return name.startsWith('[stack') ? '[stack]' : name;
  if (name.startsWith('/dev/')) return name;
  return name.endsWith(' (deleted)') ? 'deleted file' : name;
}

// PSS in kB of one process by the kind of mapping, e.g. {'anonymous': …, '[heap]': …,
// '/usr/lib/…/libwebkit2gtk-4.1.so.0.…': …}.
function mappingProfile(pid) {
  const out = {};
  let kind = null;
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    const head = line.match(/^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$/);
    if (head) {
      kind = mappingKind(head[1]);
      continue;
    }
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && kind !== null) out[kind] = (out[kind] || 0) + Number(pss[1]);
  }
  return out;
}

module.exports = {cpuMs, processTree, treeMemory, mappingProfile};
