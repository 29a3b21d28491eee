import { describe, expect, it } from 'vitest';
import type { Commands, dialogs } from '../bridge';
import type { SendContext } from '../records';
import { AppStore, initialState } from '../state';
import { addTab, newTab, type Tab } from '../tabs/tabs';
import { Workspace } from '../workspace';
import { Sender } from '../send/sender';
import { EditorOps, kNotStarted, kProtoOutside } from './ops';
import { kIntrospection } from './schema';

const empty = { getItem: () => null, setItem: () => {} };
type Boxes = ReturnType<typeof dialogs>;

function setup(native: Partial<Commands>, boxes: Partial<Boxes> = {}) {
  const store = new AppStore(initialState(empty));
  const calls: { cmd: string; args: unknown[] }[] = [];
  const recorded = new Proxy(native, {
    get: (target, name: string) => (...args: unknown[]) => {
      calls.push({ cmd: name, args });
      const body = target[name as keyof Commands] as ((...a: unknown[]) => Promise<unknown>) | undefined;
      return body ? body(...args) : Promise.reject(`Command ${name} not found`);
    },
  }) as Commands;
  const work = new Workspace(store, recorded, { confirm: async () => false, chooseFolder: async () => null });
  // The send flow's approvals, with its prompt answered by the scripted boxes.
  const sender = new Sender(store, recorded, work);
  sender.ask = async () => (await boxes.confirm?.('', {})) ?? false;
  const ops = new EditorOps(store, recorded, work, boxes as Boxes, (context) => sender.approvals(context));
  return { store, ops, calls };
}

const open = (store: AppStore, tab: Tab) => store.set({ strip: addTab(store.get().strip, tab) });

describe('editor operations', () => {
  it('fetch the schema with the introspection query, no tests, no approvals, merging nothing', async () => {
    const { store, ops, calls } = setup({
      send: async () => ({
        outcome: { response: { status: 200, status_text: 'OK', headers: [], time_ms: 1, size_bytes: 1,
                               body: '{"data":{"__schema":{"queryType":{"name":"Q"},"types":[{"name":"Q","fields":[{"name":"a","args":[],"type":{"kind":"SCALAR","name":"Int"}}]}]}}}' },
                   error: null, tests: [], logs: [] },
        changes: { environment: { leaked: 'x' }, globals: {} } }),
    });
    open(store, newTab({ name: 'g', method: 'POST', url: 'http://h/graphql', tests: 'pm.test()',
                         graphql: { query: 'mine', variables: '{"a":1}' } }));
    const fields = await ops.fetchSchema();
    expect(fields.map((f) => f.signature)).toEqual(['a: Int']);
    const [context, approved] = calls[0]!.args as [SendContext, string[]];
    expect(context.request.graphql).toEqual({ query: kIntrospection, variables: '' });
    expect(context.request.tests).toBeNull();
    expect(approved).toEqual([]);
    expect(store.get().scripts.byPair).toEqual({});
    expect(store.get().strip.tabs.at(-1)!.req.graphql!.query).toBe('mine');
  });

  it('fail a schema fetch with the outcome\'s error', async () => {
    const { store, ops } = setup({
      send: async () => ({ outcome: { response: null, error: 'request failed: refused', tests: [], logs: [] },
                           changes: { environment: {}, globals: {} } }),
    });
    open(store, newTab({ name: '', method: 'POST', url: 'http://h' }));
    await expect(ops.fetchSchema()).rejects.toBe('request failed: refused');
  });

  it('load tools only after the launch is allowed, keep the allowance, and land on the asking tab', async () => {
    const answers = [false, true];
    const { store, ops, calls } = setup({
      mcpLaunch: async () => ({ command: ['node', 's.js'], env: [], key: 'k1' }),
      mcpTools: async () => [{ kind: 'tool', name: 'echo', description: '', uri: null, arguments: [], sample: '{}' }],
    }, { confirm: async () => answers.shift() ?? false });
    const asking = newTab({ name: '', method: 'MCP', url: 'node s.js' });
    open(store, asking);
    await expect(ops.loadTools()).rejects.toBe(kNotStarted);
    expect(calls.some((c) => c.cmd === 'mcpTools')).toBe(false);

    const loading = ops.loadTools();
    open(store, newTab());  // another tab becomes active while the tools load
    await loading;
    const tab = store.get().strip.tabs.find((t) => t.id === asking.id)!;
    expect(tab.tools.map((t) => (t as { name: string }).name)).toEqual(['echo']);
    expect(store.get().strip.tabs.at(-1)!.tools).toEqual([]);
    expect(store.get().approved).toEqual(['k1']);
    const sent = calls.find((c) => c.cmd === 'mcpTools')!.args[0] as { approved: string[] };
    expect(sent.approved).toEqual(['k1']);

    // Allowed once, not asked again.
    await ops.loadTools();
    expect(answers).toEqual([]);
  });

  it('hand a saved tab\'s path to the commands that list and log in, which apply its folder settings', async () => {
    const { store, ops, calls } = setup({
      grpcMethods: async () => [], oauthStatus: async () => true, oauthLogin: async () => null,
      oauthLogout: async () => null,
    });
    store.set({ dir: '/c' });
    open(store, newTab({ name: 'g', method: 'GRPC', url: 'http://h' }, 'api/g.kv.yaml'));
    await ops.loadMethods();
    expect(await ops.oauthStatus()).toBe(true);
    await ops.oauthLogin();
    await ops.oauthLogout();
    expect(calls.map((c) => c.cmd)).toEqual(['grpcMethods', 'oauthStatus', 'oauthLogin', 'oauthLogout']);
    for (const call of calls) {
      expect(call.args[0]).toMatchObject({ dir: '/c', path: 'api/g.kv.yaml', request: { url: 'http://h' } });
    }
  });

  it('keep a chosen .proto file only inside the open folder', async () => {
    const chosen = ['/c/protos/a.proto', '/elsewhere/b.proto', null];
    const { store, ops } = setup({}, { open: async () => chosen.shift() ?? null });
    expect(await ops.chooseProto()).toBeNull();  // no folder open: nothing asked
    store.set({ dir: '/c' });
    expect(await ops.chooseProto()).toBe('protos/a.proto');
    await expect(ops.chooseProto()).rejects.toBe(kProtoOutside);
    expect(await ops.chooseProto()).toBeNull();
  });
});
