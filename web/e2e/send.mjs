// Sending as a person does it, in headless Chromium against the test host and a local HTTP
// server: status, body, test results and console of a send; a server's HTML shown as text;
// the approval prompt of an outside-file upload (refused, then allowed); save as example; a
// 20 MB body cut for display without freezing the page; the code, import, cURL, environments,
// cookies and network dialogs; a WebSocket session against a local echo server.
// Usage: node e2e/send.mjs PATH/TO/kestov_test_host [--bench]
// With --bench it also times Control-Enter to the status shown against nginx on loopback (50
// sends) and a 5 MB JSON response, and prints the figures.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, eventually, freePort, kPageLimitMs, launch, openApp, openFolder, settled, startHost, stopHost,
         watchProblems, writeFile as write } from './support.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const { WebSocketServer } = createRequire(join(here, '../../tests/peers/package.json'))('ws');

// Bounds with room for a loaded machine under ASan; the goals are printed beside the figures.
const kBigBodyLimitMs = 90_000;
// From the test's fill to the typed text read back, through the test's own calls: near a second
// on a loaded two-core machine, and seconds more while the page is still busy with the body.
const kFrozenLimitMs = 2_500;
const kBigBytes = 20 * 1024 * 1024;
const kBenchSends = 50;
const kSendLimitMs = 15_000;
const bench = process.argv.includes('--bench');

const scratch = mkdtempSync(join(tmpdir(), 'kestov-send-'));
const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
let context;
let nginx;
let page;

// The peer records what it received, so the test can assert on the bytes that arrived.
const received = [];
const bigLine = `${'x'.repeat(99)}\n`;
const bigBody = bigLine.repeat(Math.ceil(kBigBytes / bigLine.length));
const fiveMb = JSON.stringify(Array.from({ length: 60_000 }, (_, i) =>
  ({ id: i, name: `item ${i}`, tags: ['a', 'b', 'c'], text: 'lorem ipsum dolor sit amet' })));
const server = createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    received.push({ method: req.method, url: req.url, headers: req.headers, body: Buffer.concat(chunks).toString() });
    const path = req.url.split('?')[0];
    if (path === '/json') {
      res.writeHead(200, { 'Content-Type': 'application/json', 'Set-Cookie': 'visit=yes; Path=/' });
      res.end('{"greeting":"hello","n":[1,2]}');
    } else if (path === '/html') {
      res.writeHead(200, { 'Content-Type': 'text/html' });
      res.end('<b id="from-server">bold</b><script>window.__ran = true</script>');
    } else if (path === '/big') {
      res.writeHead(200, { 'Content-Type': 'text/plain' });
      res.end(bigBody);
    } else if (path === '/five') {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(fiveMb);
    } else {
      res.writeHead(404, { 'Content-Type': 'text/plain' });
      res.end('nothing here');
    }
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const base = `http://127.0.0.1:${server.address().port}`;

const echo = new WebSocketServer({ host: '127.0.0.1', port: 0 });
echo.on('connection', (socket) => socket.on('message', (data, binary) => socket.send(data, { binary })));
await new Promise((resolve) => echo.once('listening', resolve));
const echoUrl = `ws://127.0.0.1:${echo.address().port}/echo`;

const collection = join(scratch, 'collection');
const outside = join(scratch, 'outside.txt');
writeFileSync(outside, 'outside file contents');
write(collection, 'Greeting.kv.yaml', `name: Greeting
method: GET
url: ${base}/json?token=abc123&q=1
headers:
  - key: Authorization
    value: Bearer s3cret-value
pre_request: |
  console.log("about to greet");
tests: |
  pm.test("status is 200", () => pm.response.to.have.status(200));
  pm.test("says goodbye", () => pm.expect(pm.response.json().greeting).to.eql("goodbye"));
`);
write(collection, 'Page.kv.yaml', `name: Page\nmethod: GET\nurl: ${base}/html\n`);
write(collection, 'Big.kv.yaml', `name: Big\nmethod: GET\nurl: ${base}/big\n`);
write(collection, 'Five.kv.yaml', `name: Five\nmethod: GET\nurl: ${base}/five\n`);
write(collection, 'Upload.kv.yaml', `name: Upload
method: POST
url: ${base}/upload
form:
  - key: attachment
    value: ${outside}
    file: true
`);
write(collection, 'Tool.kv.yaml', `name: Tool
method: MCP
url: node never-started.mjs --quiet
headers:
  - key: API_KEY
    value: sk-never-shown
  - key: MODE
    value: dev
mcp:
  kind: tool
  tool: echo
  arguments: '{}'
`);
write(collection, 'Echo.kv.yaml', `name: Echo\nmethod: WS\nurl: ${echoUrl}\n`);
const postman = join(scratch, 'shop.postman_collection.json');
writeFileSync(postman, JSON.stringify({
  info: { name: 'Shop', schema: 'https://schema.getpostman.com/json/collection/v2.1.0/collection.json' },
  item: [{ name: 'List items', request: { method: 'GET', url: `${base}/items` } }],
  variable: [{ key: 'shopBase', value: base }, { key: 'api_key', value: 'sk-live-123' }],
}));

const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: new URL(url).origin });
  const opened = await openApp(context, url, { init: () => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: 'longtask', buffered: true });
  } });
  page = opened.page;
  const { problems, bridge } = opened;
  const button = (name) => page.getByRole('button', { name, exact: true });
  const valueIs = (name, text) => eventually(
    async () => (await page.getByRole('textbox', { name, exact: true }).inputValue()) === text,
    `the ${name} field never read ${text}`);
  const open = async (name) => {
    await page.getByTitle(`${name}.kv.yaml`).click();
    await valueIs('Request name', name);
  };
  const response = page.getByRole('region', { name: 'Response' });
  const stored = (key) => page.evaluate((k) => JSON.parse(localStorage.getItem(k) ?? 'null'), key);

  await openFolder(page, bridge, collection);
  await page.getByTitle('Greeting.kv.yaml').waitFor();

  // A send with Control-Enter: status, pretty body, test results with their badge, logs, console.
  await open('Greeting');
  await response.getByText('Click Send to get a response').waitFor();
  await page.getByRole('textbox', { name: 'URL' }).click();
  await page.keyboard.press('Control+Enter');
  await response.getByText('200 OK').waitFor();
  await response.getByText(/^Time: \d+ ms$/).waitFor();
  await response.getByText(/^Size: 30 B$/).waitFor();
  const body = () => response.locator('pre').innerText();
  await eventually(async () => await body() === '{\n  "greeting": "hello",\n  "n": [\n    1,\n    2\n  ]\n}',
                   async () => `the body shows as ${JSON.stringify(await body())}`);
  await response.getByRole('button', { name: /^Test Results/ }).click();
  await response.getByText('1/2').waitFor();
  await response.getByText('status is 200').waitFor();
  await eventually(async () => await response.getByText('FAIL', { exact: true }).count() === 1,
                   'the failing test shows no FAIL');
  await response.getByText('expected hello to deeply equal goodbye').waitFor();
  await response.getByRole('button', { name: /^Logs/ }).click();
  await response.getByText('about to greet').waitFor();
  await button('Console').click();
  const consoleLine = page.getByRole('region', { name: 'Console' }).getByText(/GET .*\/json\?token=&q=1 → 200$/);
  await consoleLine.waitFor();
  check(received.at(-1).headers.authorization === 'Bearer s3cret-value', 'the header did not reach the server');
  // The history entry is stored after the answer is shown.
  await eventually(async () => {
    const history = await stored('kv.history');
    return history?.[0]?.status === 200 && history[0].request.headers[0].value === '' &&
      history[0].request.url.endsWith('/json?token=&q=1');
  }, async () => `history holds ${JSON.stringify((await stored('kv.history'))?.[0])}`);
  check(!JSON.stringify(await page.evaluate(() => ({ ...localStorage }))).includes('s3cret'),
        'a secret reached local storage');
  await response.getByRole('button', { name: 'Body' }).click();

  // Save as example marks the tab unsaved and says how to keep it.
  await response.getByRole('button', { name: 'Save as example' }).click();
  await page.getByText('Example added. Save the request to keep it; the mock server will answer with it.').waitFor();
  await page.getByLabel('unsaved').first().waitFor();

  // A server's HTML is text: nothing of it becomes markup or runs.
  await open('Page');
  await button('Send').click();
  await response.getByText('<b id="from-server">bold</b>', { exact: false }).waitFor();
  check(await page.locator('#from-server').count() === 0 && !(await page.evaluate(() => window.__ran)),
        'the server HTML was rendered');

  // The outside-file upload asks first: Enter on the focused Cancel refuses, a script's click on
  // Allow does nothing, a pointer click allows; the allowed key is not asked about again.
  await open('Upload');
  const sentBefore = received.length;
  await button('Send').click();
  const prompt = page.getByRole('dialog', { name: 'Send a file from your computer?' });
  await prompt.waitFor();
  const asked = await prompt.locator('pre').innerText();
  check(asked === `${outside}\n  to ${base}`, `the prompt lists ${JSON.stringify(asked)}`);
  await eventually(async () => await page.evaluate(() => document.activeElement?.textContent) === 'Cancel',
                   'Cancel has no focus');
  await prompt.getByRole('button', { name: 'Allow' }).evaluate((b) => b.click());
  await settled(page);
  check(await prompt.isVisible(), 'a script click allowed the upload');
  await page.keyboard.press('Enter');
  await prompt.waitFor({ state: 'detached' });
  await page.getByText('Not started.').first().waitFor();
  check(received.length === sentBefore, 'a refused upload reached the server');
  await button('Send').click();
  await prompt.getByRole('button', { name: 'Allow' }).click();
  await response.getByText('404 Not Found').waitFor();
  check(received.at(-1).body.includes('outside file contents'), 'the allowed file did not arrive');
  await button('Send').click();
  await eventually(() => received.length === sentBefore + 2, 'the second upload did not go out');
  check(!(await prompt.isVisible()), 'an allowed upload was asked about again');
  await eventually(async () => (await stored('kv.approved'))?.length === 1, 'the approval was not stored');

  // The code dialog, from the completed request.
  await open('Greeting');
  await page.getByTitle('Code').click();
  const code = page.getByRole('dialog', { name: 'Code' });
  await eventually(async () => (await code.getByRole('textbox', { name: 'Generated code' }).inputValue()).startsWith('curl'),
                   'no cURL snippet');
  await code.getByRole('combobox', { name: 'Language' }).selectOption('python');
  await eventually(async () => (await code.getByRole('textbox', { name: 'Generated code' }).inputValue()).includes('requests'),
                   'no Python snippet');
  await code.getByRole('button', { name: 'Copy' }).click();
  await code.getByRole('button', { name: 'Copied' }).waitFor();
  await page.keyboard.press('Escape');

  // Import a Postman collection: the summary, a plain variable among the globals, the secret
  // one not, and a note that says where it went.
  await button('Import').click();
  const importer = page.getByRole('dialog', { name: 'Import' });
  bridge.folders.push(postman);
  await importer.getByRole('button', { name: 'Postman collection' }).click();
  await page.getByText('Imported 1 requests from “Shop”.').waitFor();
  await page.getByText(/Not added to the global variables: api_key\./).waitFor();
  await eventually(async () => JSON.stringify(await stored('kv.vars')) === JSON.stringify([{ key: 'shopBase', value: base }]),
                   async () => `kv.vars holds ${JSON.stringify(await stored('kv.vars'))}`);
  check(bridge.asked.some((a) => a.title === 'Choose a Postman collection export'), 'the chooser was not titled');
  await page.getByRole('treeitem').filter({ hasText: 'List items' }).waitFor();

  // Postman export through the save chooser.
  await button('Import').click();
  const exported = join(scratch, 'out.postman_collection.json');
  bridge.saves.push(exported);
  await page.getByRole('dialog', { name: 'Import' }).getByRole('button', { name: 'Export this folder for Postman…' }).click();
  await page.getByText(`Exported to ${exported}`).waitFor();
  check(JSON.parse(readFileSync(exported, 'utf8')).item.length >= 6, 'the export holds too few requests');

  // cURL import opens an unsaved tab; a bad command stays in the dialog with its error.
  await button('Import').click();
  await page.getByRole('dialog', { name: 'Import' }).getByRole('button', { name: 'cURL command' }).click();
  const curl = page.getByRole('dialog', { name: 'Import cURL' });
  const field = curl.getByPlaceholder('curl https://…');
  check(await curl.getByRole('button', { name: 'Import' }).isDisabled(), 'Import is enabled for a blank command');
  await field.fill("curl 'unclosed");
  await curl.getByRole('button', { name: 'Import' }).click();
  await curl.getByRole('alert').waitFor();
  await field.fill(`curl -X PUT ${base}/items/7 -H 'X-Trace: 1'`);
  await curl.getByRole('button', { name: 'Import' }).click();
  await curl.waitFor({ state: 'detached' });
  await valueIs('URL', `${base}/items/7`);
  await eventually(async () => await page.getByRole('combobox', { name: 'Method' }).inputValue() === 'PUT',
                   'the method was not imported');

  // Environments: Save waits for a name that is not blank; a saved one becomes the choice.
  await page.getByTitle('Edit environments').click();
  const envs = page.getByRole('dialog', { name: 'Environments' });
  await envs.getByPlaceholder('Name, for example dev').fill('   ');
  await settled(page);
  check(await envs.getByRole('button', { name: 'Save' }).isDisabled(), 'Save is enabled for a blank name');
  await envs.getByPlaceholder('Name, for example dev').fill('staging');
  await envs.getByRole('button', { name: 'Add variable' }).click();
  await envs.getByRole('textbox', { name: 'Variable name' }).fill('host');
  await envs.getByRole('textbox', { name: 'Variable value' }).fill('127.0.0.1');
  await envs.getByRole('button', { name: 'Save' }).click();
  await envs.waitFor({ state: 'detached' });
  await eventually(async () => await page.getByRole('combobox', { name: 'Environment', exact: true }).inputValue() === 'staging',
                   'the saved environment is not chosen');
  check(readFileSync(join(collection, 'environments', 'staging.env.yaml'), 'utf8').includes('127.0.0.1'),
        'the environment file was not written');

  // Cookies the JSON server set, listed for this folder, then deleted.
  await button('Cookies').click();
  const cookies = page.getByRole('dialog', { name: 'Cookies' });
  await cookies.getByText('visit=yes').waitFor();
  await cookies.getByText('this folder', { exact: false }).waitFor();
  await cookies.getByTitle('Delete cookie').click();
  await cookies.getByText('No cookies yet.').waitFor();
  await cookies.getByRole('button', { name: 'Done' }).click();

  // Network settings go to local storage at once; the warning shows while checks are off.
  await button('Settings').click();
  const settings = page.getByRole('dialog', { name: 'Settings' });
  await settings.getByRole('checkbox', { name: 'Verify certificates' }).uncheck();
  await settings.getByText('Off: anyone between you and the server can read what you send, passwords included.').waitFor();
  await settings.getByPlaceholder('http://host:port').fill('http://127.0.0.1:9');
  await settings.getByRole('button', { name: 'Add certificate' }).click();
  await settings.getByRole('textbox', { name: 'Certificate host' }).fill('api.test');
  await eventually(async () => {
    const network = await stored('kv.network');
    return network?.insecure === true && network.proxy === 'http://127.0.0.1:9' && network.certs?.[0]?.host === 'api.test';
  }, async () => `kv.network holds ${JSON.stringify(await stored('kv.network'))}`);
  await settings.getByRole('checkbox', { name: 'Verify certificates' }).check();
  await settings.getByTitle('Remove').click();
  await settings.getByPlaceholder('http://host:port').fill('');
  await settings.getByRole('button', { name: 'Done' }).click();

  // An MCP request that would start a program asks first, hiding secret-named variables; a
  // refusal starts nothing and leaves no history entry.
  await open('Tool');
  const historyBefore = (await stored('kv.history')).length;
  await button('Call').click();
  const launchPrompt = page.getByRole('dialog', { name: 'Start a program on your computer?' });
  await launchPrompt.waitFor();
  const blocks = await launchPrompt.locator('pre').allInnerTexts();
  check(JSON.stringify(blocks) === JSON.stringify(['node never-started.mjs --quiet', 'API_KEY=(hidden)\nMODE=dev']),
        `the launch prompt shows ${JSON.stringify(blocks)}`);
  await launchPrompt.getByRole('button', { name: 'Cancel' }).click();
  await response.getByText('Not started.').waitFor();
  await settled(page);
  check((await stored('kv.history')).length === historyBefore, 'a refused launch was logged');

  // A 20 MB body is cut for display and the page keeps answering. Measured in a second page
  // whose bridge is not routed through the test, since relaying 20 MB costs the relay seconds;
  // it opens the same folder from local storage.
  const plain = await context.newPage();
  const plainProblems = watchProblems(plain);
  await plain.addInitScript(() => {
    window.__longest = 0;
    new PerformanceObserver((list) => {
      for (const entry of list.getEntries()) window.__longest = Math.max(window.__longest, entry.duration);
    }).observe({ type: 'longtask', buffered: true });
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(...args) {
        super(...args);
        this.addEventListener('message', (event) => {
          window.__lastAnswerAt = performance.now();
          if (event.data.length > 1_000_000) window.__bigAnswerAt = performance.now();
        });
      }
    };
  });
  await plain.goto(url, { timeout: kPageLimitMs });
  const plainResponse = plain.getByRole('region', { name: 'Response' });
  await plain.getByTitle('Big.kv.yaml').click();
  await eventually(async () => (await plain.getByRole('textbox', { name: 'Request name' }).inputValue()) === 'Big',
                   'Big did not open');
  await plain.evaluate(() => { window.__longest = 0; });
  await plain.getByRole('button', { name: 'Send', exact: true }).click();
  const bigView = plainResponse.getByRole('document', { name: 'Response body' });
  await bigView.waitFor({ timeout: kBigBodyLimitMs });
  const drawn = await plain.evaluate(() => performance.now() - window.__bigAnswerAt);
  const longest = await plain.evaluate(() => window.__longest);
  const typed = Date.now();
  await plain.getByRole('textbox', { name: 'Request name' }).fill('Big one');
  await eventually(async () => (await plain.getByRole('textbox', { name: 'Request name' }).inputValue()) === 'Big one',
                   'typing did not land');
  const typingMs = Date.now() - typed;
  console.log(`20 MB body: drawn ${Math.round(drawn)} ms after it reached the page; longest task ` +
              `${Math.round(longest)} ms; typing after it took ${typingMs} ms`);
  check(typingMs < kFrozenLimitMs, `typing took ${typingMs} ms after the 20 MB body`);
  await bigView.evaluate((box) => { box.scrollTop = box.scrollHeight; });
  await plainResponse.getByText('… truncated for display').waitFor();
  const lastRow = await bigView.locator('pre').evaluate((pre) => pre.textContent.split('\n').slice(-3));
  check(JSON.stringify(lastRow) === JSON.stringify([bigLine.slice(0, 1_000_000 % 100), '', '… truncated for display']),
        `the cut ends ${JSON.stringify(lastRow)}`);
  if (bench) await runBench(plain, plainResponse);
  check(plainProblems.length === 0, `page problems: ${plainProblems.join('; ')}`);
  await plain.close();

  // A WebSocket session: connect, send, see both directions, disconnect.
  await open('Echo');
  await button('Connect').click();
  await response.getByText('● Connected').waitFor();
  await response.getByRole('textbox', { name: 'Message' }).fill('hello over the socket');
  await response.getByRole('button', { name: 'Send message' }).click();
  await response.getByText('↓ hello over the socket').waitFor();
  await response.getByText('↑ hello over the socket').waitFor();
  await response.getByRole('combobox', { name: 'Send as' }).selectOption('hex');
  await response.getByRole('textbox', { name: 'Message' }).fill('6869');
  await response.getByRole('button', { name: 'Send message' }).click();
  await response.getByText(/↓ binary, 2 bytes \(base64\): aGk=/).waitFor();
  await button('Disconnect').click();
  await response.getByText(/^○ /).waitFor();
  await button('Connect').waitFor();

  check(problems.length === 0, `page problems: ${problems.join('; ')}`);
  console.log('send test passed');
} catch (error) {
  console.error(`error: ${error.stack ?? error.message}`);
  const shown = await page?.locator('body').innerText({ timeout: 2000 }).catch(() => '');
  if (shown) console.error(`the page showed:\n${shown.slice(0, 3000)}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  nginx?.kill('SIGTERM');
  server.close();
  echo.close();
  stopHost(host);
  if (process.exitCode !== 1) rmSync(scratch, { recursive: true, force: true });
}

async function startNginx() {
  const root = join(scratch, 'nginx');
  mkdirSync(join(root, 'html'), { recursive: true });
  chmodSync(scratch, 0o755); // nginx's workers run as another user and must read the page
  writeFileSync(join(root, 'html', 'index.json'), '{"ok":true}');
  const port = await freePort();
  writeFileSync(join(root, 'nginx.conf'), `daemon off; worker_processes 1; pid ${root}/nginx.pid;
error_log ${root}/error.log; events { worker_connections 64; }
http { access_log off; client_body_temp_path ${root}/body; proxy_temp_path ${root}/proxy;
  fastcgi_temp_path ${root}/fcgi; uwsgi_temp_path ${root}/uwsgi; scgi_temp_path ${root}/scgi;
  server { listen 127.0.0.1:${port}; root ${root}/html; } }`);
  nginx = spawn('/usr/sbin/nginx', ['-p', root, '-c', join(root, 'nginx.conf')], { stdio: 'inherit' });
  await eventually(() => fetch(`http://127.0.0.1:${port}/index.json`).then((r) => r.ok, () => false),
                   'nginx did not start');
  return `http://127.0.0.1:${port}/index.json`;
}

// Control-Enter to the status shown, counted in the page from the key press to the frame
// after the status row appears; and the 5 MB JSON answer from its arrival to its display.
async function runBench(page, response) {
  const target = await startNginx();
  await page.getByTitle('New tab').click();
  await page.getByRole('textbox', { name: 'URL' }).fill(target);
  const times = [];
  const inPage = [];
  let missed = 0;
  for (let i = 0; i < kBenchSends; i++) {
    await page.getByRole('textbox', { name: 'URL' }).click();
    const waited = page.evaluate((limit) => new Promise((resolve) => {
      setTimeout(() => resolve([NaN, NaN]), limit);
      let start = 0;
      let cleared = false;
      const onKey = (event) => {
        if (event.key !== 'Enter') return;
        start = performance.now();
        window.removeEventListener('keydown', onKey, true);
      };
      window.addEventListener('keydown', onKey, true);
      const seen = () => [...document.querySelectorAll('section[aria-label="Response"] span')]
        .some((s) => s.textContent === 'Status: 200 OK');
      // The send clears the last status first; only a status drawn after that counts.
      const observer = new MutationObserver(() => {
        if (start === 0) return;
        if (!seen()) cleared = true;
        if (!cleared || !seen()) return;
        observer.disconnect();
        requestAnimationFrame(() => resolve([performance.now() - start, performance.now() - window.__lastAnswerAt]));
      });
      observer.observe(document.body, { subtree: true, childList: true, characterData: true });
    }), kSendLimitMs);
    await page.keyboard.press('Control+Enter');
    const [total, drawn] = await waited;
    if (Number.isNaN(total)) {
      missed++;
      continue;
    }
    times.push(total);
    inPage.push(drawn);
  }
  console.log(`bench: Control-Enter to status, nginx on loopback: median ${median(times).toFixed(1)} ms ` +
              `over ${kBenchSends} (min ${Math.min(...times).toFixed(1)}, max ${Math.max(...times).toFixed(1)}; goal 30 ms); ` +
              `from the answer's arrival to the status drawn: median ${median(inPage).toFixed(1)} ms; ` +
              `${missed} sends not timed`);

  await page.getByTitle('Five.kv.yaml').click();
  await eventually(async () => (await page.getByRole('textbox', { name: 'Request name' }).inputValue()) === 'Five',
                   'Five did not open');
  await page.evaluate(() => { window.__longest = 0; });
  const shown = page.evaluate((limit) => new Promise((resolve) => {
    setTimeout(() => resolve(NaN), limit);
    const observer = new MutationObserver(() => {
      if (!document.querySelector('[aria-label="Response body"]')) return;
      observer.disconnect();
      requestAnimationFrame(() => resolve(performance.now()));
    });
    observer.observe(document.body, { subtree: true, childList: true });
  }), kBigBodyLimitMs);
  const clicked = await page.evaluate(() => performance.now());
  await page.getByRole('button', { name: 'Send', exact: true }).click();
  const at = await shown;
  const arrived = await page.evaluate(() => window.__bigAnswerAt);
  await page.evaluate(() => { window.__longest = 0; });
  await response.getByRole('document', { name: 'Response body' }).hover();
  for (let i = 0; i < 40; i++) await page.mouse.wheel(0, 600);
  await page.waitForTimeout(300);
  const scrollLongest = await page.evaluate(() => window.__longest);
  console.log(`bench: 5 MB JSON shown ${Math.round(at - arrived)} ms after it reached the page ` +
              `(${Math.round(at - clicked)} ms after the click, send included; goal 300 ms); ` +
              `longest task while scrolling ${Math.round(scrollLongest)} ms (goal under 50 ms)`);
}
