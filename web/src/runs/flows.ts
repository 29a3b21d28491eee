// The flows dialog without its view: the step-card model (ids, moves, removal, captures,
// delays, outcome choices), the labels of requests and results, and the list, load, save,
// delete and run actions. Step edits mark the flow dirty and drop the last report, which
// belongs to the flow as it was run.

import { errorText, type Commands } from '../bridge';
import { methodAllows } from '../kinds';
import type { Capture, Entry, Flow, FlowReport, Ran, Step } from '../records';
import { approvalsForPaths, kNotStarted, type ApprovalNative, type RunHost } from './host';

export type { Capture, Flow, FlowReport, Ran, Step } from '../records';

export const kMaxDelayMs = 60_000;
export const kCapturedShown = 120;
export const kDiscardFlow = 'Discard the unsaved changes to this flow?';

export const emptyFlow = (): Flow => ({ steps: [] });

// Every request a run sends can be a step: all but WebSocket ones.
export const usable = (listing: Entry[]) => listing.filter((e) => methodAllows(e.method, 'in_runs'));

export function requestLabel(listing: Entry[], path: string): string {
  const entry = listing.find((e) => e.path === path);
  return entry ? `${entry.method} ${entry.name}` : `${path} (missing)`;
}

// The first free id "step{n}", counting up from the number of steps plus one.
export function nextId(flow: Flow): string {
  const taken = new Set(flow.steps.map((s) => s.id));
  let n = flow.steps.length + 1;
  while (taken.has(`step${n}`)) n += 1;
  return `step${n}`;
}

export function addStep(flow: Flow, listing: Entry[]): Flow {
  const first = usable(listing)[0];
  if (!first) return flow;
  return { steps: [...flow.steps, { id: nextId(flow), request: first.path }] };
}

// Swaps step `index` with its neighbour `by` (-1 up, +1 down); out of range changes nothing.
export function moveStep(flow: Flow, index: number, by: -1 | 1): Flow {
  const other = index + by;
  if (index < 0 || other < 0 || other >= flow.steps.length) return flow;
  const steps = [...flow.steps];
  [steps[index], steps[other]] = [steps[other], steps[index]];
  return { steps };
}

// Drops the step; jumps that pointed at it fall back to the default outcome.
export function removeStep(flow: Flow, index: number): Flow {
  const gone = flow.steps[index];
  if (!gone) return flow;
  return {
    steps: flow.steps.filter((_, i) => i !== index).map((s) => ({
      ...s,
      ...(s.on_pass === gone.id ? { on_pass: '' } : {}),
      ...(s.on_fail === gone.id ? { on_fail: '' } : {}),
    })),
  };
}

export function editStep(flow: Flow, index: number, change: Partial<Step>): Flow {
  return { steps: flow.steps.map((s, i) => (i === index ? { ...s, ...change } : s)) };
}

export function addCapture(flow: Flow, index: number): Flow {
  const step = flow.steps[index];
  if (!step) return flow;
  return editStep(flow, index, { capture: [...(step.capture ?? []), { variable: '', from: '' }] });
}

export function editCapture(flow: Flow, index: number, row: number, change: Partial<Capture>): Flow {
  const step = flow.steps[index];
  if (!step) return flow;
  return editStep(flow, index, {
    capture: (step.capture ?? []).map((c, i) => (i === row ? { ...c, ...change } : c)),
  });
}

export function removeCapture(flow: Flow, index: number, row: number): Flow {
  const step = flow.steps[index];
  if (!step) return flow;
  return editStep(flow, index, { capture: (step.capture ?? []).filter((_, i) => i !== row) });
}

// The delay field's text as stored: a number clamped to 0..60000, anything else 0.
export function delayOf(text: string): number {
  const value = Number(text.trim());
  if (text.trim() === '' || !Number.isFinite(value)) return 0;
  return Math.min(Math.max(Math.trunc(value), 0), kMaxDelayMs);
}

export const delayText = (step: Step) => (step.delay_ms ? String(step.delay_ms) : '');

export interface Choice { value: string; label: string }

function jumps(flow: Flow, index: number): Choice[] {
  return flow.steps.flatMap((s, i) => (i === index ? [] : [{ value: s.id, label: `Go to ${i + 1}` }]));
}

// "When passed": stored "" (next), "stop", or another step's id; the list shows "" as "next".
export function passChoices(flow: Flow, index: number): Choice[] {
  return [{ value: 'next', label: 'Next step' }, { value: 'stop', label: 'Stop' }, ...jumps(flow, index)];
}

// "When failed": stored "" (stop), "next", or another step's id; the list shows "" as "stop".
export function failChoices(flow: Flow, index: number): Choice[] {
  return [{ value: 'stop', label: 'Stop' }, { value: 'next', label: 'Next step' }, ...jumps(flow, index)];
}

export const passValue = (step: Step) => (step.on_pass ? step.on_pass : 'next');
export const failValue = (step: Step) => (step.on_fail ? step.on_fail : 'stop');
// The list's choice as stored: the default of each list is kept as the empty text.
export const storedPass = (choice: string) => (choice === 'next' ? '' : choice);
export const storedFail = (choice: string) => (choice === 'stop' ? '' : choice);

// The choices of a step's request list: the usable requests, and first the step's own
// request when it is not among them (deleted, or a WebSocket request).
export function requestChoices(listing: Entry[], step: Step): Choice[] {
  const choices = usable(listing).map((e) => ({ value: e.path, label: `${e.method} ${e.name}` }));
  if (choices.some((c) => c.value === step.request)) return choices;
  return [{ value: step.request, label: requestLabel(listing, step.request) }, ...choices];
}

export interface StepOutcome { last: Ran; runs: number }

// The last entry of a step in the report, and how often it ran.
export function outcomeOf(report: FlowReport | null, id: string): StepOutcome | null {
  const entries = report?.steps.filter((r) => r.step === id) ?? [];
  if (entries.length === 0) return null;
  return { last: entries[entries.length - 1], runs: entries.length };
}

export function outcomeFigures({ last, runs }: StepOutcome): string {
  const status = last.status === null ? 'no response' : String(last.status);
  return `${status} · ${last.time_ms} ms${runs > 1 ? ` · ran ${runs} times` : ''}`;
}

export const cardClass = (outcome: StepOutcome | null) =>
  (outcome === null ? 'node' : outcome.last.passed ? 'node passed' : 'node failed');

export const capturedText = ([name, value]: [string, string]) =>
  `${name} = ${value.slice(0, kCapturedShown)}`;

export const flowHint = (env: string | null, listing: Entry[]) =>
  (usable(listing).length === 0 ? 'Save a request first.'
    : `Runs with ${env === null ? 'no environment' : `the “${env}” environment`}.`);

export type FlowNative = Pick<Commands, 'flowList' | 'flowLoad' | 'flowSave' | 'flowDelete' | 'flowRun'> &
  ApprovalNative;

export interface FlowView {
  names: string[];
  name: string;
  // The saved flow the editor was loaded from (or last saved as); "" for a new flow.
  loaded: string;
  flow: Flow;
  report: FlowReport | null;
  running: boolean;
  dirty: boolean;
  message: string;
}

export class FlowDialog {
  view: FlowView = { names: [], name: '', loaded: '', flow: emptyFlow(), report: null, running: false,
                     dirty: false, message: '' };

  constructor(private native: FlowNative, private host: RunHost,
              private onChange: (view: FlowView) => void = () => {}) {}

  set(part: Partial<FlowView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  // Every step edit goes through here.
  edit(change: (flow: Flow) => Flow) {
    this.set({ flow: change(this.view.flow), dirty: true, report: null });
  }

  private async list(dir: string) {
    try {
      this.set({ names: await this.native.flowList(dir) });
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
  }

  async open() {
    const dir = this.host.dir();
    if (dir !== null) await this.list(dir);
  }

  // True when there is nothing unsaved to lose, or the user agreed to lose it.
  async mayDiscard(): Promise<boolean> {
    return !this.view.dirty || this.host.confirm(kDiscardFlow);
  }

  async choose(name: string) {
    const dir = this.host.dir();
    if (dir === null || !(await this.mayDiscard())) return;
    if (name === '') {
      this.set({ name: '', loaded: '', flow: emptyFlow(), dirty: false, report: null, message: '' });
      return;
    }
    try {
      const flow = await this.native.flowLoad(dir, name);
      this.set({ name, loaded: name, flow: { steps: flow.steps ?? [] }, dirty: false, report: null,
                 message: '' });
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
  }

  async save() {
    const dir = this.host.dir();
    const { name, flow, names, loaded } = this.view;
    if (dir === null || name.trim() === '' || flow.steps.length === 0) return;
    // Saving under the name of another saved flow would replace that flow's file.
    if (name !== loaded && names.includes(name) &&
        !(await this.host.confirm(`Replace the saved flow ${name}?`))) {
      return;
    }
    try {
      await this.native.flowSave(dir, name, flow);
    } catch (failure) {
      this.set({ message: errorText(failure) });
      return;
    }
    this.set({ loaded: name, dirty: false, message: 'Saved.' });
    await this.list(dir);
  }

  async remove() {
    const dir = this.host.dir();
    const { name } = this.view;
    if (dir === null || !this.view.names.includes(name)) return;
    if (!(await this.host.confirm(`Delete the flow ${name}?`))) return;
    try {
      await this.native.flowDelete(dir, name);
    } catch (failure) {
      // The flow stays on disk, so the editor keeps it too.
      this.set({ message: errorText(failure) });
      await this.list(dir);
      return;
    }
    await this.list(dir);
    this.set({ name: '', loaded: '', flow: emptyFlow(), dirty: false, report: null });
  }

  async run() {
    const dir = this.host.dir();
    const { flow } = this.view;
    if (dir === null || this.view.running || flow.steps.length === 0) return;
    this.set({ running: true, report: null, message: '' });
    try {
      const approved = await approvalsForPaths(this.native, this.host, flow.steps.map((s) => s.request));
      if (approved === null) throw kNotStarted;
      const answer = await this.native.flowRun({
        dir, steps: flow, env: this.host.env(), globals: this.host.globals(),
        changes: this.host.changes(), approved,
      });
      this.host.merge(answer.changes);
      const report = answer.report;
      // Only the edits made while the run went on make its report stale.
      if (this.view.flow === flow) this.set({ report });
      const stopped = answer.error;
      if (stopped) this.set({ message: stopped });
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
    this.set({ running: false });
  }
}
