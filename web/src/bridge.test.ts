import { describe, expect, it } from 'vitest';
import description from '../../desktop/protocol.json';
import { Bridge, commands, dialogs, settle, SocketTransport, textStart, type SocketLike, type Transport } from './bridge';
import { kTableCommands } from './protocol';

// A socket whose peer the test plays: it records what the page sent and answers by hand.
class FakeSocket implements SocketLike {
  readyState = 1;
  sent: any[] = [];
  private listeners: Record<string, ((event: any) => void)[]> = {};
  send(data: string) { this.sent.push(JSON.parse(data)); }
  addEventListener(type: string, listener: (event: any) => void) {
    (this.listeners[type] ??= []).push(listener);
  }
  fire(type: string, data?: unknown) { this.fireText(type, JSON.stringify(data)); }
  fireText(type: string, data: string) {
    for (const listener of this.listeners[type] ?? []) listener({ data });
  }
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

// A bridge on a fake socket with a listener of "ws" events registered (its registration
// answered), and what that listener heard.
async function listeningBridge() {
  const socket = new FakeSocket();
  const bridge = new Bridge(new SocketTransport(socket));
  const heard: unknown[] = [];
  const listening = bridge.listen('ws', (payload) => heard.push(payload));
  await tick();
  socket.fire('message', { id: 1, ok: true, value: 7 });
  return { socket, bridge, heard, unlisten: await listening };
}

describe('bridge', () => {
  it('settles answers into values and error texts', () => {
    expect(settle('{"ok":true,"value":[1]}')).toEqual([1]);
    expect(settle('{"ok":true,"value":null}')).toBeNull();
    expect(() => settle('{"ok":false,"error":"Command x not found"}')).toThrow();
    let thrown: unknown = 'nothing thrown';
    try { settle('{"ok":false,"error":"boom"}'); } catch (e) { thrown = e; }
    expect(thrown).toBe('boom');
  });

  it('puts a detached text back in its place, as it came, on either transport', async () => {
    const bodies = ['', 'plain', 'two\nlines\n', '{"detached":"/x","ok":false}\n{"ok":false}',
                    '\u0000\ufffd\u2028 é 😀 \\ "quoted"'];
    const sent = (body: unknown) => ({ outcome: { response: { status: 200, body }, tests: [] },
                                       changes: { environment: {}, globals: {} } });
    for (const body of bodies) {
      const envelope = (id: string) => `{"detached":"/outcome/response/body",${id}"ok":true,` +
        `"value":${JSON.stringify(sent(null))}}`;
      expect(settle(`${envelope('')}\n${body}`)).toEqual(sent(body));
      const socket = new FakeSocket();
      const answer = new Bridge(new SocketTransport(socket)).invoke('send_request');
      await tick();
      socket.fireText('message', `${envelope('"id":1,')}\n${body}`);
      await expect(answer).resolves.toEqual(sent(body));
    }
    // A failure has no value to put a text into; keys in the pointer escape as JSON pointers do.
    expect(() => settle('{"detached":"/a","ok":false,"error":"boom"}\nignored')).toThrow();
    expect(settle('{"detached":"/a~1b/c~0d","ok":true,"value":{"a/b":{"c~d":null}}}\nx'))
      .toEqual({ 'a/b': { 'c~d': 'x' } });
  });

  it('puts a text that came in pieces back together, taking each piece as text', async () => {
    const sent = (body: unknown) => ({ outcome: { response: { status: 200, body } } });
    // Pieces that read as messages of their own must still count as text.
    const cuts = [['a', 'b'], ['', '{"id":1,"ok":false,"error":"x"}', '\n'],
                  ['{"detached":"/x","pieces":2,"ok":true,"value":{}}\n', 'é😀', ''],
                  ['{"event":"ws","payload":{}}', 'z']];
    for (const pieces of cuts) {
      const { socket, bridge, heard } = await listeningBridge();
      const answer = bridge.invoke('send_request');
      await tick();
      const envelope = `{"detached":"/outcome/response/body","pieces":${pieces.length},"id":2,"ok":true,` +
        `"value":${JSON.stringify(sent(null))}}`;
      socket.fireText('message', `${envelope}\n${pieces[0]}`);
      for (const piece of pieces.slice(1)) socket.fireText('message', piece);
      // What comes after the last piece is a message again.
      socket.fire('message', { event: 'ws', payload: { id: 'a', kind: 'open', text: '' } });
      await expect(answer).resolves.toEqual(sent(pieces.join('')));
      expect(heard).toEqual([{ id: 'a', kind: 'open', text: '' }]);
    }
  });

  it('reads the start of a text that came in pieces as the same characters the whole holds', async () => {
    const pieces = ['abc', 'é😀f', 'g', 'hijkl'];
    const whole = pieces.join('');
    const socket = new FakeSocket();
    const answer = new Bridge(new SocketTransport(socket)).invoke('send_request');
    await tick();
    socket.fireText('message', '{"detached":"/response/body","pieces":4,"id":1,"ok":true,' +
                    `"value":{"response":{"status":200,"body":null}}}\n${pieces[0]}`);
    for (const piece of pieces.slice(1)) socket.fireText('message', piece);
    const { response } = await answer as { response: { body: string } };
    const alone = { body: whole };
    for (let count = 0; count <= whole.length + 2; count++) {
      expect(textStart(response, 'body', count)).toBe(whole.slice(0, count));
      expect(textStart(alone, 'body', count)).toBe(whole.slice(0, count));
    }
    expect(textStart(response, 'status', 2)).toBe('');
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
    const { socket, bridge, heard, unlisten } = await listeningBridge();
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

// The described commands the dispatcher table holds, and each one's argument keys.
const kTable = description.commands.filter((c) => c.kind === 'sync' || c.kind === 'task');
type Fields = Record<string, string>;
const records = description.records as Record<string, { fields?: Fields }>;
// The required keys of a field list, with those of the group its `...` takes in.
const requiredKeys = (fields: Fields): string[] => Object.entries(fields).flatMap(([key, type]) =>
  key === '...' ? requiredKeys(records[type]?.fields ?? {}) : key.endsWith('?') ? [] : [key]);
const keysOf = (name: string) =>
  requiredKeys((kTable.find((c) => c.name === name)?.args ?? {}) as Fields);

class Recorder implements Transport {
  onEvent = () => {};
  calls: [string, Record<string, unknown>][] = [];
  async call(cmd: string, args: Record<string, unknown>) {
    this.calls.push([cmd, args]);
    throw `Command ${cmd} not found`;
  }
}

describe('command operations', () => {
  it('cover each command of the description exactly once, with its argument keys', async () => {
    const recorder = new Recorder();
    const ops = Object.values(commands(new Bridge(recorder))) as ((...a: unknown[]) => Promise<unknown>)[];
    for (const op of ops) await op({}, '', '', '').catch(() => {});
    expect(recorder.calls.map(([cmd]) => cmd).sort()).toEqual(kTable.map((c) => c.name).sort());
    expect([...kTableCommands]).toEqual(kTable.map((c) => c.name));
    // Again, with every described key in the first value, as the operations that pass a whole
    // object receive them: each call must send exactly the described keys.
    const named = recorder.calls.map(([cmd]) => cmd);
    recorder.calls = [];
    for (const [index, op] of ops.entries()) {
      const whole = Object.fromEntries(keysOf(named[index]!).map((key) => [key, 'x']));
      await op(whole, '', '', '').catch(() => {});
    }
    for (const [cmd, args] of recorder.calls) {
      expect([cmd, Object.keys(args).sort()]).toEqual([cmd, keysOf(cmd).sort()]);
    }
  });

  it('put positional values under their keys, with the defaults the callers rely on', async () => {
    const recorder = new Recorder();
    const ops = commands(new Bridge(recorder));
    const request = { name: 'a', method: 'GET', url: 'u' };
    const context = { request, globals: {}, changes: { environment: {}, globals: {} },
                      dir: null, env: null };
    await Promise.allSettled([
      ops.save('/c', null, request), ops.removeCookie('/c', 'd', '/', 'n'),
      ops.send(context), ops.wsSend('s1', 'hi'), ops.accountCall('srv', 'GET', '/me'),
      ops.writeWorkflow('/c', null),
    ]);
    expect(recorder.calls).toEqual([
      ['save_request', { dir: '/c', path: null, request }],
      ['cookie_remove', { dir: '/c', domain: 'd', path: '/', name: 'n' }],
      ['send_request', { ...context, approved: [] }],
      ['ws_send', { id: 's1', message: 'hi', encoding: 'text' }],
      ['account_call', { server: 'srv', method: 'GET', path: '/me', body: null }],
      ['write_workflow', { dir: '/c', env: null }],
    ]);
  });

  it('reject a command not built yet with its not-found text', async () => {
    const ops = commands(new Bridge(new Recorder()));
    await expect(ops.gitStatus('/c')).rejects.toBe('Command git_status not found');
  });
});
