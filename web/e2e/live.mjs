// Two people on two test hosts, each in a browser context of one Chromium, sync one workspace
// through one real `kestov server` started here: each connects its folder with its member
// token, sees the other present on the request they have open, and a comment written by one
// is seen by both; the Live button shows who is online and, once the server is gone, that it
// reconnects; the dialog's parts and the comments panel sit where the window's layout puts them.
// Usage: node e2e/live.mjs PATH/TO/kestov_test_host PATH/TO/kestov
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { check, checkStacked, eventually, kPageLimitMs, launchBrowser, newContext, openApp, openFolder, readAddress, startHost,
         stopHost, tokenColour } from './support.mjs';

const [hostProgram, kestov] = process.argv.slice(2);
const scratch = mkdtempSync(join(tmpdir(), 'kestov-live-'));
const data = join(scratch, 'server');
const member = (name) => execFileSync(kestov, ['server', 'add', data, name, 'editor'],
                                      { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
const tokens = { ana: member('ana'), bob: member('bob') };
const request = 'name: List users\nmethod: GET\nurl: https://api.test/users\n';
for (const name of ['ana', 'bob']) mkdirSync(join(scratch, name), { recursive: true });
writeFileSync(join(scratch, 'ana', 'users.kv.yaml'), request);

const server = spawn(kestov, ['server', 'start', data, '--port', '0'], { stdio: ['ignore', 'pipe', 'inherit'] });
const serverAddress = readAddress(server, createInterface({ input: server.stdout }), /on (ws:\/\/\S+)/,
                                  'the live server');

const hosts = [];
let browser;
let failed = false;
try {
  const address = await serverAddress;
  browser = await launchBrowser();
  const people = {};
  for (const name of ['ana', 'bob']) {
    const started = startHost(hostProgram, { XDG_DATA_HOME: join(scratch, `data-${name}`) });
    hosts.push(started.host);
    const { page, problems, bridge } = await openApp(await newContext(browser), await started.address);
    await openFolder(page, bridge, join(scratch, name));
    people[name] = { page, problems, bridge };
  }

  // Each connects with its own token; bob's empty folder fills from the server.
  for (const name of ['ana', 'bob']) {
    const { page } = people[name];
    await page.getByRole('button', { name: /^Live/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Live collaboration' });
    await dialog.getByText('Not connected').waitFor({ timeout: kPageLimitMs });
    await dialog.getByLabel('Live server address').fill(address);
    await dialog.getByLabel('Member token').fill(`  ${tokens[name]}  `);
    await dialog.getByRole('button', { name: 'Connect', exact: true }).click();
    await dialog.getByText(`Connected as ${name} (editor)`).waitFor({ timeout: kPageLimitMs });
    await dialog.getByRole('button', { name: 'Close' }).click();
  }
  const { page: ana } = people.ana;
  const { page: bob } = people.bob;
  await bob.getByRole('treeitem').filter({ hasText: 'List users' }).waitFor({ timeout: kPageLimitMs });

  // Both open the request: each sees the other there.
  for (const page of [ana, bob]) await page.getByRole('treeitem').filter({ hasText: 'List users' }).click();
  await ana.getByText('bob here').waitFor({ timeout: kPageLimitMs });
  await bob.getByText('ana here').waitFor({ timeout: kPageLimitMs });

  // The Live button: a dot in the good colour and how many are online.
  const liveButton = ana.getByRole('banner').getByRole('button', { name: /^Live/ });
  const dotColour = () => liveButton.locator('.dot').evaluate((dot) => getComputedStyle(dot).backgroundColor);
  await eventually(async () => (await liveButton.innerText()).replace(/\s+/g, ' ').trim() === 'Live 2 online',
                   async () => `the Live button reads ${JSON.stringify(await liveButton.innerText())}`);
  check(await dotColour() === await tokenColour(ana, '--ok'), `the online dot is ${await dotColour()}`);

  // The dialog lists who is present; each of its parts stands under the one before.
  await liveButton.click();
  const liveDialog = ana.getByRole('dialog', { name: 'Live collaboration' });
  const list = liveDialog.getByRole('list', { name: 'People here' });
  await list.getByText('bob').waitFor({ timeout: kPageLimitMs });
  await liveDialog.getByRole('button', { name: 'Show history' }).click();
  await liveDialog.getByText('Nothing has been changed or deleted yet.').waitFor({ timeout: kPageLimitMs });
  await checkStacked({
    status: liveDialog.getByText('Connected as ana (editor)'),
    people: list,
    'Show history': liveDialog.getByRole('button', { name: 'Show history' }),
    versions: liveDialog.getByText('Nothing has been changed or deleted yet.'),
    hint: liveDialog.getByText(/^Saves in this folder reach your team/),
    address: liveDialog.getByLabel('Live server address'),
    token: liveDialog.getByLabel('Member token'),
    Reconnect: liveDialog.getByRole('button', { name: 'Reconnect' }),
  }, 'the Live collaboration dialog');
  await liveDialog.getByRole('button', { name: 'Close' }).click();

  // The Comments button sits in the request's header row, and the panel takes the right-hand
  // slot of the AI helper, framed like it: opening one closes the other.
  const commentsButton = ana.getByRole('button', { name: /^Comments/ });
  const nameBox = await ana.getByLabel('Request name').boundingBox();
  const buttonBox = await commentsButton.boundingBox();
  const middle = buttonBox.y + buttonBox.height / 2;
  check(middle > nameBox.y && middle < nameBox.y + nameBox.height,
        `the Comments button (middle ${middle}) is not in the row of the request name (${nameBox.y}–${nameBox.y + nameBox.height})`);
  const frame = (locator) => locator.evaluate((panel) => {
    const { x, width } = panel.getBoundingClientRect();
    const style = getComputedStyle(panel);
    return JSON.stringify({ x: Math.round(x), width: Math.round(width), border: style.borderTop,
                            radius: style.borderRadius, background: style.backgroundColor });
  });
  const helper = ana.getByRole('complementary', { name: 'AI helper' });
  await ana.getByRole('banner').getByRole('button', { name: 'AI', exact: true }).click();
  const helperFrame = await frame(helper);

  // A comment from ana reaches both, trimmed.
  await commentsButton.click();
  const panel = ana.getByRole('complementary', { name: 'Comments' });
  await panel.getByText('No comments on this request yet.').waitFor();
  await helper.waitFor({ state: 'detached' });
  check(await frame(panel) === helperFrame, `the comments panel is drawn ${await frame(panel)}, the AI helper ${helperFrame}`);
  const urlBox = await ana.getByLabel('URL').boundingBox();
  check((await panel.boundingBox()).x >= urlBox.x + urlBox.width, 'the comments panel is not right of the request');
  await ana.getByRole('banner').getByRole('button', { name: 'AI', exact: true }).click();
  await helper.waitFor();
  check(await panel.count() === 0, 'the comments panel stayed open beside the AI helper');
  await commentsButton.click();
  await panel.getByText('No comments on this request yet.').waitFor();
  const send = panel.getByRole('button', { name: 'Comment', exact: true });
  check(await send.isDisabled(), 'Comment is enabled with an empty draft');
  await panel.getByLabel('New comment').fill('  Check the 404 first  ');
  await send.click();
  await panel.getByText('Check the 404 first').waitFor({ timeout: kPageLimitMs });
  await bob.getByRole('button', { name: /^Comments/ }).click();
  const bobPanel = bob.getByRole('complementary', { name: 'Comments' });
  await bobPanel.getByText('Check the 404 first').waitFor({ timeout: kPageLimitMs });
  check(await bobPanel.getByRole('button', { name: 'Delete comment' }).count() === 0,
        'an editor may delete a teammate’s comment');
  await eventually(async () => (await bob.getByRole('button', { name: /^Comments/ }).innerText()).includes('1'),
                   'the Comments button shows no count');

  for (const name of ['ana', 'bob']) {
    const { problems, page } = people[name];
    const stored = await page.evaluate(() => JSON.stringify(localStorage));
    check(!stored.includes(tokens[name]), `${name}'s token reached local storage`);
    check(problems.length === 0, `page problems for ${name}: ${problems.join('; ')}`);
  }

  // Without its server the session reconnects, and the dot turns to the accent colour.
  server.kill('SIGTERM');
  await eventually(async () => (await liveButton.innerText()).replace(/\s+/g, ' ').trim() === 'Live reconnecting',
                   async () => `the Live button reads ${JSON.stringify(await liveButton.innerText())}`,
                   kPageLimitMs);
  check(await dotColour() === await tokenColour(ana, '--accent'), `the offline dot is ${await dotColour()}`);
  console.log('1 passed, 0 failed');
} catch (failure) {
  failed = true;
  console.error(failure);
  console.log('0 passed, 1 failed');
} finally {
  await browser?.close().catch(() => {});
  for (const host of hosts) stopHost(host);
  server.kill('SIGTERM');
  rmSync(scratch, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
