import { describe, expect, it } from 'vitest';
import { Bridge, dialogs, settle, SocketTransport, type SocketLike } from './bridge';
import { clampSplit, readSetting } from './storage';

// A socket whose peer the test plays: it records what the page sent and answers by hand.
class FakeSocket implements SocketLike {
  readyState = 1;
  sent: any[] = [];
  private listeners: Record<string, ((event: any) => void)[]> = {};
  send(data: string) { this.sent.push(JSON.parse(data)); }
  addEventListener(type: string, listener: (event: any) => void) {
    (this.listeners[type] ??= []).push(listener);
  }
  fire(type: string, data?: unknown) {
    for (const listener of this.listeners[type] ?? []) listener({ data: JSON.stringify(data) });
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

describe('bridge', () => {
  it('settles answers into values and error texts', () => {
    expect(settle('{"ok":true,"value":[1]}')).toEqual([1]);
    expect(settle('{"ok":true,"value":null}')).toBeNull();
    expect(() => settle('{"ok":false,"error":"Command x not found"}')).toThrow();
    let thrown: unknown = 'nothing thrown';
    try { settle('{"ok":false,"error":"boom"}'); } catch (e) { thrown = e; }
    expect(thrown).toBe('boom');
  });

  it('matches socket answers to calls by id, whatever their order', async () => {
    const socket = new FakeSocket();
    const bridge = new Bridge(new SocketTransport(socket));
    const first = bridge.invoke('cli_path');
    const second = bridge.invoke('list_environments', { dir: '/c' });
    await tick();
    expect(socket.sent).toEqual([{ id: 1, cmd: 'cli_path', args: {} },
                                 { id: 2, cmd: 'list_environments', args: { dir: '/c' } }]);
    socket.fire('message', { id: 2, ok: false, error: 'no folder' });
    socket.fire('message', { id: 1, ok: true, value: '/bin/kestov' });
    await expect(first).resolves.toBe('/bin/kestov');
    await expect(second).rejects.toBe('no folder');
  });

  it('delivers events to listeners until they unlisten, and fails calls when closed', async () => {
    const socket = new FakeSocket();
    const bridge = new Bridge(new SocketTransport(socket));
    const heard: unknown[] = [];
    const listening = bridge.listen('ws', (payload) => heard.push(payload));
    await tick();
    socket.fire('message', { id: 1, ok: true, value: 7 });
    const unlisten = await listening;
    socket.fire('message', { event: 'ws', payload: { id: 'a', kind: 'open', text: '' } });
    unlisten();
    socket.fire('message', { event: 'ws', payload: { id: 'a', kind: 'in', text: 'x' } });
    await tick();
    expect(heard).toEqual([{ id: 'a', kind: 'open', text: '' }]);
    expect(socket.sent[1]).toEqual({ id: 2, cmd: 'plugin:event|unlisten',
                                     args: { event: 'ws', eventId: 7 } });
    const pending = bridge.invoke('cli_path');
    await tick();
    socket.fire('close');
    await expect(pending).rejects.toBe('the native side went away');
  });

  it('confirms only when the box answers with the OK label', async () => {
    for (const [label, yes] of [['Ok', true], ['Cancel', false], ['ok', false]] as const) {
      const socket = new FakeSocket();
      const confirm = dialogs(new Bridge(new SocketTransport(socket))).confirm('Delete?');
      await tick();
      expect(socket.sent[0].args).toEqual({ message: 'Delete?', buttons: 'OkCancel' });
      socket.fire('message', { id: 1, ok: true, value: label });
      await expect(confirm).resolves.toBe(yes);
    }
  });
});

describe('stored settings', () => {
  it('fall back to the default when missing or unreadable', () => {
    const store = (value: string | null) => ({ getItem: () => value, setItem: () => {} });
    expect(readSetting(store(null), 'kv.history', [])).toEqual([]);
    expect(readSetting(store('not json'), 'kv.history', [])).toEqual([]);
    expect(readSetting(store('"light"'), 'kv.theme', 'dark')).toBe('light');
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(readSetting(throwing, 'kv.split', 220)).toBe(220);
  });

  it('keep the split between 80 px and 320 px above the bottom', () => {
    expect(clampSplit(10, 900)).toBe(80);
    expect(clampSplit(300, 900)).toBe(300);
    expect(clampSplit(800, 900)).toBe(580);
    expect(clampSplit(200, 350)).toBe(30);
  });
});
