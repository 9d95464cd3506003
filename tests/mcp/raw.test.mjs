// kelto-mcp's standard output read byte for byte: nothing but JSON-RPC messages, one per line, whatever
// comes in; and starting it, discovering it and listing its tools touch neither the services nor the
// disk.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { after, before, test } from 'node:test';

import { Sandbox, bin, serverEnv, tempDir } from './harness.mjs';

let sandbox;
before(async () => {
  sandbox = await Sandbox.start();
  await sandbox.fresh();
});
after(() => sandbox?.stop());

const meta = (version) => ({
  _meta: { 'io.modelcontextprotocol/protocolVersion': version, 'io.modelcontextprotocol/clientCapabilities': {} },
});

// Writes `lines` to a new kelto-mcp, closes its input, and returns what it printed.
function exchange(lines, env) {
  return new Promise((resolve) => {
    const child = spawn(bin, [], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    let out = '';
    let err = '';
    child.stdout.on('data', (d) => (out += d));
    child.stderr.on('data', (d) => (err += d));
    child.on('close', (status) => resolve({ out, err, status }));
    child.stdin.end(lines.join('\n') + '\n');
  });
}

test('every line on standard output is one JSON-RPC message, and each request is answered once', async () => {
  const home = tempDir('kelto-mcp-raw-');
  const requests = [
    { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: '2025-06-18', capabilities: {}, clientInfo: { name: 'raw', version: '1' } } },
    { jsonrpc: '2.0', method: 'notifications/initialized' },
    { jsonrpc: '2.0', id: 2, method: 'tools/list' },
    { jsonrpc: '2.0', id: 3, method: 'server/discover', params: meta('2026-07-28') },
    { jsonrpc: '2.0', id: 4, method: 'tools/list', params: meta('2099-01-01') },
    { jsonrpc: '2.0', id: 5, method: 'no/such/method' },
    { jsonrpc: '2.0', id: 6, method: 'tools/call', params: { name: 'no_such_tool', arguments: {} } },
    { jsonrpc: '2.0', id: 'seven', method: 'tools/call', params: { name: 'models_describe', arguments: {} } },
    { jsonrpc: '2.0', id: 8, method: 'tools/call', params: { ...meta('2026-07-28'), name: 'tasks_get', arguments: { id: 'tsk_x' } } },
  ];
  const lines = requests.map((r) => JSON.stringify(r));
  lines.push('{not json', '[1,2]', '{"jsonrpc":"1.0","id":9,"method":"ping"}');
  const { out, status } = await exchange(lines, serverEnv(sandbox, home));
  assert.equal(status, 0);
  assert.ok(out.endsWith('\n'));
  const messages = out.slice(0, -1).split('\n').map((l) => JSON.parse(l));
  for (const m of messages) {
    assert.equal(m.jsonrpc, '2.0');
    assert.ok(('result' in m) !== ('error' in m) || 'method' in m, JSON.stringify(m));
  }
  const byId = new Map(messages.filter((m) => m.id !== undefined && m.id !== null).map((m) => [m.id, m]));
  for (const r of requests.filter((q) => q.id !== undefined)) assert.ok(byId.has(r.id), `no answer to ${r.id}`);
  assert.equal(messages.length, requests.filter((q) => q.id !== undefined).length + 3);

  assert.equal(byId.get(1).result.protocolVersion, '2025-06-18');
  assert.equal(byId.get(2).result.resultType, undefined);
  assert.equal(byId.get(3).result.resultType, 'complete');
  assert.deepEqual(byId.get(3).result.supportedVersions, ['2026-07-28', '2025-11-25', '2025-06-18']);
  assert.equal(byId.get(4).error.code, -32022);
  assert.deepEqual(byId.get(4).error.data.supported, ['2026-07-28', '2025-11-25', '2025-06-18']);
  assert.equal(byId.get(5).error.code, -32601);
  assert.equal(byId.get(6).error.code, -32602);
  assert.equal(byId.get('seven').error.code, -32602);
  assert.equal(byId.get(8).result.resultType, 'complete');
  assert.equal(byId.get(8).result.isError, true);
  assert.equal(byId.get(9).error.code, -32600);
  assert.equal(messages.filter((m) => m.id === null && m.error?.code === -32700).length, 1);
});

test('starting, discovering and listing contact nothing and write nothing', async () => {
  const home = tempDir('kelto-mcp-idle-');
  const before = await sandbox.requests('GET /v1/me');
  const { out } = await exchange(
    [
      JSON.stringify({ jsonrpc: '2.0', id: 1, method: 'server/discover', params: meta('2026-07-28') }),
      JSON.stringify({ jsonrpc: '2.0', id: 2, method: 'tools/list', params: meta('2026-07-28') }),
    ],
    serverEnv(sandbox, home),
  );
  assert.equal(out.split('\n').filter(Boolean).length, 2);
  assert.equal(await sandbox.requests('GET /v1/me'), before);
  assert.equal(await sandbox.requests('GET /v1/models'), 0);
  assert.deepEqual(fs.readdirSync(home), []);
});
