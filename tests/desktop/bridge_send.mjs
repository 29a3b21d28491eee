// One request sent through the test host's command socket, as the interface's bridge sends it,
// against a local HTTP server: the answer shows the response's status, and the cookie the
// server set is listed for the folder afterwards. It speaks only the bridge protocol
// ({"id","cmd","args"} in, {"id","ok","value"|"error"} out; the response body travels after
// the envelope's line, its place named by "detached", a long one in pieces), no page.
// Usage: node tests/desktop/bridge_send.mjs PATH/TO/kestov_test_host
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, '..', 'peers', 'package.json'))('ws');

const kStartLimitMs = 30_000; // the host prints its address at once; a loaded machine is slow
const kCallLimitMs = 60_000;

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function within(ms, promise, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

const scratch = mkdtempSync(join(tmpdir(), 'kestov-bridge-'));
const collection = join(scratch, 'collection');
mkdirSync(collection);
const seen = [];
// Past the host's piece size (256 KiB) three times over, in two-, three- and four-byte UTF-8
// sequences and plain bytes, so pieces end next to sequences of every length.
const longBody = 'aé€😀'.repeat(70_000);
const server = createServer((req, res) => {
  seen.push({ url: req.url, cookie: req.headers.cookie ?? '' });
  res.writeHead(201, { 'Set-Cookie': 'sid=b1; Path=/', 'Content-Type': 'text/plain; charset=utf-8' });
  res.end(req.url === '/long' ? longBody : 'made');
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const api = `http://127.0.0.1:${server.address().port}`;

// The host keeps its cookie files under the scratch folder, never the user's data folder.
const host = spawn(process.argv[2], [], {
  stdio: ['pipe', 'pipe', 'inherit'],
  env: { ...process.env, XDG_DATA_HOME: join(scratch, 'data'), HOME: scratch },
});
let socket;
try {
  const address = await within(kStartLimitMs, new Promise((resolve, reject) => {
    createInterface({ input: host.stdout }).once('line', (line) => resolve(line.trim()));
    host.once('exit', (code) => reject(new Error(`the test host ended (${code})`)));
  }), 'the host start');
  const url = new URL(address);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  socket = new WebSocket(`ws://127.0.0.1:${url.port}/bridge?token=${token}`);
  await within(kStartLimitMs, new Promise((resolve, reject) => {
    socket.once('open', resolve);
    socket.once('error', reject);
  }), 'the bridge connection');

  const waiting = new Map();
  let next = 1;
  // A detached text follows its envelope's line; "detached" is its JSON pointer in the value.
  // A long one comes in pieces: "pieces" says how many, the first after the envelope's line,
  // the others in the messages right after it.
  let held = null;
  const place = (message, text) => {
    const keys = message.detached.split('/').slice(1);
    const last = keys.pop();
    keys.reduce((at, key) => at[key], message.value)[last] = text;
    return message;
  };
  const read = (data) => {
    const text = String(data);
    if (held) {
      held.pieces.push({ text, bytes: data.length });
      return held.pieces.length < held.message.pieces ? null
        : place(held.message, held.pieces.map((p) => p.text).join(''));
    }
    if (!text.startsWith('{"detached":')) return JSON.parse(text);
    const end = text.indexOf('\n');
    const message = JSON.parse(text.slice(0, end));
    const first = text.slice(end + 1);
    if ((message.pieces ?? 1) === 1) return place(message, first);
    held = { message, pieces: [{ text: first, bytes: Buffer.byteLength(first) }] };
    return null;
  };
  socket.on('message', (data) => {
    const message = read(data);
    if (message === null) return;
    message.held = held?.pieces.map((p) => p.bytes) ?? [];
    held = null;
    const pending = waiting.get(message.id);
    if (!pending) return;
    waiting.delete(message.id);
    pending(message);
  });
  const invoke = (cmd, args) => within(kCallLimitMs, new Promise((resolve) => {
    const id = next++;
    waiting.set(id, resolve);
    socket.send(JSON.stringify({ id, cmd, args }));
  }), cmd);

  const send = (path) => invoke('send_request', {
    request: { name: 'Make', method: 'POST', url: `${api}${path}`, body: 'x' },
    globals: {}, changes: {}, dir: collection, env: null, approved: [],
  });
  const first = await send('/things');
  check(first.ok, `send_request failed: ${first.error}`);
  const { response, error } = first.value.outcome;
  check(error === null, `the outcome carries an error: ${error}`);
  check(response.status === 201 && response.status_text === 'Created',
        `the status shown is ${response.status} ${response.status_text}`);
  check(response.body === 'made', `the body shown is ${response.body}`);
  check(first.detached === '/outcome/response/body', `the body came inside the envelope`);
  check(JSON.stringify(first.value.changes) === '{"environment":{},"globals":{}}',
        `the changes are ${JSON.stringify(first.value.changes)}`);

  const second = await send('/again');
  check(second.ok && seen[1]?.cookie === 'sid=b1', `the second send carried "${seen[1]?.cookie}"`);
  // A long body comes in pieces of at most 256 KiB, each whole text, that make the body again.
  const long = await send('/long');
  check(long.ok && long.value.outcome.response.body === longBody,
        `the long body came back ${long.value?.outcome.response.body.length} characters long`);
  check(long.pieces === long.held.length && long.pieces >= 3 &&
        long.held.every((bytes) => bytes <= 256 * 1024),
        `the long body came in pieces of ${JSON.stringify(long.held)} bytes (envelope: ${long.pieces})`);
  const cookies = await invoke('cookie_list', { dir: collection });
  check(cookies.ok && cookies.value.length === 1 && cookies.value[0].name === 'sid',
        `cookie_list answered ${JSON.stringify(cookies)}`);
  const bad = await invoke('send_request', { globals: {} });
  check(!bad.ok && bad.error === 'invalid args `request` for command `send_request`: command ' +
        'send_request missing required key request', `a bad call answered ${JSON.stringify(bad)}`);
  console.log('bridge send test passed');
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  socket?.close();
  host.stdin.end();
  host.kill('SIGTERM');
  server.close();
  rmSync(scratch, { recursive: true, force: true });
}
