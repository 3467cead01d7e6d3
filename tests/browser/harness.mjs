// Starts the built service and the POS simulator on loopback, and a headless Chromium against them.
import { spawn, execFileSync } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
export const root = path.resolve(here, '..', '..');
const buildDir = process.env.TAVO_BUILD_DIR || path.join(root, 'build');
export const programs = {
  service: path.join(buildDir, 'tavo-openapi'),
  bind: path.join(buildDir, 'tavo-openapi-bind'),
  sim: path.join(buildDir, 'pos-sim'),
};
export const chromiumPath = process.env.TAVO_CHROMIUM || '/usr/bin/chromium';

export const store = { tenant: 'demo', id: '1001', code: 'S1001', name: '示范门店' };
export const employee = { zone: '+86', phone: '13800000001', password: 'Passw0rd!', name: '张伟' };
export const otherEmployee = { zone: '+593', phone: '0991234567', password: 'Clave-2024' };

// The simulated store: the POS on this computer, a second POS, one whose display code is not set
// (its identity check fails), one that is not ready, and a catalogue entry nobody answers for.
export function scenario(cloudPort) {
  return {
    tenant: store.tenant,
    store: { id: store.id, code: store.code, name: store.name },
    devices: [
      { address: '127.0.0.1', port: 7506, deviceId: 'pos-0001', deviceCode: '01' },
      { address: '127.0.0.2', port: 7506, deviceId: 'pos-0002', deviceCode: '02' },
      { address: '127.0.0.3', port: 7506, deviceId: 'pos-0003', deviceCode: '' },
      { address: '127.0.0.4', port: 7506, deviceId: 'pos-0004', deviceCode: '04', ready: false },
    ],
    cloud: { enabled: true, address: '127.0.0.1', port: cloudPort },
    extraCatalogueRecords: [
      { id: 'pos-0009', tenant: store.tenant, type: 'pos', state: 'enabled', clientIp: '127.0.0.9',
        displayCode: '09', store: { id: store.id } },
    ],
  };
}

export async function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function portTaken(host, port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host, port });
    socket.once('connect', () => {
      socket.destroy();
      resolve(true);
    });
    socket.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

async function waitForHttp(url, child, what, log, until = () => true) {
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`${what} stopped (exit ${child.exitCode}):\n${log()}`);
    try {
      const res = await fetch(url, { signal: AbortSignal.timeout(1000) });
      await res.arrayBuffer();
      if (until()) return;
      await sleep(100);
    } catch (_) {
      await sleep(100);
    }
  }
  throw new Error(`${what} did not answer within 15 s:\n${log()}`);
}

function startChild(command, args, env) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => {
    output = (output + chunk.toString()).slice(-20000);
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return { child, log: () => output };
}

async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 7000);
  await done;
  clearTimeout(timer);
}

// The service, bound to the simulated store (or unbound), with the simulator as its POS devices
// and cloud gateway. Multicast discovery gets an interface name that does not exist. With https,
// the service also listens for HTTPS with the self-signed certificate it makes beside the state
// file: stack.httpsOrigin, and stack.spki, the SHA-256 of the certificate's public key (base64)
// that launchBrowser's trustSPKI takes.
export async function startStack({ bound = true, simulator = true, https = false } = {}) {
  for (const p of Object.values(programs)) {
    if (!existsSync(p)) throw new Error(`${p} is missing: build the project first (scripts/build)`);
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'tavo-browser-'));
  const env = { TAVO_MACHINE_KEY: path.join(dir, 'machine.key') };
  const statePath = path.join(dir, 'state', 'state.json');
  const stack = { dir, statePath, children: [] };
  try {
    if (bound) {
      execFileSync(programs.bind, ['-state', statePath, '-tenant', store.tenant, '-store-id', store.id,
        '-store-code', store.code, '-store-name', store.name, '-remote-device-id', 'browser-test'],
      { env: { ...process.env, ...env }, stdio: 'pipe' });
    }
    const cloudPort = await freePort();
    if (simulator) {
      if (await portTaken('127.0.0.1', 7506)) {
        throw new Error('127.0.0.1:7506 is in use: the browser tests play the POS on this computer there; ' +
          'run them through scripts/test-browser (its own network namespace) or stop that program');
      }
      const config = path.join(dir, 'scenario.json');
      writeFileSync(config, JSON.stringify(scenario(cloudPort)));
      const sim = startChild(programs.sim, ['-quiet', '-config', config], {});
      stack.children.push(sim.child);
      stack.simLog = sim.log;
      await waitForHttp(`http://127.0.0.1:${cloudPort}/`, sim.child, 'pos-sim', sim.log);
    }
    const port = await freePort();
    const httpsPort = https ? await freePort() : 0;
    const service = startChild(programs.service, ['-listen', `127.0.0.1:${port}`, '-state', statePath,
      '-gateway', `http://127.0.0.1:${cloudPort}`, '-interface', 'tavo-test-none',
      ...(https ? ['-https-listen', `127.0.0.1:${httpsPort}`] : [])], env);
    stack.children.push(service.child);
    stack.serviceLog = service.log;
    stack.origin = `http://127.0.0.1:${port}`;
    // Both listeners are up once the log says HTTPS listens.
    await waitForHttp(`${stack.origin}/api/status`, service.child, 'tavo-openapi', service.log,
      () => !https || /HTTPS listening/.test(service.log()));
    if (https) {
      const cert = new X509Certificate(readFileSync(path.join(path.dirname(statePath), 'tls-cert.pem')));
      stack.spki = createHash('sha256').update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
      stack.httpsOrigin = `https://127.0.0.1:${httpsPort}`;
    }
  } catch (error) {
    await stopStack(stack);
    throw error;
  }
  return stack;
}

export async function stopStack(stack) {
  if (!stack) return;
  for (const child of [...stack.children].reverse()) await stopChild(child);
  rmSync(stack.dir, { recursive: true, force: true });
}

// Whether the running service answers a route (anything but the route table's not-found answer).
export async function serviceHas(stack, method, route, body) {
  const res = await fetch(stack.origin + route, {
    method,
    headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const payload = await res.json().catch(() => null);
  return !(payload && payload.code === 'NOT_FOUND') && !(res.status === 401 && payload && payload.code === 'AUTH_REQUIRED');
}

// Signs the demo employee in over plain HTTP and gives back the session cookie.
export async function apiLogin(stack, who = employee) {
  const res = await fetch(stack.origin + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ zone: who.zone, phone: who.phone, password: who.password }),
  });
  const payload = await res.json().catch(() => null);
  if (!res.ok || !payload || !payload.success) throw new Error(`login failed: ${res.status} ${JSON.stringify(payload)}`);
  const cookie = (res.headers.get('set-cookie') || '').split(';')[0];
  return cookie;
}

// trustSPKI: the base64 SHA-256 of a certificate key the browser accepts (stack.spki) without
// turning certificate checks off for any other.
export async function launchBrowser({ locale = 'zh-CN', viewport = { width: 1280, height: 860 }, trustSPKI } = {}) {
  const userDataDir = mkdtempSync(path.join(tmpdir(), 'tavo-chromium-'));
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    locale,
    viewport,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync',
      ...(trustSPKI ? [`--ignore-certificate-errors-spki-list=${trustSPKI}`] : [])],
  });
  const problems = [];
  const watch = (page) => {
    page.on('console', (msg) => {
      const text = msg.text();
      // Refusals of API calls are answers the console handles; the browser still logs them.
      if (/^Failed to load resource: the server responded with a status of/.test(text)) return;
      if (msg.type() === 'error' || /Content Security Policy/i.test(text)) problems.push(`console: ${text}`);
    });
    page.on('response', (res) => {
      const url = new URL(res.url());
      if (res.status() >= 400 && !url.pathname.startsWith('/api/')) problems.push(`HTTP ${res.status()} for ${url.pathname}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  };
  context.on('page', watch);
  for (const page of context.pages()) watch(page);
  // Any violation of the page's content security policy is reported to the test.
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`CSP violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  const page = context.pages()[0] || (await context.newPage());
  return {
    context,
    page,
    problems,
    async close() {
      await context.close();
      rmSync(userDataDir, { recursive: true, force: true });
    },
  };
}
