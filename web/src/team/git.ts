// The git dialog and the file history dialog without their views: which layout shows, what is
// enabled, and how each action runs against the native git commands. Every action sets busy,
// runs, turns its answer into the one message line (or its failure into the error line) and
// reads the status again, so the dialog always shows the repository as it now is.

import { errorText, type Commands } from '../bridge';
import type { Commit, GitStatus, Request } from '../records';

export type GitNative = Pick<Commands,
  'gitStatus' | 'gitInit' | 'gitSetRemote' | 'gitClone' | 'gitSuspects' | 'gitCommit' | 'gitPull' |
  'gitPush' | 'gitSwitch' | 'openReview' | 'writeDocs' | 'writeWorkflow'>;

// What the dialog needs of the window around it, read afresh at every use.
export interface GitHost {
  dir(): string | null;
  env(): string | null;
  dirty(): boolean;
  // A warning box titled "Kestov" with OK and Cancel; true only for OK.
  warn(message: string): Promise<boolean>;
  chooseFolder(title: string): Promise<string | null>;
  reloadTabs(): Promise<void>;
  switchTo(dir: string): Promise<void>;
}

export interface GitView {
  status: GitStatus | null;
  message: string;
  address: string;
  branch: string;
  busy: boolean;
  note: string;
  error: string;
}

export type GitLayout = 'no-folder' | 'reading' | 'outside' | 'repo';

export const kCloneTitle = 'Clone into which folder?';
export const kMaxSuspects = 12;

export function layout(dir: string | null, status: GitStatus | null): GitLayout {
  if (dir === null) return 'no-folder';
  if (status === null) return 'reading';
  return status.repo ? 'repo' : 'outside';
}

// The current branch first, then the others, each once.
export function branchChoices(status: GitStatus): string[] {
  return [...new Set([status.branch, ...status.branches].filter((b) => b !== ''))];
}

export interface Enabled {
  clone: boolean; connect: boolean; branches: boolean; create: boolean; commit: boolean;
  pull: boolean; push: boolean; review: boolean; docs: boolean;
}

export function enabled(view: GitView, dirty: boolean): Enabled {
  const s = view.status;
  const free = !view.busy;
  const address = view.address.trim() !== '';
  return {
    clone: free && address,
    connect: free && address,
    branches: free && !dirty && (s?.branches.length ?? 0) > 0,
    create: free && !dirty && view.branch.trim() !== '',
    commit: free && view.message.trim() !== '' && (s?.changes.length ?? 0) > 0,
    pull: free && !dirty && !!s?.upstream,
    push: free && !!s?.remote,
    review: !!s?.upstream,
    docs: free,
  };
}

export const countLabel = (name: string, n: number) => (n > 0 ? `${name} ${n}` : name);

export function suspectsWarning(texts: string[]): string {
  return 'These look like typed-in secrets, which everyone with the repository would see:\n\n' +
    `${texts.slice(0, kMaxSuspects).join('\n')}\n\nCommit anyway?`;
}

export const committedNote = (n: number) =>
  `Committed ${n} ${n === 1 ? 'file' : 'files'}. Push to share it.`;

export const pulledNote = (paths: string[]) =>
  (paths.length === 0 ? 'Already up to date.' : `Updated: ${paths.join(', ')}`);

export class GitDialog {
  view: GitView = { status: null, message: '', address: '', branch: '', busy: false, note: '', error: '' };

  constructor(private native: GitNative, private host: GitHost,
              private onChange: (view: GitView) => void = () => {}) {}

  set(part: Partial<GitView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  async read() {
    const dir = this.host.dir();
    if (dir === null) return;
    try {
      this.set({ status: await this.native.gitStatus(dir) });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }

  private async run(action: (dir: string | null) => Promise<string | null>) {
    if (this.view.busy) return;
    this.set({ busy: true, note: '', error: '' });
    try {
      const note = await action(this.host.dir());
      if (note !== null) this.set({ note });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
    await this.read();
    this.set({ busy: false });
  }

  private inFolder(action: (dir: string) => Promise<string | null>) {
    return this.run(async (dir) => (dir === null ? null : action(dir)));
  }

  init() { return this.inFolder(async (dir) => { await this.native.gitInit(dir); return null; }); }

  connect() {
    return this.inFolder(async (dir) => {
      await this.native.gitSetRemote(dir, this.view.address.trim());
      return null;
    });
  }

  clone() {
    return this.run(async () => {
      const parent = await this.host.chooseFolder(kCloneTitle);
      if (parent === null) return null;
      const folder = await this.native.gitClone(this.view.address.trim(), parent);
      await this.host.switchTo(folder);
      return 'Cloned.';
    });
  }

  commit() {
    return this.inFolder(async (dir) => {
      const suspects = await this.native.gitSuspects(dir);
      if (suspects.length > 0 && !(await this.host.warn(suspectsWarning(suspects)))) {
        return 'Nothing was committed. Move the values into secret environment variables.';
      }
      const n = await this.native.gitCommit(dir, this.view.message);
      this.set({ message: '' });
      await this.host.reloadTabs();
      return committedNote(n);
    });
  }

  pull() {
    return this.inFolder(async (dir) => {
      const paths = await this.native.gitPull(dir);
      await this.host.reloadTabs();
      return pulledNote(paths);
    });
  }

  push() { return this.inFolder(async (dir) => { await this.native.gitPush(dir); return 'Pushed.'; }); }

  switchBranch(branch: string) {
    return this.inFolder(async (dir) => {
      await this.native.gitSwitch(dir, branch, false);
      await this.host.reloadTabs();
      return null;
    });
  }

  create() {
    return this.inFolder(async (dir) => {
      await this.native.gitSwitch(dir, this.view.branch.trim(), true);
      this.set({ branch: '' });
      await this.host.reloadTabs();
      return null;
    });
  }

  review() { return this.inFolder(async (dir) => { await this.native.openReview(dir); return null; }); }

  docs() {
    return this.inFolder(async (dir) =>
      `Wrote ${await this.native.writeDocs(dir)}. Commit it to publish it.`);
  }

  workflow() {
    return this.inFolder(async (dir) =>
      `Wrote ${await this.native.writeWorkflow(dir, this.host.env())}. ` +
      'Read its first lines, then commit it with your Git tool.');
  }
}

// File history

export type HistoryNative = Pick<Commands, 'gitHistory' | 'gitDiff' | 'gitVersion'>;

export interface HistoryView {
  entries: Commit[] | null;
  selected: Commit | null;
  diff: string;
  error: string;
}

export interface DiffRow { text: string; kind: 'good' | 'bad' | 'plain' }

export function diffRows(diff: string): DiffRow[] {
  if (diff === '') return [];
  const lines = diff.endsWith('\n') ? diff.slice(0, -1).split('\n') : diff.split('\n');
  return lines.map((line) => ({
    // A blank keeps an empty line's height.
    text: line === '' ? ' ' : line,
    kind: line.startsWith('+') ? 'good' : line.startsWith('-') ? 'bad' : 'plain',
  }));
}

export const commitWhen = (time: number, locale?: string) =>
  new Date(time * 1000).toLocaleString(locale);

export class FileHistory {
  view: HistoryView = { entries: null, selected: null, diff: '', error: '' };

  constructor(private native: HistoryNative, private dir: string, private path: string,
              private openOlder: (version: Request) => Promise<void>,
              private onChange: (view: HistoryView) => void = () => {}) {}

  private set(part: Partial<HistoryView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  async open() {
    try {
      this.set({ entries: await this.native.gitHistory(this.dir, this.path) });
    } catch (failure) {
      this.set({ entries: [], error: errorText(failure) });
    }
  }

  // The diff is asked under the entry's own path: the file may have had another name then.
  async select(entry: Commit) {
    this.set({ selected: entry, diff: '', error: '' });
    try {
      const diff = await this.native.gitDiff(this.dir, entry.id, entry.path);
      if (this.view.selected === entry) this.set({ diff });
    } catch (failure) {
      if (this.view.selected === entry) this.set({ error: errorText(failure) });
    }
  }

  async openVersion() {
    const entry = this.view.selected;
    if (entry === null) return;
    try {
      await this.openOlder(await this.native.gitVersion(this.dir, entry.id, entry.path));
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }
}
