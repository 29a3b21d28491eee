// account_call of a 1 MB and an 8 MB JSON reply ({"a":"xxx…"}) from a local team server, as
// the interface makes it: through the test host's bridge, timed from the call sent to its
// answer received, and to the answer parsed as the page parses it. The sizes alternate, ROUNDS
// of each; prints the best and the median of each size, and fails when the 8 MB answer's best
// is not received within the goal.
// Usage: node bench/account_call.mjs PATH/TO/kestov_test_host [ROUNDS]
// Run it inside a session with a keyring (bench/account_call.sh): the account token is stored.
import { spawn } from 'node:child_process';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';

const WebSocket = createRequire(new URL('../tests/peers/package.json', import.meta.url))('ws');
const [hostPath, roundsText = '8'] = process.argv.slice(2);
const rounds = Number(roundsText);
const kGoalMs = 250;
const replies = {
  '/api/one': `{"a":"${'x'.repeat(1 << 20)}"}`,
  '/api/eight': `{"a":"${'x'.repeat(8 << 20)}"}`,
};

const server = createServer((request, response) => {
  request.resume();
  request.on('end', () => {
    response.setHeader('content-type', 'application/json');
    response.end(request.url === '/api/login' ? '{"token":"bench-token"}' : replies[request.url] ?? '{}');
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;
const host = spawn(hostPath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
let socket;
try {
  const address = await new Promise((resolve, reject) => {
    createInterface({ input: host.stdout }).once('line', (line) => resolve(line.trim()));
    host.once('exit', (code) => reject(new Error(`the test host ended (${code})`)));
  });
  const url = new URL(address);
  const token = new URLSearchParams(url.hash.slice(1)).get('token');
  socket = new WebSocket(`ws://127.0.0.1:${url.port}/bridge?token=${token}`, { maxPayload: 1 << 30 });
  await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
  const waiting = new Map();
  let next = 1;
  socket.on('message', (data) => {
    const received = performance.now();
    const message = JSON.parse(String(data));
    const parsed = performance.now();
    const done = waiting.get(message.id);
    waiting.delete(message.id);
    done?.({ message, received, parsed });
  });
  const invoke = (cmd, args) => new Promise((resolve) => {
    const id = next++;
    const sent = performance.now();
    waiting.set(id, (got) => resolve({ ...got, sent }));
    socket.send(JSON.stringify({ id, cmd, args }));
  });
  const signed = await invoke('account_sign_in',
    { server: origin, email: 'a@b.test', password: 'pw', name: null, invite: '' });
  if (!signed.message.ok) throw new Error(`sign-in failed: ${signed.message.error}`);
  const times = Object.fromEntries(Object.keys(replies).map((path) => [path, []]));
  for (let round = 0; round < rounds; round++) {
    for (const path of Object.keys(replies)) {
      const got = await invoke('account_call', { server: origin, method: 'GET', path, body: null });
      if (!got.message.ok || got.message.value.a.length !== replies[path].length - 8) {
        throw new Error(`${path} answered ${JSON.stringify(got.message).slice(0, 200)}`);
      }
      times[path].push({ received: got.received - got.sent, parsed: got.parsed - got.sent });
    }
  }
  const sorted = (list, key) => list.map((t) => t[key]).sort((a, b) => a - b);
  let best8 = Infinity;
  for (const [path, list] of Object.entries(times)) {
    const received = sorted(list, 'received');
    const parsed = sorted(list, 'parsed');
    const mb = path === '/api/one' ? 1 : 8;
    if (mb === 8) best8 = received[0];
    console.log(`${mb} MB: received best ${received[0].toFixed(0)} ms, median ` +
                `${received[received.length >> 1].toFixed(0)} ms; parsed best ` +
                `${parsed[0].toFixed(0)} ms, median ${parsed[parsed.length >> 1].toFixed(0)} ms`);
  }
  console.log(`goal: the 8 MB answer received within ${kGoalMs} ms (best)`);
  if (best8 >= kGoalMs) process.exitCode = 1;
} finally {
  socket?.close();
  host.stdin.end();
  host.kill('SIGTERM');
  server.close();
}
