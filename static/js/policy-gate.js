// Version policy gate of the entry pages. The shell decides (check_policy); this script only acts on the
// verdict: anything but "allow" replaces the page by the block page. When the shell cannot answer, the
// user is let through.
(function () {
  var bridge = window.__VOVEZARAZA__;
  if (!bridge || !bridge.core || typeof bridge.core.invoke !== 'function') return;

  var HEX = '0123456789ABCDEF';

  // Form encoding of a query value: UTF-8, a blank becomes "+", letters, digits and * - . _ stay,
  // every other byte becomes %XX.
  function formEncode(value) {
    var bytes = new TextEncoder().encode(value);
    var out = '';
    for (var i = 0; i < bytes.length; i++) {
      var b = bytes[i];
      if ((b >= 0x30 && b <= 0x39) || (b >= 0x41 && b <= 0x5a) || (b >= 0x61 && b <= 0x7a) ||
          b === 0x2a || b === 0x2d || b === 0x2e || b === 0x5f) {
        out += String.fromCharCode(b);
      } else if (b === 0x20) {
        out += '+';
      } else {
        out += '%' + HEX.charAt(b >> 4) + HEX.charAt(b & 15);
      }
    }
    return out;
  }

  function field(verdict, key) {
    var v = verdict[key];
    return v == null ? '' : String(v);
  }

  function goBlocked(verdict) {
    var pairs = [
      ['action', field(verdict, 'action')],
      ['message', field(verdict, 'message')],
      ['reason', field(verdict, 'reason')],
      ['min_supported', field(verdict, 'min_supported')],
      ['ver', field(verdict, 'app_version')]
    ];
    var query = pairs.map(function (p) { return p[0] + '=' + formEncode(p[1]); }).join('&');
    location.replace('/static/blocked.html?' + query);
  }

  window.__policyGate = function (refresh) {
    var args = refresh ? { refresh: true } : {};
    return new Promise(function (resolve) {
      resolve(bridge.core.invoke('check_policy', args));
    }).then(function (verdict) {
      if (verdict == null) return null;
      var action = verdict.action == null ? '' : String(verdict.action);
      if (action && action !== 'allow') goBlocked(verdict);
      return verdict;
    }, function (err) {
      console.warn('[policy-gate] policy check failed:', err);
      return null;
    });
  };

  window.__policyGate(false);
})();
