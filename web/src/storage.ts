// Stored settings: values mirrored in the web view's local storage under "kv." keys, read as
// JSON at start (the default when missing or unreadable) and written back after each change;
// a failing write is ignored, since nothing of the interface may end on storage.

export interface Store {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function readSetting<T>(store: Store, key: string, fallback: T): T {
  try {
    const text = store.getItem(key);
    return text === null ? fallback : (JSON.parse(text) as T);
  } catch {
    return fallback;
  }
}

export function writeSetting(store: Store, key: string, value: unknown) {
  try {
    store.setItem(key, JSON.stringify(value));
  } catch {
    // full or disabled storage: the value lives on in memory
  }
}

export interface Network {
  insecure: boolean;
  proxy: string;
  certs: { host: string; cert: string; key: string }[];
}

export const defaultNetwork: Network = { insecure: false, proxy: '', certs: [] };

// The splitter's bounds: never under 80 px, and never closer than 320 px to the window's
// bottom (that bound wins when the window is small).
export function clampSplit(height: number, innerHeight: number): number {
  return Math.min(Math.max(height, 80), innerHeight - 320);
}
