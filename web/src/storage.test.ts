import { describe, expect, it } from 'vitest';
import {
  addApproval, addHistory, clampSplit, defaultNetwork, forget, read, settings, write, type HistoryEntry,
} from './storage';

const store = (value: string | null) => ({ getItem: () => value, setItem: () => {} });

describe('stored settings', () => {
  it('read each key, falling back to its default when missing, unreadable or misshapen', () => {
    const cases: [keyof typeof settings, string | null, unknown][] = [
      ['history', null, []],
      ['history', 'not json', []],
      ['history', '{"at":1}', []],
      ['history', '[{"at":1,"status":null}]', []],
      ['theme', '"light"', 'light'],
      ['theme', '"blue"', 'dark'],
      ['split', '"300"', 220],
      ['split', '300', 300],
      ['dir', '42', null],
      ['dir', '"/c"', '/c'],
      ['vars', '[{"key":"a"}]', []],
      ['env', '{"/c":"dev"}', { '/c': 'dev' }],
      ['env', '{"/c":1}', {}],
      ['approved', '["a",1]', []],
      ['network', '{"insecure":true}', defaultNetwork],
      ['network', '{"insecure":true,"proxy":"","certs":[]}', { insecure: true, proxy: '', certs: [] }],
      // The account address is kept as plain text, not as JSON.
      ['account', 'https://team.example', 'https://team.example'],
      ['account', '"quoted"', '"quoted"'],
      ['account', null, ''],
      ['ai', '["openai"]', {}],
      ['live', '{"/c":"ws://h"}', { '/c': 'ws://h' }],
      ['live', 'not json', {}],
    ];
    for (const [name, stored, expected] of cases) {
      expect(read(store(stored), settings[name] as never), `${name} ${stored}`).toEqual(expected);
    }
    const throwing = { getItem: () => { throw new Error('denied'); }, setItem: () => {} };
    expect(read(throwing, settings.split)).toBe(220);
  });

  it('write JSON under the key and ignore a failing write', () => {
    const written: [string, string][] = [];
    write({ getItem: () => null, setItem: (k, v) => written.push([k, v]) }, settings.theme, 'light');
    expect(written).toEqual([['kv.theme', '"light"']]);
    write({ getItem: () => null, setItem: (k, v) => written.push([k, v]) }, settings.account, 'https://a');
    expect(written.at(-1)).toEqual(['kv.account', 'https://a']);
    expect(() => write({ getItem: () => null, setItem: () => { throw new Error('full'); } },
                       settings.split, 300)).not.toThrow();
    const removed: string[] = [];
    forget({ getItem: () => null, setItem: () => {}, removeItem: (k) => removed.push(k) }, settings.account);
    expect(removed).toEqual(['kv.account']);
  });

  it('keep the newest 100 history entries and the last 100 approvals', () => {
    const entry = (at: number): HistoryEntry => ({ at, status: 200, request: { name: '', method: 'GET', url: '' } });
    let history = Array.from({ length: 100 }, (_, i) => entry(i));
    history = addHistory(history, entry(500));
    expect(history).toHaveLength(100);
    expect(history[0]!.at).toBe(500);
    expect(history[99]!.at).toBe(98);
    let approved = Array.from({ length: 100 }, (_, i) => `k${i}`);
    approved = addApproval(approved, 'new');
    expect(approved).toHaveLength(100);
    expect(approved[0]).toBe('k1');
    expect(approved.at(-1)).toBe('new');
  });

  it('keep the split between 80 px and 320 px above the bottom', () => {
    expect(clampSplit(10, 900)).toBe(80);
    expect(clampSplit(300, 900)).toBe(300);
    expect(clampSplit(800, 900)).toBe(580);
    expect(clampSplit(200, 350)).toBe(30);
  });
});
