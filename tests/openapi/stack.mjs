// The built service on a loopback port, bound to a store, with a Basic password the tests know;
// with simulator, the POS simulator plays the store's devices and the cloud gateway.
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, readFileSync, writeFileSync, existsSync } from 'node:fs';
import net from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const buildDir = process.env.TAVO_BUILD_DIR || path.resolve(here, '..', '..', 'build');
const programs = {
  service: path.join(buildDir, 'tavo-openapi'),
  bind: path.join(buildDir, 'tavo-openapi-bind'),
  sim: path.join(buildDir, 'pos-sim'),
};
export const password = 'document-test-password';
export const employee = { zone: '+86', phone: '13800000001', password: 'Passw0rd!' };
export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
export const basic = (user, pass) => 'Basic ' + Buffer.from(`${user}:${pass}`).toString('base64');
export const auth = () => basic('admin', password);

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

export function startChild(command, args, env = {}) {
  const child = spawn(command, args, { env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  const keep = (chunk) => { output = (output + chunk).slice(-20000); };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  return { child, log: () => output };
}

export async function stopChild(child) {
  if (!child || child.exitCode !== null || child.signalCode !== null) return;
  const done = new Promise((resolve) => child.once('exit', resolve));
  child.kill('SIGTERM');
  const timer = setTimeout(() => child.kill('SIGKILL'), 7000);
  await done;
  clearTimeout(timer);
}

// Waits (at most 15 s) until url answers over HTTP.
export async function waitForHttp(url, { child, log }, what) {
  for (let i = 0; i < 150; i++) {
    if (child.exitCode !== null) throw new Error(`${what} stopped (exit ${child.exitCode}):\n${log()}`);
    try {
      await (await fetch(url, { signal: AbortSignal.timeout(1000) })).arrayBuffer();
      return;
    } catch (_) {
      await sleep(100);
    }
  }
  throw new Error(`${what} did not answer within 15 s:\n${log()}`);
}

export async function startStack({ simulator = false } = {}) {
  for (const p of simulator ? Object.values(programs) : [programs.service, programs.bind]) {
    if (!existsSync(p)) throw new Error(`${p} is missing: run scripts/build first`);
  }
  const dir = mkdtempSync(path.join(tmpdir(), 'tavo-openapi-doc-'));
  const stack = { dir, children: [] };
  try {
    const env = { TAVO_MACHINE_KEY: path.join(dir, 'machine.key') };
    const statePath = path.join(dir, 'state', 'state.json');
    execFileSync(programs.bind, ['-state', statePath, '-tenant', 'demo', '-store-id', '1001', '-store-code', 'S1001',
      '-store-name', 'Demo', '-remote-device-id', 'doc-test'], { env: { ...process.env, ...env }, stdio: 'pipe' });
    // A Basic password the test knows: the state file takes a plain one as it is.
    const state = JSON.parse(readFileSync(statePath, 'utf8'));
    state.password = password;
    writeFileSync(statePath, JSON.stringify(state));
    let gateway = 'http://127.0.0.1:9';
    if (simulator) {
      const cloudPort = await freePort();
      const config = path.join(dir, 'scenario.json');
      writeFileSync(config, JSON.stringify({
        tenant: 'demo',
        store: { id: '1001', code: 'S1001', name: 'Demo' },
        devices: [{ address: '127.0.0.1', port: 7506, deviceId: 'pos-0001', deviceCode: '01' }],
        cloud: { enabled: true, address: '127.0.0.1', port: cloudPort },
      }));
      const sim = startChild(programs.sim, ['-quiet', '-config', config]);
      stack.children.push(sim.child);
      await waitForHttp(`http://127.0.0.1:${cloudPort}/`, sim, 'pos-sim');
      gateway = `http://127.0.0.1:${cloudPort}`;
    }
    const port = await freePort();
    stack.origin = `http://127.0.0.1:${port}`;
    const service = startChild(programs.service, ['-listen', `127.0.0.1:${port}`, '-state', statePath,
      '-gateway', gateway, '-interface', 'tavo-test-none'], env);
    stack.children.push(service.child);
    stack.log = service.log;
    await waitForHttp(`${stack.origin}/api/status`, service, 'tavo-openapi');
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

// Signs the simulator's employee in and waits (at most 15 s) until the device with display code
// `code` is online.
export async function signInAndWaitForDevice(stack, code) {
  const res = await fetch(stack.origin + '/api/login', {
    method: 'POST',
    headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify(employee),
  });
  const payload = await res.json();
  if (!payload.success) throw new Error(`sign-in failed: ${JSON.stringify(payload)}`);
  const cookie = (res.headers.get('set-cookie') || '').split(';')[0];
  const headers = { Cookie: cookie, 'Content-Type': 'application/json' };
  for (let i = 0; i < 30; i++) {
    await fetch(stack.origin + '/api/devices/refresh', { method: 'POST', headers, body: '{}' }).then((r) => r.arrayBuffer());
    const devices = await fetch(stack.origin + '/api/devices', { headers }).then((r) => r.json());
    if ((devices.data || []).some((d) => d.deviceCode === code && d.online)) return cookie;
    await sleep(500);
  }
  throw new Error(`device ${code} did not come online:\n${stack.log()}`);
}

export async function fetchDocument(stack, query = '') {
  const res = await fetch(`${stack.origin}/openapi/openapi.json${query}`, { headers: { Authorization: auth() } });
  if (res.status !== 200) throw new Error(`the document: HTTP ${res.status} ${await res.text()}`);
  return res.text();
}
