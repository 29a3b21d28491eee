// The Git panel as a person uses it, in headless Chromium against the test host, on a
// temporary repository with a local bare remote made with the real git: the layouts without a
// folder and outside git, the status, a commit held back by the secret scan and then made, a
// push that reaches the remote, a pull with nothing new, a renamed request's history with the
// diff of its first version, and joining by cloning the remote.
// Usage: node e2e/git.mjs PATH/TO/kestov_test_host
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { check, eventually, kPageLimitMs, launch, openApp, openFolder, startHost, stopHost,
         writeFile as write } from './support.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'kestov-git-'));
// No user or system git configuration of this machine takes part.
const gitEnv = { ...process.env, HOME: scratch, GIT_CONFIG_NOSYSTEM: '1', LC_ALL: 'C' };
const git = (cwd, ...args) => execFileSync('git', args, { cwd, env: gitEnv, encoding: 'utf8' }).trim();

// Long enough that git still sees the renamed file as the same one after its address changed.
const listUsers = (version) => 'name: List users\nmethod: GET\n' +
  `url: https://api.test/${version}/users\nheaders:\n` +
  ['Accept', 'X-Client', 'X-Trace', 'X-Locale'].map((k) => `  - key: ${k}\n    value: kestov-e2e-${k}\n`).join('');

const remote = join(scratch, 'remote.git');
const collection = join(scratch, 'collection');
git(scratch, 'init', '-q', '--bare', '-b', 'main', remote);
git(scratch, 'init', '-q', '-b', 'main', collection);
git(collection, 'config', 'user.name', 'Ana Lima');
git(collection, 'config', 'user.email', 'ana@example.test');
write(collection, 'users/Old.kv.yaml', listUsers('v1'));
git(collection, 'add', '-A');
git(collection, 'commit', '-q', '-m', 'First <b>version</b>');
git(collection, 'mv', 'users/Old.kv.yaml', 'users/List-users.kv.yaml');
write(collection, 'users/List-users.kv.yaml', listUsers('v2'));
git(collection, 'add', '-A');
git(collection, 'commit', '-q', '-m', 'Rename to List users');
git(collection, 'remote', 'add', 'origin', remote);
git(collection, 'push', '-q', '-u', 'origin', 'main');
// What is left to commit: a changed request, a new one, and an environment with a typed-in token.
write(collection, 'users/List-users.kv.yaml', listUsers('v3'));
write(collection, 'Health.kv.yaml', 'name: Health\nmethod: GET\nurl: https://api.test/health\n');
write(collection, 'environments/dev.env.yaml', 'name: dev\nvariables:\n  - key: token\n    value: abc123\n');

const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data'), HOME: scratch,
                                                       GIT_CONFIG_NOSYSTEM: '1' });
let context;
try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  const { page, problems, bridge } = await openApp(context, url);
  const button = (name) => page.getByRole('button', { name, exact: true });
  const row = (text) => page.getByRole('treeitem').filter({ hasText: text });
  const lastAsked = () => bridge.asked.at(-1);

  // No folder yet: the hint and the join block, whose Clone… waits for an address.
  await page.getByRole('button', { name: /^Team/ }).click();
  const empty = page.getByRole('dialog', { name: 'Team (Git)' });
  await empty.getByText('Open a folder to share it with Git, or clone your team’s repository.').waitFor();
  await empty.getByText('Join a team').waitFor();
  check(await empty.getByRole('button', { name: 'Clone…' }).isDisabled(), 'Clone… is enabled without an address');
  await empty.getByRole('button', { name: 'Close' }).click();

  await openFolder(page, bridge, collection);
  await row('Health').waitFor({ timeout: kPageLimitMs });

  // The header shows the branch and the count; the dialog lists the changes and the remote.
  const team = page.getByRole('button', { name: /^Team/ });
  await eventually(async () => (await team.innerText()).includes('main · 3 to commit'),
                   async () => `the Team button reads ${await team.innerText()}`);
  await team.click();
  const dialog = page.getByRole('dialog', { name: 'Team (Git)' });
  await dialog.getByText('Changes to commit').waitFor();
  const changes = () => dialog.getByRole('listitem').allInnerTexts();
  await eventually(async () => JSON.stringify([...await changes()].sort()) === JSON.stringify(
    ['changed users/List-users.kv.yaml', 'new Health.kv.yaml', 'new environments/dev.env.yaml']),
    async () => `the changes read ${JSON.stringify(await changes())}`);
  await dialog.getByTitle(remote).waitFor();
  const commit = dialog.getByRole('button', { name: 'Commit', exact: true });
  check(await commit.isDisabled(), 'Commit is enabled without a message');

  // The scan finds the token; Cancel commits nothing and keeps the message.
  const messageField = dialog.getByPlaceholder('What changed?');
  await messageField.fill('Add health');
  await messageField.press('Enter');
  await dialog.getByText('Nothing was committed. Move the values into secret environment variables.').waitFor();
  check(lastAsked().title === 'Kestov' && lastAsked().kind === 'warning' && lastAsked().buttons === 'OkCancel',
        `the warning was asked ${JSON.stringify(lastAsked())}`);
  check(lastAsked().message.includes('\n\nenvironment dev: `token` is not marked secret\n\nCommit anyway?'),
        `the warning reads ${lastAsked().message}`);
  check(git(collection, 'rev-list', '--count', 'HEAD') === '2', 'a cancelled commit reached git');
  check(await messageField.inputValue() === 'Add health', 'the cancelled commit emptied the message');

  // OK commits every change; the field empties and the status is read again.
  bridge.confirms.push('Ok');
  await commit.click();
  await dialog.getByText('Committed 3 files. Push to share it.').waitFor();
  await dialog.getByText('Nothing to commit').waitFor();
  await eventually(async () => await messageField.inputValue() === '', 'the message stayed after the commit');
  check(git(collection, 'log', '-1', '--format=%s') === 'Add health', 'git has no such commit');

  // Push shows what is ahead and reaches the bare remote; a pull with nothing new says so.
  await dialog.getByRole('button', { name: 'Push 1', exact: true }).click();
  await dialog.getByText('Pushed.').waitFor();
  check(git(scratch, '--git-dir', remote, 'log', '-1', '--format=%s', 'main') === 'Add health',
        'the push did not reach the remote');
  await dialog.getByRole('button', { name: 'Push', exact: true }).waitFor();
  await dialog.getByRole('button', { name: 'Pull', exact: true }).click();
  await dialog.getByText('Already up to date.').waitFor();
  await dialog.getByRole('button', { name: 'Close' }).click();
  await dialog.waitFor({ state: 'detached' });

  // The request's history follows the rename; git's texts show as text, never as markup.
  await row('List users').hover();
  await row('List users').getByTitle('History').click();
  const history = page.getByRole('dialog', { name: 'History of List users' });
  const first = history.getByRole('button', { name: /^First <b>version<\/b>/ });
  await first.waitFor();
  // Each entry is a button that shows its subject, then its author and time.
  const subjects = () => history.getByRole('button', { name: / · / }).evaluateAll(
    (nodes) => nodes.map((n) => n.firstChild.textContent));
  await eventually(async () => JSON.stringify(await subjects()) ===
                   JSON.stringify(['Add health', 'Rename to List users', 'First <b>version</b>']),
                   async () => `the history lists ${JSON.stringify(await subjects())}`);
  check(await history.locator('b').count() === 0, 'a commit subject became markup');
  check((await first.innerText()).includes('Ana Lima · '), `an entry reads ${await first.innerText()}`);
  await first.click();
  await eventually(async () => await first.getAttribute('class') === 'commit active', 'the chosen entry is not marked');
  const added = history.getByLabel('Diff').getByText('+url: https://api.test/v1/users', { exact: true });
  await added.waitFor();
  const diffCall = bridge.log.filter((e) => e.cmd === 'git_diff').at(-1);
  check(diffCall.args.path === 'users/Old.kv.yaml', `the diff was asked for ${JSON.stringify(diffCall.args)}`);

  // That version opens in a tab as an unsaved request, with the note.
  await history.getByRole('button', { name: 'Open this version' }).click();
  await page.getByText('This is an older version. Save to restore it.').waitFor();
  await history.waitFor({ state: 'detached' });
  await eventually(async () => (await page.getByLabel('URL').inputValue()) === 'https://api.test/v1/users',
                   'the older version did not open');

  // A folder outside git offers to start one or to join by cloning; the clone becomes the
  // open folder once the unsaved older version may be dropped.
  const plain = join(scratch, 'plain');
  const clones = join(scratch, 'clones');
  mkdirSync(plain);
  mkdirSync(clones);
  bridge.folders.push(plain);
  bridge.confirms.push('Ok');
  await page.getByTitle(collection, { exact: true }).click();
  await row('Health').waitFor({ state: 'detached' });
  check(lastAsked().message === 'Switching folders discards unsaved changes. Continue?',
        `opening another folder asked ${JSON.stringify(lastAsked())}`);
  await page.getByRole('button', { name: /^Team/ }).click();
  const outside = page.getByRole('dialog', { name: 'Team (Git)' });
  await outside.getByText('This folder is not in Git yet. A shared repository is your team workspace.').waitFor();
  await eventually(async () => await outside.getByRole('button', { name: 'Start Git here' }).isEnabled(),
                   'Start Git here is disabled');
  await outside.getByLabel('Repository address').fill(` ${remote} `);
  bridge.folders.push(clones);
  await outside.getByRole('button', { name: 'Clone…' }).click();
  await outside.waitFor({ state: 'detached' });
  await row('Health').waitFor();
  check(bridge.asked.some((a) => a.kind === 'open' && a.title === 'Clone into which folder?'),
        'the clone did not ask for a folder');
  await eventually(async () => (await page.getByRole('button', { name: /^Team/ }).innerText()).includes('main'),
                   'the cloned folder shows no branch');

  check(problems.length === 0, `the page reported: ${problems.join('; ')}`);
  console.log('git browser test passed');
} catch (error) {
  console.error(`error: ${error.message}`);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  rmSync(scratch, { recursive: true, force: true });
}
