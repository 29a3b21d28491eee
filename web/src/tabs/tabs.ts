// The request tab and the rules over the tab strip: plain functions from one strip to the
// next, so every asynchronous answer is applied by the tab's id and a closed tab drops it.

import type { GrpcMethod, McpTool, Request, Response, TestResult } from '../records';

export interface StreamMessage { id: string; kind: string; text: string }

export interface Tab {
  id: string;
  req: Request;
  path: string | null;
  dirty: boolean;
  res: Response | null;
  error: string;
  sending: boolean;
  checks: TestResult[];
  logs: string[];
  conn: string | null;
  messages: StreamMessage[];
  methods: GrpcMethod[];
  tools: McpTool[];
  outdated?: string;
}

export interface Strip { tabs: Tab[]; active: string }

export function newRequest(): Request {
  return { name: '', method: 'GET', url: '', headers: [], auth: null, body: null };
}

export function newTab(req: Request = newRequest(), path: string | null = null): Tab {
  return {
    id: crypto.randomUUID(), req, path, dirty: false, res: null, error: '', sending: false,
    checks: [], logs: [], conn: null, messages: [], methods: [], tools: [],
  };
}

export function freshStrip(): Strip {
  const tab = newTab();
  return { tabs: [tab], active: tab.id };
}

export function isBlank(tab: Tab): boolean {
  return !tab.dirty && tab.path === null && tab.req.url === '' && tab.res === null;
}

export function label(tab: Tab): string {
  return tab.req.name || tab.req.url || 'Untitled Request';
}

export function activeTab(strip: Strip): Tab {
  return strip.tabs.find((t) => t.id === strip.active) ?? strip.tabs[0]!;
}

// Puts a tab into the window: in place of a blank active tab, else at the end; it becomes active.
export function openTab(strip: Strip, tab: Tab): Strip {
  const current = activeTab(strip);
  const tabs = isBlank(current)
    ? strip.tabs.map((t) => (t.id === current.id ? tab : t))
    : [...strip.tabs, tab];
  return { tabs, active: tab.id };
}

export function addTab(strip: Strip, tab: Tab = newTab()): Strip {
  return { tabs: [...strip.tabs, tab], active: tab.id };
}

// Removes a tab; the strip never goes empty, and the tab that slides into the closed one's
// place (or the last) takes over when the closed one was active.
export function closeTab(strip: Strip, id: string): Strip {
  const at = strip.tabs.findIndex((t) => t.id === id);
  if (at < 0) return strip;
  let tabs = strip.tabs.filter((t) => t.id !== id);
  if (tabs.length === 0) tabs = [newTab()];
  const active = strip.active !== id && tabs.some((t) => t.id === strip.active)
    ? strip.active
    : (tabs[Math.min(at, tabs.length - 1)]!).id;
  return { tabs, active };
}

export function activate(strip: Strip, id: string): Strip {
  return strip.tabs.some((t) => t.id === id) ? { ...strip, active: id } : strip;
}

export function byPath(strip: Strip, path: string): Tab | undefined {
  return strip.tabs.find((t) => t.path === path);
}

// Applies `change` to the tab with `id`; a tab that is gone takes nothing.
export function update(strip: Strip, id: string, change: (tab: Tab) => Tab): Strip {
  return { ...strip, tabs: strip.tabs.map((t) => (t.id === id ? change(t) : t)) };
}

export function edit(tab: Tab, fields: Partial<Request>): Tab {
  return { ...tab, req: { ...tab.req, ...fields }, dirty: true };
}

export function saveName(name: string): string {
  return name.trim() || 'Untitled';
}

// A save answered: the tab takes the path, and is clean only when nothing was typed while the
// save ran; edits made meanwhile stay, still marked unsaved.
export function saved(tab: Tab, snapshot: Request, written: Request, path: string): Tab {
  const untouched = sameRequest(tab.req, snapshot);
  return {
    ...tab, path, error: '', outdated: undefined,
    req: untouched ? written : tab.req,
    dirty: untouched ? false : tab.dirty,
  };
}

export function sameRequest(a: Request, b: Request): boolean {
  return a === b || JSON.stringify(a) === JSON.stringify(b);
}

export function renamed(strip: Strip, from: string, to: string, name: string): Strip {
  return { ...strip, tabs: strip.tabs.map((t) =>
    t.path === from ? { ...t, path: to, req: { ...t.req, name } } : t) };
}

// After a delete: clean tabs on the path close, edited ones stay as unsaved requests.
export function deleted(strip: Strip, path: string): Strip {
  let next = strip;
  for (const tab of strip.tabs.filter((t) => t.path === path)) {
    next = tab.dirty ? update(next, tab.id, (t) => ({ ...t, path: null }))
                     : closeTab(next, tab.id);
  }
  return next;
}

// Files changed by someone else: `loaded` holds each changed request path with its new content,
// or null when the file is gone.
export function outsideChanges(strip: Strip, loaded: Map<string, Request | null>, who: string): Strip {
  return { ...strip, tabs: strip.tabs.map((t) => {
    if (t.path === null || !loaded.has(t.path)) return t;
    const req = loaded.get(t.path) ?? null;
    if (t.dirty) return { ...t, outdated: who || 'A teammate' };
    if (req === null) return { ...t, path: null, dirty: true };
    return { ...t, req };
  }) };
}

// The strip after reloading clean saved tabs: `loaded` maps tab ids to their new content, or
// null when the file could not be read any more (those tabs close).
export function reloaded(strip: Strip, loaded: Map<string, Request | null>): Strip {
  let next = strip;
  for (const [id, req] of loaded) {
    next = req === null ? closeTab(next, id) : update(next, id, (t) => ({ ...t, req }));
  }
  return next;
}

// The test script after the assistant hands over a new test: both parts, blank-line joined.
export function withTests(current: string | null | undefined, added: string): string {
  return [(current ?? '').trim(), added].filter((s) => s !== '').join('\n\n');
}

// An older version opened for restoring: a new request overlaid with the version, unsaved.
export function olderVersion(version: Request, path: string): Tab {
  return { ...newTab({ ...newRequest(), ...version }, path), dirty: true };
}

// A history entry opened again: the stored request without its name and order, never saved.
export function fromHistory(request: Request): Tab {
  return { ...newTab({ ...request, name: '', seq: null }), dirty: true };
}
