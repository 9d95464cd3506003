// kelto-mcp against the sandbox, driven by the official TypeScript MCP client in each protocol
// generation: tools, catalogue, money under caps, price confirmations, waits, files and a crash.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import Ajv2020 from 'ajv/dist/2020.js';

import { Sandbox, connect, envelope, helpCommands, modes, quote, serverEnv, signIn, sleep, tempDir } from './harness.mjs';

const caps = ['--max-points-per-task', '10', '--max-points-total', '20'];
let sandbox;

before(async () => {
  sandbox = await Sandbox.start();
});
after(() => sandbox?.stop());

// A signed-in kelto-mcp of its own home, the sandbox fresh.
async function session(mode, { args = caps, elicit, home = tempDir('kelto-mcp-home-') } = {}) {
  await sandbox.fresh();
  const s = await connect({ mode, env: serverEnv(sandbox, home), args, elicit });
  s.home = home;
  return s;
}

// Each result checked against its tool's outputSchema, whatever the client itself checks.
async function checkedCall(client, tools, name, args, options) {
  const tool = tools.find((t) => t.name === name);
  assert.ok(tool, name);
  const result = await client.callTool({ name, arguments: args }, options);
  const validate = new Ajv2020({ strict: false }).compile(tool.outputSchema);
  assert.ok(validate(result.structuredContent), `${name}: ${JSON.stringify(validate.errors)}`);
  return result;
}

const accept = async () => ({ action: 'accept', content: { accept: true } });
const decline = async () => ({ action: 'decline' });

for (const [generation, mode] of Object.entries(modes)) {
  describe(`in the ${generation} generation`, () => {
    test('the tool list has one valid tool per command, and the catalogue answers', async () => {
      const { client } = await session(mode);
      try {
        assert.equal(client.getServerVersion()?.name, 'kelto-mcp');
        if (generation !== 'handshake') assert.equal(client.getProtocolEra(), 'modern');
        else assert.equal(client.getProtocolEra(), 'legacy');
        const { tools } = await client.listTools();
        const names = tools.map((t) => t.name);
        assert.deepEqual([...names].sort(), [...helpCommands()].sort());
        const ajv = new Ajv2020({ strict: false });
        for (const t of tools) {
          assert.ok(t.description.length > 0, t.name);
          assert.equal(t.inputSchema.type, 'object');
          ajv.compile(t.inputSchema);
          ajv.compile(t.outputSchema);
        }
        const readOnly = Object.fromEntries(tools.map((t) => [t.name, t.annotations.readOnlyHint]));
        assert.equal(readOnly.models_list, true);
        assert.equal(readOnly.tasks_create, false);
        assert.equal(tools.find((t) => t.name === 'assets_delete').annotations.destructiveHint, true);

        const models = await checkedCall(client, tools, 'models_list', {});
        assert.equal(models.isError, false);
        assert.ok(JSON.stringify(envelope(models).data).includes('aurelle-image-3'));
        // Calls in flight together: a few children at once, the rest wait their turn; every one answered.
        const many = await Promise.all(Array.from({ length: 7 }, () => client.callTool({ name: 'models_list', arguments: {} })));
        assert.ok(many.every((r) => r.isError === false));
        const described = await checkedCall(client, tools, 'models_describe', { id: 'aurelle-image-3' });
        assert.equal(described.isError, false);
        const missing = await checkedCall(client, tools, 'models_describe', { id: 'no-such-model' });
        assert.equal(missing.isError, true);
        assert.equal(envelope(missing).error.code, 'MODEL_NOT_FOUND');
        // kelto's reason for a usage error comes with it.
        const usage = await checkedCall(client, tools, 'voices_list', { limit: 500 });
        assert.equal(envelope(usage).error.code, 'USAGE_ERROR');
        assert.equal(envelope(usage).error.detail, '--limit is from 1 to 100');
        // A malformed call is the protocol's error, not a result.
        await assert.rejects(client.callTool({ name: 'models_describe', arguments: { id: 1, extra: true } }));
      } finally {
        await client.close();
      }
    });

    test('a quote becomes one task under the caps; over a cap or a foreign quote nothing is sent', async () => {
      const { client } = await session(mode);
      try {
        const { tools } = await client.listTools();
        await signIn(client);
        const q = await quote(client);
        const created = await checkedCall(client, tools, 'tasks_create', { quote: q.id });
        assert.equal(created.isError, false, JSON.stringify(created));
        const task = envelope(created).data;
        assert.match(task.id, /^tsk_/);
        // The same call again, with the key derived from the quote: the same task.
        const again = await checkedCall(client, tools, 'tasks_create', { quote: q.id });
        assert.equal(envelope(again).data.id, task.id);

        const outputs = await checkedCall(client, tools, 'tasks_outputs', { id: task.id });
        assert.equal(outputs.isError, false);
        const billing = await checkedCall(client, tools, 'tasks_billing', { id: task.id });
        assert.equal(envelope(billing).data.taskId, task.id);

        // 8 points each: the second quote fits the total of 20, a third would not.
        const second = await client.callTool({ name: 'tasks_create', arguments: { quote: (await quote(client)).id } });
        assert.equal(second.isError, false);
        const third = await client.callTool({ name: 'tasks_create', arguments: { quote: (await quote(client)).id } });
        assert.equal(envelope(third).error.code, 'SPENDING_CAP_EXCEEDED');

        const forged = await client.callTool({ name: 'tasks_create', arguments: { quote: 'quo_' + 'a'.repeat(32) } });
        assert.equal(envelope(forged).error.code, 'QUOTE_UNKNOWN');
        assert.equal(await sandbox.requests('POST /v1/tasks'), 3);
      } finally {
        await client.close();
      }
    });

    test('the person accepts or declines the exact price', async () => {
      const asked = [];
      let answer = accept;
      const { client } = await session(mode, {
        elicit: async (request) => {
          asked.push(request.params.message);
          return answer();
        },
      });
      try {
        await signIn(client);
        const q = await quote(client);
        answer = decline;
        const declined = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
        assert.equal(envelope(declined).error.code, 'PRICE_DECLINED');
        // The form sent back with its box unticked is no acceptance either.
        answer = async () => ({ action: 'accept', content: { accept: false } });
        const unticked = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
        assert.equal(envelope(unticked).error.code, 'PRICE_DECLINED');
        assert.equal(await sandbox.requests('POST /v1/tasks'), 0);
        answer = accept;
        const accepted = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
        assert.equal(accepted.isError, false, JSON.stringify(accepted));
        assert.equal(asked.length, 3);
        assert.ok(asked[2].includes(q.id) && asked[2].includes('8 积分') && asked[2].includes('元'), asked[2]);
      } finally {
        await client.close();
      }
    });
  });
}

describe('in the stateless generation', () => {
  test('a request state that was altered is refused and submits nothing', async () => {
    const { client } = await session(modes.stateless, { elicit: accept });
    try {
      await signIn(client);
      const q = await quote(client);
      const first = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } }, { allowInputRequired: true });
      assert.equal(first.resultType, 'input_required');
      const state = first.requestState;
      const inputResponses = { confirm_price: { action: 'accept', content: { accept: true } } };
      const flipped = state.slice(0, 5) + (state[5] === 'A' ? 'B' : 'A') + state.slice(6);
      const tampered = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id }, requestState: flipped, inputResponses });
      assert.equal(envelope(tampered).error.code, 'REQUEST_STATE_INVALID');
      // The state of one quote does not carry over to another.
      const other = await quote(client);
      const moved = await client.callTool({ name: 'tasks_create', arguments: { quote: other.id }, requestState: state, inputResponses });
      assert.equal(envelope(moved).error.code, 'REQUEST_STATE_INVALID');
      assert.equal(await sandbox.requests('POST /v1/tasks'), 0);
      const genuine = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id }, requestState: state, inputResponses });
      assert.equal(genuine.isError, false, JSON.stringify(genuine));
    } finally {
      await client.close();
    }
  });

  test('a wait is bounded, reports progress, and a cancelled one leaves the task running', async () => {
    const { client } = await session(modes.stateless);
    try {
      await signIn(client);
      await sandbox.control('POST', '/_sandbox/tasks', { stepSeconds: 600 });
      const q = await quote(client);
      const task = envelope(await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } })).data;
      const progress = [];
      const started = Date.now();
      const waited = await client.callTool(
        { name: 'tasks_wait', arguments: { id: task.id, maxWaitSeconds: 6 } },
        { onprogress: (p) => progress.push(p) },
      );
      assert.ok(Date.now() - started < 20000);
      assert.equal(waited.isError, false, JSON.stringify(waited));
      assert.equal(envelope(waited).data.id, task.id);
      assert.ok(envelope(waited).nextPollSeconds > 0);
      assert.ok(progress.length >= 1, JSON.stringify(progress));

      const controller = new AbortController();
      const cancelled = client.callTool({ name: 'tasks_wait', arguments: { id: task.id, maxWaitSeconds: 50 } }, { signal: controller.signal });
      await sleep(1000);
      controller.abort();
      await assert.rejects(cancelled);
      const still = await client.callTool({ name: 'tasks_get', arguments: { id: task.id } });
      assert.notEqual(envelope(still).data.generationState, 'cancelled');
      // The server goes on serving after the cancelled call.
      assert.equal((await client.callTool({ name: 'models_list', arguments: {} })).isError, false);
    } finally {
      await client.close();
    }
  });
});

describe('files and roots', () => {
  test('an upload and a verified download inside a root, both refused outside it', async () => {
    const root = tempDir('kelto-mcp-root-');
    const outside = tempDir('kelto-mcp-outside-');
    const { client } = await session(modes.handshake, { args: [...caps, '--root', root] });
    try {
      await signIn(client);
      const file = path.join(root, 'cat.png');
      fs.writeFileSync(file, Buffer.from('89504e470d0a1a0a' + '00'.repeat(64), 'hex'));
      fs.writeFileSync(path.join(outside, 'dog.png'), 'x');
      fs.symlinkSync(path.join(outside, 'dog.png'), path.join(root, 'link.png'));

      const refused = await client.callTool({ name: 'assets_upload', arguments: { file: [path.join(outside, 'dog.png')], key: ['pets/dog.png'] } });
      assert.equal(envelope(refused).error.code, 'PATH_OUTSIDE_ROOTS');
      const linked = await client.callTool({ name: 'assets_upload', arguments: { file: [path.join(root, 'link.png')], key: ['pets/link.png'] } });
      assert.equal(envelope(linked).error.code, 'PATH_OUTSIDE_ROOTS');

      const sent = [];
      const uploaded = await client.callTool(
        { name: 'assets_upload', arguments: { file: [file], key: ['pets/cat.png'] } },
        { onprogress: (p) => sent.push(p) },
      );
      assert.equal(uploaded.isError, false, JSON.stringify(uploaded));
      // Progress in bytes, up to the file's size.
      assert.deepEqual(sent.at(-1) && [sent.at(-1).progress, sent.at(-1).total], [72, 72], JSON.stringify(sent));
      const asset = envelope(uploaded).data;
      const assetId = asset.id ?? asset.asset?.id;
      assert.match(assetId, /^ast_/, JSON.stringify(asset));

      const away = await client.callTool({ name: 'assets_download', arguments: { id: assetId, output: path.join(outside, 'copy.png') } });
      assert.equal(envelope(away).error.code, 'PATH_OUTSIDE_ROOTS');
      assert.equal(fs.existsSync(path.join(outside, 'copy.png')), false);

      const target = path.join(root, 'copy.png');
      const downloaded = await client.callTool({ name: 'assets_download', arguments: { id: assetId, output: target } });
      assert.equal(downloaded.isError, false, JSON.stringify(downloaded));
      const link = downloaded.content.find((c) => c.type === 'resource_link');
      assert.ok(link, JSON.stringify(downloaded.content));
      assert.equal(link.uri, 'file://' + fs.realpathSync(target));
      assert.equal(link.size, fs.statSync(target).size);
      assert.equal(link.mimeType, 'image/png');
      assert.match(link._meta.sha256, /^[0-9a-f]{64}$/);
      // The bytes stay out of the result.
      assert.ok(!JSON.stringify(downloaded).includes('iVBOR'));
    } finally {
      await client.close();
    }
  });

  test('an upload of a few MiB reports its bytes as they go, up to the file\'s size', async () => {
    const root = tempDir('kelto-mcp-root-');
    const { client } = await session(modes.stateless, { args: [...caps, '--root', root] });
    try {
      await signIn(client);
      // Parts of 1 MiB, four at a time, each answered late: the bytes go in rounds more than a tenth of
      // a second apart, so that counts between the first and the last are seen.
      const size = 9 * 1024 * 1024 + 5;
      await sandbox.control('POST', '/_sandbox/files', { partSize: 1024 * 1024 });
      await sandbox.control('POST', '/_sandbox/faults', { server: 'qiv', route: 'PUT /bytes/*', delayMs: 300, count: 10 });
      const file = path.join(root, 'big.bin');
      fs.writeFileSync(file, Buffer.alloc(size, 7));
      const sent = [];
      const uploaded = await client.callTool(
        { name: 'assets_upload', arguments: { file: [file], key: ['big.bin'] } },
        { onprogress: (p) => sent.push(p), timeout: 60000 },
      );
      assert.equal(uploaded.isError, false, JSON.stringify(uploaded));
      const shown = JSON.stringify(sent);
      assert.ok(sent.every((p) => p.total === size), shown);
      assert.ok(sent.every((p, i) => i === 0 || p.progress > sent[i - 1].progress), shown);
      assert.equal(sent.at(-1).progress, size, shown);
      assert.ok(sent.some((p) => p.progress > 0 && p.progress < size), shown);

      const asset = envelope(uploaded).data;
      const got = [];
      const downloaded = await client.callTool(
        { name: 'assets_download', arguments: { id: asset.asset?.id ?? asset.id, output: path.join(root, 'copy.bin') } },
        { onprogress: (p) => got.push(p), timeout: 60000 },
      );
      assert.equal(downloaded.isError, false, JSON.stringify(downloaded));
      assert.deepEqual([got.at(-1)?.progress, got.at(-1)?.total], [size, size], JSON.stringify(got));
    } finally {
      await client.close();
    }
  });
});

describe('a crash during a paid call', () => {
  test('kelto-mcp killed during tasks_create, restarted, the same call: one task', async () => {
    const home = tempDir('kelto-mcp-home-');
    let s = await session(modes.handshake, { home });
    await signIn(s.client);
    const q = await quote(s.client);
    await sandbox.control('POST', '/_sandbox/faults', { route: 'POST /v1/tasks', delayMs: 3000 });
    const pending = s.client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
    pending.catch(() => {});
    for (let i = 0; i < 100 && (await sandbox.requests('POST /v1/tasks')) === 0; i++) await sleep(50);
    process.kill(s.transport.pid, 'SIGKILL');
    await s.client.close().catch(() => {});
    await sleep(3500);

    // A new server, the same home: it still holds the quote, and derives the same key from it.
    s = await connect({ mode: modes.handshake, env: serverEnv(sandbox, home), args: caps });
    try {
      const again = await s.client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
      assert.equal(again.isError, false, JSON.stringify(again));
      const list = envelope(await s.client.callTool({ name: 'tasks_list', arguments: {} })).data;
      assert.equal(list.items.length, 1, JSON.stringify(list));
      assert.equal(list.items[0].id, envelope(again).data.id);
    } finally {
      await s.client.close();
    }
  });
});

describe('an unconfirmed submission', () => {
  test('is a retryable error, and the same call again returns the task the first one made', async () => {
    const { client } = await session(modes.stateless);
    try {
      await signIn(client);
      const q = await quote(client);
      await sandbox.control('POST', '/_sandbox/faults', { route: 'POST /v1/tasks', drop: true });
      const lost = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
      assert.equal(lost.isError, true);
      assert.equal(envelope(lost).error.code, 'SUBMISSION_UNCONFIRMED');
      assert.equal(envelope(lost).error.retryable, true);
      const again = await client.callTool({ name: 'tasks_create', arguments: { quote: q.id } });
      assert.equal(again.isError, false, JSON.stringify(again));
      const list = envelope(await client.callTool({ name: 'tasks_list', arguments: {} })).data;
      assert.deepEqual(list.items.map((t) => t.id), [envelope(again).data.id]);
    } finally {
      await client.close();
    }
  });
});

describe('a sign-in waiting for approval', () => {
  test('is reported pending by auth_status and ended by auth_logout', async () => {
    const { client } = await session(modes.handshake);
    try {
      await client.callTool({ name: 'auth_logout', arguments: {} });
      await sandbox.control('POST', '/_sandbox/auth', { intervalSeconds: 1, autoApprove: false });
      const login = envelope(await client.callTool({ name: 'auth_login', arguments: {} })).data;
      assert.equal(login.status, 'pending');
      const status = envelope(await client.callTool({ name: 'auth_status', arguments: {} })).data;
      assert.deepEqual(status, login);
      const out = await client.callTool({ name: 'auth_logout', arguments: {} });
      assert.equal(out.isError, false, JSON.stringify(out));
      const after = envelope(await client.callTool({ name: 'auth_status', arguments: {} }));
      assert.equal(after.error.code, 'AUTH_REQUIRED');
    } finally {
      await client.close();
    }
  });
});

describe('the operator narrows the tools', () => {
  test('--read-only lists nothing paid, destructive, uploading or signing in; --tools only those named', async () => {
    const home = tempDir('kelto-mcp-home-');
    const ro = await connect({ mode: modes.handshake, env: serverEnv(sandbox, home), args: ['--read-only'] });
    const names = (await ro.client.listTools()).tools.map((t) => t.name);
    await ro.client.close();
    for (const n of ['tasks_create', 'voices_train', 'assets_delete', 'tasks_cancel', 'assets_upload', 'auth_login', 'auth_logout']) {
      assert.ok(!names.includes(n), n);
    }
    assert.ok(names.includes('models_list') && names.includes('tasks_get'));
    const few = await connect({ mode: modes.stateless, env: serverEnv(sandbox, home), args: ['--tools', 'models_list,tasks_get'] });
    assert.deepEqual((await few.client.listTools()).tools.map((t) => t.name), ['models_list', 'tasks_get']);
    await few.client.close();
  });

  test('without caps every paid tool says how to allow spending', async () => {
    const { client } = await session(modes.handshake, { args: [] });
    try {
      const r = await client.callTool({ name: 'tasks_create', arguments: { quote: 'quo_' + 'b'.repeat(32) } });
      assert.equal(envelope(r).error.code, 'SPENDING_NOT_ALLOWED');
      assert.ok(r.content[0].text.includes('--max-points-per-task'));
    } finally {
      await client.close();
    }
  });
});
