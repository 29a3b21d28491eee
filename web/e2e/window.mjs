// The real WebKitGTK window through WebKitWebDriver: opens a folder through the chooser (which
// the automation hook shows as a prompt), opens a request from the tree, edits its address and
// saves it, then checks the file; then sends a request to a local server and sees its status
// and body.
// Run by tests/desktop/webdriver.sh, which provides the display.
// Usage: node e2e/window.mjs PATH/TO/kestov-desktop SCRATCH_DIR BUILD_DIR
import { spawn } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { createServer as createHttpServer } from 'node:http';
import { join } from 'node:path';
import { eventually, freePort } from './support.mjs';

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

const local = createHttpServer((req, res) => {
  res.writeHead(200, { 'Content-Type': 'application/json' });
  res.end('{"from":"window"}');
});
await new Promise((resolve) => local.listen(0, '127.0.0.1', resolve));
writeFileSync(join(collection, 'Local.kv.yaml'),
              `name: Local\nmethod: GET\nurl: http://127.0.0.1:${local.address().port}/\n`);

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
  console.log(`window test passed; screenshot in ${build}/desktop-webdriver.png`);
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  if (session) await wd(base, 'DELETE', session).catch(() => {});
  driver.kill('SIGTERM');
  local.close();
}
