// What the browser tests share: the test host's start, Chromium's launch, and a bridge route
// that plays the native dialogs (folder chooser, message boxes) the way a person would answer
// them, while every other call goes through to the test host's real dispatcher.
import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

// The bounds are sized for a loaded two-core machine running browser tests beside each other
// and the C++ suites under ASan: there an ASan program's start and a page's first load take tens
// of seconds. CTest allows a browser test 600 s in all (tests/CMakeLists.txt).
export const kStartLimitMs = 60_000;
export const kPageLimitMs = 90_000;
// Chromium's own start is the slowest step on a busy machine.
export const kLaunchLimitMs = 150_000;
// Each locator action (click, fill, waitFor) and each wait for a state the page reaches after
// an action: far above what an idle machine needs, well below the test's whole allowance.
export const kActionLimitMs = 60_000;
export const kSettleLimitMs = 30_000;

export const kChromiumArgs = ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
                              '--disable-background-networking', '--disable-component-update',
                              '--disable-sync'];

export function check(condition, message) {
  if (!condition) throw new Error(message);
}

// Writes `text` to `path` below `dir`, making the folders on the way.
export function writeFile(dir, path, text) {
  mkdirSync(join(dir, path, '..'), { recursive: true });
  writeFileSync(join(dir, path), text);
}

// A loopback port that was free a moment ago, for a server the test starts by number.
export function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen(0, '127.0.0.1', () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

// The first line of `child`'s output that `pattern` finds (its first group, or the whole trimmed
// line), within kStartLimitMs; `what` names the program in the errors.
export function readAddress(child, lines, pattern, what) {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`${what} printed no address`)), kStartLimitMs);
    const onLine = (line) => {
      const found = pattern.exec(line);
      if (!found) return;
      clearTimeout(timer);
      lines.off('line', onLine);
      resolve(found[1] ?? line.trim());
    };
    lines.on('line', onLine);
    child.once('exit', (code) => { clearTimeout(timer); reject(new Error(`${what} ended (${code})`)); });
  });
}

// The host prints its address first; `onLine` hears the lines it prints after that (the pages
// it was asked to open in a browser, which a test plays the browser for).
export function startHost(program, env = {}) {
  const host = spawn(program, [], { stdio: ['pipe', 'pipe', 'inherit'], env: { ...process.env, ...env } });
  const lines = createInterface({ input: host.stdout });
  const address = readAddress(host, lines, /^/, 'the test host');
  const onLine = (listener) => { address.then(() => lines.on('line', listener), () => {}); };
  return { host, address, onLine };
}

export function stopHost(host) {
  host.stdin.end();
  host.kill('SIGTERM');
}

export async function launch(profile) {
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium', headless: true, viewport: { width: 1100, height: 750 },
    args: kChromiumArgs, timeout: kLaunchLimitMs,
  });
  context.setDefaultTimeout(kActionLimitMs);
  return context;
}

// One Chromium for tests that want several contexts of their own (`newContext`).
export async function launchBrowser() {
  return chromium.launch({ executablePath: '/usr/bin/chromium', headless: true, args: kChromiumArgs,
                           timeout: kLaunchLimitMs });
}

// A context of `browser` as `launch` makes them.
export async function newContext(browser) {
  const context = await browser.newContext({ viewport: { width: 1100, height: 750 } });
  context.setDefaultTimeout(kActionLimitMs);
  return context;
}

// The interface loaded from the test host at `url` in `context`'s first page, with its page
// problems watched and its bridge routed through the test (unless `route` is false); `init` (a
// function) runs in the page before the interface's own scripts.
export async function openApp(context, url, { init, route = true } = {}) {
  const page = context.pages()[0] ?? await context.newPage();
  const problems = watchProblems(page);
  const bridge = route ? await routeBridge(page) : null;
  if (init) await page.addInitScript(init);
  await page.goto(url, { timeout: kPageLimitMs });
  return { page, problems, bridge };
}

// Opens `dir` as the collection folder, answering the folder chooser with it.
export async function openFolder(page, bridge, dir) {
  bridge.folders.push(dir);
  await page.getByRole('button', { name: 'Open folder', exact: true }).last().click();
}

// Resolves once the page has drawn two frames and run a timer turn after each: by then what its
// last input or bridge answer started has rendered and its effects have run (the interface's
// effects run after the next frame). A check that something did NOT happen comes after this,
// so it cannot pass merely because the page had not got to it yet.
export async function settled(page) {
  await page.evaluate(() => new Promise((resolve) => {
    const turn = (then) => requestAnimationFrame(() => setTimeout(then, 0));
    turn(() => turn(resolve));
  }));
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
// folder and file choosers from `folders` (a path, or null for cancel), the save chooser from
// `saves` (the same), message boxes with OkCancel
// buttons from `confirms` ("Ok" or "Cancel"); every box shown is recorded in `asked`. Calls
// and answers are timed in `log`, so a test can see when an answer reached the page.
export async function routeBridge(page) {
  const dialogs = { folders: [], saves: [], confirms: [], asked: [], log: [] };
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
      } else if (call.cmd === 'plugin:dialog|save') {
        dialogs.asked.push({ kind: 'save', ...call.args });
        const value = dialogs.saves.length ? dialogs.saves.shift() : null;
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
    // Messages still to come of a detached text cut into pieces, passed on as they are.
    let pieces = 0;
    server.onMessage((text) => {
      if (pieces > 0) {
        pieces--;
        ws.send(text);
        return;
      }
      // An answer with a detached text (a body) has its envelope on the first line.
      const whole = String(text);
      const answer = JSON.parse(whole.startsWith('{"detached":') ? whole.slice(0, whole.indexOf('\n')) : whole);
      pieces = (answer.pieces ?? 1) - 1;
      if (answer.id !== undefined) {
        dialogs.log.push({ at: Date.now(), answer: pendingNames.get(answer.id), ok: answer.ok });
        pendingNames.delete(answer.id);
      }
      ws.send(String(text));
    });
  });
  return dialogs;
}

// Polls `probe` until it holds, within `limitMs`; the loop is bounded by count and time. The
// message may be a function, so it can tell the state at the time of the failure.
export async function eventually(probe, message, limitMs = kSettleLimitMs) {
  const kPollMs = 50;
  const start = Date.now();
  for (let i = 0; i <= limitMs / kPollMs && Date.now() - start < limitMs; i++) {
    if (await probe()) return;
    await new Promise((resolve) => setTimeout(resolve, kPollMs));
  }
  if (await probe()) return;
  throw new Error(typeof message === 'function' ? await message() : message);
}

// Checks that the `parts` (name → locator, in the order a reader meets them) stand each below
// the one before: every part's top at or under the bottom of the part above it.
export async function checkStacked(parts, what) {
  let above = null;
  for (const [name, locator] of Object.entries(parts)) {
    const box = await locator.boundingBox();
    check(box !== null, `${what}: ${name} is not shown`);
    if (above) {
      check(box.y >= above.box.y + above.box.height - 1,
            `${what}: ${name} (top ${box.y}) is not below ${above.name} (bottom ${above.box.y + above.box.height})`);
    }
    above = { name, box };
  }
}

// The colour a design token (such as "--ok") paints in `page` right now, in the form computed
// styles report, so it compares with an element's computed colour.
export function tokenColour(page, token) {
  return page.evaluate((name) => {
    const probe = document.createElement('span');
    probe.style.color = `var(${name})`;
    document.body.append(probe);
    const colour = getComputedStyle(probe).color;
    probe.remove();
    return colour;
  }, token);
}

// Times the page's input events from now on, for checks of work the page does once typing has
// paused: a loaded machine can pause between two keystrokes however quickly they were sent, and
// each such pause may rightly start the work once more.
export async function watchTyping(page) {
  await page.evaluate(() => {
    window.__typed = [];
    if (window.__typedWatched) return;
    window.__typedWatched = true;
    document.addEventListener('input', () => window.__typed.push(performance.now()), true);
  });
  return {
    // How many of the pauses between inputs lasted `ms` or longer.
    pauses: (ms) => page.evaluate((least) => window.__typed.slice(1)
      .filter((at, i) => at - window.__typed[i] >= least).length, ms),
    // Resolves once the page has gone `ms` without input since the last one.
    quiet: (ms) => page.waitForFunction((least) => window.__typed.length > 0 &&
      performance.now() - window.__typed.at(-1) >= least, ms, { timeout: kSettleLimitMs }),
  };
}

// The contrast ratio of an element's text colour on its fill, as WCAG counts it; both must be
// opaque colours. Runs in the page (pass it to an evaluate), so it uses nothing from here.
export function contrastOf(element) {
  const style = getComputedStyle(element);
  const channels = (colour) => {
    const [r, g, b, alpha = 1] = colour.match(/[\d.]+/g).map(Number);
    if (alpha !== 1) throw new Error(`${colour} is not opaque`);
    return [r, g, b];
  };
  const luminance = (colour) => {
    const [r, g, b] = channels(colour).map((c) => {
      const v = c / 255;
      return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const [light, dark] = [luminance(style.color), luminance(style.backgroundColor)].sort((a, b) => b - a);
  return (light + 0.05) / (dark + 0.05);
}
