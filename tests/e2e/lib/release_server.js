// The maker's release endpoints, played on loopback over TLS on ports the system picks: a test
// hands their addresses to the test build of the shell (endpointEnv), which trusts the test CA in
// VZ_TEST_CA_DIR. Files are signed with the committed test key by the real minisign.
'use strict';
const https = require('node:https');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {execFileSync} = require('node:child_process');

const ROOT = path.resolve(__dirname, '../../..');
const KEY = path.join(ROOT, 'tests/fixtures/keys/e2e.key');
const CA_DIR = process.env.VZ_TEST_CA_DIR ||
    path.resolve(process.env.VZ_BIN_DIR || path.join(ROOT, 'build/bin'), '..', 'test-ca');

// A server certificate for 127.0.0.1 and localhost, signed by the test CA.
function serverCertificate() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-cert-'));
  const ext = path.join(dir, 'ext.cnf');
  fs.writeFileSync(ext, 'subjectAltName=IP:127.0.0.1,DNS:localhost\n');
  const run = (args) => execFileSync('openssl', args, {cwd: dir, stdio: 'ignore'});
  run(['req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=localhost', '-keyout', 'key.pem', '-out', 'req.pem']);
  run(['x509', '-req', '-in', 'req.pem', '-CA', path.join(CA_DIR, 'ca.pem'), '-CAkey', path.join(CA_DIR, 'ca.key'),
       '-CAcreateserial', '-days', '2', '-extfile', ext, '-out', 'cert.pem']);
  return {key: fs.readFileSync(path.join(dir, 'key.pem')), cert: fs.readFileSync(path.join(dir, 'cert.pem'))};
}

// The detached signature file minisign makes for `data`, as text.
function sign(data, trusted = 'vovezaraza test') {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vz-sign-'));
  const file = path.join(dir, 'data');
  fs.writeFileSync(file, data);
  execFileSync('minisign', ['-S', '-s', KEY, '-m', file, '-t', trusted], {stdio: 'ignore'});
  return fs.readFileSync(file + '.minisig', 'utf8');
}

// One HTTPS server on a free loopback port (`port` 0) or the given one; `routes` maps a path to a
// body (string or Buffer), or to a function (req, res). Every request is counted by path. `origin`
// is the server's https://<host>:<port>.
async function startReleaseServer(port = 0, host = '127.0.0.1') {
  const tls = serverCertificate();
  const routes = {};
  const hits = {};
  const server = https.createServer(tls, (req, res) => {
    const p = req.url.split('?')[0];
    hits[p] = (hits[p] || 0) + 1;
    const route = routes[p];
    if (typeof route === 'function') return route(req, res);
    if (route === undefined) {
      res.statusCode = 404;
      return res.end('not found');
    }
    res.setHeader('Content-Length', Buffer.byteLength(route));
    res.end(route);
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, host, resolve);
  });
  const origin = `https://${host}:${server.address().port}`;
  return {routes, hits, server, origin,
          close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); })};
}

// The environment that makes a test build of the shell ask these release manifest addresses, in
// order, in place of the ones it was built with.
function endpointEnv(addresses) {
  return {VOVEZARAZA_TEST_UPDATE_ENDPOINTS: addresses.join(';')};
}

// A signed policy document at the folder of the download host's manifest.
function publishPolicy(release, doc) {
  const text = typeof doc === 'string' ? doc : JSON.stringify(doc);
  release.routes['/policy.json'] = text;
  release.routes['/policy.json.sig'] = sign(text);
}

module.exports = {CA_DIR, KEY, sign, startReleaseServer, endpointEnv, publishPolicy, serverCertificate};
