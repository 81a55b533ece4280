// Fixtures for the console tests: the real plug-in binary on a loopback port with a private data directory,
// and Debian's Chromium in headless mode kept off the network, driven by playwright-core.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

const { chromium } = require(path.join(__dirname, '..', 'fixtures', 'node_modules', 'playwright-core'));

const CHROMIUM = process.env.CHROMIUM_BIN || '/usr/bin/chromium';
const CHROMIUM_FLAGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];
const ARTIFACTS = path.join(__dirname, '..', 'artifacts');

function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// A CA address that answers slowly: it accepts each connection, holds it for holdMs and then drops it, so an
// order waits that long and then fails, without leaving the machine. holdMs may be changed between orders.
async function startSlowCA(holdMs) {
  const sockets = new Set();
  const srv = net.createServer((sock) => {
    sockets.add(sock);
    sock.on('error', () => {});
    sock.on('close', () => sockets.delete(sock));
    const t = setTimeout(() => sock.destroy(), ca.holdMs);
    sock.on('close', () => clearTimeout(t));
  });
  await new Promise((resolve, reject) => {
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', resolve);
  });
  const ca = {
    holdMs,
    dirURL: 'https://127.0.0.1:' + srv.address().port + '/dir',
    connections: 0,
    async stop() {
      for (const s of sockets) s.destroy();
      await new Promise((resolve) => srv.close(resolve));
    },
  };
  srv.on('connection', () => { ca.connections++; });
  return ca;
}

// Starts the binary and resolves once it answers on its port. Unless caDir names another address, issuance
// is pointed at a closed local port so that every order fails at once without leaving the machine.
async function startPlugin(opts) {
  const caDir = opts && opts.caDir;
  const bin = process.env.SSL_PLUGIN_BIN;
  if (!bin || !fs.existsSync(bin)) {
    throw new Error('SSL_PLUGIN_BIN must name the built ssl-plugin binary (got ' + JSON.stringify(bin) + ')');
  }
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ssl-console-'));
  const dataDir = path.join(root, 'data');
  const sslDir = path.join(root, 'ssl');
  fs.mkdirSync(sslDir);
  const port = await freePort();
  const closedPort = await freePort();
  const env = {
    PATH: process.env.PATH || '/usr/bin:/bin',
    HOME: root,
    APP_DATA_DIR: dataDir,
    APP_PORT_WEB: String(port),
    APP_LISTEN_ADDR: '127.0.0.1',
    SSL_CONF_DIR: sslDir,
    TARVO_FUNC_API: path.join(root, 'missing.sh'),
    OPENRESTY_BIN: '/bin/false',
    ACME_CA_DIR_OVERRIDE: caDir || 'https://127.0.0.1:' + closedPort + '/dir',
  };
  if (process.env.TZ) env.TZ = process.env.TZ;
  // The router's fixed paths (/usr/openresty/conf, /usr/tarvo/www) must never be touched on this machine: the
  // binary runs in a private mount namespace where /usr is overlaid with a scratch layer. unshare and sh both
  // exec, so the child's id stays the binary's.
  fs.mkdirSync(path.join(root, 'usr-upper'));
  fs.mkdirSync(path.join(root, 'usr-work'));
  const overlay = 'mount --make-rprivate / && mount -t overlay overlay -o lowerdir=/usr,upperdir=' +
    path.join(root, 'usr-upper') + ',workdir=' + path.join(root, 'usr-work') + ' /usr && exec "$1"';
  const child = spawn('unshare', ['--mount', 'sh', '-c', overlay, 'sh', bin], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.setEncoding('utf8');
  child.stderr.setEncoding('utf8');
  child.stdout.on('data', (d) => { output += d; });
  child.stderr.on('data', (d) => { output += d; });
  const exited = new Promise((resolve) => child.once('exit', (code, sig) => resolve({ code, sig })));

  const plugin = {
    child, root, dataDir, sslDir, port, base: 'http://127.0.0.1:' + port,
    dbPath: path.join(dataDir, 'ssl-plugin.db'),
    output: () => output,
    async stop() {
      if (child.exitCode === null && child.signalCode === null) {
        child.kill('SIGTERM');
        const t = setTimeout(() => child.kill('SIGKILL'), 3000);
        await exited;
        clearTimeout(t);
      }
      fs.rmSync(root, { recursive: true, force: true });
    },
  };

  const deadline = Date.now() + 15000;
  for (;;) {
    if (child.exitCode !== null || child.signalCode !== null) {
      await plugin.stop();
      throw new Error('ssl-plugin exited before serving:\n' + output);
    }
    if (output.includes('[ssl] listening on')) {
      // The line is written just before the socket is bound: wait for the first answer too.
      try {
        const r = await fetch(plugin.base + '/api/ping');
        if (r.ok) break;
      } catch (e) { /* not bound yet */ }
    }
    if (Date.now() > deadline) {
      await plugin.stop();
      throw new Error('ssl-plugin did not start listening within 15 s:\n' + output);
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  return plugin;
}

async function launchBrowser() {
  if (!fs.existsSync(CHROMIUM)) throw new Error('chromium not found at ' + CHROMIUM);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'ssl-console-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: CHROMIUM,
    headless: true,
    args: CHROMIUM_FLAGS,
    viewport: { width: 1280, height: 900 },
    locale: 'zh-CN',
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}

// The API as a script would use it: same loopback server the page talks to.
async function api(plugin, method, p, body) {
  const res = await fetch(plugin.base + p, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await res.text();
  let data = null;
  try { data = JSON.parse(text); } catch (e) { /* plain-text refusal */ }
  return { status: res.status, data, text };
}

async function clearConfigs(plugin) {
  const r = await api(plugin, 'GET', '/api/v1/acme/certificate');
  for (const c of (r.data && r.data.certificates) || []) {
    const d = await api(plugin, 'DELETE', '/api/v1/acme/certificate?id=' + c.id);
    if (d.status !== 200) throw new Error('cannot delete configuration ' + c.id + ': ' + d.text);
  }
}

// Creation issues at once; with the CA pointed at a closed port the configuration stays behind as "error".
async function createFailed(plugin, input) {
  const body = Object.assign({
    email: 'ops@example.com', ca: 'letsencrypt', challenge_type: 'http01', dns_provider: '',
    dns_credentials: {}, eab_kid: '', eab_hmac: '', auto_renew: 1, renew_before_days: 30,
  }, input);
  const r = await api(plugin, 'POST', '/api/v1/acme/certificate', body);
  if (r.status !== 400) throw new Error('expected the first issuance to fail, got ' + r.status + ' ' + r.text);
  const list = await api(plugin, 'GET', '/api/v1/acme/certificate');
  const cert = list.data.certificates.find((c) => c.domain === String(body.domain).trim().toLowerCase());
  if (!cert) throw new Error('configuration not stored after failed issuance: ' + list.text);
  return cert;
}

// States that only a real CA could produce (an issued certificate with a future expiry, a given error text)
// are written straight into the plug-in's database; the plug-in reads it afresh on every request.
function sqlite(plugin, sql, params) {
  let text = sql;
  for (const v of params || []) {
    const lit = typeof v === 'number' ? String(Math.trunc(v)) : "'" + String(v).replace(/'/g, "''") + "'";
    text = text.replace('?', lit);
  }
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', plugin.dbPath, text], { encoding: 'utf8' });
  if (r.error) throw r.error;
  if (r.status !== 0) throw new Error('sqlite3 failed: ' + r.stderr);
  return r.stdout;
}

// A certificate as a CA would have issued it for domain, put where the plug-in keeps it: archived in the data
// directory and served from the SSL directory (what a successful issuance leaves behind). Valid for days.
function placeIssued(plugin, domain, days) {
  const dir = path.join(plugin.dataDir, 'certs', domain);
  fs.mkdirSync(dir, { recursive: true, mode: 0o700 });
  const key = path.join(dir, 'key.pem');
  const chain = path.join(dir, 'fullchain.pem');
  const r = spawnSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes',
    '-keyout', key, '-out', chain, '-days', String(days), '-subj', '/CN=' + domain, '-addext',
    'subjectAltName=DNS:' + domain, '-set_serial', '7'], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error('openssl failed: ' + r.stderr);
  fs.copyFileSync(chain, path.join(plugin.sslDir, 'server.crt'));
  fs.copyFileSync(key, path.join(plugin.sslDir, 'server.key'));
  const text = spawnSync('openssl', ['x509', '-in', chain, '-noout', '-enddate', '-dateopt', 'iso_8601'], { encoding: 'utf8' });
  return { notAfter: Math.floor(Date.parse(text.stdout.trim().replace('notAfter=', '').replace(' ', 'T')) / 1000) };
}

// Local wall-clock text as the console shows it; the browser runs in the same time zone as this process.
function localTime(sec) {
  const d = new Date(sec * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return d.getFullYear() + '-' + p(d.getMonth() + 1) + '-' + p(d.getDate()) + ' ' +
    p(d.getHours()) + ':' + p(d.getMinutes()) + ':' + p(d.getSeconds());
}

module.exports = {
  ARTIFACTS, startPlugin, startSlowCA, launchBrowser, api, clearConfigs, createFailed, sqlite, localTime, placeIssued,
};
