import { describe, expect, it } from 'vitest';
import type { Response } from '../records';
import {
  displayBody, exampleFrom, inSlices, kDisplayChars, kPlainChars, kRowChars, kRowsPerStep, kSliceMs,
  kTruncatedLine, prepared, preparing, rowsOf, testsBadge, type Prepared,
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

describe('rows of a long body', () => {
  it('break at line ends and every width characters, keeping empty lines', () => {
    const rows = (text: string) => {
      const r = rowsOf(text, 3);
      return Array.from({ length: r.length / 2 }, (_, i) => text.slice(r[2 * i]!, r[2 * i + 1]!));
    };
    const cases: [string, string[]][] = [
      ['', ['']], ['ab', ['ab']], ['abcdefg', ['abc', 'def', 'g']], ['abc', ['abc']],
      ['a\n\nbcdef\n', ['a', '', 'bcd', 'ef', '']],
    ];
    for (const [text, expected] of cases) expect(rows(text), JSON.stringify(text)).toEqual(expected);
  });

  it('split a megabyte quickly', () => {
    // The quickest of three tries: a busy machine may stall one try, but a split that is slow
    // by its nature is slow every time.
    const text = 'x'.repeat(kDisplayChars);
    let quickest = Infinity;
    for (let i = 0; i < 3; i++) {
      const start = performance.now();
      expect(rowsOf(text).length).toBe(2 * kDisplayChars / kRowChars);
      quickest = Math.min(quickest, performance.now() - start);
    }
    expect(quickest).toBeLessThan(1000);
  });
});

// The text a prepared body draws: its rows, then its tail, one line each.
function drawn(shown: Prepared): string {
  if ('plain' in shown) return shown.plain;
  const { text, rows, tail } = shown;
  const lines = Array.from({ length: rows.length / 2 }, (_, i) => text.slice(rows[2 * i]!, rows[2 * i + 1]!));
  return [...lines, ...tail].join('\n');
}

// `text` as rows of `rowsOf`, rejoined: a line longer than a row comes back broken into rows.
const asRows = (text: string) => {
  const r = rowsOf(text);
  return Array.from({ length: r.length / 2 }, (_, i) => text.slice(r[2 * i]!, r[2 * i + 1]!)).join('\n');
};

describe('body prepared in steps', () => {
  const item = (i: number) => ({ id: i, name: `item ${i}`, tags: ['a', 'b'] });
  const json = (count: number) => JSON.stringify(Array.from({ length: count }, (_, i) => item(i)));
  const cases: [string, string, 'plain' | 'rows'][] = [
    ['short JSON', '{"a":[1,{"b":null}]}', 'plain'],
    ['short text', '<b>hi</b>\n', 'plain'],
    ['empty', '', 'plain'],
    ['JSON that grows past the plain size when indented', json(2_000), 'rows'],
    ['long JSON', json(20_000), 'rows'],
    ['long text with a line break at its end', 'x\n'.repeat(kPlainChars), 'rows'],
    ['one long line', 'y'.repeat(kDisplayChars), 'rows'],
    ['cut, ending in a line break', `${'z'.repeat(kDisplayChars - 1)}\n${'z'.repeat(10)}`, 'rows'],
    ['cut in the middle of a line', 'w'.repeat(kDisplayChars + 5), 'rows'],
    ['cut JSON, left unformatted', json(60_000), 'rows'],
  ];

  it.each(cases)('%s shows what displayBody shows', (_label, body, kind) => {
    const shown = prepared(body);
    expect('plain' in shown ? 'plain' : 'rows').toBe(kind);
    const whole = displayBody(body);
    expect(drawn(shown)).toBe('plain' in shown ? whole : asRows(whole));
  });

  it('splits rows a bounded piece per step, and keeps a cut body\'s text a plain slice of it', () => {
    const body = 'v\n'.repeat(kDisplayChars);
    const steps = preparing(body);
    let count = 0;
    let last;
    do { last = steps.next(); count++; } while (!last.done);
    expect(count).toBeGreaterThanOrEqual(kDisplayChars / kRowsPerStep);
    const shown = last.value;
    expect('plain' in shown).toBe(false);
    if ('plain' in shown) return;
    expect(shown.text).toBe(body.slice(0, kDisplayChars));
    expect(shown.tail).toEqual(['', kTruncatedLine]);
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
