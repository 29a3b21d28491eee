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

export function displayBody(body: string): string {
  if (body.length > kDisplayChars) return `${body.slice(0, kDisplayChars)}\n\n${kTruncatedLine}`;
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
  const rows: number[] = [];
  let start = 0;
  while (start <= text.length) {
    const brk = text.indexOf('\n', start);
    const end = brk < 0 ? text.length : brk;
    for (let at = start; at < end || at === start; at += width) {
      rows.push(at, Math.min(at + width, end));
      if (at + width >= end) break;
    }
    if (brk < 0) break;
    start = brk + 1;
  }
  return Uint32Array.from(rows);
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
