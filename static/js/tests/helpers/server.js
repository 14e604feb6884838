'use strict';
// Local HTTP servers for the page tests, on 127.0.0.1 only.
// - startPageServer(): serves the pages with the shell's key mapping and its content security policy.
// - startBackend(): a stand-in backend (health check and usage events) on another port, with CORS.
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const REPO = path.resolve(__dirname, '../../../..');
const STATIC = path.join(REPO, 'static');
const NODE_MODULES = path.join(REPO, 'node_modules');

const CSP = "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; " +
  "connect-src 'self' http://127.0.0.1:* http://localhost:*";

const VENDOR = {
  '/static/js/vendor/echarts-5.5.0.min.js': 'echarts/dist/echarts.min.js',
  '/static/js/vendor/marked-15.0.12.min.js': 'marked/marked.min.js',
  '/static/js/vendor/purify-3.2.6.min.js': 'dompurify/dist/purify.min.js',
  '/static/js/vendor/mammoth.browser.min.js': 'mammoth/mammoth.browser.min.js',
  '/static/fonts/InterVariable.woff2': 'inter-ui/variable/InterVariable.woff2',
  '/static/fonts/Inter-Regular.woff2': 'inter-ui/web/Inter-Regular.woff2',
  '/static/fonts/Inter-SemiBold.woff2': 'inter-ui/web/Inter-SemiBold.woff2',
  '/static/fonts/Inter-Bold.woff2': 'inter-ui/web/Inter-Bold.woff2',
};

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.png': 'image/png',
  '.woff2': 'font/woff2',
  '.json': 'application/json; charset=utf-8',
};

// The file behind an asset key, or null.
function fileOfKey(key) {
  if (VENDOR[key]) return path.join(NODE_MODULES, VENDOR[key]);
  let rel = null;
  if (key === '/index.html' || key === '/static/index.html') rel = 'index.html';
  else if (key === '/splash.html' || key === '/static/splash.html') rel = 'splash.html';
  else if (key.startsWith('/static/')) rel = key.slice('/static/'.length);
  if (rel === null) return null;
  const file = path.join(STATIC, rel);
  if (!file.startsWith(STATIC + path.sep)) return null;
  try {
    return fs.statSync(file).isFile() ? file : null;
  } catch {
    return null;
  }
}

// Request path to key, as the shell does it: no query, one trailing "/" off, percent-decoded, empty is
// index.html; then the key, key.html, key/index.html, and the main page for everything else.
function resolve(urlPath) {
  let p = urlPath.split('?')[0];
  if (p.endsWith('/')) p = p.slice(0, -1);
  try { p = decodeURIComponent(p); } catch { /* keep as is */ }
  if (p === '' ) p = 'index.html';
  const key = '/' + p.replace(/^\/+/, '');
  for (const k of [key, key + '.html', key + '/index.html', '/index.html']) {
    const f = fileOfKey(k);
    if (f) return { key: k, file: f };
  }
  return null;
}

const BLANK = '/__tests__/blank';

function listen(server) {
  return new Promise((res) => server.listen(0, '127.0.0.1', () => res(server.address().port)));
}

async function startPageServer() {
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    if (req.url === BLANK) {
      // The tests' own resting page between two tests; not an asset of the shell.
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8', 'Cache-Control': 'no-store' });
      res.end('<!DOCTYPE html><title>blank</title>');
      return;
    }
    const hit = resolve(req.url);
    if (!hit) {
      res.writeHead(404);
      res.end();
      return;
    }
    const ext = path.extname(hit.key);
    const headers = {
      'Content-Type': TYPES[ext] || 'application/octet-stream',
      // The font, images and libraries do not change during a run; let the browser keep them.
      'Cache-Control': ['.html', '.js', '.css'].includes(ext) && !VENDOR[hit.key] ? 'no-store' : 'max-age=3600',
    };
    if (hit.key.endsWith('.html')) headers['Content-Security-Policy'] = CSP;
    res.writeHead(200, headers);
    res.end(fs.readFileSync(hit.file));
  });
  const port = await listen(server);
  return {
    origin: `http://127.0.0.1:${port}`,
    port,
    requests,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

// A stand-in backend. `routes` maps "METHOD /path" to (req, body) => {status, json | raw | hang}
// (or a promise of it);
// GET /api/health answers {"status":"ok"} and POST /api/metrics/event {"ok":true} unless overridden.
async function startBackend(routes = {}) {
  const received = [];
  const table = {
    'GET /api/health': () => ({ status: 200, json: { status: 'ok' } }),
    'POST /api/metrics/event': () => ({ status: 200, json: { ok: true } }),
    ...routes,
  };
  const server = http.createServer((req, res) => {
    const cors = {
      'Access-Control-Allow-Origin': req.headers.origin || '*',
      'Access-Control-Allow-Methods': 'GET, POST, PUT, DELETE, OPTIONS',
      'Access-Control-Allow-Headers': 'Content-Type',
    };
    if (req.method === 'OPTIONS') {
      res.writeHead(204, cors);
      res.end();
      return;
    }
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks).toString('utf8');
      const pathname = req.url.split('?')[0];
      received.push({ method: req.method, path: pathname, headers: req.headers, body });
      const handler = table[`${req.method} ${pathname}`];
      const answer = handler ? await handler(req, body) : { status: 404, json: { detail: 'not found' } };
      if (answer.hang) return; // never answers; the client gives up
      const status = answer.status || 200;
      const text = answer.raw !== undefined ? answer.raw : JSON.stringify(answer.json === undefined ? null : answer.json);
      res.writeHead(status, { ...cors, 'Content-Type': 'application/json; charset=utf-8' });
      res.end(text);
    });
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    received,
    events: () => received.filter((r) => r.path === '/api/metrics/event').map((r) => JSON.parse(r.body).event),
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

module.exports = { startPageServer, startBackend, resolve, CSP, BLANK };
