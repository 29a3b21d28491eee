import { describe, expect, it } from 'vitest';
import type { Commands } from '../bridge';
import type { Request, WsEvent } from '../records';
import { AppStore, initialState } from '../state';
import { activeTab, newTab, type Tab } from '../tabs/tabs';
import { Workspace } from '../workspace';
import { consoleLines, kNotStarted, Sender } from './sender';
import { applyWsEvent, isStreaming, kStreamMessages } from './stream';

const empty = { getItem: () => null, setItem: () => {} };
const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

function later<T>() {
  let resolve!: (v: T) => void;
  const promise = new Promise<T>((res) => { resolve = res; });
  return { promise, resolve };
}

const ok = { outcome: { response: { status: 200, status_text: 'OK', headers: [], body: '{}',
                                     time_ms: 1, size_bytes: 2 },
                        error: null, tests: [], logs: ['hello'] },
             changes: { environment: {}, globals: { seen: '1' } } };

function setup(request: Partial<Request>, overrides: Partial<Record<keyof Commands, (...a: any[]) => Promise<any>>> = {}) {
  const calls: { name: string; args: unknown[] }[] = [];
  const base: Partial<Record<keyof Commands, (...a: any[]) => Promise<any>>> = {
    send: async () => ok, mcpLaunch: async () => null, uploads: async () => [],
    wsConnect: async () => null, wsClose: async () => null, wsSend: async () => null,
    ...overrides,
  };
  const native = new Proxy({}, { get: (_t, name: string) => (...args: unknown[]) => {
    calls.push({ name, args });
    const body = base[name as keyof Commands];
    return body ? body(...args) : Promise.reject(`no ${name}`);
  } }) as Commands;
  const store = new AppStore(initialState(empty));
  const tab = newTab({ name: '', method: 'GET', url: 'https://a.test/x', ...request });
  store.set({ strip: { tabs: [tab], active: tab.id } });
  const work = new Workspace(store, native, { confirm: async () => false, chooseFolder: async () => null });
  const sender = new Sender(store, native, work, () => new Date(2026, 0, 1, 9, 5, 7));
  const answers: boolean[] = [];
  const asked: string[] = [];
  sender.ask = async (prompt) => { asked.push(prompt.kind); return answers.shift() ?? false; };
  return { store, sender, calls, answers, asked, tab: () => activeTab(store.get().strip) };
}

describe('sending', () => {
  it('sends once, takes the outcome, merges changes and logs a blanked history entry', async () => {
    const slow = later<typeof ok>();
    const s = setup({ headers: [{ key: 'Authorization', value: 'Bearer abc' }] }, { send: () => slow.promise });
    void s.sender.send();
    void s.sender.send();
    await tick();
    expect(s.tab().sending).toBe(true);
    slow.resolve(ok);
    await tick();
    expect(s.calls.filter((c) => c.name === 'send')).toHaveLength(1);
    expect(s.tab().res?.status).toBe(200);
    expect(s.tab().logs).toEqual(['hello']);
    const { history, lines, scripts } = s.store.get();
    expect(history).toHaveLength(1);
    expect(history[0]!.status).toBe(200);
    expect(history[0]!.request.headers).toEqual([{ key: 'Authorization', value: '' }]);
    expect(lines.at(-2)).toMatch(/  GET https:\/\/a\.test\/x → 200$/);
    expect(lines.at(-1)).toBe('    hello');
    expect(scripts.globals).toEqual({ seen: '1' });
  });

  it('clears the response and marks the tab sending at the press, before anything answers', async () => {
    const launched = later<null>();
    const sending: boolean[] = [];
    let tab = () => null as Tab | null;
    const s = setup({ method: 'MCP' }, { mcpLaunch: () => launched.promise,
                                         send: async () => { sending.push(tab()!.sending); return ok; } });
    tab = s.tab;
    const { strip } = s.store.get();
    s.store.set({ dir: '/c', strip: { ...strip, tabs: [{ ...s.tab(), path: 'x.kv.yaml', res: ok.outcome.response,
                                                         error: 'old', logs: ['old'] }] } });
    void s.sender.send();
    expect(s.tab().sending).toBe(true);
    expect([s.tab().res, s.tab().error, s.tab().logs]).toEqual([null, '', []]);
    expect(s.calls.map((c) => c.name)).toEqual(['mcpLaunch']);
    void s.sender.send();
    launched.resolve(null);
    await tick();
    expect(sending).toEqual([true]);
    expect(s.calls.filter((c) => c.name === 'mcpLaunch')).toHaveLength(1);
    // The request goes as edited, with its path: the native side applies the folder settings.
    expect(s.calls.filter((c) => c.name === 'inherit')).toHaveLength(0);
    const context = s.calls.find((c) => c.name === 'send')!.args[0] as { request: Request; path: string };
    expect(context.request.url).toBe('https://a.test/x');
    expect(context.path).toBe('x.kv.yaml');
    expect(s.tab().sending).toBe(false);
    await s.sender.send();
    expect(s.calls.filter((c) => c.name === 'send')).toHaveLength(2);
  });

  it('does nothing for a blank URL', async () => {
    const s = setup({ url: '   ' });
    await s.sender.send();
    expect(s.calls).toEqual([]);
  });

  it('logs a failed send with status null and shows the failure', async () => {
    const s = setup({}, { send: async () => { throw 'request failed: refused'; } });
    await s.sender.send();
    expect(s.tab().error).toBe('request failed: refused');
    expect(s.tab().sending).toBe(false);
    expect(s.store.get().history[0]!.status).toBeNull();
    expect(s.store.get().lines.at(-1)).toMatch(/→ failed$/);
  });

  it('asks about an MCP launch; a refusal ends with "Not started." and no history', async () => {
    const launch = { command: ['npx', 'srv'], env: [], key: 'L1' };
    const s = setup({ method: 'MCP', url: 'npx srv' }, { mcpLaunch: async () => launch });
    await s.sender.send();
    expect(s.asked).toEqual(['launch']);
    expect(s.tab().error).toBe(kNotStarted);
    expect(s.store.get().history).toEqual([]);
    expect(s.calls.some((c) => c.name === 'send')).toBe(false);
  });

  it('stores an allowed upload key, sends it and never asks about it again', async () => {
    const uploads = [{ path: '/etc/hosts', server: 'a.test', key: 'U1' }];
    const s = setup({ method: 'POST', form: [{ key: 'f', value: '/etc/hosts', file: true }] },
                    { uploads: async () => uploads });
    s.store.set({ approved: Array.from({ length: 100 }, (_, i) => `old-${i}`) });
    s.answers.push(true);
    await s.sender.send();
    const approved = s.store.get().approved;
    expect(approved).toHaveLength(100);
    expect(approved[0]).toBe('old-1');
    expect(approved.at(-1)).toBe('U1');
    expect(s.calls.find((c) => c.name === 'send')!.args[1]).toEqual(approved);
    await s.sender.send();
    expect(s.asked).toEqual(['uploads']);
  });
});

describe('streams', () => {
  const event = (id: string, kind: WsEvent['kind'], last?: boolean): WsEvent =>
    ({ id, kind, text: kind, ...(last === undefined ? {} : { last }) });

  it('know streaming requests by method, event-stream Accept and subscription queries', () => {
    const t = (req: Partial<Request>, conn: string | null = null): Tab =>
      ({ ...newTab({ name: '', method: 'GET', url: 'x', ...req }), conn });
    const accept = (enabled: boolean) => [{ key: ' Accept ', value: 'Text/Event-Stream', enabled }];
    const sub = { query: '# live\n  subscription { ticks }', variables: '' };
    const cases: [string, Tab, boolean][] = [
      ['WS', t({ method: 'WS' }), true], ['GET', t({}), false],
      ['enabled accept', t({ headers: accept(true) }), true],
      ['disabled accept', t({ headers: accept(false) }), false],
      ['accept on GRPC', t({ method: 'GRPC', headers: accept(true) }), false],
      // What MCP servers over HTTP ask for: the call still answers once.
      ['accept on MCP', t({ method: 'MCP', headers: [{ key: 'Accept', value: 'application/json, text/event-stream' }] }),
       false],
      ['subscription', t({ method: 'POST', graphql: sub }), true],
      ['subscription on MCP', t({ method: 'MCP', graphql: sub }), false],
      ['subscriptions word', t({ graphql: { query: 'subscriptions', variables: '' } }), false],
      ['GRPC with a session', t({ method: 'GRPC' }, 's1'), true],
    ];
    for (const [label, tab, streaming] of cases) expect(isStreaming(tab), label).toBe(streaming);
  });

  it('route events to the tab holding the session, keep 500 and end on the last event', () => {
    const tab = { ...newTab(), conn: 's1' };
    let strip = { tabs: [tab, newTab()], active: tab.id };
    expect(applyWsEvent(strip, event('other', 'in'))).toBe(strip);
    for (let i = 0; i < kStreamMessages + 1; i++) strip = applyWsEvent(strip, { id: 's1', kind: 'in', text: `${i}` });
    expect(strip.tabs[0]!.messages).toHaveLength(kStreamMessages);
    expect(strip.tabs[0]!.messages[0]!.text).toBe('1');
    const cases: [WsEvent, string | null][] = [
      [event('s1', 'error', false), 's1'], [event('s1', 'error', true), null],
      [event('s1', 'error'), null], [event('s1', 'closed'), null], [event('s1', 'in'), 's1'],
    ];
    for (const [e, conn] of cases) expect(applyWsEvent(strip, e).tabs[0]!.conn, JSON.stringify(e)).toBe(conn);
  });

  it('close a session whose tab gave it up while connecting; keep the error of a failed connect', async () => {
    const slow = later<null>();
    const s = setup({ method: 'WS', url: 'ws://127.0.0.1:1' }, { wsConnect: () => slow.promise });
    void s.sender.connect();
    await tick();
    const session = s.tab().conn!;
    expect(s.tab().sending).toBe(true);
    s.sender.received({ id: session, kind: 'closed', text: 'Disconnected', last: true });
    slow.resolve(null);
    await tick();
    expect(s.calls.filter((c) => c.name === 'wsClose').map((c) => c.args[0])).toEqual([session]);
    expect(s.tab().sending).toBe(false);

    const failing = setup({ method: 'WS', url: 'ws://x' }, { wsConnect: async () => { throw 'websocket: refused'; } });
    await failing.sender.send();
    expect(failing.tab().conn).toBeNull();
    expect(failing.tab().error).toBe('websocket: refused');
  });

  it('send the draft over an open session, and "end" even without one', async () => {
    const s = setup({ method: 'GRPC', url: 'grpc://127.0.0.1:1', body: null });
    s.store.set({ strip: { ...s.store.get().strip, tabs: [{ ...s.tab(), conn: 's1' }] } });
    await s.sender.sendMessage('text');
    await s.sender.sendMessage('end');
    expect(s.calls.filter((c) => c.name === 'wsSend').map((c) => c.args)).toEqual([['s1', '', 'end']]);
  });
});

describe('console lines', () => {
  it('read time, method, URL and status, then the logs indented', () => {
    expect(consoleLines('09:05:07', 'GET', 'https://a.test/?token=', null, ['a']))
      .toEqual(['09:05:07  GET https://a.test/?token= → failed', '    a']);
  });
});
