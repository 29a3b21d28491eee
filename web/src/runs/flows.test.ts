import { describe, expect, it } from 'vitest';
import type { Entry } from '../records';
import { fakeHost, fakeNative, type Table } from './fakes';
import {
  FlowDialog, addStep, capturedText, cardClass, delayOf, delayText, failChoices, moveStep, nextId,
  outcomeFigures, outcomeOf, passChoices, removeStep, requestChoices, storedFail, storedPass,
  type Flow, type FlowNative, type FlowReport, type Ran,
} from './flows';

const listing: Entry[] = [
  { path: 'users/list.kv.yaml', name: 'List', method: 'GET' },
  { path: 'chat.kv.yaml', name: 'Chat', method: 'WS' },
  { path: 'make.kv.yaml', name: 'Make', method: 'POST' },
];
const flowOf = (...ids: string[]): Flow => ({ steps: ids.map((id) => ({ id, request: 'make.kv.yaml' })) });

describe('step cards', () => {
  it.each([
    [[], 'step1'], [['step1', 'step3'], 'step4'], [['step2', 'step5'], 'step3'], [['step2', 'step3'], 'step4'],
  ])('a flow with %j gets %s', (ids, id) => {
    expect(nextId(flowOf(...ids))).toBe(id);
  });

  it('adds a step with the first usable request, and none without one', () => {
    expect(addStep(flowOf(), listing).steps).toEqual([{ id: 'step1', request: 'users/list.kv.yaml' }]);
    const sockets = [listing[1]];
    expect(addStep(flowOf(), sockets).steps).toEqual([]);
  });

  it('moves a step by swapping with its neighbour, never past the ends', () => {
    const flow = flowOf('a', 'b', 'c');
    expect(moveStep(flow, 0, 1).steps.map((s) => s.id)).toEqual(['b', 'a', 'c']);
    expect(moveStep(flow, 2, -1).steps.map((s) => s.id)).toEqual(['a', 'c', 'b']);
    expect(moveStep(flow, 0, -1)).toBe(flow);
    expect(moveStep(flow, 2, 1)).toBe(flow);
  });

  it('resets jumps to a removed step to the defaults', () => {
    const flow: Flow = { steps: [
      { id: 'a', request: 'x', on_pass: 'c', on_fail: 'c' },
      { id: 'b', request: 'x', on_pass: 'stop', on_fail: 'next' },
      { id: 'c', request: 'x' },
    ] };
    expect(removeStep(flow, 2).steps).toEqual([
      { id: 'a', request: 'x', on_pass: '', on_fail: '' },
      { id: 'b', request: 'x', on_pass: 'stop', on_fail: 'next' },
    ]);
  });

  it.each([['-5', 0], ['70000', 60000], ['abc', 0], ['', 0], ['250', 250], ['12.7', 12]])(
    'stores the delay %j as %d', (text, stored) => {
      expect(delayOf(text)).toBe(stored);
    });

  it('shows a delay of 0 as an empty field', () => {
    expect(delayText({ id: 'a', request: 'x', delay_ms: 0 })).toBe('');
    expect(delayText({ id: 'a', request: 'x', delay_ms: 40 })).toBe('40');
  });

  it('offers outcomes with jumps to every other step, and keeps the defaults as the empty text', () => {
    const flow = flowOf('a', 'b', 'c');
    expect(passChoices(flow, 1).map((c) => c.label)).toEqual(['Next step', 'Stop', 'Go to 1', 'Go to 3']);
    expect(failChoices(flow, 0).map((c) => [c.value, c.label])).toEqual(
      [['stop', 'Stop'], ['next', 'Next step'], ['b', 'Go to 2'], ['c', 'Go to 3']]);
    expect([storedPass('next'), storedPass('stop'), storedPass('b')]).toEqual(['', 'stop', 'b']);
    expect([storedFail('stop'), storedFail('next'), storedFail('b')]).toEqual(['', 'next', 'b']);
  });

  it('keeps a missing or WebSocket request as its own first entry', () => {
    expect(requestChoices(listing, { id: 'a', request: 'gone.kv.yaml' })[0])
      .toEqual({ value: 'gone.kv.yaml', label: 'gone.kv.yaml (missing)' });
    expect(requestChoices(listing, { id: 'a', request: 'chat.kv.yaml' }).map((c) => c.label))
      .toEqual(['WS Chat', 'GET List', 'POST Make']);
    expect(requestChoices(listing, { id: 'a', request: 'make.kv.yaml' }).map((c) => c.label))
      .toEqual(['GET List', 'POST Make']);
  });

  it('shows the last run of a step that ran twice, with the count', () => {
    const ran = (passed: boolean, status: number | null): Ran => ({
      step: 'a', request: 'x', passed, status, time_ms: 7, problems: [], captured: [] });
    const report: FlowReport = { passed: false, steps: [ran(false, 500), { ...ran(true, 200), step: 'b' }, ran(true, null)] };
    const outcome = outcomeOf(report, 'a')!;
    expect(outcome.last.passed).toBe(true);
    expect(outcomeFigures(outcome)).toBe('no response · 7 ms · ran 2 times');
    expect(outcomeFigures(outcomeOf(report, 'b')!)).toBe('200 · 7 ms');
    expect(outcomeOf(report, 'c')).toBeNull();
    expect([cardClass(null), cardClass(outcome)]).toEqual(['node', 'node passed']);
    expect(capturedText(['id', 'x'.repeat(200)])).toBe(`id = ${'x'.repeat(120)}`);
  });
});

function dialog(table: Table = {}, answers: boolean[] = []) {
  const calls: string[] = [];
  const native = fakeNative<FlowNative>({
    flowList: async () => ['daily', 'nightly'], flowSave: async () => null, flowDelete: async () => null,
    flowLoad: async () => ({ steps: [{ id: 'step1', request: 'make.kv.yaml' }] }), ...table,
  }, calls);
  const { host, asked } = fakeHost(listing, answers);
  return { flows: new FlowDialog(native, host), calls, asked };
}

describe('flows dialog', () => {
  it('asks before saving over another saved flow, and not over the loaded one', async () => {
    const { flows, calls, asked } = dialog({}, [false]);
    await flows.open();
    await flows.choose('daily');
    flows.edit((f) => addStep(f, listing));
    await flows.save();
    expect(asked).toEqual([]);
    expect(calls.filter((c) => c.startsWith('flowSave'))).toHaveLength(1);

    flows.set({ name: 'nightly' });
    await flows.save();
    expect(asked).toEqual(['Replace the saved flow nightly?']);
    expect(calls.filter((c) => c.startsWith('flowSave'))).toHaveLength(1);
    expect(flows.view.dirty).toBe(false);
  });

  it('replaces another saved flow on OK and then counts it as the loaded one', async () => {
    const { flows, calls, asked } = dialog({}, [true]);
    await flows.open();
    flows.edit((f) => addStep(f, listing));
    flows.set({ name: 'daily' });
    await flows.save();
    expect(asked).toHaveLength(1);
    expect(calls.filter((c) => c.startsWith('flowSave'))).toEqual([
      'flowSave("/c","daily",{"steps":[{"id":"step1","request":"users/list.kv.yaml"}]})']);
    expect(flows.view.message).toBe('Saved.');
    await flows.save();
    expect(asked).toHaveLength(1);
  });

  it('keeps the name and steps when a delete fails, and clears them when it works', async () => {
    const failing = dialog({ flowDelete: async () => Promise.reject('Cannot delete daily') }, [true]);
    await failing.flows.open();
    await failing.flows.choose('daily');
    await failing.flows.remove();
    expect(failing.flows.view.message).toBe('Cannot delete daily');
    expect(failing.flows.view.name).toBe('daily');
    expect(failing.flows.view.flow.steps).toHaveLength(1);
    expect(failing.calls.filter((c) => c.startsWith('flowList'))).toHaveLength(2);

    const working = dialog({}, [true]);
    await working.flows.open();
    await working.flows.choose('daily');
    await working.flows.remove();
    expect(working.asked).toEqual(['Delete the flow daily?']);
    expect([working.flows.view.name, working.flows.view.flow.steps.length]).toEqual(['', 0]);
  });

  it('asks before dropping step edits but not after a rename', async () => {
    const { flows, asked } = dialog({}, [false]);
    await flows.open();
    flows.set({ name: 'renamed' });
    expect(await flows.mayDiscard()).toBe(true);
    flows.edit((f) => addStep(f, listing));
    await flows.choose('daily');
    expect(asked).toEqual(['Discard the unsaved changes to this flow?']);
    expect(flows.view.name).toBe('renamed');
  });

  it('runs the flow as edited and drops the report with the next edit', async () => {
    const report: FlowReport = { passed: true, steps: [] };
    const { flows, calls } = dialog({ flowRun: async () => ({ report, changes: { environment: {}, globals: {} } }),
                                      load: async () => ({ name: 'm', method: 'POST', url: 'u' }) });
    flows.edit((f) => addStep(f, listing));
    await flows.run();
    expect(flows.view.report).toEqual(report);
    expect(calls.at(-1)).toContain('"approved":["old"]');
    flows.edit((f) => addStep(f, listing));
    expect(flows.view.report).toBeNull();
  });
});
