// Shared by the client tests: a sandbox of the remote services, a home directory per test, and
// kelto-mcp driven over stdio by the official TypeScript MCP client.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

import { Client } from '@modelcontextprotocol/client';
import { StdioClientTransport } from '@modelcontextprotocol/client/stdio';

export const bin = process.env.KELTO_MCP_BIN;
export const sandboxBin = process.env.KELTO_SANDBOX_BIN;
export const keltoBin = path.join(path.dirname(bin ?? ''), 'kelto');

// The three ways a host may speak: the handshake, the stateless revision, and negotiation.
export const modes = {
  handshake: undefined,
  stateless: { mode: { pin: '2026-07-28' } },
  negotiated: { mode: 'auto' },
};

export function tempDir(prefix) {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

export class Sandbox {
  static async start() {
    const state = tempDir('kelto-mcp-sandbox-');
    const log = fs.openSync(path.join(state, 'sandbox.log'), 'w');
    const child = spawn(sandboxBin, ['--state', state], { stdio: ['ignore', log, log] });
    const envFile = path.join(state, 'env');
    for (let i = 0; i < 600 && !fs.existsSync(envFile); i++) await sleep(50);
    const env = {};
    for (const line of fs.readFileSync(envFile, 'utf8').split('\n')) {
      const m = /^export ([A-Z_]+)=(.*)$/.exec(line);
      if (m) env[m[1]] = m[2];
    }
    return new Sandbox(child, env);
  }

  constructor(child, env) {
    this.child = child;
    this.env = env;
    this.ca = fs.readFileSync(env.SSL_CERT_FILE);
  }

  stop() {
    this.child.kill('SIGTERM');
  }

  // A control request to the sandbox; its parsed answer.
  control(method, route, body) {
    const url = new URL(this.env.KELTO_API_URL + route);
    return new Promise((resolve, reject) => {
      const req = https.request(url, { method, ca: this.ca, headers: body ? { 'Content-Type': 'application/json' } : {} }, (res) => {
        let text = '';
        res.on('data', (d) => (text += d));
        res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(text)) : reject(new Error(`${route}: ${res.statusCode} ${text}`))));
      });
      req.on('error', reject);
      if (body) req.write(JSON.stringify(body));
      req.end();
    });
  }

  async requests(route) {
    const r = await this.control('GET', `/_sandbox/requests?server=api&route=${encodeURIComponent(route)}`);
    return r.data.count;
  }

  // Signed out, the sandbox reset, and the next sign-in approved as soon as it opens.
  async fresh() {
    await this.control('POST', '/_sandbox/reset', {});
    await this.control('POST', '/_sandbox/auth', { intervalSeconds: 1, autoApprove: true });
    await this.control('POST', '/_sandbox/tasks', { stepSeconds: 0 });
  }
}

// The environment kelto-mcp runs with: a home of its own, the sandbox's settings, the test bus.
export function serverEnv(sandbox, home) {
  const env = {
    HOME: home,
    XDG_CONFIG_HOME: path.join(home, '.config'),
    PATH: '/usr/bin:/bin',
    ...sandbox.env,
    ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'detect_leaks=0'].filter(Boolean).join(':'),
  };
  if (process.env.DBUS_SESSION_BUS_ADDRESS) env.DBUS_SESSION_BUS_ADDRESS = process.env.DBUS_SESSION_BUS_ADDRESS;
  return env;
}

// A client connected to a new kelto-mcp. `elicit` answers the price confirmations (none: the client
// declares no elicitation).
export async function connect({ mode, env, args = [], elicit } = {}) {
  const capabilities = elicit ? { elicitation: { form: {} } } : {};
  const client = new Client({ name: 'kelto-tests', version: '1.0.0' }, { capabilities, versionNegotiation: mode });
  if (elicit) client.setRequestHandler('elicitation/create', async (request) => elicit(request));
  const transport = new StdioClientTransport({ command: bin, args, env, stderr: 'pipe' });
  let stderr = '';
  transport.stderr?.on('data', (d) => (stderr += d));
  await client.connect(transport);
  return { client, transport, stderr: () => stderr };
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// kelto's envelope of a tool result.
export function envelope(result) {
  return result.structuredContent;
}

// Signs in through the tools: auth_login answers with the address at once, auth_status tells when
// the sandbox has approved it.
// The credential store outlives a test: the sign-in starts signed out.
export async function signIn(client) {
  await client.callTool({ name: 'auth_logout', arguments: {} });
  const login = await client.callTool({ name: 'auth_login', arguments: {} });
  const data = envelope(login).data;
  if (data.status !== 'pending' || !data.verificationUri.startsWith('https://')) {
    throw new Error(`unexpected login answer ${JSON.stringify(login)}`);
  }
  // A second sign-in meanwhile answers the same pending address.
  const second = envelope(await client.callTool({ name: 'auth_login', arguments: {} })).data;
  if (second.identityId === undefined && second.verificationUri !== data.verificationUri) {
    throw new Error(`a second sign-in answered ${JSON.stringify(second)}`);
  }
  for (let i = 0; i < 60; i++) {
    const status = envelope(await client.callTool({ name: 'auth_status', arguments: {} }));
    if (status.data?.identityId) return status.data;
    await sleep(500);
  }
  throw new Error('sign-in did not complete');
}

export async function quote(client, budget = '100') {
  const r = await client.callTool({
    name: 'quotes_create',
    arguments: { model: 'aurelle-image-3', prompt: 'a lighthouse at dawn', budget_points: budget },
  });
  if (r.isError) throw new Error(JSON.stringify(r));
  return envelope(r).data;
}

// Every subcommand kelto's help text names, as tool names.
export function helpCommands() {
  const out = spawnSyncText(keltoBin, ['--help']);
  const names = [];
  for (const line of out.split('\n')) {
    const m = /^  ([a-z]+) ([a-z|-]+)(\s|$)/.exec(line);
    if (!m) continue;
    for (const sub of m[2].split('|')) names.push(`${m[1]}_${sub.replaceAll('-', '_')}`);
  }
  return names;
}

import { spawnSync } from 'node:child_process';
function spawnSyncText(command, args) {
  return spawnSync(command, args, { encoding: 'utf8' }).stdout;
}
