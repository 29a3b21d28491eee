// Stored settings: values mirrored in the web view's local storage under "kv." keys, read as
// JSON (the default when missing, unreadable or of the wrong shape) and written back after
// each change; a failing write is ignored, since nothing of the interface may end on storage.
// Every key the interface keeps is in `settings`, with its default and its check.

import type { Network, Request } from './records';

export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem?(key: string): void;
}

export interface Global { key: string; value: string }
export interface HistoryEntry { at: number; status: number | null; request: Request }
export type Theme = 'dark' | 'light';

export const defaultNetwork: Network = { insecure: false, proxy: '', certs: [] };

// At most this many sent requests and approval keys are kept.
export const kHistoryCap = 100;
export const kApprovedCap = 100;

interface Setting<T> {
  key: string;
  fallback: T;
  valid: (value: unknown) => boolean;
  // Kept as the text itself rather than as JSON.
  plain?: boolean;
}

// The checks of a parsed JSON value, shared by every reader of stored or answered JSON.
export const isText = (v: unknown): v is string => typeof v === 'string';
export const isObject = (v: unknown): v is Record<string, unknown> =>
  typeof v === 'object' && v !== null && !Array.isArray(v);
const listOf = (each: (v: unknown) => boolean) => (v: unknown) => Array.isArray(v) && v.every(each);
const isRequest = (v: unknown) =>
  isObject(v) && isText(v.name) && isText(v.method) && isText(v.url);

export const settings = {
  dir: { key: 'kv.dir', fallback: null as string | null, valid: (v) => v === null || isText(v) },
  vars: { key: 'kv.vars', fallback: [] as Global[],
          valid: listOf((g) => isObject(g) && isText(g.key) && isText(g.value)) },
  history: { key: 'kv.history', fallback: [] as HistoryEntry[],
             valid: listOf((h) => isObject(h) && typeof h.at === 'number' &&
                                  (h.status === null || typeof h.status === 'number') &&
                                  isRequest(h.request)) },
  approved: { key: 'kv.approved', fallback: [] as string[], valid: listOf(isText) },
  network: { key: 'kv.network', fallback: defaultNetwork,
             valid: (v) => isObject(v) && typeof v.insecure === 'boolean' && isText(v.proxy) &&
                           listOf((c) => isObject(c) && isText(c.host) && isText(c.cert) &&
                                         isText(c.key))(v.certs) },
  env: { key: 'kv.env', fallback: {} as Record<string, string>,
         valid: (v) => isObject(v) && Object.values(v).every(isText) },
  theme: { key: 'kv.theme', fallback: 'dark' as Theme, valid: (v) => v === 'dark' || v === 'light' },
  split: { key: 'kv.split', fallback: 220,
           valid: (v) => typeof v === 'number' && Number.isFinite(v) },
  // The AI helper's provider settings, which the helper lays over its provider's row field by
  // field; the key itself stays in the keychain.
  ai: { key: 'kv.ai', fallback: {} as Record<string, unknown>, valid: isObject },
  // The account server signed in to, kept as its plain address.
  account: { key: 'kv.account', fallback: '', valid: isText, plain: true },
  // The live addresses by folder; an entry that is no text is dropped by their reader.
  live: { key: 'kv.live', fallback: {} as Record<string, unknown>, valid: isObject },
} satisfies Record<string, Setting<unknown>>;

export function read<T>(store: Store, setting: Setting<T>): T {
  try {
    const text = store.getItem(setting.key);
    if (text === null) return setting.fallback;
    const value: unknown = setting.plain ? text : JSON.parse(text);
    return setting.valid(value) ? (value as T) : setting.fallback;
  } catch {
    return setting.fallback;
  }
}

export function write<T>(store: Store, setting: Setting<T>, value: T) {
  try {
    store.setItem(setting.key, setting.plain ? String(value) : JSON.stringify(value));
  } catch {
    // full or disabled storage: the value lives on in memory
  }
}

// Drops the stored value, so the next read gives the default.
export function forget<T>(store: Store, setting: Setting<T>) {
  try {
    store.removeItem?.(setting.key);
  } catch {
    // nothing stored, or storage refused: the default reads either way in this window
  }
}

// The lists that grow keep their newest entries only.
export function addHistory(history: HistoryEntry[], entry: HistoryEntry): HistoryEntry[] {
  return [entry, ...history].slice(0, kHistoryCap);
}

export function addApproval(approved: string[], key: string): string[] {
  return [...approved.filter((k) => k !== key), key].slice(-kApprovedCap);
}

// The splitter's bounds: never under 80 px, and never closer than 320 px to the window's
// bottom (that bound wins when the window is small).
export function clampSplit(height: number, innerHeight: number): number {
  return Math.min(Math.max(height, 80), innerHeight - 320);
}
