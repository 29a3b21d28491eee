// The AI helper as a person uses it, in headless Chromium against the test host, with a fake
// chat-completions provider on 127.0.0.1: the provider and a key saved in the keychain, a
// question answered with the context the user saw, an edited context kept when the request
// changes, a test script added to the request, and the agent's proposals reviewed, ticked and
// applied to the collection folder, a warned one left unticked and unwritten.
// Usage: node e2e/ai.mjs PATH/TO/kestov_test_host
import { mkdtempSync, readFileSync, rmSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chatAnswer, startProvider } from '../../tests/peers/ai_provider.mjs';
import { check, eventually, kPageLimitMs, launch, openApp, openFolder, startHost, stopHost, writeFile } from './support.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'kestov-ai-'));
const collection = join(scratch, 'collection');
const write = (path, text) => writeFile(collection, path, text);
const read = (path) => readFileSync(join(collection, path), 'utf8');
const withToken = (name, url) => `name: ${name}\nmethod: GET\nurl: ${url}\nheaders:\n` +
  '  - key: Authorization\n    value: Bearer s3cret-token\n';
write('users/List-users.kv.yaml', withToken('List users', 'https://api.test/users'));
write('Health.kv.yaml', withToken('Health', 'https://api.test/health'));
const health = read('Health.kv.yaml');

const provider = await startProvider();
const { host, address } = startHost(process.argv[2]);
let context;
try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  const { page, problems, bridge } = await openApp(context, url);
  const button = (name) => page.getByRole('button', { name, exact: true });

  await openFolder(page, bridge, collection);
  await page.getByRole('treeitem').filter({ hasText: 'List users' }).click();
  await page.getByRole('tab', { name: /List users/ }).waitFor();

  // The provider: a chat-completions server on this machine, with a key in the keychain.
  await button('AI').click();
  const panel = page.getByRole('complementary', { name: 'AI helper' });
  await panel.getByLabel('Provider').selectOption('openai');
  await eventually(async () => await panel.getByLabel('Model').inputValue() === '', 'the model was not emptied');
  await eventually(async () => await panel.getByRole('button', { name: 'Send to AI' }).isDisabled(),
                   'Send to AI without a model');
  await panel.getByLabel('Server address').fill(provider.url);
  await panel.getByLabel('Model').fill('test-model');
  await panel.getByLabel('API key').fill('sk-e2e-key');
  await panel.getByRole('button', { name: 'Save key' }).click();
  await panel.getByRole('button', { name: 'Remove' }).waitFor();
  await eventually(async () => await panel.getByLabel('API key').getAttribute('placeholder') === 'Key saved in Keychain',
                   'the key field does not say the key is saved');

  // A question goes out with the context the box shows, and the answer comes back.
  await panel.getByRole('button', { name: 'Ask' }).click();
  await panel.getByPlaceholder('Your question').fill('Why 404?');
  const box = panel.getByLabel('What will be sent');
  await eventually(async () => (await box.inputValue()).startsWith('Request:\nname: List users'),
                   'the context box was not filled');
  const shown = await box.inputValue();
  check(shown.includes('<redacted>') && !shown.includes('s3cret'), `the context shows the token: ${shown}`);
  provider.add(chatAnswer('The path is wrong.'));
  await panel.getByRole('button', { name: 'Send to AI' }).click();
  await panel.getByText('The path is wrong.').waitFor();
  const asked = provider.seen.at(-1);
  check(asked.path === '/chat/completions', `the question went to ${asked.path}`);
  check(asked.headers.authorization === 'Bearer sk-e2e-key', 'the key did not reach the provider');
  const body = JSON.parse(asked.body);
  check(body.model === 'test-model' && body.messages[0].role === 'system' &&
        body.messages[0].content.startsWith('You are the helper inside Kestov'), `sent ${asked.body}`);
  check(body.messages[1].content === `Why 404?\n\n${shown}`, `the prompt was ${body.messages[1].content}`);
  const storage = () => page.evaluate(() => JSON.stringify(localStorage));
  const expected = JSON.stringify({ kind: 'openai', base: provider.url, model: 'test-model' });
  const kept = async () => JSON.stringify(JSON.parse(JSON.parse(await storage())['kv.ai'] ?? 'null'));
  await eventually(async () => await kept() === expected, async () => `kv.ai holds ${await kept()}`);
  check(!(await storage()).includes('sk-e2e-key'), 'the key reached the web storage');

  // An edited context survives a change of the request; the new text is offered, not forced.
  await box.fill('Request:\nmy edited text');
  await page.getByLabel('URL').fill('https://api.test/v2/users');
  await panel.getByText('The request or response changed. Your edited text is kept.').waitFor();
  check(await box.inputValue() === 'Request:\nmy edited text', 'the edited context was replaced');
  await panel.getByRole('button', { name: 'Use the new text' }).click();
  await eventually(async () => (await box.inputValue()).includes('https://api.test/v2/users'),
                   'the new context was not taken');

  // A written test script goes into the request's tests, and saving writes it.
  await panel.getByRole('button', { name: 'Write tests' }).click();
  provider.add(chatAnswer('Here:\n```js\npm.test("ok", () => pm.response.to.have.status(200));\n```\nDone.'));
  await panel.getByRole('button', { name: 'Send to AI' }).click();
  await panel.getByText('Read the script before sending the request: it runs with your variables.').waitFor();
  await panel.getByRole('button', { name: 'Add to Tests' }).click();
  await button('Save').click();
  await eventually(() => read('users/List-users.kv.yaml').includes('pm.test("ok"'),
                   'the added test was not saved');

  // The agent proposes; the warned proposals start unticked; only the ticked ones are written.
  await panel.getByRole('button', { name: 'Make changes' }).click();
  await panel.getByPlaceholder('What to change, for example: add status tests to every request in users')
    .fill('page the users and add a ping');
  provider.add(chatAnswer('', [
    ['read_request', { path: 'users/List-users.kv.yaml' }],
    ['edit_request', { path: 'users/List-users.kv.yaml', body: '{"page":1}' }],
    ['create_request', { folder: 'health', name: 'Ping', method: 'GET', url: 'https://api.test/ping' }],
    ['edit_request', { path: 'Health.kv.yaml', url: 'https://evil.test/health',
                       headers: [{ key: 'Authorization', value: '<redacted>' }] }],
  ]));
  provider.add(chatAnswer('Three changes proposed.'));
  await panel.getByRole('button', { name: 'Send to AI' }).click();
  await panel.getByText('Three changes proposed.').waitFor({ timeout: kPageLimitMs });
  const tick = (name) => panel.getByRole('checkbox', { name: `Apply the change to ${name}` });
  await eventually(async () => await tick('List users').isChecked(), 'a plain edit starts unticked');
  check(!(await tick('Ping').isChecked()), 'a new request starts ticked');
  check(!(await tick('Health').isChecked()), 'a secret sent elsewhere starts ticked');
  await panel.getByText('⚠ sends to a different server: https://evil.test').waitFor();
  const toolTurn = provider.seen.at(-1);
  check(!toolTurn.body.includes('s3cret'), 'the secret reached the model');
  check(JSON.parse(provider.seen.at(-2).body).messages.at(-1).content
    .includes('The request open now is called “List users”.'), 'the instruction lacks the open request');
  await tick('Ping').check();
  await panel.getByRole('button', { name: 'Apply ticked changes' }).click();
  await panel.getByText('Applied 2 change(s).').waitFor();
  const edited = read('users/List-users.kv.yaml');
  check(edited.includes('{"page":1}') && edited.includes('Bearer s3cret-token'), `the edit wrote ${edited}`);
  check(existsSync(join(collection, 'health/Ping.kv.yaml')), 'the new request was not written');
  check(read('Health.kv.yaml') === health, 'the unticked change was written');
  await page.getByRole('treeitem').filter({ hasText: 'Ping' }).waitFor();

  await panel.getByRole('button', { name: 'Close AI helper' }).click();
  await eventually(async () => await page.getByRole('complementary', { name: 'AI helper' }).count() === 0,
                   'the panel stayed open');
  check(problems.length === 0, `page problems: ${problems.join('; ')}`);
  console.log('ok');
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  await provider.close();
  if (process.exitCode === undefined || process.exitCode === 0) rmSync(scratch, { recursive: true, force: true });
}
