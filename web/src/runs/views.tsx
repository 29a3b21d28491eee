// The run, flow and load dialogs' views. Each draws its controller's view and calls its
// actions; everything a run answers is shown as text.

import type { VNode } from 'preact';
import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { Method } from '../shell/frame';
import type { Item, TestResult } from '../records';
import type { RunHost } from './host';
import {
  RunDialog, fileName, itemFigures, rowLabel, runHint, subFolders, type RunNative, type RunView,
} from './runner';
import {
  FlowDialog, addCapture, addStep, capturedText, cardClass, delayOf, delayText, editCapture,
  editStep, failChoices, failValue, flowHint, moveStep, outcomeFigures, outcomeOf, passChoices,
  passValue, removeCapture, removeStep, requestChoices, storedFail, storedPass, usable,
  type FlowNative, type FlowView,
} from './flows';
import {
  LoadDialog, kMaxSeconds, kMaxUsers, loadHint, elapsedText, statisticsLines, type LoadNative,
  type LoadView,
} from './load';

const field = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;
const value = (event: Event) => (event.target as HTMLInputElement).value;

// Registers what must happen before the dialog may close (it answers whether to close), or
// drops it when the panel goes.
export type Guard = (check: (() => Promise<boolean>) | null) => void;

// A controller whose view changes draw the component again, built once per opening.
function useController<C extends { view: V }, V>(make: (changed: (v: V) => void) => C): [C, V] {
  const changed = useRef<(v: V) => void>(() => {});
  const controller = useMemo(() => make((v) => changed.current(v)), []);
  const [view, setView] = useState(controller.view);
  useEffect(() => {
    changed.current = setView;
    return () => { changed.current = () => {}; };
  }, []);
  return [controller, view];
}

// Items are drawn a slice per frame, so a report of thousands of items never holds the page
// in one long task.
export const kItemsPerFrame = 25;

function useProgressive(total: number, key: unknown): number {
  const [shown, setShown] = useState(Math.min(total, kItemsPerFrame));
  useEffect(() => { setShown(Math.min(total, kItemsPerFrame)); }, [key]);
  useEffect(() => {
    if (shown >= total) return;
    const frame = requestAnimationFrame(() => setShown(Math.min(total, shown + kItemsPerFrame)));
    return () => cancelAnimationFrame(frame);
  }, [shown, total]);
  return Math.min(shown, total);
}

export function TestList({ tests }: { tests: TestResult[] }) {
  if (tests.length === 0) return null;
  return (
    <ul class="tests">
      {tests.map((t) => (
        <li><span class={t.passed ? 'good' : 'bad'}>{t.passed ? 'PASS' : 'FAIL'}</span> {t.name}
          {t.error && <span class="bad"> — {t.error}</span>}</li>
      ))}
    </ul>
  );
}

function ItemRow({ item, withData }: { item: Item; withData: boolean }) {
  return (
    <details class="item" open={!item.passed}>
      <summary>
        <span class={item.passed ? 'good' : 'bad'}>{item.passed ? 'PASS' : 'FAIL'}</span>{' '}
        {rowLabel(item, withData)}<Method method={item.method} /> {item.name || item.path}{' '}
        <small class="muted">{itemFigures(item)}</small>
      </summary>
      {item.error && <p class="bad wrap">{item.error}</p>}
      <TestList tests={item.tests} />
      {item.logs.map((line) => <pre>{line}</pre>)}
    </details>
  );
}

function Results({ view }: { view: RunView }) {
  const items = view.report?.items ?? [];
  const shown = useProgressive(items.length, view.report);
  // Rows already drawn keep their element, so each frame renders only its new slice.
  const drawn = useMemo(() => new Map<Item, VNode>(), [view.report, view.withData]);
  if (items.length === 0) return <p class="muted">No requests to run.</p>;
  const row = (item: Item) => {
    let node = drawn.get(item);
    if (!node) drawn.set(item, node = <ItemRow item={item} withData={view.withData} />);
    return node;
  };
  return <div class="results">{items.slice(0, shown).map(row)}</div>;
}

export function RunPanel({ native, host }: { native: RunNative; host: RunHost }) {
  const [dialog, view] = useController<RunDialog, RunView>((c) => new RunDialog(native, host, c));
  const folders = subFolders(host.listing());
  const { report } = view;
  return (
    <div class="runs">
      <div class="form">
        <label for="run-folder">Folder</label>
        <select id="run-folder" value={view.folder}
                onChange={(e) => dialog.set({ folder: (e.target as HTMLSelectElement).value })}>
          <option value="">All requests</option>
          {folders.map((f) => <option value={f}>{f}</option>)}
        </select>
      </div>
      <div class="form">
        <span>Data file</span>
        {view.dataFile === null ? <span class="muted">None</span>
          : <span title={view.dataFile}>{fileName(view.dataFile)}</span>}
        {view.dataFile !== null && <button onClick={() => dialog.set({ dataFile: null })}>Remove</button>}
        <button onClick={() => void dialog.chooseData()}>Choose…</button>
      </div>
      <p class="muted">{runHint(host.env())}</p>
      <button class="solid" disabled={view.running} onClick={() => void dialog.run()}>
        {view.running ? 'Running…' : 'Run'}</button>
      {view.error && <p class="bad wrap" role="alert">{view.error}</p>}
      {report && <>
        <div class="form summary">
          <span class="good">{report.passed} passed</span>
          <span class={report.failed > 0 ? 'bad' : ''}>{report.failed} failed</span>
          <button onClick={() => void dialog.saveReport()}>Save report…</button>
        </div>
        <Results view={view} />
      </>}
    </div>
  );
}

export function FlowsPanel({ native, host, guard }: { native: FlowNative; host: RunHost; guard: Guard }) {
  const [dialog, view] = useController<FlowDialog, FlowView>((c) => new FlowDialog(native, host, c));
  useEffect(() => {
    guard(() => dialog.mayDiscard());
    void dialog.open();
    return () => guard(null);
  }, []);
  const listing = host.listing();
  const { flow } = view;
  const saved = view.names.includes(view.name);
  return (
    <div class="flows">
      <div class="form">
        <select aria-label="Saved flows" value={saved ? view.name : ''}
                onChange={(e) => {
                  const select = e.target as HTMLSelectElement;
                  const chosen = select.value;
                  // The list shows the flow being edited until the choice has gone through.
                  select.value = saved ? view.name : '';
                  void dialog.choose(chosen);
                }}>
          <option value="">New flow</option>
          {view.names.map((n) => <option value={n}>{n}</option>)}
        </select>
        <input aria-label="Flow name" placeholder="Flow name" value={view.name} {...field}
               onInput={(e) => dialog.set({ name: value(e) })} />
        <button disabled={view.name.trim() === '' || flow.steps.length === 0}
                onClick={() => void dialog.save()}>Save</button>
        {saved && <button onClick={() => void dialog.remove()}>Delete</button>}
      </div>
      <div class="chain">
        {flow.steps.map((step, index) => {
          const outcome = outcomeOf(view.report, step.id);
          const k = index + 1;
          return (
            <>
              {index > 0 && <div class="arrow" aria-hidden="true">↓</div>}
              <section class={cardClass(outcome)} aria-label={`Step ${k}`}>
                <div class="form">
                  <span>{k}</span>
                  <select aria-label={`Request of step ${k}`} value={step.request}
                          onChange={(e) => dialog.edit((f) => editStep(f, index, {
                            request: (e.target as HTMLSelectElement).value }))}>
                    {requestChoices(listing, step).map((c) => <option value={c.value}>{c.label}</option>)}
                  </select>
                  <button title="Move up" aria-label="Move up" disabled={index === 0}
                          onClick={() => dialog.edit((f) => moveStep(f, index, -1))}>↑</button>
                  <button title="Move down" aria-label="Move down" disabled={index === flow.steps.length - 1}
                          onClick={() => dialog.edit((f) => moveStep(f, index, 1))}>↓</button>
                  <button title="Remove step" aria-label="Remove step"
                          onClick={() => dialog.edit((f) => removeStep(f, index))}>✕</button>
                </div>
                {(step.capture ?? []).map((c, row) => (
                  <div class="form">
                    <span>Keep</span>
                    <input aria-label="Variable name" placeholder="variable" value={c.variable} {...field}
                           onInput={(e) => dialog.edit((f) => editCapture(f, index, row, { variable: value(e) }))} />
                    <span>from</span>
                    <input aria-label="Value path" placeholder="data.id, status or header.location"
                           value={c.from} {...field}
                           onInput={(e) => dialog.edit((f) => editCapture(f, index, row, { from: value(e) }))} />
                    <button title="Remove value" aria-label="Remove value"
                            onClick={() => dialog.edit((f) => removeCapture(f, index, row))}>✕</button>
                  </div>
                ))}
                <div class="form">
                  <button onClick={() => dialog.edit((f) => addCapture(f, index))}>Keep a value</button>
                  <label>Wait (ms)
                    <input aria-label="Delay" type="number" min={0} max={60000} value={delayText(step)}
                           onChange={(e) => dialog.edit((f) => editStep(f, index, { delay_ms: delayOf(value(e)) }))} />
                  </label>
                </div>
                <div class="form">
                  <span>Passed →</span>
                  <select aria-label="When passed" value={passValue(step)}
                          onChange={(e) => dialog.edit((f) => editStep(f, index, {
                            on_pass: storedPass((e.target as HTMLSelectElement).value) }))}>
                    {passChoices(flow, index).map((c) => <option value={c.value}>{c.label}</option>)}
                  </select>
                  <span>Failed →</span>
                  <select aria-label="When failed" value={failValue(step)}
                          onChange={(e) => dialog.edit((f) => editStep(f, index, {
                            on_fail: storedFail((e.target as HTMLSelectElement).value) }))}>
                    {failChoices(flow, index).map((c) => <option value={c.value}>{c.label}</option>)}
                  </select>
                </div>
                {outcome && (
                  <div class="outcome">
                    <span class={outcome.last.passed ? 'good' : 'bad'}>{outcome.last.passed ? 'PASS' : 'FAIL'}</span>{' '}
                    <small class="muted">{outcomeFigures(outcome)}</small>
                    {outcome.last.problems.map((p) => <p class="bad wrap">{p}</p>)}
                    {outcome.last.captured.map((pair) => <p>{capturedText(pair)}</p>)}
                  </div>
                )}
              </section>
            </>
          );
        })}
      </div>
      <button disabled={usable(listing).length === 0}
              onClick={() => dialog.edit((f) => addStep(f, listing))}>Add step</button>
      <p class="muted">{flowHint(host.env(), listing)}</p>
      <button class="solid" disabled={view.running || flow.steps.length === 0}
              onClick={() => void dialog.run()}>{view.running ? 'Running…' : 'Run flow'}</button>
      {view.report && <h3 class={view.report.passed ? 'good' : 'bad'}>
        {view.report.passed ? 'The flow passed' : 'The flow failed'}</h3>}
      {view.message && <p class="wrap" role="status">{view.message}</p>}
    </div>
  );
}

export function LoadPanel({ native, host, url, guard }:
    { native: LoadNative; host: RunHost; url: string; guard: Guard }) {
  const [dialog, view] = useController<LoadDialog, LoadView>((c) => new LoadDialog(native, host, c));
  useEffect(() => {
    // A running test ends with the dialog.
    guard(async () => { await dialog.stop(); return true; });
    // However the dialog goes, a running test goes with it.
    return () => { guard(null); if (dialog.view.running) void dialog.stop(); };
  }, []);
  useEffect(() => {
    if (!view.running) return;
    const clock = setInterval(() => dialog.tick(), 250);
    return () => clearInterval(clock);
  }, [view.running]);
  const lines = view.statistics ? statisticsLines(view.statistics) : null;
  return (
    <div class="load">
      <p class="muted wrap">{loadHint(url)}</p>
      <div class="form">
        <label for="load-users">Users at once</label>
        <input id="load-users" aria-label="Users" type="number" min={1} max={kMaxUsers} value={view.users}
               onInput={(e) => dialog.set({ users: value(e) })} />
      </div>
      <div class="form">
        <label for="load-seconds">Seconds</label>
        <input id="load-seconds" aria-label="Seconds" type="number" min={1} max={kMaxSeconds}
               value={view.seconds} onInput={(e) => dialog.set({ seconds: value(e) })} />
      </div>
      {view.running
        ? <div class="form"><button onClick={() => void dialog.stop()}>Stop</button>
            <span class="muted" role="status">Running…</span>
            <small class="muted" aria-label="Running for">{elapsedText(view.elapsed)}</small></div>
        : <button class="solid" onClick={() => void dialog.start()}>Start</button>}
      {view.error && <p class="bad wrap" role="alert">{view.error}</p>}
      {lines && (
        <div class="statistics">
          <p><span>{lines.requests}</span>, <span class={lines.failedBad ? 'bad' : 'good'}>{lines.failed}</span>,{' '}
            <span>{lines.rate}</span></p>
          <p>{lines.times}</p>
          {lines.statuses.map((l) => <p>{l}</p>)}
          {lines.errors.map((l) => <p class="bad">{l}</p>)}
        </div>
      )}
    </div>
  );
}
