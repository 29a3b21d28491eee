// The application's shared state: one plain object in a `Shared` value that views subscribe
// to, changed only through the store's `set`. The stored settings among its fields are written
// back to local storage whenever they change.

import type { Approval, Entry, Environment, GitStatus, Launch, Network, Request } from './records';
import { read, settings, write, type Global, type HistoryEntry, type Store, type Theme } from './storage';
import { Shared } from './watched';
import { freshStrip, type Strip } from './tabs/tabs';
import type { ScriptValues } from './tabs/vars';

export type Section = 'collections' | 'environments' | 'mock' | 'history';

export type Dialog =
  | { kind: 'team' } | { kind: 'live' } | { kind: 'account' } | { kind: 'import' }
  | { kind: 'run' } | { kind: 'history'; entry: Entry } | { kind: 'rename'; entry: Entry }
  | { kind: 'env'; name: string | null } | { kind: 'folder'; folder: string }
  | { kind: 'curl-in' } | { kind: 'curl-out'; request: Request } | { kind: 'load' } | { kind: 'catalog' }
  | { kind: 'spec' } | { kind: 'flows' } | { kind: 'settings' } | { kind: 'cookies' };

// The approval prompt: modal over everything, dialogs included, until it is answered.
export type Asked = { kind: 'launch'; launch: Launch } | { kind: 'uploads'; uploads: Approval[] };
export type Prompt = Asked & { answer: (yes: boolean) => void };

export interface AppState {
  strip: Strip;
  dir: string | null;
  listing: Entry[];
  environments: Environment[];
  git: GitStatus | null;
  envChoice: Record<string, string>;
  vars: Global[];
  history: HistoryEntry[];
  approved: string[];
  network: Network;
  theme: Theme;
  split: number;
  search: string;
  section: Section;
  dialog: Dialog | null;
  prompt: Prompt | null;
  notes: string[];
  error: string;
  consoleOpen: boolean;
  lines: string[];
  scripts: ScriptValues;
  presence: Record<string, string[]>;
}

export class AppStore extends Shared<AppState> {
  set(change: Partial<AppState> | ((state: AppState) => Partial<AppState>)) {
    const part = typeof change === 'function' ? change(this.get()) : change;
    this.put({ ...this.get(), ...part });
  }
}

// The fields that are stored settings, with their keys.
const stored = {
  dir: settings.dir, vars: settings.vars, history: settings.history,
  approved: settings.approved, network: settings.network, envChoice: settings.env,
  theme: settings.theme, split: settings.split,
} as const;

export function initialState(storage: Store): AppState {
  return {
    strip: freshStrip(),
    dir: read(storage, stored.dir), listing: [], environments: [], git: null,
    envChoice: read(storage, stored.envChoice), vars: read(storage, stored.vars),
    history: read(storage, stored.history), approved: read(storage, stored.approved),
    network: read(storage, stored.network), theme: read(storage, stored.theme),
    split: read(storage, stored.split), search: '', section: 'collections', dialog: null,
    prompt: null,
    notes: [], error: '', consoleOpen: false, lines: [],
    scripts: { globals: {}, byPair: {} }, presence: {},
  };
}

// Writes every stored field now, and again whenever it changes.
export function persist(store: AppStore, storage: Store): () => void {
  let last: Partial<AppState> = {};
  const save = (state: AppState) => {
    for (const [field, setting] of Object.entries(stored)) {
      const value = state[field as keyof typeof stored];
      if (last[field as keyof typeof stored] === value) continue;
      write(storage, setting as typeof settings.dir, value as never);
    }
    last = { ...state };
  };
  save(store.get());
  return store.subscribe(save);
}
