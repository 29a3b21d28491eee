// Sending as a person does it, in headless Chromium against the test host and a local HTTP
// server: status, body, test results and console of a send; the waiting state drawn at the
// press, however soon the answer comes; a password in the address kept out of the history, the
// console and the AI helper's context; a server's HTML shown as text; a request's folder
// settings; the approval prompts of an outside-file upload (refused, then allowed) and of a
// program launch, which no key allows; save as example; the response's header row in a narrow
// column; long bodies drawn whole, wrapped, copied (Control-A in the body takes the body alone)
// and found as they are; a 20 MB body cut for display without freezing the page; the code,
// import, cURL, environments, cookies and network dialogs; a WebSocket session against a local
// echo server; an MCP call to a server over HTTP with the Accept header such servers ask for.
// Usage: node e2e/send.mjs PATH/TO/kestov_test_host [--bench [--trace]]
// With --bench it also times Control-Enter to the status shown against nginx on loopback (50
// sends) and a 5 MB JSON response (5 sends, with every long task from the click until the body
// is shown and scrolled; again in a Chromium no DevTools client watches the network of, see
// bare.mjs), and prints the figures; --trace adds a traced round of each and breaks its long
// tasks down.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openBare } from './bare.mjs';
import { describeTasks, longTasks, startTrace } from './tasks.mjs';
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
// With --trace beside --bench, one more round of each is traced and its long tasks broken down.
const tracing = process.argv.includes('--trace');
const kFiveRounds = 5;
const kScrolls = 40;

const scratch = mkdtempSync(join(tmpdir(), 'kestov-send-'));
const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
let context;
let nginx;
let page;
let bareChromium;

// The peer records what it received, so the test can assert on the bytes that arrived.
const received = [];
const bigLine = `${'x'.repeat(99)}\n`;
const bigBody = bigLine.repeat(Math.ceil(kBigBytes / bigLine.length));
const fiveMb = JSON.stringify(Array.from({ length: 60_000 }, (_, i) =>
  ({ id: i, name: `item ${i}`, tags: ['a', 'b', 'c'], text: 'lorem ipsum dolor sit amet' })));
// Long text answers: one line of words, then one with emoji (two UTF-16 units each), each with
// a word to find near its end.
const kLongChars = 400_003;
const kNeedle = 'needle-near-the-end';
const longText = (unit) => {
  const tail = ` ${kNeedle} and a few more words.`;
  const text = unit.repeat(Math.ceil(kLongChars / unit.length)).slice(0, kLongChars - tail.length);
  // Never cut inside a surrogate pair: the body holds whole characters only.
  return (/[\ud800-\udbff]$/.test(text) ? `${text.slice(0, -1)} ` : text) + tail;
};
const longBodies = { '/long': longText('lorem ipsum dolor sit amet '), '/emoji': longText('lorem ipsum 😀 dolor 👩‍👩‍👧 sit ') };
const shortLine = 'a short line of words '.repeat(150);
// Typed into an address: it must never reach the history, the console or the profile's files.
const kUrlPassword = 'URL-PASSWORD-9';
// Answers the test lets go of by hand, so a send is seen waiting without a clock.
const held = [];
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
    } else if (path in longBodies || path === '/line') {
      res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
      res.end(longBodies[path] ?? shortLine);
    } else if (path === '/held') {
      held.push(() => {
        res.writeHead(200, { 'Content-Type': 'text/plain' });
        res.end('held answer');
      });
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

// An MCP server over HTTP, answering a tool call with what it was sent.
const mcpServer = spawn('node', [join(here, '../../tests/peers/mcp-fixture.mjs'), 'http'],
                        { stdio: ['ignore', 'pipe', 'inherit'] });
const mcpPort = await new Promise((resolve, reject) => {
  mcpServer.stdout.once('data', (chunk) => resolve(Number(String(chunk).trim())));
  mcpServer.once('exit', () => reject(new Error('the MCP server did not start')));
});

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
// The Accept header MCP servers over HTTP ask for: the request is still one call.
write(collection, 'Remote.kv.yaml', `name: Remote
method: MCP
url: http://127.0.0.1:${mcpPort}/classic
headers:
  - key: Accept
    value: application/json, text/event-stream
mcp:
  kind: tool
  tool: echo
  arguments: '{"text":"hello from the page"}'
`);
write(collection, 'Echo.kv.yaml', `name: Echo\nmethod: WS\nurl: ${echoUrl}\n`);
write(collection, 'Held.kv.yaml', `name: Held\nmethod: GET\nurl: ${base}/held\n`);
for (const name of ['long', 'emoji', 'line']) {
  write(collection, `${name}.kv.yaml`, `name: ${name}\nmethod: GET\nurl: ${base}/${name}\n`);
}
write(collection, 'team/_folder.yaml', 'headers:\n  - key: X-Team\n    value: blue\n');
write(collection, 'team/Team.kv.yaml', `name: Team\nmethod: GET\nurl: ${base}/json\n`);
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

  // The press clears the last response and shows the send waiting, however soon the answer
  // comes: before the request goes out the page shows "Sending…" on a disabled button, the
  // waiting panel and no status; with an answer the test holds, so does the first frame after
  // the press, until the test lets it go.
  await page.evaluate(watchPress);
  for (const [press, name] of [['pointer', 'Greeting'], ['pointer', 'Held'], ['key', 'Greeting'], ['key', 'Held']]) {
    await open(name);
    if ((await response.getByText(/^Status: /).count()) === 0) {
      if (name === 'Held') eventually(() => held.length > 0, 'the held send did not arrive').then(() => held.shift()());
      await button('Send').click();
      await response.getByText(/^Status: 200 OK$/).waitFor();
    }
    if (press === 'key') await page.getByRole('textbox', { name: 'URL' }).click();
    const pressed = page.evaluate((limit) => window.__pressed(limit), kSendLimitMs);
    if (press === 'pointer') await button('Send').click();
    else await page.keyboard.press('Control+Enter');
    const { request, frame } = await pressed;
    check(request?.button === 'Sending…' && request.disabled && request.status === null && request.waiting,
          request === null ? `${name} by ${press}: no request went out`
            : `${name} by ${press}: the request went out with the page showing ${JSON.stringify(request)}`);
    if (name === 'Held') {
      check(frame?.button === 'Sending…' && frame.disabled && frame.status === null && frame.waiting,
            frame === null ? `${name} by ${press}: no frame was drawn after the press`
              : `${name} by ${press}: the first frame after the press shows ${JSON.stringify(frame)}`);
      await eventually(() => held.length > 0, 'the held send did not arrive');
      await response.getByText('Waiting for response…').waitFor();
      held.shift()();
    }
    await response.getByText(/^Status: 200 OK$/).waitFor();
    await button('Send').waitFor();
  }

  // A password typed into the address is blanked as every typed-in secret is: in the history
  // (web storage, which lives on disk in the profile), on the console line and in the text the
  // AI helper would send.
  await page.getByTitle('New tab').click();
  const port = new URL(base).port;
  await page.getByRole('textbox', { name: 'URL' }).fill(`http://user:${kUrlPassword}@127.0.0.1:${port}/json`);
  await button('Send').click();
  await response.getByText(/^Status: 200 OK$/).waitFor();
  await page.getByRole('region', { name: 'Console' })
    .getByText(new RegExp(`GET http://user:@127\\.0\\.0\\.1:${port}/json → 200$`)).waitFor();
  await eventually(async () => (await stored('kv.history'))?.[0]?.request.url === `http://user:@127.0.0.1:${port}/json`,
                   async () => `the history holds ${JSON.stringify((await stored('kv.history'))?.[0]?.request.url)}`);
  await page.getByRole('banner').getByRole('button', { name: 'AI', exact: true }).click();
  const helper = page.getByRole('complementary', { name: 'AI helper' });
  await helper.getByRole('button', { name: 'Ask' }).click();
  const aiContext = helper.getByLabel('What will be sent');
  await eventually(async () => (await aiContext.inputValue()).includes(`url: http://user:<redacted>@127.0.0.1:${port}/json\n`),
                   async () => `the AI context reads ${await aiContext.inputValue()}`);
  const everywhere = JSON.stringify(await page.evaluate(() => ({ ...localStorage }))) +
    await page.getByRole('region', { name: 'Console' }).innerText() + await aiContext.inputValue();
  check(!everywhere.includes(kUrlPassword), 'the address password was kept');
  await helper.getByRole('button', { name: 'Close AI helper' }).click();
  await open('Greeting');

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

  // A request below folder settings goes out with them, as edited and not yet saved.
  await page.getByTitle('team/Team.kv.yaml').click();
  await valueIs('Request name', 'Team');
  await page.getByRole('textbox', { name: 'URL' }).fill(`${base}/json?edited=1`);
  await button('Send').click();
  await response.getByText('200 OK').waitFor();
  check(received.at(-1).url === '/json?edited=1' && received.at(-1).headers['x-team'] === 'blue',
        `the server got ${received.at(-1).url} with X-Team ${received.at(-1).headers['x-team']}`);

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

  // An MCP request that would start a program asks first, hiding secret-named variables; no key
  // allows it (Tab to Allow, then Enter or Space); a refusal starts nothing and leaves no history
  // entry.
  await open('Tool');
  const historyBefore = (await stored('kv.history')).length;
  const approvedBefore = JSON.stringify(await stored('kv.approved'));
  await button('Call').click();
  const launchPrompt = page.getByRole('dialog', { name: 'Start a program on your computer?' });
  await launchPrompt.waitFor();
  const blocks = await launchPrompt.locator('pre').allInnerTexts();
  check(JSON.stringify(blocks) === JSON.stringify(['node never-started.mjs --quiet', 'API_KEY=(hidden)\nMODE=dev']),
        `the launch prompt shows ${JSON.stringify(blocks)}`);
  const focused = () => page.evaluate(() => document.activeElement?.textContent);
  await eventually(async () => await focused() === 'Cancel', 'Cancel has no focus');
  await page.keyboard.press('Tab');
  check(await focused() === 'Allow', `Tab moved the focus to ${await focused()}`);
  for (const key of ['Enter', ' ']) {
    await page.keyboard.press(key);
    await settled(page);
    check(await launchPrompt.isVisible(), `${JSON.stringify(key)} on the focused Allow allowed the launch`);
  }
  check(JSON.stringify(await stored('kv.approved')) === approvedBefore, 'a key press stored the launch as approved');
  await launchPrompt.getByRole('button', { name: 'Cancel' }).click();
  await response.getByText('Not started.').waitFor();
  await settled(page);
  check((await stored('kv.history')).length === historyBefore, 'a refused launch was logged');

  // An MCP request with the Accept header MCP servers over HTTP ask for is a call, not a
  // stream: the button reads Call, and the tool's answer shows as the response.
  await open('Remote');
  await button('Call').click();
  await response.getByText(/^Status: 200 /).waitFor();
  await response.getByText(/hello from the page/).first().waitFor();
  check(await response.getByText('Messages', { exact: true }).count() === 0 &&
        await button('Connect').count() === 0, 'the MCP call was taken for a stream');

  // The response's header row with every item shown (tests and logs with their badges, the
  // figures, Save as example), in the narrow main column of 1100 px with the AI helper open and
  // at 1440 px: each item on one line, none past the column.
  await open('Greeting');
  await button('Send').click();
  await response.getByText(/^Status: 200 OK$/).waitFor();
  await page.getByRole('banner').getByRole('button', { name: 'AI', exact: true }).click();
  const headerItems = {
    Body: response.getByRole('button', { name: 'Body', exact: true }),
    Headers: response.getByRole('button', { name: 'Headers', exact: true }),
    'Test Results': response.getByRole('button', { name: /^Test Results/ }),
    Logs: response.getByRole('button', { name: /^Logs/ }),
    Status: response.getByText(/^Status: /), Time: response.getByText(/^Time: /),
    Size: response.getByText(/^Size: /), 'Save as example': response.getByRole('button', { name: 'Save as example' }),
  };
  for (const size of [{ width: 1100, height: 750 }, { width: 1440, height: 900 }]) {
    await page.setViewportSize(size);
    await settled(page);
    const column = await response.boundingBox();
    for (const [name, item] of Object.entries(headerItems)) {
      const lines = await item.evaluate(textLines);
      const box = await item.boundingBox();
      check(lines === 1, `at ${size.width} px "${name}" takes ${lines} lines`);
      check(box.x + box.width <= column.x + column.width, `at ${size.width} px "${name}" runs past the column`);
    }
  }
  await page.setViewportSize({ width: 1100, height: 750 });
  await page.getByRole('complementary', { name: 'AI helper' }).getByRole('button', { name: 'Close AI helper' }).click();

  // Long bodies are drawn whole and wrapped as a short one is: a copy of everything holds the
  // body as it is (no line breaks added, no character split), find reaches a word near its end,
  // and no row scrolls sideways.
  // A character split in two reaches the clipboard as lone halves, or as U+FFFD in their place.
  const split = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]|\ufffd/;
  for (const [name, text] of [['line', shortLine], ['long', longBodies['/long']], ['emoji', longBodies['/emoji']]]) {
    await open(name);
    await button('Send').click();
    await response.getByText(/^Status: 200 OK$/).waitFor();
    const view = response.getByRole('document', { name: 'Response body' });
    await view.click({ position: { x: 40, y: 12 } });
    await page.keyboard.press('Control+a');
    await page.keyboard.press('Control+c');
    const copied = await page.evaluate(() => navigator.clipboard.readText());
    check(copied.includes(text), `${name}: the copy (${copied.length} characters) does not hold the body ` +
          `(${text.length}) as it is`);
    check(!split.test(copied), `${name}: the copy splits a character in two`);
    // Select-all with the focus in the body takes the body alone, as a text view does.
    check(copied === text, `${name}: Control-A selected more than the body: the copy of ` +
          `${copied.length} characters ends ${JSON.stringify(copied.slice(-40))}`);
    if (text.includes(kNeedle)) {
      check(await page.evaluate((word) => { getSelection().removeAllRanges(); return window.find(word); }, kNeedle),
            `${name}: find does not reach "${kNeedle}"`);
    }
    const sideways = await view.evaluate((box) => box.scrollWidth - box.clientWidth);
    check(sideways <= 1, `${name}: the body scrolls ${sideways} px sideways`);
  }
  await page.evaluate(() => getSelection().removeAllRanges());

  // A 20 MB body is cut for display and the page keeps answering. Measured in a second page
  // whose bridge is not routed through the test, since relaying 20 MB costs the relay seconds;
  // it opens the same folder from local storage.
  const plain = await context.newPage();
  const plainProblems = watchProblems(plain);
  await plain.addInitScript(watchPage);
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
  if (bench) await runBench(plain, plainResponse, url);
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
  // Closed, the browser has written its web storage to the profile's files.
  await context.close();
  const leaked = filesHolding(join(scratch, 'profile'), kUrlPassword);
  check(leaked.length === 0, `the address password is in the profile: ${leaked.join(', ')}`);
  console.log('send test passed');
} catch (error) {
  console.error(`error: ${error.stack ?? error.message}`);
  const shown = await page?.locator('body').innerText({ timeout: 2000 }).catch(() => '');
  if (shown) console.error(`the page showed:\n${shown.slice(0, 3000)}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  await bareChromium?.close();
  nginx?.kill('SIGTERM');
  server.close();
  echo.close();
  mcpServer.kill('SIGTERM');
  stopHost(host);
  if (process.exitCode !== 1) rmSync(scratch, { recursive: true, force: true });
}

// How many lines the text of `element` takes, in the page: its text pieces grouped by their
// tops, a line apart.
function textLines(element) {
  const tops = [];
  const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
  for (let node = walker.nextNode(); node; node = walker.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(node);
    for (const rect of range.getClientRects()) if (rect.width > 0) tops.push(rect.top);
  }
  tops.sort((a, b) => a - b);
  return tops.filter((top, i) => i === 0 || top - tops[i - 1] > 6).length;
}

// The files below `dir` whose bytes hold `text`.
function filesHolding(dir, text) {
  return readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((entry) => entry.isFile())
    .map((entry) => join(entry.parentPath ?? entry.path, entry.name))
    .filter((file) => readFileSync(file).includes(text));
}

// Installs window.__pressed() in the page: it resolves with what the page shows when the next
// press of Send (a click, or Enter with a key held) sends its request out (`request`), and in
// the first frame drawn after the press (`frame`): the send button's text and state, whether
// the waiting panel is up, and the status, if any. The frame is asked for in the press's own
// event, before the interface handles it.
function watchPress() {
  const shown = () => {
    const send = [...document.querySelectorAll('button')].find((b) => ['Send', 'Sending…'].includes(b.textContent));
    const response = document.querySelector('section[aria-label="Response"]');
    const status = [...response.querySelectorAll('span')].map((s) => s.textContent).find((t) => t.startsWith('Status: '));
    return { button: send?.textContent, disabled: send?.disabled, status: status ?? null,
             waiting: response.textContent.includes('Waiting for response…') };
  };
  let seen = null;
  let resolve = () => {};
  const look = (when) => {
    if (seen === null || seen[when]) return;
    seen[when] = shown();
    if (seen.request && seen.frame) resolve(seen);
  };
  const sendOf = WebSocket.prototype.send;
  WebSocket.prototype.send = function send(data) {
    if (String(data).includes('"cmd":"send_request"')) look('request');
    return sendOf.call(this, data);
  };
  const onPress = (event) => {
    if (seen !== null || (event.type === 'keydown' && event.key !== 'Enter')) return;
    seen = {};
    requestAnimationFrame(() => look('frame'));
  };
  window.addEventListener('click', onPress, true);
  window.addEventListener('keydown', onPress, true);
  // Bounded: a press that never sends, or a page that draws no frame, fails the check instead
  // of holding the test.
  window.__pressed = (limit) => new Promise((done) => {
    seen = null;
    resolve = done;
    setTimeout(() => done({ request: null, frame: null, ...seen }), limit);
  });
}

// What the benchmarks read in a page: every long task, when the page last sent, and when its
// last message and a body's answer arrived.
function watchPage() {
  window.__longest = 0;
  window.__tasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) {
      window.__longest = Math.max(window.__longest, entry.duration);
      window.__tasks.push({ start: entry.startTime, ms: entry.duration });
    }
  }).observe({ type: 'longtask', buffered: true });
  const Native = window.WebSocket;
  window.WebSocket = class extends Native {
    constructor(...args) {
      super(...args);
      const send = this.send;
      this.send = (data) => {
        window.__sentAt = performance.now();
        send.call(this, data);
      };
      this.addEventListener('message', (event) => {
        window.__lastAnswerAt = performance.now();
        // A body's answer arrives with its first message: the whole answer, or its envelope
        // and the first of the body's pieces.
        const { length } = event.data;
        if (length > 1_000_000 || (length > 100_000 && event.data.startsWith('{"detached":'))) {
          window.__bigAnswerAt = performance.now();
        }
      });
    }
  };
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
// after the status row appears; and the 5 MB JSON answer from its arrival to its display, with
// every long task until it is shown and scrolled. Both in `page`, which Playwright drives, and
// again in a Chromium without a DevTools client watching its network (bare.mjs), whose figures
// are the page's own.
async function runBench(page, response, url) {
  const target = await startNginx();
  await page.getByTitle('New tab').click();
  const driven = {
    evaluate: (fn, arg) => page.evaluate(fn, arg),
    setUrl: (address) => page.getByRole('textbox', { name: 'URL' }).fill(address),
    focusUrl: () => page.getByRole('textbox', { name: 'URL' }).click(),
    press: () => page.keyboard.press('Control+Enter'),
    openFive: async () => {
      await page.getByTitle('Five.kv.yaml').click();
      await eventually(async () => (await page.getByRole('textbox', { name: 'Request name' }).inputValue()) === 'Five',
                       'Five did not open');
    },
    send: () => page.getByRole('button', { name: 'Send', exact: true }).click(),
    scroll: async () => {
      await response.getByRole('document', { name: 'Response body' }).hover();
      for (let i = 0; i < kScrolls; i++) await page.mouse.wheel(0, 600);
    },
  };
  const how = 'driven by Playwright, which copies every WebSocket message to itself';
  await timeKeySends(driven, target, how);
  if (tracing) await traceKeySends(driven, target, await page.context().newCDPSession(page));
  await driven.openFive();
  await timeFive(driven, how);
  if (tracing) await traceFive(driven, await page.context().newCDPSession(page));

  const bare = await openBarePage(url);
  const bareHow = 'in a Chromium no DevTools client watches the network of';
  await timeKeySends(bare, target, bareHow);
  if (tracing) await traceKeySends(bare, target, bareChromium.cdp);
  await bare.openFive();
  // One send first, not counted: the first send of a long body in a fresh page also compiles
  // the interface's code for it (Preact's first render of the response took 65-100 ms there),
  // which the driven page did in the sends before its figures.
  await showFive(bare);
  await timeFive(bare, bareHow);
  if (tracing) await traceFive(bare, bareChromium.cdp);
}

// Control-Enter in the URL field through `driver` until the status is drawn, kBenchSends times,
// with the figures printed: from the key to the call sent, to the answer in the page, to the
// status on the page and to the frame after it. The sends go to `target` and to a missing page
// beside it by turns, so each one's status differs from the one before and is seen when it
// comes, whether or not the page cleared the last one first.
async function timeKeySends(driver, target, how) {
  const steps = { sent: [], answered: [], status: [], frame: [] };
  let missed = 0;
  for (let i = 0; i < kBenchSends; i++) {
    const took = await sendKey(driver, ...turn(target, i));
    if (took === null) {
      missed++;
      continue;
    }
    for (const [step, ms] of Object.entries(took)) steps[step].push(ms);
  }
  const figure = (step) => `${median(steps[step]).toFixed(1)}`;
  console.log(`bench: Control-Enter to the status drawn, nginx on loopback, ${how}: median ` +
              `${figure('frame')} ms over ${kBenchSends} (min ${Math.min(...steps.frame).toFixed(1)}, max ` +
              `${Math.max(...steps.frame).toFixed(1)}; goal 20 ms); medians from the key: the call sent ` +
              `${figure('sent')}, the answer in the page ${figure('answered')}, the status on the page ` +
              `${figure('status')}, the next frame ${figure('frame')} ms; ${missed} sends not timed`);
}

// The address and the status of the send numbered `i`: `target` and a missing page by turns.
function turn(target, i) {
  return i % 2 === 0 ? [target, '200 OK'] : [new URL('missing.json', target).href, '404 Not Found'];
}

async function traceKeySends(driver, target, cdp) {
  const stop = await startTrace(cdp);
  for (let i = 0; i < 6; i++) await sendKey(driver, ...turn(target, i));
  console.log(`bench: six traced Control-Enter sends' tasks of 8 ms or more (self times in ms):\n  ` +
              describeTasks(longTasks(await stop(), 8)).join('\n  '));
}

// One Control-Enter in the URL field holding `address`, timed until `status` shows; null when
// it did not show in time. The page watches for the key before it is pressed, once the page
// has drawn the address.
async function sendKey(driver, address, status) {
  await driver.setUrl(address);
  await driver.focusUrl();
  await driver.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0))));
  await driver.evaluate(({ limit, shown }) => { window.__keyed = new Promise((resolve) => {
    setTimeout(() => resolve(null), limit);
    let start = 0;
    const onKey = (event) => {
      if (event.key !== 'Enter') return;
      start = performance.now();
      window.removeEventListener('keydown', onKey, true);
    };
    window.addEventListener('keydown', onKey, true);
    const seen = () => [...document.querySelectorAll('section[aria-label="Response"] span')]
      .some((s) => s.textContent === `Status: ${shown}`);
    const observer = new MutationObserver(() => {
      if (start === 0 || !seen()) return;
      observer.disconnect();
      const at = performance.now();
      requestAnimationFrame(() => resolve({
        sent: window.__sentAt - start, answered: window.__lastAnswerAt - start,
        status: at - start, frame: performance.now() - start,
      }));
    });
    observer.observe(document.body, { subtree: true, childList: true, characterData: true });
  }); }, { limit: kSendLimitMs, shown: status });
  await driver.press();
  return driver.evaluate(() => window.__keyed);
}

// One more send of the 5 MB answer, traced through `cdp`, with its long tasks broken down.
async function traceFive(driver, cdp) {
  const stop = await startTrace(cdp);
  await showFive(driver);
  console.log(`bench: a traced 5 MB round's tasks of 50 ms or more (self times in ms):\n  ` +
              describeTasks(longTasks(await stop())).join('\n  '));
}

// The interface in a Chromium of its own that no DevTools client watches the network of, with
// the test's folder open and a new tab; as a driver for sendKey and showFive.
async function openBarePage(url) {
  const bare = await openBare(url, join(scratch, 'bare'), watchPage);
  bareChromium = bare;
  await bare.evaluate((dir) => localStorage.setItem('kv.dir', JSON.stringify(dir)), collection);
  await bare.reload();
  await eventually(() => bare.evaluate(() => document.querySelector('[title="Five.kv.yaml"]') !== null),
                   'the folder did not open in the bare page');
  await bare.evaluate(() => document.querySelector('[title="New tab"]').click());
  return {
    evaluate: bare.evaluate,
    // Typed as the field's own handler hears typing.
    setUrl: async (address) => {
      await bare.evaluate((text) => {
        const field = document.querySelector('input[aria-label="URL"]');
        field.value = text;
        field.dispatchEvent(new Event('input', { bubbles: true }));
      }, address);
      await eventually(() => bare.evaluate((text) => document.querySelector('input[aria-label="URL"]')?.value === text, address),
                       'the URL did not take in the bare page');
    },
    focusUrl: () => bare.evaluate(() => document.querySelector('input[aria-label="URL"]').focus()),
    press: () => bare.press('Enter', { control: true }),
    openFive: () => eventually(() => bare.evaluate(() => {
      document.querySelector('[title="Five.kv.yaml"]')?.click();
      return document.querySelector('input[aria-label="Request name"]')?.value === 'Five';
    }), 'Five did not open in the bare page'),
    send: () => bare.evaluate(() => [...document.querySelectorAll('button')]
      .find((b) => b.textContent === 'Send').click()),
    scroll: async () => {
      const { x, y } = await bare.evaluate(() => {
        const box = document.querySelector('[aria-label="Response body"]').getBoundingClientRect();
        return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
      });
      for (let i = 0; i < kScrolls; i++) await bare.wheel(x, y, 600);
    },
  };
}

// kFiveRounds sends of the 5 MB answer through `driver`, with their figures printed.
async function timeFive(driver, how) {
  const rounds = [];
  for (let i = 0; i < kFiveRounds; i++) rounds.push(await showFive(driver));
  const longest = rounds.map((r) => Math.max(0, ...r.tasks.map((t) => t.ms)));
  const figures = (key) => `median ${Math.round(median(rounds.map((r) => r[key])))} ms ` +
    `(${rounds.map((r) => Math.round(r[key])).join(', ')})`;
  console.log(`bench: 5 MB JSON shown, ${how}; to the next frame over ${kFiveRounds} sends: from its ` +
              `arrival in the page (its first message) ${figures('drawn')}, goal 200 ms; from its last ` +
              `message ${figures('whole')}; from the click ${figures('total')}; longest task from the ` +
              `click until shown and scrolled: median ${Math.round(median(longest))} ms ` +
              `(${longest.map(Math.round).join(', ')}; goal none over 50 ms)`);
  for (const [i, r] of rounds.entries()) {
    console.log(`  round ${i + 1}: tasks over 50 ms at ms after the click: ` +
                (r.tasks.map((t) => `${Math.round(t.start - r.clicked)}+${Math.round(t.ms)}`).join(' ') || 'none'));
  }
}

// One send of the 5 MB answer through `driver` (evaluate, send, scroll): when it reached the page
// and the frame after its body was shown, and every long task from the click until the body was
// shown and scrolled through.
async function showFive(driver) {
  const shown = driver.evaluate((limit) => new Promise((resolve) => {
    setTimeout(() => resolve(null), limit);
    const body = () => document.querySelector('[aria-label="Response body"]');
    // The send clears the last body first; only a body shown after that counts.
    let cleared = !body();
    const observer = new MutationObserver(() => {
      if (!body()) cleared = true;
      if (!cleared || !body()) return;
      observer.disconnect();
      requestAnimationFrame(() => resolve({ at: performance.now(), last: window.__lastAnswerAt }));
    });
    observer.observe(document.body, { subtree: true, childList: true });
  }), kBigBodyLimitMs);
  const clicked = await driver.evaluate(() => { window.__tasks = []; return performance.now(); });
  await driver.send();
  const drawn = await shown;
  check(drawn !== null, 'the 5 MB body was not shown');
  const { at, last } = drawn;
  const arrived = await driver.evaluate(() => window.__bigAnswerAt);
  await driver.scroll();
  await new Promise((resolve) => setTimeout(resolve, 300));
  const tasks = await driver.evaluate((from) => window.__tasks.filter((t) => t.start >= from), clicked);
  return { clicked, drawn: at - arrived, whole: at - last, total: at - clicked, tasks };
}
