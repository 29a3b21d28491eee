// A Chromium page that no DevTools client watches the network of, for benchmarks of what a
// page does with what it receives. Playwright turns on DevTools' network events in every page
// it drives, and Chromium then copies each WebSocket message, whole, to it: for a 5 MB answer
// that relay costs more than everything the page does with it. This page is driven through a
// bare DevTools connection that only evaluates scripts, sends input and, when asked, traces.
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually, kChromiumArgs, kLaunchLimitMs, kPageLimitMs } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const WebSocket = createRequire(join(here, '../../tests/peers/package.json'))('ws');

const kCallLimitMs = 120_000;
// What Playwright starts Chromium with besides kChromiumArgs, so both pages run alike: no
// background throttling or lowered priority, shared memory in /tmp, hidden scroll bars.
const kAsPlaywright = [
  '--headless', '--hide-scrollbars', '--mute-audio', '--disable-field-trial-config',
  '--disable-background-timer-throttling', '--disable-backgrounding-occluded-windows',
  '--disable-renderer-backgrounding', '--disable-back-forward-cache', '--disable-breakpad',
  '--disable-component-extensions-with-background-pages', '--no-default-browser-check',
  '--disable-default-apps', '--disable-dev-shm-usage', '--disable-extensions',
  '--allow-pre-commit-input', '--disable-hang-monitor', '--disable-ipc-flooding-protection',
  '--disable-popup-blocking', '--disable-prompt-on-repost', '--force-color-profile=srgb',
  '--metrics-recording-only', '--password-store=basic', '--use-mock-keychain', '--no-service-autorun',
  '--disable-search-engine-choice-screen', '--enable-unsafe-swiftshader', '--disable-stack-profiler',
  '--blink-settings=primaryHoverType=2,availableHoverTypes=2,primaryPointerType=4,availablePointerTypes=4',
];

// Starts Chromium on `profile` and opens `url` in a page of it; `init` (a function) runs in the
// page before its own scripts. Resolves with the page's driver.
export async function openBare(url, profile, init) {
  const chrome = spawn('/usr/bin/chromium', [...kChromiumArgs, ...kAsPlaywright, `--user-data-dir=${profile}`,
                                             '--remote-debugging-port=0', 'about:blank'],
                       { stdio: 'ignore', detached: true });
  const portFile = join(profile, 'DevToolsActivePort');
  try {
    await eventually(() => existsSync(portFile) && readFileSync(portFile, 'utf8').includes('\n'),
                     'Chromium opened no DevTools port', kLaunchLimitMs);
    const [port, path] = readFileSync(portFile, 'utf8').split('\n');
    const socket = new WebSocket(`ws://127.0.0.1:${port}${path.trim()}`, { maxPayload: 256 * 1024 * 1024 });
    await new Promise((resolve, reject) => { socket.once('open', resolve); socket.once('error', reject); });
    const waiting = new Map();
    const listeners = new Map();
    let next = 1;
    socket.on('message', (data) => {
      const message = JSON.parse(String(data));
      if (message.method) {
        for (const listener of listeners.get(message.method) ?? []) listener(message.params);
        return;
      }
      const call = waiting.get(message.id);
      if (!call) return;
      waiting.delete(message.id);
      if (message.error) call.reject(new Error(`${call.method}: ${message.error.message}`));
      else call.resolve(message.result);
    });
    const send = (method, params = {}, sessionId = undefined) => new Promise((resolve, reject) => {
      const id = next++;
      const timer = setTimeout(() => reject(new Error(`${method} took over ${kCallLimitMs} ms`)), kCallLimitMs);
      waiting.set(id, { method, resolve: (v) => { clearTimeout(timer); resolve(v); },
                        reject: (e) => { clearTimeout(timer); reject(e); } });
      socket.send(JSON.stringify({ id, method, params, sessionId }));
    });
    const { targetId } = await send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await send('Target.attachToTarget', { targetId, flatten: true });
    const session = (method, params) => send(method, params, sessionId);
    await session('Page.enable', {});
    // In front and focused, as the page a person uses is: a page behind another draws and runs
    // at a lower priority.
    await session('Page.bringToFront', {});
    await session('Emulation.setFocusEmulationEnabled', { enabled: true });
    // The size of the tests' pages (support.mjs), so as many rows are drawn.
    await session('Emulation.setDeviceMetricsOverride', { width: 1100, height: 750, deviceScaleFactor: 1, mobile: false });
    await session('Page.addScriptToEvaluateOnNewDocument', { source: `(${init})()` });
    // The page that was there is gone, and the new one's load has ended.
    const loaded = () => eventually(
      () => page.evaluate(() => !window.__leaving && document.readyState === 'complete').catch(() => false),
      'the page did not load', kPageLimitMs);
    const on = (event, listener) => (listeners.get(event) ?? listeners.set(event, new Set()).get(event)).add(listener);
    const page = {
      // The page's DevTools session, as tasks.mjs's startTrace takes one.
      cdp: {
        send: session,
        on,
        once: (event, listener) => {
          const once = (params) => { listeners.get(event).delete(once); listener(params); };
          on(event, once);
        },
      },
      // Runs `fn(arg)` in the page and resolves with its value, awaited when it is a promise.
      evaluate: async (fn, arg) => {
        const { result, exceptionDetails } = await session('Runtime.evaluate', {
          expression: `(${fn})(${JSON.stringify(arg ?? null)})`, awaitPromise: true, returnByValue: true,
        });
        if (exceptionDetails) throw new Error(exceptionDetails.exception?.description ?? exceptionDetails.text);
        return result.value;
      },
      goto: async (address) => {
        await page.evaluate(() => { window.__leaving = true; });
        await session('Page.navigate', { url: address });
        await loaded();
      },
      reload: async () => {
        await page.evaluate(() => { window.__leaving = true; });
        await session('Page.reload', {});
        await loaded();
      },
      wheel: (x, y, deltaY) => session('Input.dispatchMouseEvent', { type: 'mouseWheel', x, y, deltaX: 0, deltaY }),
      // A key pressed and released, as the keyboard sends it (Enter with Control held, say).
      press: async (key, { control = false } = {}) => {
        const codes = { Enter: 13 };
        const event = { key, code: key, windowsVirtualKeyCode: codes[key], modifiers: control ? 2 : 0 };
        await session('Input.dispatchKeyEvent', { type: 'rawKeyDown', ...event });
        await session('Input.dispatchKeyEvent', { type: 'keyUp', ...event });
      },
      // Resolves once Chromium and its helper processes (its process group) have ended, so its
      // profile folder can go.
      close: async () => {
        socket.close();
        end(chrome);
        await eventually(() => !alive(chrome), 'Chromium did not end', kLaunchLimitMs);
      },
    };
    await page.goto(url);
    return page;
  } catch (error) {
    end(chrome);
    throw error;
  }
}

function end(chrome) {
  try { process.kill(-chrome.pid, 'SIGTERM'); } catch { /* already gone */ }
}

function alive(chrome) {
  try {
    process.kill(-chrome.pid, 0);
    return true;
  } catch {
    return false;
  }
}
