// One WebSocket session through the test host's command bridge, protocol only (no interface):
// the host runs the real dispatcher, so this is the window's own road from ws_connect to the
// last "ws" event. An echo server from the `ws` package stands in for the user's server.
//
//   node tests/desktop/host_sockets.mjs PATH/TO/kestov_test_host
//
// Exits 0 when every answer and event came as expected, 1 otherwise; every wait is bounded.

import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { once } from 'node:events';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, '../peers/package.json'));
const { WebSocket, WebSocketServer } = require('ws');

const kBound = 20000;
const fail = (why) => {
  console.error(`host_sockets: ${why}`);
  process.exit(1);
};
setTimeout(() => fail('timed out'), kBound * 2).unref();

const echo = new WebSocketServer({ host: '127.0.0.1', port: 0 });
await once(echo, 'listening');
echo.on('connection', (socket) => socket.on('message', (data, binary) => socket.send(data, { binary })));

const host = spawn(process.argv[2], [], { stdio: ['pipe', 'pipe', 'inherit'] });
const [line] = await Promise.race([
  new Promise((resolve) => host.stdout.once('data', (chunk) => resolve([String(chunk).trim()]))),
  new Promise((_, reject) => setTimeout(() => reject(new Error('the host printed nothing')), kBound)),
]).catch((e) => fail(e.message));
const page = new URL(line);
const token = page.hash.replace('#token=', '');
const bridge = new WebSocket(`ws://${page.host}/bridge?token=${token}`);
await once(bridge, 'open');

let next = 1;
const answers = new Map();
const events = [];
let wake = () => {};
bridge.on('message', (text) => {
  const message = JSON.parse(String(text));
  if (message.event === 'ws') events.push(message.payload);
  else if (message.id !== undefined) answers.get(message.id)?.(message);
  wake();
});
const call = (cmd, args) =>
  new Promise((resolve) => {
    const id = next++;
    answers.set(id, resolve);
    bridge.send(JSON.stringify({ id, cmd, args }));
  });
const until = async (test) => {
  const end = Date.now() + kBound;
  while (!test()) {
    if (Date.now() > end) fail(`events so far: ${JSON.stringify(events)}`);
    await new Promise((resolve) => {
      wake = resolve;
      setTimeout(resolve, 100);
    });
  }
};

await call('plugin:event|listen', { event: 'ws' });
const request = { name: 'echo', method: 'WS', url: `ws://127.0.0.1:${echo.address().port}/` };
const connected = await call('ws_connect', { id: 't1', request, globals: {}, changes: {} });
if (!connected.ok) fail(`ws_connect: ${JSON.stringify(connected)}`);
const sent = await call('ws_send', { id: 't1', message: 'hello', encoding: 'text' });
if (!sent.ok) fail(`ws_send: ${JSON.stringify(sent)}`);
await until(() => events.length >= 3);
await call('ws_close', { id: 't1' });
await until(() => events.some((e) => e.last));
const seen = events.map((e) => [e.id, e.kind, e.text, e.last]);
const expected = [
  ['t1', 'open', 'Connected', false],
  ['t1', 'out', 'hello', false],
  ['t1', 'in', 'hello', false],
  ['t1', 'closed', 'Disconnected', true],
];
if (JSON.stringify(seen) !== JSON.stringify(expected)) fail(`events: ${JSON.stringify(seen)}`);
const late = await call('ws_send', { id: 't1', message: 'late', encoding: 'text' });
if (late.ok || late.error !== 'not connected') fail(`late ws_send: ${JSON.stringify(late)}`);

host.stdin.end();
bridge.close();
echo.close();
console.log('host_sockets: ok');
process.exit(0);
