import { describe, expect, it } from 'vitest';
import type { Entry, Request, SendContext } from '../records';
import { fakeHost, fakeNative } from './fakes';
import { approvalsFor, approvalsForAll, approvalsForPaths, type ApprovalNative } from './host';
import { LoadDialog, fieldNumber, statisticsLines, type LoadNative, type Statistics } from './load';

const stats = (over: Partial<Statistics> = {}): Statistics => ({
  requests: 1234, failed: 0, seconds: 10, per_second: 123.456, min_ms: 1, average_ms: 8, p50_ms: 7,
  p90_ms: 12, p95_ms: 15, p99_ms: 30, max_ms: 41, statuses: {}, errors: {}, ...over,
});

describe('load statistics', () => {
  it('reads as the dialog shows them', () => {
    const lines = statisticsLines(stats({ statuses: { 500: 3, 200: 1200, 404: 31 } }));
    expect(lines.requests).toBe('1234 requests');
    expect([lines.failed, lines.failedBad]).toEqual(['0 failed', false]);
    expect(lines.rate).toBe('123.5 per second');
    expect(lines.times).toBe('Response time (ms): average 8, p50 7, p90 12, p95 15, p99 30, min 1, max 41');
    expect(lines.statuses).toEqual(['Status 200: 1200', 'Status 404: 31', 'Status 500: 3']);
    expect(lines.errors).toEqual([]);
  });

  it.each([[0, '0.0 per second'], [2, '2.0 per second'], [0.05, '0.1 per second'], [99.94, '99.9 per second']])(
    'shows a rate of %d with one decimal', (rate, text) => {
      expect(statisticsLines(stats({ per_second: rate })).rate).toBe(text);
    });

  it('keeps errors in the order received and marks failures', () => {
    const lines = statisticsLines(stats({ failed: 3, errors: { 'timeout: slow': 2, 'connect: refused': 1 } }));
    expect(lines.errors).toEqual(['2 × timeout: slow', '1 × connect: refused']);
    expect(lines.failedBad).toBe(true);
  });

  it('sends the fields as plain numbers, an empty one as 0', () => {
    expect([fieldNumber(''), fieldNumber(' 20 '), fieldNumber('900')]).toEqual([0, 20, 900]);
  });
});

const form: Request = { name: 'up', method: 'POST', url: 'http://x', form: [{ key: 'f', value: '/etc/hosts', file: true }] };
const contextOf = (request: Request): SendContext =>
  ({ request, globals: {}, changes: { environment: {}, globals: {} }, dir: '/c', env: null });

describe('approvals before a load test or a run', () => {
  const uploads = [{ path: '/etc/hosts', server: 'x', key: 'k1' }, { path: '/etc/passwd', server: 'x', key: 'old' }];

  it('asks once for the uploads not yet allowed and stores their keys', async () => {
    const calls: string[] = [];
    const native = fakeNative<ApprovalNative>({ uploads: async () => uploads }, calls);
    const { host, asked, prompts, approved } = fakeHost([], [true]);
    expect(await approvalsFor(native, host, contextOf(form))).toEqual(['old', 'k1']);
    // Asked in the approval prompt, never in an OK/Cancel box.
    expect(prompts).toEqual([{ kind: 'uploads', uploads: [uploads[0]] }]);
    expect(asked).toEqual([]);
    expect(approved()).toEqual(['old', 'k1']);
  });

  it('refuses with nothing stored, and never asks for a plain request', async () => {
    const calls: string[] = [];
    const native = fakeNative<ApprovalNative>({ uploads: async () => uploads }, calls);
    const refused = fakeHost([], [false]);
    expect(await approvalsFor(native, refused.host, contextOf(form))).toBeNull();
    expect(refused.approved()).toEqual(['old']);
    const plain = fakeHost([], []);
    expect(await approvalsFor(native, plain.host, contextOf({ name: 'g', method: 'GET', url: 'u' }))).toEqual(['old']);
    expect(plain.prompts).toEqual([]);
    expect(calls).toHaveLength(1);
  });

  it('asks once per program to start, before the uploads, and a refusal stops there', async () => {
    const mcp = (url: string): SendContext => contextOf({ name: url, method: 'MCP', url, form: form.form });
    const launches: Record<string, { command: string[]; env: [string, string][]; key: string }> = {
      a: { command: ['npx', 'a'], env: [], key: 'La' }, b: { command: ['npx', 'b'], env: [], key: 'old' },
    };
    const native = fakeNative<ApprovalNative>({ mcpLaunch: async (c: SendContext) => launches[c.request.url],
                                                uploads: async () => uploads }, []);
    const { host, prompts, approved } = fakeHost([], [true, true]);
    // `b` is allowed already and `a` is asked about once although two requests start it.
    const contexts = [mcp('a'), mcp('b'), mcp('a')];
    expect(await approvalsForAll(native, host, contexts)).toEqual(['old', 'La', 'k1']);
    expect(prompts).toEqual([{ kind: 'launch', launch: launches.a }, { kind: 'uploads', uploads: [uploads[0]] }]);
    const refused = fakeHost([], [false]);
    expect(await approvalsForAll(native, refused.host, contexts)).toBeNull();
    expect(refused.prompts).toHaveLength(1);
    expect(refused.approved()).toEqual(['old']);
    expect(approved()).toEqual(['old', 'La', 'k1']);
  });

  it('reads every request of a run and asks one prompt for all their uploads', async () => {
    const listing: Entry[] = [{ path: 'a.kv.yaml', name: 'a', method: 'POST' }, { path: 'b.kv.yaml', name: 'b', method: 'GET' }];
    const calls: string[] = [];
    const native = fakeNative<ApprovalNative>({
      load: async (_d: string, path: string) => (path === 'a.kv.yaml' ? form : { name: 'b', method: 'GET', url: 'u' }),
      inherit: async (_d: string, _p: string, r: Request) => r,
      uploads: async () => uploads.slice(0, 1),
    }, calls);
    const { host, prompts } = fakeHost(listing, [true]);
    expect(await approvalsForPaths(native, host, ['a.kv.yaml', 'b.kv.yaml', 'a.kv.yaml'])).toEqual(['old', 'k1']);
    expect(prompts).toHaveLength(1);
    expect(calls.filter((c) => c.startsWith('load('))).toHaveLength(2);
    expect(calls.filter((c) => c.startsWith('uploads('))).toHaveLength(1);
    // Under the same listing nothing is read again; the upload allowed is not asked again.
    expect(await approvalsForPaths(native, host, ['a.kv.yaml', 'b.kv.yaml'])).toEqual(['old', 'k1']);
    expect(calls.filter((c) => c.startsWith('load('))).toHaveLength(2);
    expect(prompts).toHaveLength(1);
    // A new listing (a save, a refresh) reads them again.
    const again = fakeHost([...listing], [true]);
    await approvalsForPaths(native, again.host, ['a.kv.yaml']);
    expect(calls.filter((c) => c.startsWith('load('))).toHaveLength(3);
  });

  it('hands each request of a run to the approvals with its path, and their failure is the answer', async () => {
    const listing: Entry[] = [{ path: 'api/a.kv.yaml', name: 'a', method: 'POST' }];
    const calls: string[] = [];
    const native = fakeNative<ApprovalNative>({
      load: async () => form,
      uploads: async () => { throw 'parse error: api/_folder.yaml: bad settings'; },
    }, calls);
    const { host } = fakeHost(listing, [true]);
    await expect(approvalsForPaths(native, host, ['api/a.kv.yaml']))
      .rejects.toBe('parse error: api/_folder.yaml: bad settings');
    const asked = calls.find((c) => c.startsWith('uploads('))!;
    expect(JSON.parse(asked.slice('uploads('.length, -1))).toMatchObject({ request: form, dir: '/c', path: 'api/a.kv.yaml' });
    expect(calls.some((c) => c.startsWith('inherit('))).toBe(false);
  });
});

describe('load dialog', () => {
  it('fails a declined start with "Not started." and never starts the test', async () => {
    const calls: string[] = [];
    const native = fakeNative<LoadNative>({ uploads: async () => [{ path: '/p', server: 's', key: 'new' }] }, calls);
    const { host, prompts } = fakeHost([], [false], { context: async () => contextOf(form) });
    const dialog = new LoadDialog(native, host);
    dialog.set({ statistics: stats() });
    await dialog.start();
    expect(prompts).toEqual([{ kind: 'uploads', uploads: [{ path: '/p', server: 's', key: 'new' }] }]);
    expect(dialog.view).toMatchObject({ error: 'Not started.', statistics: null, running: false });
    expect(calls.some((c) => c.startsWith('loadStart'))).toBe(false);
  });

  it('sends the numbers with the approvals and shows the answer', async () => {
    const calls: string[] = [];
    const native = fakeNative<LoadNative>({ loadStart: async () => stats() }, calls);
    const { host } = fakeHost([]);
    const dialog = new LoadDialog(native, host);
    dialog.set({ users: '', seconds: '5' });
    await dialog.start();
    expect(calls.at(-1)).toContain('"approved":["old"],"users":0,"seconds":5');
    expect(dialog.view.statistics?.requests).toBe(1234);
  });

  it('counts whole seconds while running', () => {
    let now = 1000;
    const dialog = new LoadDialog(fakeNative<LoadNative>({}, []), fakeHost([]).host, () => {}, () => now);
    void dialog.start().catch(() => {});
    now = 3400;
    dialog.tick();
    expect(dialog.view.elapsed).toBe(2);
  });

  it('never starts a test stopped while its approvals were settled', async () => {
    const calls: string[] = [];
    let release: () => void = () => {};
    const settled = new Promise<void>((resolve) => { release = resolve; });
    const native = fakeNative<LoadNative>({ loadStop: async () => null, loadStart: async () => stats() }, calls);
    const { host } = fakeHost([], [], { context: async () => { await settled; return contextOf({ name: 'g', method: 'GET', url: 'u' }); } });
    const dialog = new LoadDialog(native, host);
    const started = dialog.start();
    await dialog.stop();
    release();
    await started;
    expect(calls.some((c) => c.startsWith('loadStart'))).toBe(false);
    expect(dialog.view).toMatchObject({ running: false, error: 'Not started.' });
  });

  it('sends the stop again until the running test answers, and no more', async () => {
    const calls: string[] = [];
    let finish: (s: Statistics) => void = () => {};
    let stops = 0;
    const native = fakeNative<LoadNative>({
      loadStart: () => new Promise((resolve) => { finish = resolve; }),
      // The first stop comes before the native test has set itself up, and is lost.
      loadStop: async () => { stops += 1; if (stops === 3) finish(stats()); return null; },
    }, calls);
    const waits: number[] = [];
    const dialog = new LoadDialog(native, fakeHost([]).host, () => {}, () => 0,
                                  async (ms) => { waits.push(ms); });
    const started = dialog.start();
    await new Promise((resolve) => setTimeout(resolve, 0));
    await dialog.stop();
    await started;
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(stops).toBe(3);
    expect(dialog.view.statistics?.requests).toBe(1234);
  });
});
