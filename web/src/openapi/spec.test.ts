import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { fakeNative } from '../runs/fakes';
import {
  Debounce, SpecEditor, canCreate, fileLabel, headline, kCheckDelayMs, kStarter, type Check,
  type SpecHost, type SpecNative,
} from './spec';

const check = (over: Partial<Check> = {}): Check => ({ problems: [], warnings: [], operations: ['GET /health'], ...over });

describe('the check debounce', () => {
  beforeEach(() => { vi.useFakeTimers(); });
  afterEach(() => { vi.useRealTimers(); });

  it('runs once, the delay after the last poke', () => {
    let runs = 0;
    const wait = new Debounce(() => { runs += 1; }, 300);
    for (let i = 0; i < 10; i++) { wait.poke(); vi.advanceTimersByTime(100); }
    expect(runs).toBe(0);
    vi.advanceTimersByTime(199);
    expect(runs).toBe(0);
    vi.advanceTimersByTime(1);
    expect(runs).toBe(1);
    wait.poke();
    wait.cancel();
    vi.advanceTimersByTime(1000);
    expect(runs).toBe(1);
  });

  it('checks the text typed quickly once, and the opening counts as an edit', async () => {
    const calls: string[] = [];
    const native = fakeNative<SpecNative>({ openapiCheck: async () => check() }, calls);
    const editor = new SpecEditor(native, host());
    editor.open();
    vi.advanceTimersByTime(kCheckDelayMs);
    expect(calls).toEqual([`openapiCheck(${JSON.stringify(kStarter)})`]);
    for (const text of ['a', 'ab', 'abc']) { editor.edit(text); vi.advanceTimersByTime(50); }
    vi.advanceTimersByTime(kCheckDelayMs);
    expect(calls.slice(1)).toEqual(['openapiCheck("abc")']);
  });
});

function host(over: Partial<SpecHost> = {}, answers: boolean[] = []) {
  const asked: string[] = [];
  const base: SpecHost = {
    dir: () => '/c', confirm: async (m) => { asked.push(m); return answers.shift() ?? false; },
    chooseFile: async () => null, chooseSave: async () => '/c/openapi.yaml',
    importFile: async () => {}, close: () => {}, ...over,
  };
  return Object.assign(base, { asked });
}

describe('the OpenAPI editor', () => {
  it('heads the check with problems or the operation count', () => {
    expect(headline(check({ problems: ['a'] }))).toEqual({ text: '1 problem', good: false });
    expect(headline(check({ problems: ['a', 'b'] })).text).toBe('2 problems');
    expect(headline(check()).text).toBe('Valid · 1 operation');
    expect(headline(check({ operations: [] })).text).toBe('Valid · 0 operations');
  });

  it('starts clean, and "Start from this folder" counts as unsaved at once', async () => {
    const native = fakeNative<SpecNative>({ openapiFromFolder: async () => 'openapi: 3.0.3\n' }, []);
    const h = host({}, [false]);
    const editor = new SpecEditor(native, h);
    expect(fileLabel(editor.view)).toBe('Not saved yet');
    expect(await editor.mayDiscard()).toBe(true);
    await editor.fromFolder();
    expect(fileLabel(editor.view)).toBe('Not saved yet •');
    expect(await editor.mayDiscard()).toBe(false);
    expect(h.asked).toEqual(['Discard the unsaved changes?']);
  });

  it('keeps "Save and create requests" off while the last check found no operation', () => {
    const editor = new SpecEditor(fakeNative<SpecNative>({}, []), host());
    expect(canCreate(editor.view, '/c')).toBe(false);
    editor.set({ check: check({ operations: [] }) });
    editor.edit('paths: {}');
    expect(canCreate(editor.view, '/c')).toBe(false);
    editor.set({ check: check() });
    expect([canCreate(editor.view, '/c'), canCreate(editor.view, null)]).toEqual([true, false]);
  });

  it('saves to the chosen file, imports it and closes', async () => {
    const calls: string[] = [];
    const native = fakeNative<SpecNative>({ openapiWrite: async () => null }, calls);
    let closed = false;
    const imported: string[] = [];
    const editor = new SpecEditor(native, host({ importFile: async (f) => { imported.push(f); },
                                                 close: () => { closed = true; } }));
    editor.set({ check: check() });
    await editor.saveAndCreate();
    expect(calls).toEqual([`openapiWrite("/c/openapi.yaml",${JSON.stringify(kStarter)})`]);
    expect([imported, closed, editor.view.message]).toEqual([['/c/openapi.yaml'], true, 'Saved /c/openapi.yaml']);
  });

  it('does nothing when the save chooser is cancelled, and shows a failed write', async () => {
    const calls: string[] = [];
    const native = fakeNative<SpecNative>({ openapiWrite: async () => Promise.reject('Permission denied') }, calls);
    const cancelled = new SpecEditor(native, host({ chooseSave: async () => null }));
    expect(await cancelled.save()).toBeNull();
    expect(calls).toEqual([]);
    const failing = new SpecEditor(native, host());
    failing.edit('x');
    expect(await failing.save()).toBeNull();
    expect([failing.view.message, failing.view.file, fileLabel(failing.view)])
      .toEqual(['Permission denied', null, 'Not saved yet •']);
  });
});
