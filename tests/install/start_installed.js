// An installed shell, as a distribution package would hold it: the files under the prefix are
// exactly the program's own, and the program started through bin/ under Xvfb reaches the backend
// installed beside it, shows its window with the installed icon, and closes leaving nothing.
// Usage: node tests/install/start_installed.js <install prefix>
// A release build asks the maker's hosts at start: run it where there is no network but loopback
// (scripts/test.sh runs it in a network namespace of its own).
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {execFileSync} = require('node:child_process');
const h = require('../e2e/lib/harness');

const prefix = path.resolve(process.argv[2] || '');
const programDir = path.join(prefix, 'lib', 'vovezaraza');
const desktopFile = path.join(prefix, 'share', 'applications', 'com.vovezaraza.app.desktop');
const iconFile = path.join(prefix, 'share', 'icons', 'hicolor', '32x32', 'apps', 'com.vovezaraza.app.png');

function installedFiles(dir) {
  return fs.readdirSync(dir, {recursive: true}).filter((f) => !fs.statSync(path.join(dir, f)).isDirectory() ||
                                                             fs.lstatSync(path.join(dir, f)).isSymbolicLink()).sort();
}

test('the prefix holds the program, its link, the desktop entry and the icon, nothing else', () => {
  assert.deepEqual(installedFiles(prefix), [
    'bin/vovezaraza',
    'lib/vovezaraza/vovezaraza',
    'lib/vovezaraza/vovezaraza-server',
    'share/applications/com.vovezaraza.app.desktop',
    'share/icons/hicolor/32x32/apps/com.vovezaraza.app.png',
  ]);
  assert.equal(fs.readlinkSync(path.join(prefix, 'bin', 'vovezaraza')), '../lib/vovezaraza/vovezaraza');
  execFileSync('desktop-file-validate', [desktopFile], {stdio: 'inherit'});
  assert.match(fs.readFileSync(desktopFile, 'utf8'), /^Icon=com\.vovezaraza\.app$/m);
});

test('started through bin/, the shell reaches its installed backend and closes cleanly', async (t) => {
  const {display, home} = await h.session(t, {probe: false});
  const shell = h.launchShell({display, home, binDir: path.join(prefix, 'bin')});
  t.after(() => shell.stop());

  const ready = await shell.waitFor(/^\[sidecar\] backend ready at http:\/\/127\.0\.0\.1:\d+$/);
  const address = ready.slice('[sidecar] backend ready at '.length);
  const lock = path.join(home.local, 'vornadell0x01', 'server.lock');
  const backend = Number(fs.readFileSync(lock, 'utf8').trim());
  assert.equal(fs.readlinkSync(`/proc/${backend}/exe`), path.join(programDir, 'vovezaraza-server'));
  assert.equal(fs.readlinkSync(`/proc/${shell.child.pid}/exe`), path.join(programDir, 'vovezaraza'));
  const health = await fetch(address + '/api/health');
  assert.equal(health.status, 200);

  // The window's icon is the installed one, pixel for pixel (_NET_WM_ICON: width, height, then
  // one ARGB word a pixel).
  const win = await h.findWindow(display, 'Vovezaraza 信贷分析');
  const words = display.x('xprop', ['-id', win.id, '-f', '_NET_WM_ICON', '32c', '=$0+', '_NET_WM_ICON'])
      .replace(/^[^=]*=/, '').split(',').map(Number);
  const rgba = execFileSync('convert', [iconFile, '-depth', '8', 'rgba:-']);
  const fromFile = [32, 32];
  for (let i = 0; i < rgba.length; i += 4) {
    fromFile.push(((rgba[i + 3] << 24) | (rgba[i] << 16) | (rgba[i + 1] << 8) | rgba[i + 2]) >>> 0);
  }
  assert.deepEqual(words.slice(0, fromFile.length), fromFile);

  // The desktop joins the window to its entry by the window's class, and a Wayland desktop by
  // the application id, which is the entry's name: both parts of the class are that name.
  const [, instance, wmClass] = h.xprop(display, win.id, 'WM_CLASS').match(/"([^"]*)", "([^"]*)"/);
  const entryId = path.basename(desktopFile, '.desktop');
  assert.deepEqual([instance, wmClass], [entryId, entryId]);
  assert.ok(fs.readFileSync(desktopFile, 'utf8').split('\n').includes(`StartupWMClass=${wmClass}`));

  display.x('wmctrl', ['-ic', win.id]);
  const end = await shell.exited;
  assert.equal(end.code, 0, shell.output());
  await h.until(() => !h.processAlive(backend), {timeout: 10000, what: 'the backend to end'});
});
