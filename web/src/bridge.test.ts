import { describe, expect, it } from 'vitest';
import { Bridge, commands, dialogs, settle, SocketTransport, type SocketLike, type Transport } from './bridge';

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

// Every command of the dispatcher table, in its order.
const kTable = `list_requests load_request save_request rename_request delete_request inherit
load_folder save_folder api_catalog list_environments save_environment delete_environment
import_any import_postman import_openapi export_postman import_curl export_curl code
openapi_check openapi_read openapi_write openapi_from_folder write_site write_docs write_workflow
cookie_list cookie_remove cookie_clear set_network cli_path send_request upload_approvals
mcp_launch mcp_tools grpc_methods oauth_status oauth_logout oauth_login oauth_cancel ws_connect
ws_send ws_close run_collection write_report flow_list flow_load flow_save flow_delete flow_run
load_start load_stop mock_status mock_start mock_stop live_set_token live_forget live_start
live_stop live_open live_comment live_history live_restore live_uncomment account_sign_in
account_sign_out account_call account_sync_url ai_ask agent_propose agent_apply ai_has_key
ai_set_key ai_context git_status git_init git_set_remote git_clone git_suspects git_commit
git_pull git_push git_switch git_history git_diff git_version open_review`.split(/\s+/);

class Recorder implements Transport {
  onEvent = () => {};
  calls: [string, Record<string, unknown>][] = [];
  async call(cmd: string, args: Record<string, unknown>) {
    this.calls.push([cmd, args]);
    throw `Command ${cmd} not found`;
  }
}

describe('command operations', () => {
  it('cover each of the 87 commands exactly once', async () => {
    const recorder = new Recorder();
    const ops = commands(new Bridge(recorder));
    for (const op of Object.values(ops)) {
      await (op as (...a: unknown[]) => Promise<unknown>)({}, '', '', '').catch(() => {});
    }
    expect(kTable).toHaveLength(87);
    expect(recorder.calls.map(([cmd]) => cmd).sort()).toEqual([...kTable].sort());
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
