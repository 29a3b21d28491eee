// The Account dialog as a person uses it, in headless Chromium against the test host, with a
// fake team account server on 127.0.0.1 (tests/peers/account_server.mjs): signing in, the
// people of a team with their roles, a role change, an invite code, a teammate's team seen as
// an editor, joining with a code, creating a team, changing the password and signing out; no
// session token ever reaches the page's storage; the dialog's parts stand one under another.
// Usage: node e2e/account.mjs PATH/TO/kestov_test_host
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startAccountServer } from '../../tests/peers/account_server.mjs';
import { check, checkStacked, eventually, kPageLimitMs, launch, openApp, settled, startHost, stopHost } from './support.mjs';

const scratch = mkdtempSync(join(tmpdir(), 'kestov-account-'));
const accounts = await startAccountServer();
const ana = accounts.addUser('Ana', 'ana@team.test', 'first password');
const bob = accounts.addUser('Bob', 'bob@team.test', 'bob password');
const carol = accounts.addUser('Carol', 'carol@team.test', 'carol password');
const core = accounts.addTeam('Core', ana.id);
accounts.join(core, bob, 'editor');
const ops = accounts.addTeam('Ops', carol.id);
accounts.join(ops, ana, 'editor');
const design = accounts.addTeam('Design', carol.id);
const designCode = accounts.invite(design, 'viewer');

const { host, address } = startHost(process.argv[2], { XDG_DATA_HOME: join(scratch, 'data') });
let context;
try {
  const url = await address;
  context = await launch(join(scratch, 'profile'));
  const { page, problems, bridge } = await openApp(context, url);
  const header = page.getByRole('banner');
  const dialog = page.getByRole('dialog', { name: 'Account' });
  const button = (name) => dialog.getByRole('button', { name, exact: true });
  const people = (team) => dialog.getByRole('list', { name: `People in ${team}` });

  // Sign in: the form starts on the default server.
  await header.getByRole('button', { name: 'Sign in' }).click();
  await eventually(async () => (await dialog.getByLabel('Server').inputValue()).startsWith('https://'),
                   'the form does not start on the default server');
  await dialog.getByLabel('Server').fill(accounts.url);
  await dialog.getByLabel('Email').fill(ana.email);
  await dialog.getByLabel('Password').fill('first password');
  await button('Sign in').click();
  await dialog.getByText(`${ana.email} · ${accounts.url}`).waitFor({ timeout: kPageLimitMs });
  await header.getByRole('button', { name: /Ana/ }).waitFor();

  // An owner sees every member with a role list, Leave on the own row and Remove on others.
  await people('Core').getByText('bob@team.test').waitFor({ timeout: kPageLimitMs });
  await eventually(async () => await dialog.getByLabel('Role of Ana').inputValue() === 'owner', 'Ana is not shown as owner');
  await eventually(async () => await dialog.getByLabel('Role of Bob').inputValue() === 'editor', 'Bob is not shown as editor');
  const rows = people('Core').getByRole('listitem');
  await eventually(async () => await rows.filter({ hasText: 'Ana' }).getByRole('button', { name: 'Leave' }).count() === 1,
                   'no Leave');
  await eventually(async () => await rows.filter({ hasText: 'Bob' }).getByRole('button', { name: 'Remove' }).count() === 1,
                   'no Remove');

  // A role change reaches the server and the list shows it after reloading.
  await dialog.getByLabel('Role of Bob').selectOption('viewer');
  await eventually(async () => core.members.get(bob.id) === 'viewer', 'the role change did not reach the server');
  await eventually(async () => await dialog.getByLabel('Role of Bob').inputValue() === 'viewer',
                   'the list does not show the new role');

  // An invite code for a viewer, shown once.
  await dialog.getByLabel('Role for the invite').selectOption({ label: 'Can view' });
  await button('Make invite code').click();
  const codeField = dialog.getByLabel('New invite code');
  await codeField.waitFor({ timeout: kPageLimitMs });
  const made = accounts.seen.findLast((call) => call.path === `/api/teams/${core.id}/invites`);
  check(made?.body.role === 'viewer', `the invite was made with ${JSON.stringify(made?.body)}`);
  await eventually(async () => (await codeField.inputValue()).startsWith('inv-'), 'the code field holds no code');
  await dialog.getByText('Send it to one person. It works once, for 7 days, and is not shown again.').waitFor();

  // Each part of the dialog stands under the one before, in the order the dialog lists them.
  await checkStacked({
    'Sign out': button('Sign out'),
    Workspaces: dialog.getByRole('heading', { name: 'Workspaces' }),
    teams: dialog.getByRole('list', { name: 'Workspaces' }),
    'People in Core': dialog.getByRole('heading', { name: 'People in Core' }),
    people: people('Core'),
    'invite row': dialog.getByLabel('Role for the invite'),
    'invite code': codeField,
    'join row': dialog.getByLabel('Invite code to join'),
    'create row': button('Create team'),
    'Change password': dialog.getByText('Change password', { exact: true }),
  }, 'the Account dialog');

  // In a team the user only edits: roles as text, no role lists, no invite row; another team
  // hides the code.
  await button('Ops').click();
  await people('Ops').getByText('carol@team.test').waitFor({ timeout: kPageLimitMs });
  await settled(page);
  check(await codeField.count() === 0, 'the invite code stayed after changing the team');
  check(await dialog.getByLabel('Role of Carol').count() === 0, 'an editor sees role lists');
  check(await button('Make invite code').count() === 0, 'an editor sees the invite row');
  check(await people('Ops').getByRole('button', { name: 'Remove' }).count() === 0, 'an editor may remove');
  await people('Ops').getByRole('listitem').filter({ hasText: 'Carol' }).getByText('owner').waitFor();

  // Joining with a code selects the joined team.
  check(await button('Join').isDisabled(), 'Join is enabled without a code');
  await dialog.getByLabel('Invite code to join').fill(designCode);
  await button('Join').click();
  await people('Design').getByText('ana@team.test').waitFor({ timeout: kPageLimitMs });
  check(design.members.get(ana.id) === 'viewer', 'the join did not reach the server');
  await eventually(async () => await dialog.getByLabel('Invite code to join').inputValue() === '', 'the join code stayed');
  await dialog.getByRole('button', { name: 'Design' }).waitFor();

  // A new team: selected, with its creator alone and no Leave button.
  check(await button('Create team').isDisabled(), 'Create team is enabled without a name');
  await dialog.getByLabel('New team name').fill('Docs');
  await button('Create team').click();
  await people('Docs').getByText('ana@team.test').waitFor({ timeout: kPageLimitMs });
  check(await people('Docs').getByRole('button', { name: 'Leave' }).count() === 0, 'a team of one offers Leave');
  check([...accounts.teams.values()].some((t) => t.name === 'Docs' && t.members.get(ana.id) === 'owner'),
        'the team was not created');

  // The password: a wrong current one fails in the dialog; the right one renews the session,
  // and later calls carry the new token.
  await dialog.getByText('Change password', { exact: true }).click();
  check(await button('Change').isDisabled(), 'Change is enabled with empty fields');
  await dialog.getByLabel('Current password').fill('not it');
  await dialog.getByLabel('New password').fill('second password');
  await button('Change').click();
  await dialog.getByText('the current password is wrong').waitFor({ timeout: kPageLimitMs });
  await dialog.getByLabel('Current password').fill('first password');
  await button('Change').click();
  await dialog.getByText('Password changed. Other computers were signed out.').waitFor({ timeout: kPageLimitMs });
  await eventually(async () => await dialog.getByLabel('Current password').inputValue() === '',
                   'the password fields kept their text');
  check(ana.password === 'second password', 'the password did not change on the server');
  await button('Core').click();
  await people('Core').getByText('bob@team.test').waitFor({ timeout: kPageLimitMs });
  check(accounts.seen.at(-1).authorization === `Bearer ${accounts.issued.at(-1)}`,
        'the call after the change did not carry the new token');

  // Removing asks first: Cancel keeps Bob, OK removes him.
  const bobRow = people('Core').getByRole('listitem').filter({ hasText: 'Bob' });
  const removals = () => accounts.seen.filter((call) => call.method === 'DELETE').length;
  const removalsBefore = removals();
  bridge.confirms.push('Cancel', 'Ok');
  await bobRow.getByRole('button', { name: 'Remove' }).click();
  await eventually(async () => bridge.asked.length > 0, 'Remove asked nothing');
  check(bridge.asked.at(-1).message === 'Remove Bob from “Core”?', `Remove asked ${bridge.asked.at(-1).message}`);
  await settled(page);
  check(core.members.has(bob.id), 'Cancel removed Bob');
  await bobRow.getByRole('button', { name: 'Remove' }).click();
  await eventually(async () => await bobRow.count() === 0, 'Bob is still listed');
  check(!core.members.has(bob.id), 'Bob is still a member on the server');
  // One removal reached the server, the confirmed one: Cancel sent none, not even late.
  check(removals() === removalsBefore + 1, `the server saw ${removals() - removalsBefore} removals`);

  const stored = await page.evaluate(() => JSON.stringify(localStorage));
  for (const token of accounts.issued) check(!stored.includes(token), 'a session token reached local storage');
  check(!stored.includes('second password') && !stored.includes('first password'), 'a password reached local storage');

  // Signing out forgets the server address.
  await dialog.getByRole('button', { name: 'Sign out' }).click();
  await header.getByRole('button', { name: 'Sign in' }).waitFor({ timeout: kPageLimitMs });
  await eventually(async () => await page.evaluate(() => localStorage.getItem('kv.account')) === null,
                   'the address stayed stored');
  check(problems.length === 0, `page problems: ${problems.join('; ')}`);
  console.log('ok');
} finally {
  await context?.close().catch(() => {});
  stopHost(host);
  await accounts.close();
  if (process.exitCode === undefined || process.exitCode === 0) rmSync(scratch, { recursive: true, force: true });
}
