// The operations on tabs and the open folder. Each reads the store when it starts and again
// when an answer comes back: answers are applied by tab id (a closed tab drops its answer) and
// by folder (an answer for a folder that is no longer open is dropped), and every confirmation
// awaits the user's answer before anything changes.

import { errorText, type Commands, type PathContext } from './bridge';
import type { Changes, Entry, Request, SendContext } from './records';
import type { AppStore } from './state';
import {
  activeTab, addTab, byPath, closeTab, deleted, edit, fromHistory, newTab, olderVersion,
  openTab, outsideChanges, reloaded, renamed, saved, saveName, update, withTests, freshStrip,
  type Tab,
} from './tabs/tabs';
import { chosenEnv, choose, changesFor, forget, globalsOf, mergeChanges, pairKey } from './tabs/vars';

export interface Asker {
  // Resolves true only when the user answered yes.
  confirm(message: string): Promise<boolean>;
  // The folder the user picked, or null when the chooser was cancelled.
  chooseFolder(title: string): Promise<string | null>;
}

export const kChooseFolderTitle = 'Open collection folder';

export class Workspace {
  constructor(private store: AppStore, private native: Commands, private ask: Asker) {}

  private get state() { return this.store.get(); }

  // Runs `apply` only while `dir` is still the open folder.
  private forFolder(dir: string | null, apply: () => void) {
    if (this.state.dir === dir) apply();
  }

  private banner(failure: unknown) { this.store.set({ error: errorText(failure) }); }

  private tab(id: string): Tab | undefined {
    return this.state.strip.tabs.find((t) => t.id === id);
  }

  env(): string | null {
    return chosenEnv(this.state.envChoice, this.state.dir, this.state.environments);
  }

  changes(): Changes {
    return changesFor(this.state.scripts, this.state.dir, this.env());
  }

  // The send context of the active tab, with its request completed by folder settings: for a
  // view that shows the request as it goes out (the curl command). Commands take
  // `sendContext` and complete the request themselves.
  async context(request?: Request): Promise<SendContext> {
    const { path, ...context } = this.sendContext(request);
    if (context.dir !== null && path !== null) {
      context.request = await this.native.inherit(context.dir, path, context.request);
    }
    return context;
  }

  // The send context of the active tab with its request as edited and the tab's path: every
  // command that sends or inspects the request applies the folder settings itself, so no
  // `inherit` call comes first.
  sendContext(request?: Request): Required<PathContext> {
    const tab = activeTab(this.state.strip);
    const { dir } = this.state;
    return { request: request ?? tab.req, globals: globalsOf(this.state.vars),
             changes: this.changes(), dir, env: this.env(), path: dir === null ? null : tab.path };
  }

  editActive(fields: Partial<Request>) {
    const { strip } = this.state;
    this.store.set({ strip: update(strip, strip.active, (t) => edit(t, fields)) });
  }

  addTests(script: string) {
    const { strip } = this.state;
    this.store.set({ strip: update(strip, strip.active, (t) =>
      edit(t, { tests: withTests(t.req.tests, script) })) });
  }

  newTab() { this.store.set({ strip: addTab(this.state.strip) }); }

  activate(id: string) { this.store.set({ strip: { ...this.state.strip, active: id } }); }

  async closeTab(id: string) {
    const tab = this.tab(id);
    if (!tab) return;
    if (tab.dirty && !(await this.ask.confirm('Close this tab and discard its unsaved changes?'))) return;
    if (tab.conn !== null) this.native.wsClose(tab.conn).catch(() => {});
    this.store.set({ strip: closeTab(this.state.strip, id) });
  }

  async openListed(entry: Entry) {
    const open = byPath(this.state.strip, entry.path);
    if (open) return this.activate(open.id);
    const { dir } = this.state;
    if (dir === null) return;
    try {
      const req = await this.native.load(dir, entry.path);
      this.forFolder(dir, () => {
        const again = byPath(this.state.strip, entry.path);
        this.store.set({ strip: again ? { ...this.state.strip, active: again.id }
                                      : openTab(this.state.strip, newTab(req, entry.path)) });
      });
    } catch (failure) {
      this.forFolder(dir, () => this.banner(failure));
    }
  }

  async save(id = this.state.strip.active) {
    const before = this.tab(id);
    if (!before) return;
    if (before.outdated !== undefined && !(await this.ask.confirm(
        `${before.outdated} changed this request while you were editing. Replace their version with yours?`))) {
      return;
    }
    let dir = this.state.dir;
    const chose = dir === null;
    if (dir === null) dir = await this.ask.chooseFolder(kChooseFolderTitle);
    if (dir === null) return;
    // What is written is the request as it stands now; edits typed while the save runs keep
    // the tab unsaved (see `saved`).
    const tab = this.tab(id);
    if (!tab) return;
    const snapshot = tab.req;
    const written = { ...snapshot, name: saveName(snapshot.name) };
    try {
      const path = await this.native.save(dir, tab.path, written);
      this.store.set({ strip: update(this.state.strip, id, (t) => saved(t, snapshot, written, path)) });
      if (chose && this.state.dir === null) this.store.set({ dir });
      if (this.state.dir === dir) await this.refresh();
    } catch (failure) {
      this.store.set({ strip: update(this.state.strip, id, (t) => ({ ...t, error: errorText(failure) })) });
    }
  }

  async rename(entry: Entry, name: string) {
    this.store.set({ dialog: null });
    const { dir } = this.state;
    if (dir === null) return;
    try {
      const path = await this.native.rename(dir, entry.path, name);
      this.forFolder(dir, () => this.store.set({ strip: renamed(this.state.strip, entry.path, path, name) }));
      this.forFolder(dir, () => void this.refresh());
    } catch (failure) {
      this.forFolder(dir, () => this.banner(failure));
    }
  }

  async remove(entry: Entry) {
    const { dir } = this.state;
    if (dir === null) return;
    if (!(await this.ask.confirm(`Move “${entry.name || entry.path}” to the Trash?`))) return;
    try {
      await this.native.remove(dir, entry.path);
      this.forFolder(dir, () => this.store.set({ strip: deleted(this.state.strip, entry.path) }));
      this.forFolder(dir, () => void this.refresh());
    } catch (failure) {
      this.forFolder(dir, () => this.banner(failure));
    }
  }

  async reloadOpen() {
    const { dir } = this.state;
    if (dir === null) return;
    const targets = this.state.strip.tabs.filter((t) => t.path !== null && !t.dirty);
    const loaded = new Map<string, Request | null>();
    await Promise.all(targets.map(async (t) => {
      loaded.set(t.id, await this.native.load(dir, t.path!).catch(() => null));
    }));
    this.forFolder(dir, () => {
      this.store.set({ strip: reloaded(this.state.strip, loaded) });
      void this.refresh();
    });
  }

  async openOlder(entry: Entry, version: Request) {
    const open = byPath(this.state.strip, entry.path);
    if (open?.dirty && !(await this.ask.confirm('Replace the unsaved changes in the open tab?'))) return;
    const tab = olderVersion(version, entry.path);
    const { strip } = this.state;
    const now = byPath(strip, entry.path);
    this.store.set({
      strip: now ? { tabs: strip.tabs.map((t) => (t.id === now.id ? tab : t)), active: tab.id }
                 : openTab(strip, tab),
      dialog: null,
      notes: ['This is an older version. Save to restore it.'],
    });
  }

  async openFolder() {
    const dir = await this.ask.chooseFolder(kChooseFolderTitle);
    if (dir === null) return;
    await this.switchAsking(dir);
  }

  // Opens `dir` once the user agreed to lose unsaved edits (asked only when there are some);
  // true when the folder was opened.
  async switchAsking(dir: string): Promise<boolean> {
    if (dir !== this.state.dir && this.state.strip.tabs.some((t) => t.dirty) &&
        !(await this.ask.confirm('Switching folders discards unsaved changes. Continue?'))) {
      return false;
    }
    this.store.set({ notes: [] });
    await this.switchFolder(dir);
    return true;
  }

  async switchFolder(dir: string) {
    if (dir !== this.state.dir) {
      for (const tab of this.state.strip.tabs) {
        if (tab.conn !== null) this.native.wsClose(tab.conn).catch(() => {});
      }
      this.native.mockStop().catch(() => {});
      this.store.set({ strip: freshStrip(), listing: [], environments: [], git: null, dir });
    }
    await this.refresh();
  }

  // Asks for the folder's git status, listing and environments at once; each answer lands
  // only while the folder it was asked for is still the open one.
  async refresh() {
    const { dir } = this.state;
    this.store.set({ error: '' });
    if (dir === null) return;
    await Promise.all([
      this.native.gitStatus(dir).then(
        (git) => this.forFolder(dir, () => this.store.set({ git })),
        () => this.forFolder(dir, () => this.store.set({ git: null }))),
      this.native.list(dir).then(
        (listing) => this.forFolder(dir, () => this.store.set({ listing })),
        (failure) => this.forFolder(dir, () => { this.store.set({ listing: [] }); this.banner(failure); })),
      this.native.environments(dir).then(
        (environments) => this.forFolder(dir, () => this.store.set({ environments })),
        (failure) => this.forFolder(dir, () => { this.store.set({ environments: [] }); this.banner(failure); })),
    ]);
  }

  async applyOutside(paths: string[], who: string | null) {
    const { dir } = this.state;
    if (dir === null) return;
    const loaded = new Map<string, Request | null>();
    await Promise.all(paths.filter((p) => p.endsWith('.kv.yaml')).map(async (p) => {
      loaded.set(p, await this.native.load(dir, p).catch(() => null));
    }));
    this.forFolder(dir, () => {
      this.store.set({ strip: outsideChanges(this.state.strip, loaded, who ?? 'A teammate') });
      void this.refresh();
    });
  }

  chooseEnv(name: string | null) {
    const { dir } = this.state;
    if (dir === null) return;
    this.store.set({ envChoice: choose(this.state.envChoice, dir, name) });
  }

  mergeChanges(answered: Changes) {
    this.store.set({ scripts: mergeChanges(this.state.scripts, this.state.dir, this.env(), answered) });
  }

  forgetChanges() {
    this.store.set({ scripts: forget(this.state.scripts, this.state.dir, this.env()) });
  }

  // The environments dialog saved (a name) or deleted (null) an environment.
  environmentChanged(name: string | null) {
    const { dir, scripts } = this.state;
    const byPair = { ...scripts.byPair, [pairKey(dir, this.env())]: {} };
    if (name !== null) byPair[pairKey(dir, name)] = {};
    this.store.set({ scripts: { ...scripts, byPair }, dialog: null });
    if (dir !== null) this.store.set({ envChoice: choose(this.state.envChoice, dir, name) });
    void this.refresh();
  }

  openHistory(request: Request) {
    this.store.set({ strip: openTab(this.state.strip, fromHistory(request)) });
  }

  async clearHistory() {
    if (!(await this.ask.confirm('Clear all history?'))) return;
    this.store.set({ history: [] });
  }
}
