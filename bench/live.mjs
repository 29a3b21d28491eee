// The collaboration server under load.
//   fanout: EDITORS members joined, one of them puts PUTS files of 10 KB one after another;
//           for each put, the time from sending it to the last other member receiving its
//           `file` (median, p95), the puts per second, and the server's CPU time per put.
//   join:   a data folder of FILES files of 10 KB (written here), the time for one member to
//           reach `ready`, then JOINS members joining at once and the server's peak RSS.
// The members are `live_bench fanout` and `live_bench join` (C++, KESTOV_BENCH_MEMBERS), which
// read a hundred members' messages faster than this process could: members written here with
// the `ws` package, without it, spent about as much time reading each put's 99 `file` messages
// as the server spent sending them. With KESTOV_BENCH_SERVER_CPUS and KESTOV_BENCH_CLIENT_CPUS
// (taskset lists) the server and those members run on cores of their own.
// Usage: node bench/live.mjs KESTOV_BIN SCRATCH [EDITORS PUTS FILES JOINS]
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { createInterface } from 'node:readline';

const require = createRequire(new URL('../tests/peers/package.json', import.meta.url));
const WebSocket = require('ws');
const [kestov, scratch, editors = '100', puts = '1000', files = '5000', joins = '100'] =
  process.argv.slice(2);

function content(i, size = 10_000) {
  const head = `name: bench ${i}\nmethod: GET\nurl: https://example.com/${i}\nbody: |\n`;
  return head + '  ' + 'x'.repeat(size - head.length - 3) + '\n';
}

function addToken(data, name) {
  return execFileSync(kestov, ['server', 'add', data, name, 'editor'], { stdio: ['ignore', 'pipe', 'ignore'] })
    .toString().trim();
}

const serverCpus = process.env.KESTOV_BENCH_SERVER_CPUS;
const clientCpus = process.env.KESTOV_BENCH_CLIENT_CPUS;
const members = process.env.KESTOV_BENCH_MEMBERS;

// The command line of a program, pinned to `cpus` when given.
const pinned = (cpus, program, args) => (cpus ? ['taskset', ['-c', cpus, program, ...args]] : [program, args]);

async function startServer(data) {
  const server = spawn(...pinned(serverCpus, kestov, ['server', 'start', data, '--port', '0']),
    { stdio: ['ignore', 'pipe', 'inherit'] });
  // Also when a step of the bench fails: no server outlives it.
  process.on('exit', () => server.kill());
  const url = await new Promise((resolve, reject) => {
    let out = '';
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const found = out.match(/ws:\/\/(\S+)/);
      if (found) resolve(`ws://${found[1]}/`);
    });
    server.on('exit', () => reject(new Error('server ended')));
  });
  return { server, url };
}

// COUNT members joining at once through `live_bench join`: { ms, messages, bytes, cpuMs }.
function joinAtOnce(url, token, count) {
  const { hostname, port } = new URL(url);
  const [program, args] = pinned(clientCpus, members,
    ['join', hostname, port, token, String(count), String(cores(clientCpus))]);
  const out = execFileSync(program, args, { stdio: ['ignore', 'pipe', 'inherit'] });
  return JSON.parse(out.toString());
}

function stat(pid) {
  const fields = readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]);
  const status = readFileSync(`/proc/${pid}/status`, 'utf8');
  const hwm = Number(status.match(/VmHWM:\s+(\d+)/)[1]);
  return { cpuMs: ticks * 10, userMs: Number(fields[11]) * 10, peakKb: hwm };
}

function member(url, token, onMessage) {
  return new Promise((resolve) => {
    const ws = new WebSocket(url, { maxPayload: 16 << 20 });
    ws.on('error', (error) => console.error(`member: ${error.message}`));
    let ready = false;
    ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', token })));
    ws.on('message', (data) => {
      const text = data.toString();
      if (!ready && text.startsWith('{"type":"ready"')) {
        ready = true;
        resolve(ws);
      }
      if (ready && onMessage) onMessage(text);
    });
  });
}

const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const p95 = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length * 0.95)];

// How many cores a taskset list names ("6,7", "4-7"); 2 when none is given.
function cores(list) {
  if (!list) return 2;
  return list.split(',').reduce((n, part) => {
    const [from, to = from] = part.split('-').map(Number);
    return n + to - from + 1;
  }, 0);
}

// The puts through `live_bench fanout`, its members reading on the client cores:
// { times, seconds, before, after } with the server's figures around the puts alone.
async function fanoutMembers(server, url, tokens) {
  const { hostname, port } = new URL(url);
  const [program, args] = pinned(clientCpus, members,
    ['fanout', hostname, port, puts, String(cores(clientCpus)), tokens[0], ...tokens.slice(1)]);
  const child = spawn(program, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const ended = new Promise((resolve) => child.on('exit', resolve));
  const lines = createInterface({ input: child.stdout })[Symbol.asyncIterator]();
  const line = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error('live_bench fanout ended early');
    return JSON.parse(value);
  };
  await line();  // {"joined":N}
  const before = stat(server.pid);
  child.stdin.write('go\n');
  const { ms, times, cpuMs } = await line();
  if (process.env.KESTOV_BENCH_VERBOSE) console.error(`live_bench fanout: CPU ${cpuMs} ms over ${ms} ms`);
  const after = stat(server.pid);
  await ended;
  return { times, seconds: ms / 1000, before, after };
}

async function fanout() {
  const data = path.join(scratch, 'fanout');
  const tokens = [];
  for (let i = 0; i < Number(editors); i++) tokens.push(addToken(data, `editor ${i}`));
  const { server, url } = await startServer(data);
  if (members) {
    const { times, seconds, before, after } = await fanoutMembers(server, url, tokens);
    printFanout(times, seconds, before, after);
    server.kill();
    return;
  }
  let pending = null;
  const sockets = [];
  for (let i = 1; i < tokens.length; i++) {
    sockets.push(await member(url, tokens[i], (text) => {
      if (pending && text.startsWith('{"type":"file"') && --pending.left === 0) pending.done();
    }));
  }
  const writer = await member(url, tokens[0]);
  let rev = null;
  let stored = null;
  writer.on('message', (data) => {
    const m = JSON.parse(data.toString());
    if (m.type === 'stored' && stored) {
      rev = m.rev;
      stored();
    }
  });
  const before = stat(server.pid);
  const times = [];
  const start = process.hrtime.bigint();
  for (let i = 0; i < Number(puts); i++) {
    const body = content(i);
    const t0 = process.hrtime.bigint();
    const answered = new Promise((resolve) => { stored = resolve; });
    await new Promise((resolve) => {
      pending = { left: sockets.length, done: resolve };
      writer.send(JSON.stringify({ type: 'put', path: 'bench.kv.yaml', base: rev, content: body }));
    });
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
    await answered;
  }
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  const after = stat(server.pid);
  printFanout(times, seconds, before, after);
  for (const ws of [...sockets, writer]) ws.terminate();
  server.kill();
}

function printFanout(times, seconds, before, after) {
  console.log(`fanout: ${editors} members, ${puts} puts of 10 KB: median ${median(times).toFixed(2)} ms, ` +
    `p95 ${p95(times).toFixed(2)} ms, ${(Number(puts) / seconds).toFixed(0)} puts/s, ` +
    `server CPU ${((after.cpuMs - before.cpuMs) / Number(puts)).toFixed(2)} ms per put ` +
    `(${((after.userMs - before.userMs) / Number(puts)).toFixed(2)} ms of it in user space)`);
}

async function join() {
  const data = path.join(scratch, 'join');
  // A member holds 8 connections at most: the joins at once take turns over enough members.
  const tokens = Array.from({ length: Math.ceil(Number(joins) / 8) }, (_, i) => addToken(data, `joiner${i}`));
  const token = tokens[0];
  const index = { workspace: 'b'.repeat(64), next: Number(files), files: {}, comments: [], history: [] };
  let bytes = 0;
  for (let i = 0; i < Number(files); i++) {
    const file = `f${String(i).padStart(5, '0')}.kv.yaml`;
    const dir = path.join(data, 'files', `d${i % 50}`);
    mkdirSync(dir, { recursive: true });
    const body = content(i);
    bytes += body.length;
    writeFileSync(path.join(dir, file), body);
    index.files[`d${i % 50}/${file}`] = i + 1;
  }
  writeFileSync(path.join(data, 'index.json'), JSON.stringify(index));
  const { server, url } = await startServer(data);
  // The address is printed before the data folder is opened (and mended, and flushed): a
  // refused login shows the server serving, so the join below is timed on its own.
  const opening = process.hrtime.bigint();
  await new Promise((resolve) => {
    const ws = new WebSocket(url);
    ws.on('error', resolve);
    ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', token: 'not a member' })));
    ws.on('message', () => { ws.terminate(); resolve(); });
    ws.on('close', resolve);
  });
  const opened = Number(process.hrtime.bigint() - opening) / 1e6;
  if (members) {
    const firstServer0 = stat(server.pid);
    const first = joinAtOnce(url, token, 1);
    const firstServer = stat(server.pid).cpuMs - firstServer0.cpuMs;
    const server0 = stat(server.pid);
    const all = joinAtOnce(url, tokens.join(','), Number(joins));
    const { peakKb, cpuMs } = stat(server.pid);
    console.log(`join: ${files} files (${(bytes / 1e6).toFixed(1)} MB): server open in ${opened.toFixed(0)} ms; ` +
      `first ready in ${first.ms.toFixed(0)} ms (CPU: server ${firstServer} ms, the member ${first.cpuMs} ms); ` +
      `${joins} joins at once ready in ${all.ms.toFixed(0)} ms; server peak RSS ${(peakKb / 1024).toFixed(0)} MB ` +
      `(${(peakKb * 1024 / bytes).toFixed(2)}x the workspace); CPU during the ${joins} joins: server ` +
      `${cpuMs - server0.cpuMs} ms, the members ${all.cpuMs} ms (live_bench join` +
      `${clientCpus ? ` on cores ${clientCpus}` : ''}${serverCpus ? `, the server on ${serverCpus}` : ''})`);
    server.kill();
    return;
  }
  const t0 = process.hrtime.bigint();
  const firstCpu0 = process.cpuUsage();
  const firstServer0 = stat(server.pid);
  const first = await member(url, token);
  const toReady = Number(process.hrtime.bigint() - t0) / 1e6;
  const firstCpu = process.cpuUsage(firstCpu0);
  const firstServer = stat(server.pid).cpuMs - firstServer0.cpuMs;
  first.terminate();
  const t1 = process.hrtime.bigint();
  const cpu0 = process.cpuUsage();
  const server0 = stat(server.pid);
  const all = await Promise.all(Array.from({ length: Number(joins) }, (_, i) => member(url, tokens[i % tokens.length])));
  const allReady = Number(process.hrtime.bigint() - t1) / 1e6;
  const cpu1 = process.cpuUsage(cpu0);
  const { peakKb, cpuMs } = stat(server.pid);
  console.log(`join: ${files} files (${(bytes / 1e6).toFixed(1)} MB): server open in ${opened.toFixed(0)} ms; ` +
    `first ready in ${toReady.toFixed(0)} ms ` +
    `(CPU: server ${firstServer} ms, this bench ${((firstCpu.user + firstCpu.system) / 1000).toFixed(0)} ms); ` +
    `${joins} joins at once ready in ${allReady.toFixed(0)} ms; server peak RSS ${(peakKb / 1024).toFixed(0)} MB ` +
    `(${(peakKb * 1024 / bytes).toFixed(2)}x the workspace); CPU during the ${joins} joins: server ` +
    `${cpuMs - server0.cpuMs} ms, this bench's members ${((cpu1.user + cpu1.system) / 1000).toFixed(0)} ms`);
  for (const ws of all) ws.terminate();
  server.kill();
}

if (Number(editors) > 0) await fanout();
await join();
process.exit(0);
