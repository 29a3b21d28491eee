import { describe, expect, it } from 'vitest';
import type { Entry, Item } from '../records';
import { fakeHost, fakeNative } from './fakes';
import { RunDialog, fileName, itemFigures, rowLabel, runHint, subFolders, type RunNative } from './runner';

const entry = (path: string): Entry => ({ path, name: path, method: 'GET' });

describe('run dialog labels', () => {
  it.each([
    [['a.kv.yaml', 'b.kv.yaml'], []],
    [['a/b/one.kv.yaml', 'top.kv.yaml'], ['a/b']],
    [['z/1.kv.yaml', 'a/2.kv.yaml', 'z/3.kv.yaml', 'B/4.kv.yaml'], ['B', 'a', 'z']],
  ])('offers the folders holding requests among %j', (paths, folders) => {
    expect(subFolders(paths.map(entry))).toEqual(folders);
  });

  it.each([['/home/u/data.csv', 'data.csv'], ['C:\\Users\\u\\rows.json', 'rows.json'], ['plain.csv', 'plain.csv']])(
    'names the data file %s as %s', (path, name) => {
      expect(fileName(path)).toBe(name);
    });

  it('shows row numbers only with a data file, and "no response" without a status', () => {
    const item = { iteration: 2, status: null, time_ms: 12 } as Item;
    expect([rowLabel(item, true), rowLabel(item, false)]).toEqual(['#3 ', '']);
    expect(itemFigures(item)).toBe('no response · 12 ms');
    expect(itemFigures({ status: 201, time_ms: 3 })).toBe('201 · 3 ms');
    expect(runHint('dev')).toBe('Runs the saved requests with the “dev” environment. Scripts run too, so only run collections you trust.');
  });
});

describe('run dialog', () => {
  it('clears the last report when a run starts and shows the failure instead', async () => {
    const calls: string[] = [];
    const native = fakeNative<RunNative>({ run: async () => Promise.reject('Cannot read rows.csv') }, calls);
    const dialog = new RunDialog(native, fakeHost([]).host);
    dialog.set({ report: { items: [], passed: 1, failed: 0 }, folder: 'a', dataFile: '/d/rows.csv' });
    await dialog.run();
    expect(dialog.view).toMatchObject({ report: null, error: 'Cannot read rows.csv', running: false });
    expect(calls.at(-1)).toContain('"folder":"a"');
    expect(calls.at(-1)).toContain('"dataFile":"/d/rows.csv","approved":["old"]');
  });

  it('does not write a report when the save chooser is cancelled', async () => {
    const calls: string[] = [];
    const dialog = new RunDialog(fakeNative<RunNative>({}, calls), fakeHost([]).host);
    dialog.set({ report: { items: [], passed: 0, failed: 0 } });
    await dialog.saveReport();
    expect(calls).toEqual([]);
  });
});
