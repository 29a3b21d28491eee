// The request editor as a person uses it, in headless Chromium against the test host with a
// temporary collection: query parameters and the address kept in step both ways, path
// variables, headers with their badge, switching body kinds (and what each switch keeps), a
// save and a reopen that shows the request unchanged, a GraphQL schema fetched from a local
// server, global variables, and an MCP request's tool list from server-everything started as
// a local program.
// Usage: node e2e/editor.mjs PATH/TO/kestov_test_host
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, eventually, freePort, kPageLimitMs, launch, openApp, openFolder, settled, startHost, stopHost,
         watchTyping, writeFile as write } from './support.mjs';

// The editor's wait before it asks the browser-login status (web/src/editor/oauth.tsx).
const kStatusDelayMs = 400;

const scratch = mkdtempSync(join(tmpdir(), 'kestov-editor-'));
// Also when a peer fails to start before the test begins (the host ends with our stdin).
process.on('exit', () => rmSync(scratch, { recursive: true, force: true }));
const { host, address, onLine } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
const peers = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'tests', 'peers');
const everything = join(peers, 'node_modules', '@modelcontextprotocol', 'server-everything', 'dist', 'index.js');
let context;

// A GraphQL server on loopback answering every POST with the real executor over a small schema.
const { buildSchema, graphql } = createRequire(join(peers, 'package.json'))('graphql');
const schema = buildSchema(`
  type User { id: ID!, name: String }
  type Query { users(first: Int): [User!]!, version: String }
  type Mutation { rename(id: ID!, name: String!): User }
`);
const server = createServer((req, res) => {
  let text = '';
  req.on('data', (chunk) => { text += chunk; });
  req.on('end', async () => {
    const { query, variables } = JSON.parse(text || '{}');
    const answer = await graphql({ schema, source: query ?? '', variableValues: variables });
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify(answer));
  });
});
const listen = (peer) => new Promise((resolve) => {
  peer.listen(0, '127.0.0.1', () => resolve(peer.address().port));
});
const graphqlPort = await listen(server);

// An authorization server for the browser login: /authorize sends the browser straight back
// with a code, /token hands out a token for it.
const tokenForms = [];
const authServer = createServer((req, res) => {
  const at = new URL(req.url, 'http://127.0.0.1');
  if (at.pathname === '/authorize') {
    const back = new URL(at.searchParams.get('redirect_uri'));
    back.searchParams.set('code', 'code-1');
    back.searchParams.set('state', at.searchParams.get('state') ?? '');
    res.writeHead(302, { Location: back.href });
    res.end();
    return;
  }
  let text = '';
  req.on('data', (chunk) => { text += chunk; });
  req.on('end', () => {
    tokenForms.push(Object.fromEntries(new URLSearchParams(text)));
    res.setHeader('Content-Type', 'application/json');
    res.end(JSON.stringify({ access_token: 'token-1', token_type: 'Bearer', expires_in: 3600 }));
  });
});
const authPort = await listen(authServer);
const redirectPort = await freePort();
// The browser the host opens pages in: this test, which follows the authorization page's
// redirect back to the login's listener while `browsing` is on.
let browsing = true;
const opened = [];
onLine(async (line) => {
  if (!line.startsWith('open ')) return;
  opened.push(line.slice(5));
  if (!browsing) return;
  const authorize = await fetch(line.slice(5), { redirect: 'manual' }).catch(() => null);
  const location = authorize?.headers.get('location');
  if (location) await fetch(location).catch(() => {});
});

const collection = join(scratch, 'collection');
write(collection, 'protos/greet.proto', `syntax = "proto3";
package demo;
service Greeter {
  rpc Hello (HelloRequest) returns (HelloReply);
  rpc Chat (stream HelloRequest) returns (stream HelloReply);
}
message HelloRequest { string name = 1; int32 times = 2; }
message HelloReply { string text = 1; }
`);
write(collection, 'users/Get-user.kv.yaml',
      'name: Get user\nmethod: GET\nurl: https://api.test/users/:id?page=1&sort\n');
// A gRPC request that asks the server for its methods: no .proto file, so its file and the
// request the native side answers with have no `proto`.
write(collection, 'grpc/Reflect.kv.yaml',
      'name: Reflect\nmethod: GRPC\nurl: grpc://127.0.0.1:9\ngrpc:\n  method: demo.Greeter/Hello\n');

try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  const { page, problems, bridge } = await openApp(context, url);
  const button = (name) => page.getByRole('button', { name, exact: true });
  const field = (name) => page.getByLabel(name, { exact: true });
  const editorTab = (name) => page.getByRole('tab', { name: new RegExp(`^${name}`) });
  const urlField = field('URL');
  const values = (name) => field(name).evaluateAll((inputs) => inputs.map((i) => i.value));
  const same = (a, b) => JSON.stringify(a) === JSON.stringify(b);
  const strip = async () => (await page.getByRole('tablist', { name: 'Request parts' }).getByRole('tab')
    .allInnerTexts()).map((t) => t.trim());
  // `field`'s values come to read `expected`, or the failure tells what they read.
  const valuesSoon = (name, expected, message) => eventually(async () => same(await values(name), expected),
    async () => `${message}: ${JSON.stringify(await values(name))}`);
  const valueSoon = (name, expected, message) => eventually(async () => (await field(name).inputValue()) === expected,
    async () => `${message}: ${JSON.stringify(await field(name).inputValue())}`);

  await page.getByText('Open a folder to browse and save requests.').waitFor({ timeout: kPageLimitMs });
  await openFolder(page, bridge, collection);
  await page.getByTitle('users/Get-user.kv.yaml').click();
  await eventually(async () => (await urlField.inputValue()).startsWith('https://api.test/users/:id'),
                   'the request did not open');

  // An HTTP request's strip, and the query read from the address as written.
  await eventually(async () => same(await strip(), ['Params', 'Authorization', 'Headers', 'Body',
                                                    'Pre-request Script', 'Tests', 'Settings', 'Globals']),
                   async () => `the strip reads ${JSON.stringify(await strip())}`);
  await valuesSoon('Parameter', ['page', 'sort', ''], 'the parameters read');

  // Grid to address: a value, a key with "=", a new row typed into the empty one, a removal.
  await field('Parameter value').first().fill('2');
  await valueSoon('URL', 'https://api.test/users/:id?page=2&sort', 'the address reads');
  await field('Parameter').nth(2).pressSequentially('a=b');
  await eventually(async () => (await urlField.inputValue()).endsWith('?page=2&sort&a%3Db'),
                   async () => `a typed key gave ${await urlField.inputValue()}`);
  await eventually(async () => (await field('Parameter').count()) === 4, 'typing into the empty row made no new empty row');
  await page.getByTitle('Remove').nth(1).click();
  await eventually(async () => (await urlField.inputValue()).endsWith('?page=2&a%3Db'), 'the removal kept sort');

  // Address to grid: typing the address shows its parameters and path variables.
  await urlField.fill('https://api.test/orgs/:org/users/:id?x=1&x=2#top');
  await eventually(async () => same(await values('Parameter'), ['x', 'x', '']), 'duplicate keys did not show');
  await eventually(async () => same(await page.getByRole('region', { name: 'Path Variables' }).locator('code')
    .allInnerTexts(), ['org', 'id']), 'the path variables are not org and id');
  await field('Path value').nth(1).fill('42');
  await field('Path value').first().fill('kestov');
  await field('Parameter').first().fill('');
  await field('Parameter value').first().fill('');
  await valueSoon('URL', 'https://api.test/orgs/:org/users/:id?=&x=2#top', 'emptying a row gave');
  await page.getByTitle('Remove').first().click();
  await valueSoon('URL', 'https://api.test/orgs/:org/users/:id?x=2#top', 'removing the empty row gave');

  // Headers: a new row from the empty one, the badge counting enabled headers with a key.
  await editorTab('Headers').click();
  await field('Header').last().fill('X-Trace');
  await field('Header value').first().fill('on');
  await field('Header').last().fill('X-Off');
  await field('Enabled').nth(1).uncheck();
  await eventually(async () => (await editorTab('Headers').innerText()).replace(/\s/g, '') === 'Headers1',
                   async () => `the headers tab reads ${await editorTab('Headers').innerText()}`);

  // Body kinds: text kept through every switch; form data turns GET into POST; URL-encoded
  // brings its Content-Type header and takes it away again.
  await editorTab('Body').click();
  await field('Request body').fill('name=Ann+B&token={{token}}');
  await field('Body type').selectOption({ label: 'Form data' });
  await eventually(async () => (await field('Method').inputValue()) === 'POST', 'form data left GET');
  await eventually(async () => (await field('Form key').count()) === 2, 'form data did not start with one part');
  check((await page.getByRole('row').getByTitle('Remove').count()) === 0, 'the only part can be removed');
  await field('Body type').selectOption({ label: 'URL-encoded' });
  await valuesSoon('Field key', ['name', 'token', ''], 'the fields read');
  await valuesSoon('Field value', ['Ann B', '{{token}}', ''], 'the fields were not decoded');
  await field('Field value').first().fill('Ann C');
  await editorTab('Headers').click();
  await valuesSoon('Header', ['X-Trace', 'X-Off', 'Content-Type', ''], 'URL-encoded added no header');
  await editorTab('Body').click();
  await field('Body type').selectOption({ label: 'Text' });
  await valueSoon('Request body', 'name=Ann+C&token={{token}}', 'the body text reads');
  await editorTab('Headers').click();
  await valuesSoon('Header', ['X-Trace', 'X-Off', ''], 'switching away kept the Content-Type');

  // A file body from the chooser: inside the folder it is stored relative to it.
  await editorTab('Body').click();
  await field('Body type').selectOption({ label: 'File' });
  bridge.folders.push(join(collection, 'data', 'photo.png'));
  await button('Choose…').click();
  await eventually(async () => (await field('File to send').inputValue()) === 'data/photo.png',
                   'the chosen file is not stored relative to the folder');
  check(bridge.asked.at(-1).title === 'Choose a file to upload' && bridge.asked.at(-1).defaultPath === collection,
        `the chooser was asked ${JSON.stringify(bridge.asked.at(-1))}`);
  await field('Body type').selectOption({ label: 'Text' });

  // Settings and auth, then save: the file holds it all, and a reopened tab shows it unchanged.
  await editorTab('Settings').click();
  await field('Timeout').fill('1500.7');
  await editorTab('Authorization').click();
  await field('Auth type').selectOption({ label: 'Bearer token' });
  await field('Token').fill('{{token}}');
  await page.getByText('Saved in the request file as typed. Use a secret variable such as {{token}}.').waitFor();
  await page.keyboard.press('Control+s');
  await page.getByLabel('unsaved').waitFor({ state: 'detached' });
  const saved = readFileSync(join(collection, 'users/Get-user.kv.yaml'), 'utf8');
  for (const part of ['method: POST', 'X-Off', 'enabled: false', 'kestov', '42', 'timeout_ms: 1500',
                      "token: '{{token}}'", 'name=Ann+C']) {
    check(saved.includes(part), `the saved file lacks ${part}:\n${saved}`);
  }
  await page.getByTitle('Close tab').click();
  await page.getByTitle('users/Get-user.kv.yaml').click();
  await eventually(async () => (await urlField.inputValue()) === 'https://api.test/orgs/:org/users/:id?x=2#top',
                   'the reopened request has another address');
  await editorTab('Params').click();
  await valuesSoon('Path value', ['kestov', '42'], 'the path values did not come back');
  await editorTab('Headers').click();
  await valuesSoon('Header value', ['on', '', ''], 'the header values did not come back');
  check(!(await field('Enabled').nth(1).isChecked()), 'the disabled header came back enabled');
  await editorTab('Body').click();
  await valueSoon('Request body', 'name=Ann+C&token={{token}}', 'the body did not come back');
  await editorTab('Settings').click();
  await valueSoon('Timeout', '1500', 'the timeout did not come back');
  await settled(page);
  check((await page.getByLabel('unsaved').count()) === 0, 'reopening marked the tab unsaved');

  // GraphQL: the schema's root fields listed, and one of them replacing the query.
  await page.getByTitle('New tab').click();
  await urlField.fill(`http://127.0.0.1:${graphqlPort}/graphql`);
  await editorTab('Body').click();
  await field('Body type').selectOption({ label: 'GraphQL' });
  await button('Fetch schema').click();
  const users = page.getByRole('button', { name: 'query users(first: Int): [User!]!' });
  await users.waitFor();
  await page.getByRole('button', { name: 'mutation rename(id: ID!, name: String!): User' }).waitFor();
  await users.click();
  await valueSoon('Query', 'query {\n  users {\n    __typename\n  }\n}', 'the starter reads');
  await urlField.fill(`http://127.0.0.1:${graphqlPort}/nothing`);
  server.removeAllListeners('request');
  server.on('request', (_req, res) => res.end('{"errors":[{"message":"introspection is disabled"}]}'));
  await button('Fetch schema').click();
  await page.getByRole('status').getByText('introspection is disabled').waitFor();
  check(await users.count() === 0, 'a failed fetch kept the old list');

  // The browser-login control asks for the status once, a moment after quick edits settle.
  await editorTab('Authorization').click();
  await field('Auth type').selectOption({ label: 'OAuth 2.0 (browser login)' });
  await page.getByText('Register this redirect URL with the provider.', { exact: false }).waitFor();
  await page.getByRole('status').getByText('Not logged in').waitFor();
  const statusCalls = () => bridge.log.filter((entry) => entry.cmd === 'oauth_status').length;
  const statusAnswers = () => bridge.log.filter((entry) => entry.answer === 'oauth_status').length;
  // The status the control asks once shown; typing must not meet that first wait still running.
  await eventually(async () => statusCalls() >= 1 && statusAnswers() === statusCalls(),
                   'the control never asked the status');
  const before = statusCalls();
  const typing = await watchTyping(page);
  await field('Client ID').pressSequentially('kestov-app', { delay: 40 });
  await eventually(async () => statusCalls() > before, 'no status was asked after the edits');
  // Every wait the typing started has run out; the timer starts after a frame, so a pause of
  // half the wait may already let one through.
  await typing.quiet(2 * kStatusDelayMs + 300);
  await settled(page);
  const pauses = await typing.pauses(kStatusDelayMs / 2);
  check(statusCalls() - before <= 1 + pauses,
        `quick edits asked the status ${statusCalls() - before} times (typing paused ${pauses} times)`);
  await button('Log in').click();
  await eventually(async () => (await button('Log in').count()) === 1 &&
                   !(await page.getByRole('status').getByText(/Finish logging in|Not logged in/).count()),
                   'a failed login shows no message');

  // Where the native side has the browser login: logged in through the test's browser, then
  // out; a login nobody answers is cancelled.
  const loginBuilt = await page.evaluate(() => window.__KESTOV__.invoke('oauth_login', {})
    .then(() => true, (e) => !String(e).startsWith('Command')));
  if (loginBuilt) {
    await field('Authorization URL').fill(`http://127.0.0.1:${authPort}/authorize`);
    await field('Token URL').fill(`http://127.0.0.1:${authPort}/token`);
    await field('Redirect URL').fill(`http://127.0.0.1:${redirectPort}/callback`);
    await button('Log in').click();
    await page.getByRole('status').getByText('Logged in', { exact: true }).waitFor();
    check(tokenForms.length === 1 && tokenForms[0].code === 'code-1' && tokenForms[0].client_id === 'kestov-app',
          `the token request was ${JSON.stringify(tokenForms)}`);
    check(opened.length === 1 && opened[0].startsWith(`http://127.0.0.1:${authPort}/authorize?`),
          `the browser opened ${JSON.stringify(opened)}`);
    await button('Log in again').waitFor();
    await button('Log out').click();
    await page.getByRole('status').getByText('Not logged in').waitFor();
    browsing = false;
    await button('Log in').click();
    await page.getByRole('status').getByText('Finish logging in in your browser…').waitFor();
    await button('Cancel login').click();
    await button('Log in').waitFor();
    check(tokenForms.length === 1, 'a cancelled login asked for a token');
  } else {
    console.log('oauth_login is not built in this tree: the browser login was not tried');
  }

  // Globals go straight to the stored setting.
  await editorTab('Globals').click();
  await button('Add variable').click();
  await field('Global name').fill('base');
  await field('Global value').fill('http://127.0.0.1');
  await eventually(async () => (await page.evaluate(() => localStorage.getItem('kv.vars'))) ===
                   JSON.stringify([{ key: 'base', value: 'http://127.0.0.1' }]), 'the global was not stored');

  // The method follows the address only from GET; a WebSocket request has no scripts.
  await page.getByTitle('New tab').click();
  await urlField.fill('wss://echo.test/socket');
  await eventually(async () => (await field('Method').inputValue()) === 'WS', 'wss:// left GET');
  await eventually(async () => same(await strip(), ['Params', 'Authorization', 'Headers', 'Body', 'Globals']),
                   async () => `the WS strip reads ${JSON.stringify(await strip())}`);

  // A gRPC request: its strip, a .proto file chosen inside the folder (one outside refused),
  // and, where the native side lists methods, one of them chosen with its sample message.
  await field('Method').selectOption('GRPC');
  await urlField.fill('grpc://127.0.0.1:9');
  await eventually(async () => same(await strip(), ['Message', 'Authorization', 'Metadata', 'Service definition',
                                                    'Pre-request Script', 'Tests', 'Globals']),
                   async () => `the gRPC strip reads ${JSON.stringify(await strip())}`);
  await editorTab('Service definition').click();
  bridge.folders.push(join(scratch, 'outside.proto'));
  await button('Choose…').click();
  await page.getByText('The .proto file must be inside the open folder.').waitFor();
  check(await field('Proto file').inputValue() === '', 'a file outside the folder was taken');
  bridge.folders.push(join(collection, 'protos', 'greet.proto'));
  await button('Choose…').click();
  await eventually(async () => (await field('Proto file').inputValue()) === 'protos/greet.proto',
                   'the chosen .proto file is not stored relative to the folder');
  const lists = await page.evaluate(() => window.__KESTOV__.invoke('grpc_methods', {})
    .then(() => true, (e) => !String(e).startsWith('Command')));
  if (lists) {
    await button('Load methods').click();
    const chat = page.getByRole('button', { name: /demo\.Greeter\/Chat/ });
    await chat.waitFor();
    check((await chat.innerText()).includes('bidirectional'), 'the kind of Chat is not shown');
    await page.getByRole('button', { name: /demo\.Greeter\/Hello/ }).click();
    await valueSoon('gRPC method', 'demo.Greeter/Hello', 'the method was not set');
    await editorTab('Message').click();
    await eventually(async () => (await field('gRPC message').inputValue()).includes('"name": ""'),
                     'the sample message is missing');
  } else {
    console.log('grpc_methods is not built in this tree: the method list was not tried');
  }

  // An MCP request: the tool list from server-everything, once its launch is allowed.
  await field('Method').selectOption('MCP');
  await urlField.fill(`node '${everything}' stdio`);
  await editorTab('Tools').click();
  const prompt = page.getByRole('dialog', { name: 'Start a program on your computer?' });
  await button('Load tools').click();
  await prompt.getByRole('button', { name: 'Cancel' }).click();
  await page.getByRole('status').getByText('Not started.').waitFor();
  await button('Load tools').click();
  check((await prompt.locator('pre').first().innerText()).includes(everything),
        'the prompt does not name the program');
  await prompt.getByRole('button', { name: 'Allow' }).click();
  const echo = page.getByRole('button', { name: /^echo/ });
  await echo.waitFor({ timeout: kPageLimitMs });
  check(await echo.getAttribute('title') === 'Use this and its sample arguments', 'the tool has no title');
  await echo.click();
  await valueSoon('MCP tool', 'echo', 'choosing the tool did not set it');
  await editorTab('Arguments').click();
  await eventually(async () => (await field('Tool arguments').inputValue()).includes('message'),
                   'the sample arguments are missing');

  // The saved gRPC request without a .proto file shows its service definition, the field empty.
  await page.getByTitle('grpc/Reflect.kv.yaml').click();
  await valueSoon('gRPC method', 'demo.Greeter/Hello', 'the saved gRPC request did not open');
  await editorTab('Service definition').click();
  await valueSoon('Proto file', '', 'the proto field of a request without one');
  check(await button('Load methods').isEnabled(), 'a request with an address cannot load methods');

  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
  console.log('editor browser test passed');
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  server.close();
  authServer.close();
  stopHost(host);
  rmSync(scratch, { recursive: true, force: true });
}
