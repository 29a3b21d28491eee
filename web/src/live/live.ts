// The live state of the open folder and how each "live" event changes it. Plain data and
// functions: the session (session.ts) owns the run ids and the native calls.

import type { LiveComment, LiveEvent, Person, Role, Version } from '../records';
import { isText, read, settings, write, type Store } from '../storage';

export type Status = 'off' | 'connecting' | 'online' | 'offline';

export interface LiveState {
  status: Status;
  me: string;
  role: Role | '';
  reason: string;
  people: Person[];
  comments: LiveComment[];
  versions: Version[] | null;
}

export const initialLive: LiveState = {
  status: 'off', me: '', role: '', reason: '', people: [], comments: [], versions: null,
};

// What an event asks of the window besides the state: files to reload, a note to show.
export type Effect = { changed: { paths: string[]; by: string | null } } | { note: string } | null;

const kKinds = new Set(['connected', 'offline', 'stopped', 'changed', 'conflict', 'presence',
                        'comments', 'problem', 'history']);

// The state after `event` for the run `run`; events of other runs and unknown kinds change
// nothing.
export function apply(state: LiveState, run: string | null, payload: unknown):
    { state: LiveState; effect: Effect } {
  const event = payload as LiveEvent;
  if (run === null || typeof payload !== 'object' || payload === null || event.id !== run ||
      !kKinds.has(event.kind)) {
    return { state, effect: null };
  }
  switch (event.kind) {
    case 'connected':
      return { state: { ...state, status: 'online', me: event.name, role: event.role, reason: '' }, effect: null };
    case 'offline':
      return { state: { ...state, status: 'offline', reason: event.reason, people: [] }, effect: null };
    case 'stopped':
      return { state: { ...initialLive, reason: event.reason }, effect: null };
    case 'presence':
      return { state: { ...state, people: event.people }, effect: null };
    case 'history':
      return { state: { ...state, versions: event.versions }, effect: null };
    case 'comments':
      return { state: { ...state, comments: event.list }, effect: null };
    case 'changed':
      return { state, effect: { changed: { paths: event.paths, by: event.by } } };
    case 'conflict':
      return { state, effect: { note: `Your edit of ${event.path} clashed with a teammate's. ` +
                                       `Theirs is in place; yours was kept as ${event.copy}.` } };
    case 'problem':
      return { state, effect: { note: `Live: ${event.message}` } };
    default: {
      const never: never = event;
      return never;
    }
  }
}

// The people present on a path, by name, other than the user.
export function presenceByPath(people: Person[], me: string): Record<string, string[]> {
  const out: Record<string, string[]> = {};
  for (const person of people) {
    if (person.path === null || person.name === me) continue;
    (out[person.path] ??= []).push(person.name);
  }
  return out;
}

export function statusLine(state: LiveState): string {
  switch (state.status) {
    case 'off': return 'Not connected';
    case 'connecting': return 'Connecting…';
    case 'online': return `Connected as ${state.me} (${state.role})`;
    case 'offline': return 'Reconnecting…';
    default: {
      const never: never = state.status;
      return never;
    }
  }
}

// The live addresses by folder ("kv.live"): read afresh for every change, one entry changed.
export function liveAddresses(store: Store): Record<string, string> {
  const entries = Object.entries(read(store, settings.live));
  return Object.fromEntries(entries.filter((entry): entry is [string, string] => isText(entry[1])));
}

// A failing write loses the address with the window.
export function setLiveAddress(store: Store, dir: string, address: string | null) {
  const all = liveAddresses(store);
  if (address === null) delete all[dir];
  else all[dir] = address;
  write(store, settings.live, all);
}

export function canComment(draft: string, status: Status): boolean {
  return draft.trim() !== '' && status === 'online';
}

export function mayDelete(comment: LiveComment, state: LiveState): boolean {
  return comment.author === state.me || state.role === 'owner';
}
