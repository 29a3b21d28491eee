// The real WebKitGTK window through WebKitWebDriver: opens a folder through the chooser (which
// the automation hook shows as a prompt), opens a request from the tree, edits its address and
// saves it, then checks the file; then sends a request to a local server and sees its status
// and body; sends one whose answer the test holds and sees it waiting from the first frame, with
// the password of its address kept out of the history; checks a hovered Send is readable; and
// shows a long body whole, wrapped and searchable.
// Run by tests/desktop/webdriver.sh, which provides the display.
// Usage: node e2e/window.mjs PATH/TO/kestov-desktop SCRATCH_DIR BUILD_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { join } from 'node:path';
import { contrastOf, eventually, freePort } from './support.mjs';

const [app, scratch, build] = process.argv.slice(2);
// The driver is a small program, yet a loaded machine can take tens of seconds to start it.
const kDriverLimitMs = 60_000;
// A window start under a loaded machine and ASan takes a while; the session waits for it.
const kSessionLimitMs = 200_000;

async function wd(base, method, path, body) {
  const response = await fetch(`${base}${path}`, {
    method, headers: { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(kSessionLimitMs),
  });
  const answer = await response.json();
  if (!response.ok) throw new Error(`${method} ${path}: ${JSON.stringify(answer.value)}`);
  return answer.value;
}

const collection = join(scratch, 'collection');
mkdirSync(join(collection, 'users'), { recursive: true });
const file = join(collection, 'users', 'List-users.kv.yaml');
writeFileSync(file, 'name: List users\nmethod: GET\nurl: https://api.test/users\n');

// Answers the test lets go of by hand, so a send is seen waiting without a clock.
const held = [];
const kUrlPassword = 'URL-PASSWORD-9';
const kNeedle = 'needle-near-the-end';
const unit = 'lorem ipsum 😀 dolor sit amet ';
const longBody = `${unit.repeat(Math.ceil(400_000 / unit.length)).slice(0, 399_960)} ${kNeedle} and the end.`;
const local = createHttpServer((req, res) => {
  if (req.url === '/held') {
    held.push(() => {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end('held answer');
    });
    return;
  }
  if (req.url === '/long') {
    res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
    res.end(longBody);
    return;
  }
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end('{"from":"window"}');
});
await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
const localPort = local.address().port;
writeFileSync(join(collection, 'Local.kv.yaml'), `name: Local\nmethod: GET\nurl: http://127.0.0.1:${localPort}/\n`);
writeFileSync(join(collection, 'Held.kv.yaml'),
              `name: Held\nmethod: GET\nurl: http://user:${kUrlPassword}@127.0.0.1:${localPort}/held\n`);
writeFileSync(join(collection, 'Long.kv.yaml'), `name: Long\nmethod: GET\nurl: http://127.0.0.1:${localPort}/long\n`);

const port = await freePort();
const driver = spawn('WebKitWebDriver', [`--port=${port}`], { stdio: ['ignore', 'inherit', 'inherit'] });
const base = `http://127.0.0.1:${port}`;
let session;
try {
  await eventually(() => fetch(`${base}/status`).then((r) => r.ok, () => false),
                   'WebKitWebDriver did not start', kDriverLimitMs);
  const started = Date.now();
  const created = await wd(base, 'POST', '/session', { capabilities: { alwaysMatch: {
    'webkitgtk:browserOptions': { binary: app, args: ['--automation'] } } } });
  session = `/session/${created.sessionId}`;
  console.log(`automation session up in ${Date.now() - started} ms`);

  const find = async (xpath) => {
    let found;
    await eventually(async () => {
      const list = await wd(base, 'POST', `${session}/elements`, { using: 'xpath', value: xpath });
      found = list[0] && Object.values(list[0])[0];
      return found !== undefined;
    }, `nothing matches ${xpath}`, kSessionLimitMs);
    return found;
  };
  const click = async (xpath) => wd(base, 'POST', `${session}/element/${await find(xpath)}/click`, {});

  // The chooser shows as a prompt titled as the native one; the path is typed into it.
  await click("(//button[normalize-space()='Open folder'])[last()]");
  let seen = '';
  await eventually(() => wd(base, 'GET', `${session}/alert/text`).then(
    (text) => (seen = text) === 'Open collection folder', (e) => { seen = e.message; return false; }),
    'the folder chooser did not open', kSessionLimitMs).catch((error) => {
    throw new Error(`${error.message}: ${seen}`);
  });
  await wd(base, 'POST', `${session}/alert/text`, { text: collection });
  await wd(base, 'POST', `${session}/alert/accept`, {});

  await click("//button[@title='users/List-users.kv.yaml']");
  const url = await find("//input[@aria-label='URL']");
  await eventually(async () => (await wd(base, 'GET', `${session}/element/${url}/property/value`))
    === 'https://api.test/users', 'the request did not open');
  await wd(base, 'POST', `${session}/element/${url}/clear`, {});
  await wd(base, 'POST', `${session}/element/${url}/value`, { text: 'https://api.test/users?from=window' });
  await click("//button[normalize-space()='Save']");
  await eventually(() => readFileSync(file, 'utf8').includes('from=window'), 'the save did not reach the file');

  await click("//button[@title='Local.kv.yaml']");
  await eventually(async () => (await wd(base, 'GET', `${session}/element/${await find("//input[@aria-label='URL']")}/property/value`))
    .startsWith('http://127.0.0.1:'), 'the local request did not open');
  await click("//button[normalize-space()='Send']");
  await find("//span[normalize-space()='Status: 200 OK']");
  // The body comes beside the answer's envelope and shows in its place, re-indented.
  await find(`//section[@aria-label='Response']//pre[normalize-space()='{ "from": "window" }']`);
  const shot = await wd(base, 'GET', `${session}/screenshot`);
  writeFileSync(join(build, 'desktop-webdriver.png'), Buffer.from(shot, 'base64'));
  const script = (body, args = []) => wd(base, 'POST', `${session}/execute/sync`, { script: body, args });
  const opened = async (name) => {
    await click(`//button[@title='${name}.kv.yaml']`);
    await eventually(async () => (await wd(base, 'GET', `${session}/element/${await find("//input[@aria-label='Request name']")}/property/value`))
      === name, `${name} did not open`);
  };

  // The press shows the send waiting at once: when the request goes out and in the first frame
  // after the press, "Sending…" on a disabled button, the waiting panel and no status. The
  // answer is held until then. A watcher the test puts in the page first hears the driver's
  // click before the interface does, and the request as it goes to the native side.
  await opened('Held');
  await script(`const seen = {};
    window.__pressed = null;
    const look = (when) => {
      if (seen[when]) return;
      const send = [...document.querySelectorAll('button')].find((b) => ['Send', 'Sending…'].includes(b.textContent));
      const response = document.querySelector('section[aria-label="Response"]');
      seen[when] = { button: send.textContent, disabled: send.disabled,
                     waiting: response.textContent.includes('Waiting for response…'),
                     status: response.textContent.includes('Status: ') };
      if (seen.request && seen.frame) window.__pressed = seen;
    };
    const handler = window.webkit.messageHandlers.kestov;
    const post = handler.postMessage.bind(handler);
    handler.postMessage = (message) => {
      if (message.includes('"cmd":"send_request"')) look('request');
      return post(message);
    };
    window.addEventListener('click', () => requestAnimationFrame(() => look('frame')),
                            { capture: true, once: true });`);
  await click("//button[normalize-space()='Send']");
  let pressed = null;
  await eventually(async () => (pressed = await script('return window.__pressed')) !== null,
                   'the watcher saw no press', kSessionLimitMs);
  for (const [when, shown] of Object.entries(pressed)) {
    if (!(shown.button === 'Sending…' && shown.disabled && shown.waiting && !shown.status)) {
      throw new Error(`the page shows ${JSON.stringify(shown)} (${when})`);
    }
  }
  await eventually(() => held.length > 0, 'the held send did not arrive', kSessionLimitMs);
  held.shift()();
  await find("//span[normalize-space()='Status: 200 OK']");
  // The address's password stays out of the history the window keeps.
  await eventually(async () => (await script("return localStorage.getItem('kv.history') ?? ''")).includes('user:@127.0.0.1'),
                   'the send is not in the history', kSessionLimitMs);
  if ((await script('return JSON.stringify({ ...localStorage })')).includes(kUrlPassword)) {
    throw new Error('the address password reached the web storage');
  }

  // A hovered Send keeps its text readable.
  const send = await find("//button[normalize-space()='Send']");
  await wd(base, 'POST', `${session}/actions`, { actions: [{ type: 'pointer', id: 'mouse',
    parameters: { pointerType: 'mouse' },
    actions: [{ type: 'pointerMove', origin: { 'element-6066-11e4-a52e-4f735466cecf': send }, x: 0, y: 0 }] }] });
  const ratio = await script(`return (${contrastOf})(arguments[0])`, [{ 'element-6066-11e4-a52e-4f735466cecf': send }]);
  if (!(ratio >= 4.5)) throw new Error(`a hovered Send has a contrast of ${ratio}`);
  await wd(base, 'DELETE', `${session}/actions`);

  // A long body is in the page whole, wraps, and find reaches its end.
  await opened('Long');
  await click("//button[normalize-space()='Send']");
  await find("//section[@aria-label='Response']//div[@aria-label='Response body']");
  const long = await script(`const view = document.querySelector('[aria-label="Response body"]');
    getSelection().removeAllRanges();
    return { same: view.querySelector('pre').textContent === arguments[0], sideways: view.scrollWidth - view.clientWidth,
             found: window.find(arguments[1]) };`, [longBody, kNeedle]);
  if (!long.same || long.sideways > 1 || !long.found) throw new Error(`the long body shows as ${JSON.stringify(long)}`);
  console.log(`window test passed; screenshot in ${build}/desktop-webdriver.png`);
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  if (session) await wd(base, 'DELETE', session).catch(() => {});
  driver.kill('SIGTERM');
  local.close();
}
