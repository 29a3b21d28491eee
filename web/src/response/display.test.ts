import { describe, expect, it } from 'vitest';
import type { Response } from '../records';
import {
  displayBody, exampleFrom, inSlices, kDisplayChars, kPieceChars, kPiecesPerStep, kPlainChars, kRowGuess,
  kSliceMs, kTruncatedLine, pieceEnd, prepared, preparing, testsBadge, type Shown,
} from './display';

const response = (fields: Partial<Response>): Response => ({
  status: 201, status_text: 'Created', headers: [], body: '', time_ms: 3, size_bytes: 0, ...fields,
});

describe('body display', () => {
  it('indents short JSON, cuts long bodies unformatted and leaves other text as it is', () => {
    const long = `[${'1,'.repeat((kDisplayChars - 1) / 2)}1]`;
    expect(long.length).toBe(kDisplayChars + 1);
    const cases: [string, string, string][] = [
      ['short JSON', '{"a":[1,{"b":null}]}', '{\n  "a": [\n    1,\n    {\n      "b": null\n    }\n  ]\n}'],
      ['exactly the cap', 'x'.repeat(kDisplayChars), 'x'.repeat(kDisplayChars)],
      ['one over the cap', long, `${long.slice(0, kDisplayChars)}\n\n${kTruncatedLine}`],
      ['not JSON', '<b>hi</b>\n', '<b>hi</b>\n'],
      ['empty', '', ''],
    ];
    for (const [label, body, shown] of cases) expect(displayBody(body), label).toBe(shown);
  });

  it('counts characters as string length, so a cut may split a surrogate pair but never hangs', () => {
    const body = '😀'.repeat(kDisplayChars / 2 + 1);
    expect(displayBody(body).startsWith('😀'.repeat(kDisplayChars / 2))).toBe(true);
    expect(displayBody(body).endsWith(kTruncatedLine)).toBe(true);
  });
});

// The pieces of a prepared body, in order, its tail last.
function pieces(shown: Shown): string[] {
  const out: string[] = [];
  for (let i = 0, from = 0; i < shown.ends.length; from = shown.ends[i]!, i++) {
    out.push(shown.text.slice(from, shown.ends[i]));
  }
  return shown.tail ? [...out, shown.tail] : out;
}

const lone = /[\ud800-\udbff](?![\udc00-\udfff])|(?<![\ud800-\udbff])[\udc00-\udfff]/;

describe('pieces of a body', () => {
  it('end a line, else after a blank near the end, else between two characters', () => {
    const half = 'a'.repeat(kPieceChars / 2);
    const cases: [string, string, number][] = [
      ['a line break in the second half', `${half}b\nc${half}`, kPieceChars / 2 + 2],
      ['a line break too early, a blank near the end', `${'a'.repeat(10)}\n${'b'.repeat(kPieceChars - 60)} ${half}`,
       kPieceChars - 48],
      ['no blank near the end: cut at the size', 'x'.repeat(2 * kPieceChars), kPieceChars],
      ['a surrogate pair across the size', `${'x'.repeat(kPieceChars - 1)}😀x`, kPieceChars - 1],
      ['an emoji sequence across the size', `${'x'.repeat(kPieceChars - 3)}👩‍👩‍👧x`, kPieceChars - 3],
      ['a letter and its mark across the size', `${'x'.repeat(kPieceChars - 1)}e\u0301x`, kPieceChars - 1],
      ['shorter than a piece', 'short', 5],
    ];
    for (const [label, text, end] of cases) expect(pieceEnd(text, 0), label).toBe(end);
  });

  it('split a megabyte of one long line quickly', () => {
    // The quickest of three tries: a busy machine may stall one try, but a split that is slow
    // by its nature is slow every time.
    const text = 'x'.repeat(kDisplayChars);
    let quickest = Infinity;
    for (let i = 0; i < 3; i++) {
      const start = performance.now();
      expect(prepared(text).ends.length).toBe(kDisplayChars / kPieceChars);
      quickest = Math.min(quickest, performance.now() - start);
    }
    expect(quickest).toBeLessThan(1000);
  });

  it('guess the rows a piece takes from its lines', () => {
    const shown = prepared(`a\n\n${'b'.repeat(kRowGuess + 1)}`);
    expect(Array.from(shown.rows)).toEqual([4]);
  });
});

describe('body prepared in steps', () => {
  const item = (i: number) => ({ id: i, name: `item ${i}`, tags: ['a', 'b'] });
  const json = (count: number) => JSON.stringify(Array.from({ length: count }, (_, i) => item(i)));
  const text = 'lorem ipsum dolor sit amet 😀 '.repeat(14_000).slice(0, 400_003);
  const cases: [string, string][] = [
    ['short JSON', '{"a":[1,{"b":null}]}'],
    ['short text', '<b>hi</b>\n'],
    ['empty', ''],
    ['JSON that grows past the plain size when indented', json(2_000)],
    ['long JSON', json(20_000)],
    ['long text with a line break at its end', 'x\n'.repeat(kPlainChars)],
    ['one long line', 'y'.repeat(kDisplayChars)],
    ['one long line of words and emoji', text],
    ['cut, ending in a line break', `${'z'.repeat(kDisplayChars - 1)}\n${'z'.repeat(10)}`],
    ['cut in the middle of a line', 'w'.repeat(kDisplayChars + 5)],
    ['cut JSON, left unformatted', json(60_000)],
  ];

  it.each(cases)('%s shows what displayBody shows, in whole characters', (_label, body) => {
    const shown = prepared(body);
    expect(pieces(shown).join('')).toBe(displayBody(body));
    for (const piece of pieces(shown).slice(0, shown.ends.length)) {
      expect(piece.length).toBeLessThanOrEqual(kPieceChars);
      if (!lone.test(body)) expect(lone.test(piece)).toBe(false);
    }
  });

  it('splits a bounded number of pieces per step, and keeps a cut body\'s text a plain slice of it', () => {
    const body = 'v\n'.repeat(kDisplayChars);
    const steps = preparing(body);
    let count = 0;
    let last;
    do { last = steps.next(); count++; } while (!last.done);
    const shown = last.value;
    expect(count).toBeGreaterThanOrEqual(shown.ends.length / kPiecesPerStep);
    expect(shown.text).toBe(body.slice(0, kDisplayChars));
    expect(shown.tail).toBe(`\n\n${kTruncatedLine}`);
  });
});

describe('work in slices', () => {
  // Steps that each take `cost` milliseconds of a clock the test moves by hand.
  function clocked(count: number, cost: number) {
    let time = 0;
    const ran: number[] = [];
    function* steps(): Generator<void, string, void> {
      for (let i = 0; i < count; i++) {
        time += cost;
        ran.push(i);
        yield;
      }
      return 'done';
    }
    return { steps: steps(), now: () => time, ran };
  }
  const task = () => new Promise((resolve) => setTimeout(resolve, 0));

  it('starts in a later task, runs about kSliceMs of steps per task, and hands over the result', async () => {
    const { steps, now, ran } = clocked(10, kSliceMs / 2);
    const results: string[] = [];
    inSlices(steps, (result) => results.push(result), now);
    expect(ran).toEqual([]);
    const perTask: number[] = [];
    for (let i = 0; i < 10 && results.length === 0; i++) {
      const before = ran.length;
      await task();
      perTask.push(ran.length - before);
    }
    expect(results).toEqual(['done']);
    expect(Math.max(...perTask)).toBeLessThanOrEqual(2);
    expect(perTask.filter((n) => n > 0).length).toBeGreaterThanOrEqual(5);
  });

  it('runs no further step once stopped, and never hands over the result', async () => {
    const { steps, now, ran } = clocked(10, kSliceMs);
    const results: string[] = [];
    const stop = inSlices(steps, (result) => results.push(result), now);
    await task();
    stop();
    const seen = ran.length;
    for (let i = 0; i < 12; i++) await task();
    expect(ran.length).toBe(seen);
    expect(results).toEqual([]);
  });
});

describe('examples and badges', () => {
  it('save a response up to 1,000,000 bytes with its first content type', () => {
    const headers: [string, string][] = [['X-A', '1'], ['content-TYPE', 'application/json'],
                                         ['Content-Type', 'text/plain']];
    expect(exampleFrom(response({ headers, body: '{}', size_bytes: 1_000_000 })))
      .toEqual({ status: 201, content_type: 'application/json', body: '{}' });
    expect(exampleFrom(response({ size_bytes: 1_000_001 }))).toBeNull();
    expect(exampleFrom(response({ body: 'x' }))?.content_type).toBeNull();
  });

  it('badge the test results as passed over total', () => {
    expect(testsBadge([])).toBeNull();
    const t = (passed: boolean) => ({ name: 'n', passed, error: null });
    expect(testsBadge([t(true), t(true)])).toEqual({ text: '2/2', ok: true });
    expect(testsBadge([t(true), t(false)])).toEqual({ text: '1/2', ok: false });
  });
});
