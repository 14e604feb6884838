// JSON requests to the backend with one error shape: a failed request carries `status`, the parsed
// `body` and a readable message.
function jsonFetch(url, options) {
  function networkError(cause) {
    var reason = cause && cause.message ? cause.message : String(cause);
    var err = new Error('网络请求失败（无法连接后端）：' + reason);
    err.cause = cause;
    return err;
  }

  return fetch(url, options).then(function (response) {
    return response.text().then(function (text) {
      var body = null;
      if (text) {
        try { body = JSON.parse(text); } catch (e) { body = null; }
      }
      if (response.ok) return body;
      // A 409 "legacy_model_selection_required" would be re-sent after the user's model choice; the
      // workbench has no model registry, so it is refused like every other status.
      var message = '';
      if (body && typeof body === 'object') {
        var keys = ['detail', 'error', 'message'];
        for (var i = 0; i < keys.length && !message; i++) {
          if (typeof body[keys[i]] === 'string') message = body[keys[i]];
        }
      }
      var err = new Error(message || ('HTTP ' + response.status));
      err.status = response.status;
      err.body = body;
      throw err;
    }, function (readError) {
      if (readError && readError.name === 'AbortError') throw readError;
      throw networkError(readError);
    });
  }, function (fetchError) {
    if (fetchError && fetchError.name === 'AbortError') throw fetchError;
    throw networkError(fetchError);
  });
}

