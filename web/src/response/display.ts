// The response prepared for display, and the example a response makes: plain functions, so
// the cut and the size rule are tested without a page.

import { isMarked } from '../kinds';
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

// Past this many characters a body is prepared in slices once its status is drawn: re-indenting
// it may hold the page for tens of milliseconds.
export const kPlainChars = 100_000;
// A body is drawn in pieces of about this many characters, each laid out only once it comes
// near the view: laying out (and shaping the glyphs of) a megabyte of text at once holds the
// page for seconds, and a long line of emoji for longer still.
export const kPieceChars = 2_000;
// How far back from a piece's nominal end a blank is looked for, to end the piece where its
// line would wrap anyway.
const kBlankReach = 200;
// Characters a row holds in the estimate of a piece's height before it is laid out; the
// estimate only sizes the scroll bar until the piece has been drawn once.
export const kRowGuess = 100;

let graphemes: Intl.Segmenter | null | undefined;

// The last boundary between two characters as a person sees them (never inside a surrogate
// pair, an emoji sequence or a letter with its marks) at or before `at` and after `from`.
function characterBoundary(text: string, at: number, from: number): number {
  if (graphemes === undefined) {
    graphemes = typeof Intl !== 'undefined' && 'Segmenter' in Intl
      ? new Intl.Segmenter(undefined, { granularity: 'grapheme' }) : null;
  }
  const start = Math.max(from, at - 64);
  if (graphemes === null) {
    const code = text.charCodeAt(at);
    return code >= 0xdc00 && code <= 0xdfff && at - 1 > from ? at - 1 : at;
  }
  let best = start;
  for (const { index } of graphemes.segment(text.slice(start, at + 64))) {
    if (start + index > at) break;
    best = start + index;
  }
  return best > from ? best : at;
}

// Where the piece of `text` that starts at `from` ends: after its last line break when that
// lies in the piece's second half, else after a blank near its end, else between two
// characters. The pieces join back into the text exactly: nothing is added or left out.
export function pieceEnd(text: string, from: number, size = kPieceChars): number {
  const limit = from + size;
  if (limit >= text.length) return text.length;
  // Searched within the piece alone: a search of the whole text from each piece's end would
  // read a long line once per piece.
  const piece = text.slice(from, limit);
  const brk = piece.lastIndexOf('\n');
  if (brk >= size / 2) return from + brk + 1;
  const blank = piece.lastIndexOf(' ');
  if (blank >= size - kBlankReach) return from + blank + 1;
  return characterBoundary(text, limit, from);
}

// The rows a piece is likely to take, each line wrapped every kRowGuess characters.
function rowsGuess(text: string, from: number, to: number): number {
  let rows = 0;
  for (let at = from; at < to;) {
    const brk = text.indexOf('\n', at);
    const end = brk < 0 || brk >= to ? to : brk;
    rows += Math.max(1, Math.ceil((end - at) / kRowGuess));
    at = end + 1;
  }
  return rows;
}

// A body as drawn: `text` in pieces (piece i runs from the end of piece i - 1, or 0, to
// ends[i], and is guessed to take rows[i] rows), then `tail`. A cut body keeps its cut line in
// `tail` rather than at the end of `text`: the line's "…" would turn a megabyte of one-byte
// text into a two-byte copy, which alone holds the page for tens of milliseconds.
export interface Shown { text: string; ends: Uint32Array; rows: Uint32Array; tail: string }

// Pieces split per step of `preparing`: well under a millisecond of work.
export const kPiecesPerStep = 32;

// The first `count` characters of a body. A body that came in pieces is held as their
// concatenation, which a slice would copy whole first; its start comes from its pieces instead
// (`textStart` of the bridge).
export type Start = (count: number) => string;

// The preparing of `body` for display as steps, each a bounded piece of work, so that a long
// body can be spread over several tasks (`inSlices`); the last step returns what `displayBody`
// shows. Re-indenting JSON is one step (it is done only for bodies of up to kDisplayChars);
// splitting into pieces takes a step per kPiecesPerStep pieces. A cut body is read only as far
// as `start` gives it.
export function* preparing(body: string, start: Start = (count) => body.slice(0, count)):
    Generator<void, Shown, void> {
  const cut = body.length > kDisplayChars;
  const text = cut ? start(kDisplayChars) : indented(body);
  const ends: number[] = [];
  const rows: number[] = [];
  for (let from = 0; from < text.length || ends.length === 0;) {
    const end = pieceEnd(text, from);
    ends.push(end);
    rows.push(rowsGuess(text, from, end));
    from = end;
    if (ends.length % kPiecesPerStep === 0) yield;
  }
  return { text, ends: Uint32Array.from(ends), rows: Uint32Array.from(rows),
           tail: cut ? `\n\n${kTruncatedLine}` : '' };
}

// Every step of `preparing` at once.
export function prepared(body: string, start?: Start): Shown {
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
  return isMarked(method, 'Grpc') ? 'Invoke' : isMarked(method, 'Mcp') ? 'Call' : 'Send';
}
