// The settings page: start-up diagnostics and the About section with the update check.
var SettingsPage = (function () {
  var params = new URLSearchParams(location.search);
  var bridge = window.__VOVEZARAZA__;
  var core = bridge && bridge.core && typeof bridge.core.invoke === 'function' ? bridge.core : null;

  function el(id) { return document.getElementById(id); }

  function invoke(cmd, args) {
    return new Promise(function (resolve) { resolve(core.invoke(cmd, args)); });
  }

  // A busy button stays focusable (see the style sheet): its presses are refused here instead.
  function setBusy(btn, busy) {
    if (busy) btn.setAttribute('aria-disabled', 'true');
    else btn.removeAttribute('aria-disabled');
  }

  function unlessBusy(action) {
    return function (e) {
      if (e.currentTarget.getAttribute('aria-disabled') !== 'true') action();
    };
  }

  function errText(err) {
    return err && err.message ? err.message : String(err);
  }

  function open(name) {
    var tabs = document.querySelectorAll('.cfg-tab');
    for (var i = 0; i < tabs.length; i++) {
      tabs[i].classList.toggle('active', tabs[i].getAttribute('data-section') === name);
    }
    var sections = document.querySelectorAll('.cfg-section');
    for (var j = 0; j < sections.length; j++) {
      sections[j].classList.toggle('active', sections[j].id === 'section-' + name);
    }
  }

  // error_msg is encoded once more than the query's own decoding undoes.
  function startupErrorText(raw) {
    var plain = (raw || '').replace(/\+/g, ' ');
    var text;
    try { text = decodeURIComponent(plain); } catch (e) { text = plain; }
    return text || '未提供错误信息';
  }

  var healthSeq = 0;
  function runHealthCheck() {
    var mine = ++healthSeq;
    var out = el('startup-health');
    var btn = el('startup-recheck');
    setBusy(btn, true);
    out.className = 'state-pending';
    out.textContent = '正在检查后端…';
    return jsonFetch(apiUrl('/api/health')).then(function (body) {
      if (mine !== healthSeq) return;
      var address = BackendUrl.base();
      if (body && body.status === 'ok') {
        out.className = 'state-ok';
        out.textContent = '后端运行正常（' + address + '）';
      } else {
        out.className = 'state-error';
        out.textContent = '后端已响应，但状态异常：' + (body && body.status != null ? String(body.status) : '未知') +
          '（' + address + '）';
      }
    }, function (err) {
      if (mine !== healthSeq) return;
      out.className = 'state-error';
      out.textContent = '后端健康检查失败：' + errText(err);
    }).then(function () {
      if (mine === healthSeq) setBusy(btn, false);
    });
  }

  function checkForUpdate() {
    var btn = el('check-update-btn');
    var out = el('update-result');
    if (!core) {
      out.textContent = '仅在桌面应用内可检查更新';
      return Promise.resolve();
    }
    setBusy(btn, true);
    out.textContent = '正在检查更新…';
    var gate = typeof window.__policyGate === 'function' ? window.__policyGate(true) : Promise.resolve(null);
    return gate.then(function (verdict) {
      // A verdict other than "allow" has already sent the page to the block page.
      if (verdict && verdict.action && verdict.action !== 'allow') return;
      return invoke('check_for_update').then(function (status) {
        if (status == null) {
          out.textContent = '当前已是最新版本';
          return;
        }
        out.textContent = status.downloaded ? '新版本已下载，可在页面顶部的提示中安装' : '发现新版本，可在页面顶部的提示中下载';
        if (typeof window.__showUpdateBanner === 'function') window.__showUpdateBanner(status);
      }, function (err) {
        out.textContent = '检查更新失败：' + errText(err);
      });
    }).then(function () {
      setBusy(btn, false);
    });
  }

  var tabs = document.querySelectorAll('.cfg-tab');
  for (var i = 0; i < tabs.length; i++) {
    tabs[i].addEventListener('click', function (e) { open(e.currentTarget.getAttribute('data-section')); });
  }
  el('startup-recheck').addEventListener('click', unlessBusy(runHealthCheck));
  el('check-update-btn').addEventListener('click', unlessBusy(checkForUpdate));

  var scene = params.get('scene');
  open(scene === 'startup' ? 'startup' : 'about');
  if (scene === 'startup') el('startup-error').textContent = startupErrorText(params.get('error_msg'));

  if (core) {
    invoke('get_app_version').then(function (v) {
      if (v) el('about-version').textContent = 'v' + v;
    }, function () {});
  }

  backendReady.then(runHealthCheck);

  return { open: open, runHealthCheck: runHealthCheck, checkForUpdate: checkForUpdate };
})();
