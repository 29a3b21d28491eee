// The response prepared for display, and the example a response makes: plain functions, so
// the cut and the size rule are tested without a page.

import type { Request, Response, TestResult } from '../records';

// Longer bodies are cut for display (counted as string length): the DOM would otherwise take
// seconds to lay out a multi-megabyte text node, and re-indenting it would cost as much again.
export const kDisplayChars = 1_000_000;
export const kTruncatedLine = '… truncated for display';

// Saving a larger response as the example would write it into the request file.
export const kExampleBytes = 1_000_000;
export const kExampleTooLarge = 'That response is too large to save as an example.';
export const kExampleAdded =
  'Example added. Save the request to keep it; the mock server will answer with it.';

// The text a body shows: cut past kDisplayChars, else JSON re-indented, else the body itself.
export function displayBody(body: string): string {
  if (body.length > kDisplayChars) return `${body.slice(0, kDisplayChars)}\n\n${kTruncatedLine}`;
  return indented(body);
}

function indented(body: string): string {
  try {
    return JSON.stringify(JSON.parse(body), null, 2);
  } catch {
    return body;
  }
}

// Past this many characters the body is drawn a screenful at a time: laying out (and shaping
// the glyphs of) a megabyte of text at once holds the page for seconds.
export const kPlainChars = 100_000;
// Where a long line of a body drawn a screenful at a time breaks into the next row.
export const kRowChars = 200;

// The rows of `text` as start and end offsets: a row ends at each line break, and a line
// longer than `width` characters continues on the next row.
export function rowsOf(text: string, width = kRowChars): Uint32Array {
  const counter = new RowCounter(text, width);
  while (!counter.step(Infinity));
  return counter.rows();
}

// Splits a text into rows a bounded piece at a time.
class RowCounter {
  private out = new Uint32Array(1024);
  private used = 0;
  private start = 0;
  private done = false;

  constructor(private text: string, private width: number) {}

  // Splits the lines that start within the next `chars` characters; true once all are split.
  step(chars: number): boolean {
    const { text, width } = this;
    const until = Math.min(text.length, this.start + chars);
    while (!this.done && this.start <= until) {
      const brk = text.indexOf('\n', this.start);
      const end = brk < 0 ? text.length : brk;
      for (let at = this.start; ; at += width) {
        this.push(at, Math.min(at + width, end));
        if (at + width >= end) break;
      }
      if (brk < 0) this.done = true;
      this.start = brk + 1;
    }
    return this.done;
  }

  rows(): Uint32Array { return this.out.slice(0, this.used); }

  private push(from: number, to: number) {
    if (this.used + 2 > this.out.length) {
      const grown = new Uint32Array(this.out.length * 2);
      grown.set(this.out);
      this.out = grown;
    }
    this.out[this.used++] = from;
    this.out[this.used++] = to;
  }
}

// A body as drawn a screenful at a time: row i is `text.slice(rows[2i], rows[2i + 1])`, and
// the lines of `tail` follow the last row. A cut body keeps its cut line in `tail` rather than
// at the end of `text`: the line's "…" would turn a megabyte of one-byte text into a two-byte
// copy, which alone holds the page for tens of milliseconds.
export interface Rows { text: string; rows: Uint32Array; tail: string[] }

// What a body shows as: its text whole when it is short enough to draw at once, else its rows.
export type Prepared = { plain: string } | Rows;

// Characters split into rows per step of `preparing`: well under a millisecond of work.
export const kRowsPerStep = 64 * 1024;

// The first `count` characters of a body. A body that came in pieces is held as their
// concatenation, which a slice would copy whole first; its start comes from its pieces instead
// (`textStart` of the bridge).
export type Start = (count: number) => string;

// The preparing of `body` for display as steps, each a bounded piece of work, so that a long
// body can be spread over several tasks (`inSlices`); the last step returns what `displayBody`
// shows. Re-indenting JSON is one step (it is done only for bodies of up to kDisplayChars);
// splitting into rows takes a step per kRowsPerStep characters. A cut body is read only as far
// as `start` gives it.
export function* preparing(body: string, start: Start = (count) => body.slice(0, count)):
    Generator<void, Prepared, void> {
  const cut = body.length > kDisplayChars;
  const text = cut ? start(kDisplayChars) : indented(body);
  if (!cut && text.length <= kPlainChars) return { plain: text };
  yield;
  const counter = new RowCounter(text, kRowChars);
  while (!counter.step(kRowsPerStep)) yield;
  return { text, rows: counter.rows(), tail: cut ? ['', kTruncatedLine] : [] };
}

// Every step of `preparing` at once.
export function prepared(body: string, start?: Start): Prepared {
  const steps = preparing(body, start);
  for (;;) {
    const next = steps.next();
    if (next.done) return next.value;
  }
}

// A task runs steps for about this long before it lets the page draw and answer input.
export const kSliceMs = 8;

// Runs `steps` in tasks of about kSliceMs each, from the next task on, and hands the result to
// `done`. The returned function stops the work; `done` is then never called.
export function inSlices<T>(steps: Iterator<unknown, T>, done: (result: T) => void,
                            now: () => number = () => performance.now()): () => void {
  let stopped = false;
  const slice = () => {
    if (stopped) return;
    const end = now() + kSliceMs;
    for (;;) {
      const next = steps.next();
      if (next.done) {
        done(next.value);
        return;
      }
      if (now() >= end) break;
    }
    setTimeout(slice, 0);
  };
  setTimeout(slice, 0);
  return () => { stopped = true; };
}

export function headerLines(response: Response): string[] {
  return response.headers.map(([name, value]) => `${name}: ${value}`);
}

export function testsBadge(tests: TestResult[]): { text: string; ok: boolean } | null {
  if (tests.length === 0) return null;
  const passed = tests.filter((t) => t.passed).length;
  return { text: `${passed}/${tests.length}`, ok: passed === tests.length };
}

// The request's example from `response`, or null when the response is too large to keep.
export function exampleFrom(response: Response): NonNullable<Request['example']> | null {
  if (response.size_bytes > kExampleBytes) return null;
  const type = response.headers.find(([name]) => name.toLowerCase() === 'content-type');
  return { status: response.status, content_type: type ? type[1] : null, body: response.body };
}

// The send button's label, which the empty panel repeats.
export function sendLabel(method: string): string {
  return method === 'GRPC' ? 'Invoke' : method === 'MCP' ? 'Call' : 'Send';
}
