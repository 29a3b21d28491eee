import { describe, expect, it } from 'vitest';
import { apply, canComment, initialLive, liveAddresses, mayDelete, presenceByPath, setLiveAddress,
         statusLine, type LiveState } from './live';

const memory = () => {
  const items = new Map<string, string>();
  return { getItem: (k: string) => items.get(k) ?? null, setItem: (k: string, v: string) => void items.set(k, v) };
};

describe('live events', () => {
  const online: LiveState = { ...initialLive, status: 'online', me: 'ana', role: 'editor',
    people: [{ name: 'bob', role: 'editor', path: 'a.kv.yaml' }],
    comments: [{ id: 1, path: 'a.kv.yaml', author: 'bob', text: 'hi', time: 1 }], versions: [] };

  it('counts only the current run and known kinds', () => {
    expect(apply(online, 'run-2', { id: 'run-1', kind: 'stopped', reason: 'x' }).state).toBe(online);
    expect(apply(online, 'run-1', { id: 'run-1', kind: 'later', reason: 'x' }).state).toBe(online);
    expect(apply(online, null, { id: 'run-1', kind: 'stopped', reason: 'x' }).state).toBe(online);
  });

  it('offline empties people only; stopped empties everything but the reason', () => {
    const off = apply(online, 'r', { id: 'r', kind: 'offline', reason: 'gone' }).state;
    expect(off).toEqual({ ...online, status: 'offline', reason: 'gone', people: [] });
    const stopped = apply(online, 'r', { id: 'r', kind: 'stopped', reason: 'the token is not accepted' }).state;
    expect(stopped).toEqual({ ...initialLive, reason: 'the token is not accepted' });
  });

  it('turns changes, conflicts and problems into effects', () => {
    expect(apply(online, 'r', { id: 'r', kind: 'changed', paths: ['a'], by: 'bob' }).effect)
      .toEqual({ changed: { paths: ['a'], by: 'bob' } });
    expect(apply(online, 'r', { id: 'r', kind: 'conflict', path: 'a', copy: 'b' }).effect).toEqual({
      note: "Your edit of a clashed with a teammate's. Theirs is in place; yours was kept as b." });
    expect(apply(online, 'r', { id: 'r', kind: 'problem', message: 'sync paused: x' }).effect)
      .toEqual({ note: 'Live: sync paused: x' });
  });

  it('connected sets who I am and clears the reason', () => {
    const got = apply({ ...initialLive, reason: 'old' }, 'r', { id: 'r', kind: 'connected', name: 'ana', role: 'viewer' });
    expect(got.state).toMatchObject({ status: 'online', me: 'ana', role: 'viewer', reason: '' });
    expect(statusLine(got.state)).toBe('Connected as ana (viewer)');
  });
});

describe('live rules', () => {
  it('lists others by the path they have open', () => {
    expect(presenceByPath([{ name: 'ana', role: 'owner', path: 'a' }, { name: 'bob', role: 'editor', path: 'a' },
                           { name: 'cy', role: 'viewer', path: null }], 'ana')).toEqual({ a: ['bob'] });
  });
  it('keeps other folders when one address changes', () => {
    const store = memory();
    setLiveAddress(store, '/one', 'ws://127.0.0.1:1');
    setLiveAddress(store, '/two', 'ws://127.0.0.1:2');
    setLiveAddress(store, '/one', null);
    expect(liveAddresses(store)).toEqual({ '/two': 'ws://127.0.0.1:2' });
    store.setItem('kv.live', 'not json');
    expect(liveAddresses(store)).toEqual({});
  });
  it('comments only when online, and deletes only own comments unless owner', () => {
    expect(canComment('  hi ', 'online')).toBe(true);
    expect(canComment('   ', 'online')).toBe(false);
    expect(canComment('hi', 'offline')).toBe(false);
    const comment = { id: 1, path: 'a', author: 'bob', text: 't', time: 0 };
    expect(mayDelete(comment, { ...initialLive, me: 'ana', role: 'editor' })).toBe(false);
    expect(mayDelete(comment, { ...initialLive, me: 'ana', role: 'owner' })).toBe(true);
    expect(mayDelete(comment, { ...initialLive, me: 'bob', role: 'viewer' })).toBe(true);
  });
});
