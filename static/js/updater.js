// Update banner. Two seconds after the page has loaded it asks the shell for an update; when one exists
// it shows a banner and, once per page load, fetches the package in the background. The banner then
// offers "重启并安装", which hands the package to the installer. Each step is counted by a usage event.
// Outside the shell it does nothing.
(function () {
  var bridge = window.__VOVEZARAZA__;
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') return;

  var CSS = [
    '.update-banner{position:fixed;top:44px;left:50%;transform:translateX(-50%);z-index:9999;',
    'box-sizing:border-box;max-width:min(720px,92vw);display:flex;align-items:center;gap:14px;',
    'padding:8px 10px 8px 18px;border-radius:999px;background:#1f2329;color:#fff;font-size:13px;line-height:1.5;',
    'box-shadow:0 10px 30px rgba(0,0,0,.22);font-family:var(--font-sans,"Inter",-apple-system,"Segoe UI","PingFang SC","Microsoft YaHei","Noto Sans CJK SC",sans-serif);}',
    '.update-banner.expanded{flex-direction:column;align-items:stretch;gap:8px;width:min(720px,92vw);border-radius:14px;padding:14px 18px;}',
    '.update-banner .ub-row{display:flex;align-items:center;justify-content:space-between;gap:14px;}',
    '.update-banner .ub-actions{display:flex;align-items:center;gap:6px;flex-shrink:0;}',
    '.update-banner .ub-go{border:0;border-radius:999px;padding:5px 14px;background:#f0b429;color:#1f2329;',
    'font:inherit;font-weight:700;cursor:pointer;}',
    '.update-banner .ub-go:hover{background:#e0a31c;}',
    '.update-banner .ub-go:disabled{opacity:.55;cursor:wait;}',
    '.update-banner .ub-later{border:0;padding:5px 8px;background:none;color:#a6abb3;font:inherit;cursor:pointer;}',
    '.update-banner .ub-later:hover{color:#fff;}',
    '.update-banner .ub-notes{max-height:180px;overflow:auto;white-space:pre-wrap;word-break:break-word;',
    'color:rgba(255,255,255,.78);font-size:12px;line-height:1.6;padding:8px 10px;border-radius:8px;background:rgba(255,255,255,.06);}',
    '.update-banner .ub-hint{color:#8f959e;font-size:11px;line-height:1.6;}'
  ].join('');

  var NO_NOTES = '（本次更新未附说明，可到下载页查看）';
  var HINT = '安装将关闭并重启应用，进行中的尽调重启后可续跑。' +
    '点「稍后」可继续工作：本会话内从「设置 → 关于 → 检查更新」可找回安装入口；' +
    '若直接关闭应用，已下载的包不保留，下次启动需重新下载。';
  var ERROR_TEXT_MAX = 200;

  var predownloadStarted = false;
  var readyFlip = null;
  // Set once a download answer of this page has brought the package.
  var packageHeld = false;
  // How often the background download asks again while it follows a download of another page.
  var FOLLOW_MS = 1000;

  function invoke(cmd) {
    return new Promise(function (resolve) { resolve(bridge.core.invoke(cmd)); });
  }

  // Usage event to the backend; whatever happens to it is of no concern to the page.
  // Events go out one after another, so the backend records them in the order they happened;
  // a failed or refused one is dropped and the next goes on, and one that hangs holds the next
  // back for 2 s at most.
  var lastEvent = Promise.resolve();
  function track(name) {
    var previous = Promise.race([lastEvent, new Promise(function (r) { setTimeout(r, 2000); })]);
    lastEvent = previous.then(function () {
      try {
        return jsonFetch(apiUrl('/api/metrics/event'), {
          method: 'POST',
          headers: { 'Content-Type': 'application/json' },
          body: JSON.stringify({ event: name })
        }).catch(function () {});
      } catch (e) { /* dropped */ }
    });
    // Settles once this event has gone out, or after 2 s: what must reach the backend before the
    // application closes waits for it.
    return Promise.race([lastEvent, new Promise(function (r) { setTimeout(r, 2000); })]);
  }

  function bucket(ms) {
    if (ms < 30000) return 'lt30s';
    if (ms < 60000) return '30to60';
    if (ms < 120000) return '60to120';
    return 'ge120s';
  }

  function trackDownloaded(startedAt) {
    track('updater.download_ms.' + bucket(Date.now() - startedAt));
    track('updater.download_ok');
  }

  function errorText(err) {
    if (err == null) return '';
    if (typeof err === 'object') return typeof err.message === 'string' ? err.message : '';
    return String(err);
  }

  function fail(banner, btn, label, err) {
    btn.disabled = false;
    btn.textContent = label;
    banner.classList.add('expanded');
    var old = banner.querySelector('.ub-err');
    if (old) old.remove();
    var line = document.createElement('div');
    line.className = 'ub-err';
    line.setAttribute('style', 'color:#f0b429;font-size:12px;line-height:1.5;word-break:break-word;');
    line.innerHTML = '更新失败：' + escHtml(errorText(err).slice(0, ERROR_TEXT_MAX)) + '（可到下载页手动安装）';
    banner.appendChild(line);
  }

  function bindLater(banner) {
    banner.querySelector('.ub-later').addEventListener('click', function () { banner.remove(); });
  }

  function renderDownload(banner, state) {
    banner.classList.remove('expanded');
    banner.innerHTML =
      '<span class="ub-text">发现新版本 <b>' + escHtml(state.status.version) + '</b></span>' +
      '<span class="ub-actions"><button type="button" class="ub-go">下载更新</button>' +
      '<button type="button" class="ub-later">稍后</button></span>';
    bindLater(banner);
    var go = banner.querySelector('.ub-go');
    go.addEventListener('click', function () {
      go.disabled = true;
      go.textContent = '正在下载更新…';
      var startedAt = Date.now();
      invoke('download_update').then(function (status) {
        if (status && status.in_progress) {
          go.textContent = '正在后台下载中…';
          go.disabled = false;
          return;
        }
        packageHeld = true;
        trackDownloaded(startedAt);
        if (status) state.status = status;
        renderReady(banner, state);
      }, function (err) {
        track('updater.download_fail');
        fail(banner, go, '下载更新', err);
      });
    });
  }

  function renderReady(banner, state) {
    banner.classList.add('expanded');
    var notes = state.status.notes == null ? '' : String(state.status.notes).trim();
    if (!notes) notes = NO_NOTES;
    banner.innerHTML =
      '<div class="ub-row"><span class="ub-text">新版本 <b>' + escHtml(state.status.version) + '</b> 已下载完成</span>' +
      '<span class="ub-actions"><button type="button" class="ub-go">重启并安装</button>' +
      '<button type="button" class="ub-later">稍后</button></span></div>' +
      '<div class="ub-notes">' + escHtml(notes) + '</div>' +
      '<div class="ub-hint">' + escHtml(HINT) + '</div>';
    bindLater(banner);
    var go = banner.querySelector('.ub-go');
    go.addEventListener('click', function () {
      go.disabled = true;
      go.textContent = '正在安装…';
      // On success the installer takes over and the application closes at once, the backend
      // with it: the event goes out first.
      track('updater.install_click').then(function () {
        return invoke('install_downloaded_update');
      }).then(null, function (err) {
        track('updater.install_fail');
        fail(banner, go, '重启并安装', err);
      });
    });
  }

  function showBanner(status) {
    if (!status || document.querySelector('.update-banner')) return;
    var banner = document.createElement('div');
    banner.className = 'update-banner';
    document.body.appendChild(banner);
    var state = { status: status };
    var flip = function (next) {
      if (!banner.isConnected) {
        if (readyFlip === flip) readyFlip = null;
        return;
      }
      state.status = next;
      renderReady(banner, state);
    };
    readyFlip = flip;
    if (status.downloaded) renderReady(banner, state);
    else renderDownload(banner, state);
  }

  function bannerButton() {
    return document.querySelector('.update-banner .ub-go');
  }

  function predownload() {
    predownloadStarted = true;
    var startedAt = Date.now();
    var ask = function () {
      invoke('download_update').then(function (status) {
        if (status && status.in_progress) {
          follow();
          return;
        }
        packageHeld = true;
        trackDownloaded(startedAt);
        if (status && readyFlip) readyFlip(status);
      }, function () {
        track('updater.download_fail');
        // A button that was told the download runs in the background is the retry again now that
        // nothing downloads; one busy with its own download is left alone.
        var go = bannerButton();
        if (go && go.textContent === '正在后台下载中…') go.textContent = '下载更新';
      });
    };
    // Another download is running. A call of the banner's button that is still out counts it and
    // redraws. Otherwise nothing of this page would: the page that started it has gone (a reload,
    // or a web process that ended and came back). So the banner says that the download runs, and
    // the page asks again until it has ended; the answer is then the package the shell holds, at
    // once and without a second download.
    var follow = function () {
      var go = bannerButton();
      if (go && !go.disabled && go.textContent === '下载更新') go.textContent = '正在后台下载中…';
      setTimeout(function wait() {
        if (packageHeld) return;
        var busy = bannerButton();
        if (busy && busy.disabled) setTimeout(wait, FOLLOW_MS);
        else ask();
      }, FOLLOW_MS);
    };
    ask();
  }

  function check() {
    return invoke('check_for_update').then(function (status) {
      if (status == null) {
        track('updater.check_ok');
        return;
      }
      track('updater.update_available');
      showBanner(status);
      if (!status.downloaded && !predownloadStarted) predownload();
    }, function (err) {
      track('updater.check_fail');
      console.warn('[updater] check failed:', err);
    });
  }

  var style = document.createElement('style');
  style.textContent = CSS;
  document.head.appendChild(style);

  window.__showUpdateBanner = showBanner;
  window.__checkUpdate = check;

  if (document.readyState === 'complete') {
    setTimeout(check, 2000);
  } else {
    window.addEventListener('load', function () { setTimeout(check, 2000); });
  }
})();
