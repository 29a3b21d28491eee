import { describe, expect, it } from 'vitest';
import type { Commit, GitStatus, Request } from '../records';
import {
  FileHistory, GitDialog, branchChoices, diffRows, enabled, kCloneTitle, layout, type GitHost,
  type GitNative, type GitView,
} from './git';

const status = (over: Partial<GitStatus> = {}): GitStatus => ({
  repo: true, branch: 'main', branches: ['feature', 'main'], upstream: true, ahead: 0,
  behind: 0, remote: '/srv/team.git', review_url: null,
  changes: [{ path: 'a.kv.yaml', status: 'changed' }], ...over,
});

// Native git answering from a table; every call is recorded with its arguments.
function setup(over: Partial<Record<keyof GitNative, (...a: any[]) => Promise<any>>> = {},
               hostOver: Partial<GitHost> = {}) {
  const calls: string[] = [];
  const base: Record<string, (...a: any[]) => Promise<any>> = {
    gitStatus: async () => status(), gitSuspects: async () => [], gitCommit: async () => 1,
    gitPull: async () => [], gitPush: async () => null, gitSwitch: async () => null,
    gitClone: async (_u: string, parent: string) => `${parent}/team`, ...over,
  };
  const native = new Proxy({}, {
    get: (_t, name: string) => (...args: unknown[]) => {
      calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
      return base[name] ? base[name](...args) : Promise.reject(`no ${name}`);
    },
  }) as GitNative;
  const asked: string[] = [];
  const host: GitHost = {
    dir: () => '/c', env: () => 'dev', dirty: () => false,
    warn: async (m) => { asked.push(m); return false; },
    chooseFolder: async (t) => { asked.push(t); return '/parent'; },
    reloadTabs: async () => { calls.push('reload'); },
    switchTo: async (d) => { calls.push(`switch ${d}`); },
    ...hostOver,
  };
  const dialog = new GitDialog(native, host);
  return { dialog, calls, asked };
}

const view = (over: Partial<GitView>): GitView => ({
  status: status(), message: 'm', address: '', branch: '', busy: false, note: '', error: '', ...over,
});

describe('git dialog layout and enablement', () => {
  it('picks the layout from the folder and the status', () => {
    expect(layout(null, null)).toBe('no-folder');
    expect(layout('/c', null)).toBe('reading');
    expect(layout('/c', status({ repo: false }))).toBe('outside');
    expect(layout('/c', status())).toBe('repo');
  });

  it('lists the current branch first, once', () => {
    expect(branchChoices(status({ branch: 'main', branches: ['a', 'main', 'b'] })))
      .toEqual(['main', 'a', 'b']);
  });

  it.each([
    ['unsaved tabs stop branch, create and pull but not push and commit',
      view({ branch: 'x' }), true,
      { branches: false, create: false, pull: false, push: true, commit: true }],
    ['busy stops everything but the review link', view({ busy: true, branch: 'x', address: 'u' }), false,
      { clone: false, connect: false, commit: false, push: false, docs: false, review: true }],
    ['no remote: push off; no upstream: pull and review off',
      view({ status: status({ remote: null, upstream: false }) }), false,
      { push: false, pull: false, review: false }],
    ['a blank message, address or branch name', view({ message: '  ', address: ' ', branch: ' ' }), false,
      { commit: false, clone: false, connect: false, create: false }],
    ['nothing changed', view({ status: status({ changes: [] }) }), false, { commit: false }],
    ['no branches', view({ status: status({ branches: [] }) }), false, { branches: false }],
  ])('%s', (_name, v, dirty, expected) => {
    expect(enabled(v, dirty)).toMatchObject(expected);
  });
});

describe('git dialog actions', () => {
  it('warns about at most 12 suspects and commits nothing when cancelled', async () => {
    const texts = Array.from({ length: 15 }, (_, i) => `s${i}.kv.yaml: token`);
    const { dialog, calls, asked } = setup({ gitSuspects: async () => texts });
    dialog.set({ message: 'Add users' });
    await dialog.commit();
    expect(asked[0]).toBe('These look like typed-in secrets, which everyone with the repository would see:' +
      `\n\n${texts.slice(0, 12).join('\n')}\n\nCommit anyway?`);
    expect(calls.some((c) => c.startsWith('gitCommit'))).toBe(false);
    expect(dialog.view.note).toBe('Nothing was committed. Move the values into secret environment variables.');
    expect(dialog.view.message).toBe('Add users');
    expect(dialog.view.busy).toBe(false);
  });

  it.each([[1, 'Committed 1 file. Push to share it.'], [2, 'Committed 2 files. Push to share it.']])(
    'commits %i as typed, empties the field, reloads and reads the status', async (n, note) => {
      const { dialog, calls } = setup({ gitSuspects: async () => ['x'], gitCommit: async () => n },
                                      { warn: async () => true });
      dialog.set({ message: ' Add users ' });
      await dialog.commit();
      expect(calls).toEqual(['gitSuspects("/c")', 'gitCommit("/c"," Add users ")', 'reload',
                             'gitStatus("/c")']);
      expect(dialog.view).toMatchObject({ note, message: '', error: '', busy: false });
    });

  it('keeps the message when the commit fails and still reads the status', async () => {
    const { dialog, calls } = setup({ gitCommit: async () => { throw 'nothing to commit'; } });
    dialog.set({ message: 'x' });
    await dialog.commit();
    expect(dialog.view).toMatchObject({ message: 'x', error: 'nothing to commit', note: '' });
    expect(calls.at(-1)).toBe('gitStatus("/c")');
  });

  it('reports pulls and reloads even when nothing came', async () => {
    const none = setup();
    await none.dialog.pull();
    expect(none.dialog.view.note).toBe('Already up to date.');
    expect(none.calls).toContain('reload');
    const some = setup({ gitPull: async () => ['a.kv.yaml', 'b.kv.yaml'] });
    await some.dialog.pull();
    expect(some.dialog.view.note).toBe('Updated: a.kv.yaml, b.kv.yaml');
  });

  it('clones into the chosen folder and switches to it; a cancelled chooser says nothing', async () => {
    const { dialog, calls, asked } = setup();
    dialog.set({ address: ' https://git.test/team.git ' });
    await dialog.clone();
    expect(asked).toEqual([kCloneTitle]);
    expect(calls).toContain('gitClone("https://git.test/team.git","/parent")');
    expect(calls).toContain('switch /parent/team');
    expect(dialog.view.note).toBe('Cloned.');
    const cancelled = setup({}, { chooseFolder: async () => null });
    await cancelled.dialog.clone();
    expect(cancelled.calls.some((c) => c.startsWith('gitClone'))).toBe(false);
    expect(cancelled.dialog.view).toMatchObject({ note: '', error: '' });
  });

  it('creates a trimmed branch and empties the field; switching passes create false', async () => {
    const { dialog, calls } = setup();
    dialog.set({ branch: ' topic ' });
    await dialog.create();
    await dialog.switchBranch('feature');
    expect(calls.filter((c) => c.startsWith('gitSwitch')))
      .toEqual(['gitSwitch("/c","topic",true)', 'gitSwitch("/c","feature",false)']);
    expect(dialog.view.branch).toBe('');
  });

  it('shows a failed status read as the error after the action', async () => {
    const { dialog } = setup({ gitStatus: async () => { throw 'not a folder'; } });
    await dialog.push();
    expect(dialog.view).toMatchObject({ note: 'Pushed.', error: 'not a folder', busy: false });
  });
});

describe('file history', () => {
  const old: Commit = { id: 'c1', author: 'Ana', time: 1, subject: 'First', path: 'old.kv.yaml' };

  it('asks the diff under the path the file had in that commit', async () => {
    const asked: unknown[][] = [];
    const opened: Request[] = [];
    const version: Request = { name: 'Old', method: 'GET', url: 'https://x' };
    const history = new FileHistory({
      gitHistory: async () => [old],
      gitDiff: async (...a: unknown[]) => { asked.push(a); return '+a\n-b\n\n c\n'; },
      gitVersion: async (...a: unknown[]) => { asked.push(a); return version; },
    } as any, '/c', 'new.kv.yaml', async (r) => { opened.push(r); });
    await history.open();
    await history.select(history.view.entries![0]);
    await history.openVersion();
    expect(asked).toEqual([['/c', 'c1', 'old.kv.yaml'], ['/c', 'c1', 'old.kv.yaml']]);
    expect(opened).toEqual([version]);
    expect(diffRows(history.view.diff)).toEqual([
      { text: '+a', kind: 'good' }, { text: '-b', kind: 'bad' }, { text: ' ', kind: 'plain' },
      { text: ' c', kind: 'plain' }]);
  });

  it('shows failures in the error line', async () => {
    const history = new FileHistory({
      gitHistory: async () => { throw 'not in git'; },
      gitDiff: async () => { throw 'bad revision'; },
    } as any, '/c', 'a.kv.yaml', async () => {});
    await history.open();
    expect(history.view).toMatchObject({ entries: [], error: 'not in git' });
    await history.select(old);
    expect(history.view.error).toBe('bad revision');
  });
});
