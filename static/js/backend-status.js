// The main page's view of the backend: its address and the answer of its health check.
var BackendStatus = (function () {
  var seq = 0;

  function el(id) { return document.getElementById(id); }

  function setHealth(text, state) {
    var node = el('backend-health');
    node.textContent = text;
    node.className = 'state-' + state;
  }

  function showAddress() {
    var address = BackendUrl.current();
    el('backend-address').textContent = address || BackendUrl.base() + '（默认地址）';
  }

  // The button stays focusable while it is busy (see the style sheet): presses are refused here.
  function setBusy(btn, busy) {
    if (busy) btn.setAttribute('aria-disabled', 'true');
    else btn.removeAttribute('aria-disabled');
  }

  function refresh() {
    var mine = ++seq;
    var btn = el('backend-recheck');
    setBusy(btn, true);
    setHealth('正在检查…', 'pending');
    return backendReady.then(function () {
      showAddress();
      return jsonFetch(apiUrl('/api/health'));
    }).then(function (body) {
      if (mine !== seq) return;
      if (body && body.status === 'ok') setHealth('已连接，分析引擎运行正常', 'ok');
      else setHealth('后端已响应，但状态异常：' + (body && body.status != null ? String(body.status) : '未知'), 'error');
    }, function (err) {
      if (mine !== seq) return;
      setHealth('健康检查失败：' + (err && err.message ? err.message : String(err)), 'error');
    }).then(function () {
      if (mine === seq) setBusy(btn, false);
    });
  }

  el('backend-recheck').addEventListener('click', function (e) {
    if (e.currentTarget.getAttribute('aria-disabled') === 'true') return;
    refresh();
  });
  if (BackendUrl.current()) showAddress();
  refresh();

  return { refresh: refresh };
})();
