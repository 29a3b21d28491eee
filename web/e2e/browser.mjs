// The interface in headless Chromium against the test host: the page loads from the host,
// its bridge reaches the real dispatcher over the token-guarded socket, and a socket without
// the token is refused. Usage: node e2e/browser.mjs PATH/TO/kestov_test_host
import { mkdtempSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { request } from 'node:http';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, kPageLimitMs, kStartLimitMs, launch, openApp, startHost, stopHost } from './support.mjs';

function fail(message) {
  console.error(`error: ${message}`);
  process.exitCode = 1;
}

// The status of a WebSocket upgrade to `path`: 101 when taken, the refusal's status otherwise.
function upgradeStatus(port, path) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, path, headers: {
      Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
      'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==' } });
    req.setTimeout(kStartLimitMs, () => req.destroy(new Error('no answer to the upgrade')));
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', reject);
    req.end();
  });
}

const scratch = mkdtempSync(join(tmpdir(), 'kestov-browser-'));
const { host, address } = startHost(process.argv[2]);
let context;
try {
  const url = await address;
  const port = Number(new URL(url).port);
  check(new URL(url).hostname === '127.0.0.1', `the host listens on ${url}`);
  check(await upgradeStatus(port, '/bridge') === 403, 'a socket without the token was taken');
  check(await upgradeStatus(port, '/bridge?token=wrong') === 403, 'a wrong token was taken');

  const collection = join(scratch, 'collection');
  mkdirSync(join(collection, 'environments'), { recursive: true });
  writeFileSync(join(collection, 'environments', 'dev.env.yaml'),
                'name: dev\nvariables:\n  - key: host\n    value: localhost\n');
  mkdirSync(join(collection, 'users'));
  writeFileSync(join(collection, 'users', 'List-users.kv.yaml'),
                'name: List users\nmethod: GET\nurl: https://api.test/users\n');

  context = await launch(join(scratch, 'profile'));
  // Not routed: the page's own socket meets the host's token check.
  const { page, problems } = await openApp(context, url, { route: false });
  await page.waitForSelector('#root .app', { timeout: kPageLimitMs });
  check(await page.title() === 'Kestov', 'the page has another title');
  check(await page.textContent('.brand') === 'Kestov', 'the header shows no brand');

  const environments = await page.evaluate(
    (dir) => window.__KESTOV__.invoke('list_environments', { dir }), collection);
  check(JSON.stringify(environments) ===
        '[{"name":"dev","variables":[{"key":"host","value":"localhost"}]}]',
        `list_environments answered ${JSON.stringify(environments)}`);
  // Opening a listed request, as the sidebar does: list the folder, then load an entry.
  const opened = await page.evaluate(async (dir) => {
    const listed = await window.__KESTOV__.invoke('list_requests', { dir });
    const request = await window.__KESTOV__.invoke('load_request', { dir, path: listed[0].path });
    const escape = await window.__KESTOV__.invoke('load_request', { dir, path: '../x.kv.yaml' })
      .catch((e) => e);
    return { listed, request, escape };
  }, collection);
  check(JSON.stringify(opened.listed) ===
        '[{"path":"users/List-users.kv.yaml","name":"List users","method":"GET"}]',
        `list_requests answered ${JSON.stringify(opened.listed)}`);
  check(opened.request.name === 'List users' && opened.request.url === 'https://api.test/users',
        `load_request answered ${JSON.stringify(opened.request)}`);
  check(opened.escape === 'parse error: path escapes the collection: ../x.kv.yaml',
        `a path out of the folder answered ${opened.escape}`);
  const missing = await page.evaluate(
    () => window.__KESTOV__.invoke('list_environments', {}).catch((e) => e));
  check(missing === 'invalid args `dir` for command `list_environments`: command ' +
        'list_environments missing required key dir', `a bad call answered ${missing}`);
  const unknown = await page.evaluate(() => window.__KESTOV__.invoke('nope').catch((e) => e));
  check(unknown === 'Command nope not found', `an unknown command answered ${unknown}`);
  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
  console.log('browser test passed');
} catch (error) {
  fail(error.message);
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  rmSync(scratch, { recursive: true, force: true });
}
