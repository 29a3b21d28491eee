// What the browser tests share: the test host's start, Chromium's launch, and a bridge route
// that plays the native dialogs (folder chooser, message boxes) the way a person would answer
// them, while every other call goes through to the test host's real dispatcher.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

export const kStartLimitMs = 30_000; // the host prints its address at once; a loaded machine is slow
export const kPageLimitMs = 60_000;
// Chromium's own start is the slowest step on a busy machine; CTest allows the test 240 s.
export const kLaunchLimitMs = 150_000;

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

export function startHost(program, env = {}) {
  const host = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const address = new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the test host printed no address')), kStartLimitMs);
    createInterface({ input: host.stdout }).once('line', (line) => {
      clearTimeout(timer);
      resolve(line.trim());
    });
    host.once('exit', (code) => reject(new Error(`the test host ended (${code})`)));
  });
  return { host, address };
}

export function stopHost(host) {
  host.stdin.end();
  host.kill('SIGTERM');
}

export async function launch(profile) {
  return chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    viewport: { width: 1100, height: 750 },
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
           '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    timeout: kLaunchLimitMs,
  });
}

// Collects page errors and console errors; the browser's own favicon probe is no fault.
export function watchProblems(page) {
  const problems = [];
  page.on('pageerror', (error) => problems.push(String(error)));
  page.on('console', (message) => {
    if (message.type() === 'error' && !message.location().url.endsWith('/favicon.ico')) {
      problems.push(`${message.text()} (${message.location().url})`);
    }
  });
  return problems;
}

// Routes the page's bridge socket through the test. The dialogs answer from `dialogs`: the
// folder chooser from `folders` (a path, or null for cancel), message boxes with OkCancel
// buttons from `confirms` ("Ok" or "Cancel"); every box shown is recorded in `asked`. Calls
// and answers are timed in `log`, so a test can see when an answer reached the page.
export async function routeBridge(page) {
  const dialogs = { folders: [], confirms: [], asked: [], log: [] };
  const pendingNames = new Map();
  await page.routeWebSocket(/\/bridge/, (ws) => {
    const server = ws.connectToServer();
    ws.onMessage((text) => {
      const call = JSON.parse(String(text));
      dialogs.log.push({ at: Date.now(), cmd: call.cmd, args: call.args });
      if (call.cmd === 'plugin:dialog|open') {
        dialogs.asked.push({ kind: 'open', ...call.args });
        const value = dialogs.folders.length ? dialogs.folders.shift() : null;
        ws.send(JSON.stringify({ id: call.id, ok: true, value }));
      } else if (call.cmd === 'plugin:dialog|message') {
        dialogs.asked.push({ kind: 'message', ...call.args });
        const value = call.args.buttons === 'OkCancel'
          ? (dialogs.confirms.length ? dialogs.confirms.shift() : 'Cancel') : 'Ok';
        ws.send(JSON.stringify({ id: call.id, ok: true, value }));
      } else {
        pendingNames.set(call.id, call.cmd);
        server.send(String(text));
      }
    });
    server.onMessage((text) => {
      const answer = JSON.parse(String(text));
      if (answer.id !== undefined) {
        dialogs.log.push({ at: Date.now(), answer: pendingNames.get(answer.id), ok: answer.ok });
        pendingNames.delete(answer.id);
      }
      ws.send(String(text));
    });
  });
  return dialogs;
}

// Polls `probe` until it holds, within `limitMs`; the loop is bounded by count and time.
export async function eventually(probe, message, limitMs = 20_000) {
  const start = Date.now();
  for (let i = 0; i < 400 && Date.now() - start < limitMs; i++) {
    if (await probe()) return;
    await new Promise((resolve) => setTimeout(resolve, 50));
  }
  throw new Error(message);
}
