import { describe, expect, it } from 'vitest';
import type { Response } from '../records';
import { displayBody, exampleFrom, kDisplayChars, kRowChars, kTruncatedLine, rowsOf, testsBadge } from './display';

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
