// What a page's long tasks were made of, read from a Chromium trace of the page's renderer: for
// the benchmarks, which must name what holds the page (a collection, a layout, a parse), not
// only how long it was held.
import { writeFileSync } from 'node:fs';

const kCategories = [
  '*', 'toplevel', 'devtools.timeline', 'disabled-by-default-devtools.timeline', 'v8', 'v8.execute',
  'blink', 'blink.user_timing', 'loading', 'disabled-by-default-v8.gc', 'latencyInfo',
  'disabled-by-default-blink.debug', 'disabled-by-default-toplevel.flow',
];
// Parts of a task shown, by self time, largest first.
const kPartsShown = 8;

// Starts a trace of a page and samples its scripts, through `cdp`, a DevTools session of the
// page (send, on, once); the returned function ends both and resolves with the trace's events
// and the script profile (also written to $KESTOV_TRACE_OUT.N.json when set, N counting the
// traces of the run, for a trace viewer).
export async function startTrace(cdp) {
  const events = [];
  cdp.on('Tracing.dataCollected', ({ value }) => events.push(...value));
  await cdp.send('Tracing.start', {
    transferMode: 'ReportEvents',
    traceConfig: { recordMode: 'recordAsMuchAsPossible', includedCategories: kCategories },
  });
  // Script samples name the functions inside a task, which the trace shows only as calls.
  await cdp.send('Profiler.enable');
  await cdp.send('Profiler.setSamplingInterval', { interval: kSampleUs });
  await cdp.send('Profiler.start');
  return async () => {
    const { profile } = await cdp.send('Profiler.stop');
    const complete = new Promise((resolve) => cdp.once('Tracing.tracingComplete', resolve));
    await cdp.send('Tracing.end');
    await complete;
    if (process.env.KESTOV_TRACE_OUT) {
      writeFileSync(`${process.env.KESTOV_TRACE_OUT}.${++written}.json`, JSON.stringify({ traceEvents: events, profile }));
    }
    return { events, profile };
  };
}

const kSampleUs = 200;
let written = 0;

// The samples of `profile` as [time in trace microseconds, function and place, microseconds
// until the next sample]: a busy machine samples less often than asked.
function samples(profile) {
  if (!profile) return [];
  const nodes = new Map(profile.nodes.map((n) => [n.id, n]));
  const out = [];
  let at = profile.startTime;
  for (let i = 0; i < profile.samples.length; i++) {
    at += profile.timeDeltas[i];
    const { callFrame } = nodes.get(profile.samples[i]);
    const where = callFrame.url ? ` ${callFrame.url.split('/').pop()}:${callFrame.lineNumber + 1}` : '';
    out.push([at, `${callFrame.functionName || '(anonymous)'}${where}`, profile.timeDeltas[i + 1] ?? kSampleUs]);
  }
  return out;
}

// The name an event is shown by: a dispatched event with its type, a function call with the
// function's name when the trace gives it.
function label(event) {
  const data = event.args?.data ?? event.args?.beginData ?? {};
  if (event.name === 'EventDispatch' && data.type) return `EventDispatch ${data.type}`;
  if (event.name === 'FunctionCall' && data.functionName) return `FunctionCall ${data.functionName}`;
  return event.name;
}

// The renderer main threads of the trace, as "pid:tid" keys; the page's own when the trace names
// the process of its frame.
function mainThreads(events) {
  const threads = new Set();
  for (const e of events) {
    if (e.ph === 'M' && e.name === 'thread_name' && e.args?.name === 'CrRendererMain') {
      threads.add(`${e.pid}:${e.tid}`);
    }
  }
  const started = events.find((e) => e.name === 'TracingStartedInBrowser');
  const pid = started?.args?.data?.frames?.[0]?.processId;
  if (pid === undefined) return threads;
  return new Set([...threads].filter((key) => key.startsWith(`${pid}:`)));
}

// The tasks of the page's main thread that lasted `minMs` or longer, in order: when each began
// (milliseconds on the trace's clock), how long it took, the parts of it by self time, and the
// script functions sampled in it.
export function longTasks({ events, profile }, minMs = 50) {
  const sampled = samples(profile);
  const threads = mainThreads(events);
  const spans = [];
  const open = new Map();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (!threads.has(key)) continue;
    if (e.ph === 'X' && e.dur !== undefined) {
      spans.push({ key, name: label(e), ts: e.ts, end: e.ts + e.dur, top: e.cat.includes('toplevel') });
    } else if (e.ph === 'B') {
      (open.get(key) ?? open.set(key, []).get(key)).push(e);
    } else if (e.ph === 'E') {
      const begun = open.get(key)?.pop();
      if (begun) spans.push({ key, name: label(begun), ts: begun.ts, end: e.ts, top: false });
    }
  }
  spans.sort((a, b) => a.ts - b.ts || b.end - a.end);
  const out = [];
  // A task inside another top-level task is part of it, not one of its own.
  const tops = [];
  for (const span of spans.filter((s) => s.top)) {
    const last = tops.at(-1);
    if (last && last.key === span.key && span.ts < last.end) continue;
    tops.push(span);
  }
  tops.splice(0, tops.length, ...tops.filter((s) => s.end - s.ts >= minMs * 1000));
  for (const task of tops) {
    const inside = spans.filter((s) => s.key === task.key && s !== task && s.ts >= task.ts && s.end <= task.end);
    const self = new Map();
    const stack = [{ span: task, child: 0 }];
    const close = (until) => {
      while (stack.length > 1 && stack.at(-1).span.end <= until) finish();
    };
    const finish = () => {
      const { span, child } = stack.pop();
      self.set(span.name, (self.get(span.name) ?? 0) + (span.end - span.ts) - child);
      stack.at(-1).child += span.end - span.ts;
    };
    for (const span of inside) {
      close(span.ts);
      stack.push({ span, child: 0 });
    }
    close(Infinity);
    const { child } = stack[0];
    self.set('(task itself)', (task.end - task.ts) - child);
    const parts = [...self.entries()].sort((a, b) => b[1] - a[1]).slice(0, kPartsShown)
      .map(([name, us]) => ({ name, ms: us / 1000 }));
    const functions = new Map();
    for (const [at, name, us] of sampled) {
      if (at >= task.ts && at < task.end) functions.set(name, (functions.get(name) ?? 0) + us);
    }
    const script = [...functions.entries()].sort((a, b) => b[1] - a[1]).slice(0, kPartsShown)
      .map(([name, us]) => ({ name, ms: us / 1000 }));
    out.push({ at: task.ts / 1000, ms: (task.end - task.ts) / 1000, parts, script });
  }
  return out;
}

// One line per task, its length and its largest parts, and one of its sampled functions.
export function describeTasks(tasks) {
  const list = (parts) => parts.filter((p) => p.ms >= 1).map((p) => `${p.name} ${p.ms.toFixed(1)}`).join(', ');
  return tasks.map((t) => `${t.ms.toFixed(1)} ms: ${list(t.parts)}` +
    (t.script.length ? `\n      samples: ${list(t.script)}` : ''));
}
