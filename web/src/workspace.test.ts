import { describe, expect, it } from 'vitest';
import type { Commands } from './bridge';
import type { Entry, Request } from './records';
import { AppStore, initialState } from './state';
import { activeTab } from './tabs/tabs';
import { Workspace, type Asker } from './workspace';

// A promise the test settles by hand, to play a slow native answer.
function later<T>() {
  let resolve!: (v: T) => void;
  let reject!: (e: unknown) => void;
  const promise = new Promise<T>((res, rej) => { resolve = res; reject = rej; });
  return { promise, resolve, reject };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
const empty = { getItem: () => null, setItem: () => {} };
const entry = (path: string, name = path): Entry => ({ path, name, method: 'GET' });
const req = (name: string): Request => ({ name, method: 'GET', url: `https://x/${name}` });

// Native commands answering from plain tables, with hooks for the calls a test holds back.
function fake(overrides: Partial<Record<keyof Commands, (...args: any[]) => Promise<any>>> = {}) {
  const calls: string[] = [];
  const base: Partial<Record<keyof Commands, (...args: any[]) => Promise<any>>> = {
    list: async (dir: string) => [entry(`${dir}-a.kv.yaml`, 'a')],
    environments: async () => [{ name: 'dev', variables: [] }],
    gitStatus: async () => { throw 'Command git_status not found'; },
    load: async (_dir: string, path: string) => req(path),
    save: async (_dir: string, path: string | null, r: Request) => path ?? `${r.name}.kv.yaml`,
    remove: async () => null,
    rename: async (_d: string, _p: string, name: string) => `${name}.kv.yaml`,
    mockStop: async () => { throw 'Command mock_stop not found'; },
    wsClose: async () => null,
    ...overrides,
  };
  const native = new Proxy({}, {
    get: (_t, name: string) => (...args: unknown[]) => {
      calls.push(name);
      const body = base[name as keyof Commands];
      return body ? body(...args) : Promise.reject(`no ${name}`);
    },
  }) as Commands;
  return { native, calls };
}

function setup(native: Commands, answers: { confirm?: boolean[]; folders?: (string | null)[] } = {}) {
  const store = new AppStore(initialState(empty));
  const asked: string[] = [];
  const ask: Asker = {
    confirm: async (message) => { asked.push(message); return answers.confirm?.shift() ?? false; },
    chooseFolder: async (title) => { asked.push(title); return answers.folders?.shift() ?? null; },
  };
  return { store, asked, work: new Workspace(store, native, ask) };
}

describe('workspace operations', () => {
  it('drop answers for a folder that is no longer open', async () => {
    const slow = later<any>();
    const slowList = later<Entry[]>();
    const { native } = fake({
      gitStatus: async (dir: string) => (dir === '/old' ? slow.promise : { repo: true, branch: 'new-branch', changes: [] }),
      list: async (dir: string) => (dir === '/old' ? slowList.promise : [entry('n.kv.yaml')]),
    });
    const { store, work } = setup(native);
    const first = work.switchFolder('/old');
    await tick();
    await work.switchFolder('/new');
    slow.resolve({ repo: true, branch: 'old-branch', changes: [] });
    slowList.resolve([entry('old.kv.yaml')]);
    await first;
    expect(store.get().dir).toBe('/new');
    expect(store.get().git?.branch).toBe('new-branch');
    expect(store.get().listing.map((e) => e.path)).toEqual(['n.kv.yaml']);
  });

  it('a save keeps the tab unsaved when it was edited while the save ran', async () => {
    const written = later<string>();
    const { native } = fake({ save: async () => written.promise });
    const { store, work } = setup(native);
    store.set({ dir: '/c' });
    work.editActive({ name: '  Users  ', url: 'https://a' });
    const saving = work.save();
    await tick();
    work.editActive({ url: 'https://a/typed-later' });
    written.resolve('Users.kv.yaml');
    await saving;
    const tab = activeTab(store.get().strip);
    expect(tab).toMatchObject({ path: 'Users.kv.yaml', dirty: true });
    expect(tab.req.url).toBe('https://a/typed-later');

    const clean = later<string>();
    const second = setup(fake({ save: async () => clean.promise }).native);
    second.store.set({ dir: '/c' });
    second.work.editActive({ name: '   ', url: 'https://b' });
    const run = second.work.save();
    await tick();
    clean.resolve('Untitled.kv.yaml');
    await run;
    expect(activeTab(second.store.get().strip)).toMatchObject(
      { dirty: false, path: 'Untitled.kv.yaml', req: { name: 'Untitled' } });
  });

  it('confirmations are awaited, and a refusal changes nothing', async () => {
    const { native, calls } = fake();
    const { store, work, asked } = setup(native, { confirm: [false, false, false, false] });
    store.set({ dir: '/c', listing: [entry('p.kv.yaml', 'P')],
                history: [{ at: 1, status: 200, request: req('h') }] });
    work.editActive({ url: 'https://edited' });
    const before = store.get();
    await work.closeTab(before.strip.active);
    await work.remove(entry('p.kv.yaml', 'P'));
    await work.clearHistory();
    expect(store.get().strip).toBe(before.strip);
    expect(store.get().history).toHaveLength(1);
    expect(calls).not.toContain('remove');
    expect(asked).toEqual(['Close this tab and discard its unsaved changes?',
                           'Move “P” to the Trash?', 'Clear all history?']);

    const pending = later<boolean>();
    const held = setup(native);
    held.store.set({ dir: '/c' });
    const hold: Asker = { confirm: () => pending.promise, chooseFolder: async () => null };
    const slowWork = new Workspace(held.store, native, hold);
    const removing = slowWork.remove(entry('q.kv.yaml'));
    await tick();
    expect(calls.filter((c) => c === 'remove')).toHaveLength(0);
    pending.resolve(true);
    await removing;
    expect(calls.filter((c) => c === 'remove')).toHaveLength(1);
  });

  it('switching folders with unsaved tabs asks; refusing keeps folder and tabs', async () => {
    const { native } = fake();
    const { store, work, asked } = setup(native, { folders: ['/other', '/other'], confirm: [false, true] });
    await work.switchFolder('/c');
    work.editActive({ url: 'https://edited' });
    await work.openFolder();
    expect(store.get().dir).toBe('/c');
    expect(activeTab(store.get().strip).dirty).toBe(true);
    await work.openFolder();
    expect(store.get().dir).toBe('/other');
    expect(activeTab(store.get().strip).dirty).toBe(false);
    expect(asked).toContain('Switching folders discards unsaved changes. Continue?');
    // A cloned folder opens the same way: at once without unsaved tabs, refused with them.
    const before = asked.length;
    expect(await work.switchAsking('/clone')).toBe(true);
    expect(asked.length).toBe(before);
    work.editActive({ url: 'https://edited-again' });
    expect(await work.switchAsking('/elsewhere')).toBe(false);
    expect(store.get().dir).toBe('/clone');
    expect(asked.at(-1)).toBe('Switching folders discards unsaved changes. Continue?');
  });

  it('saving without a folder asks for one and opens it, keeping the tabs', async () => {
    const { native } = fake();
    const { store, work, asked } = setup(native, { folders: ['/chosen'] });
    work.editActive({ name: 'New one' });
    work.newTab();
    work.activate(store.get().strip.tabs[0]!.id);
    await work.save();
    expect(asked).toEqual(['Open collection folder']);
    expect(store.get().dir).toBe('/chosen');
    expect(store.get().strip.tabs).toHaveLength(2);
    expect(store.get().listing.map((e) => e.name)).toEqual(['a']);
  });

  it('an outdated tab asks before its save overwrites', async () => {
    const { native, calls } = fake();
    const { store, work, asked } = setup(native, { confirm: [false] });
    store.set({ dir: '/c' });
    await work.openListed(entry('p.kv.yaml'));
    work.editActive({ url: 'https://mine' });
    await work.applyOutside(['p.kv.yaml', 'notes.txt'], 'Ann');
    expect(activeTab(store.get().strip).outdated).toBe('Ann');
    await work.save();
    expect(asked).toEqual(['Ann changed this request while you were editing. Replace their version with yours?']);
    expect(calls).not.toContain('save');
  });

  it('opens a listed request once, and shows load failures in the banner', async () => {
    const { native, calls } = fake({ load: async (_d: string, p: string) => {
      if (p === 'bad.kv.yaml') throw 'parse error: bad';
      return req(p);
    } });
    const { store, work } = setup(native);
    store.set({ dir: '/c' });
    await work.openListed(entry('p.kv.yaml'));
    await work.openListed(entry('p.kv.yaml'));
    expect(store.get().strip.tabs).toHaveLength(1);
    expect(calls.filter((c) => c === 'load')).toHaveLength(1);
    await work.openListed(entry('bad.kv.yaml'));
    expect(store.get().error).toBe('parse error: bad');
  });

  it('the chosen environment must exist; script-set values go by folder and environment', async () => {
    const { native } = fake();
    const { store, work } = setup(native);
    store.set({ envChoice: { '/c': 'gone' } });
    await work.switchFolder('/c');
    expect(work.env()).toBeNull();
    work.chooseEnv('dev');
    expect(work.env()).toBe('dev');
    work.mergeChanges({ globals: { g: '1' }, environment: { token: 't' } });
    work.mergeChanges({ globals: { g: '2', h: null }, environment: {} });
    expect(work.changes()).toEqual({ globals: { g: '2', h: null }, environment: { token: 't' } });
    work.chooseEnv(null);
    expect(work.changes().environment).toEqual({});
    work.chooseEnv('dev');
    work.forgetChanges();
    expect(work.changes()).toEqual({ globals: {}, environment: {} });
  });
});
