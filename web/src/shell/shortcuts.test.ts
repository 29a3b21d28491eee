import { describe, expect, it } from 'vitest';
import { addConsole, addLiveNote, badge } from './notes';
import { shortcut } from './shortcuts';

const key = (k: string, mods: { ctrl?: boolean; meta?: boolean } = { ctrl: true }) =>
  ({ key: k, ctrlKey: !!mods.ctrl, metaKey: !!mods.meta });

describe('shortcuts', () => {
  it('map Control or Command with k, Enter, s and t; nothing else', () => {
    expect(shortcut(key('k'), false)).toBe('search');
    expect(shortcut(key('Enter', { meta: true }), false)).toBe('send');
    expect(shortcut(key('s'), false)).toBe('save');
    expect(shortcut(key('t'), false)).toBe('new-tab');
    expect(shortcut(key('S'), false)).toBeNull();
    expect(shortcut(key('s', {}), false)).toBeNull();
    expect(shortcut(key('x'), false)).toBeNull();
    expect(shortcut(key('constructor'), false)).toBeNull();
    expect(shortcut(key('k'), true)).toBeNull();
  });
});

describe('notes, console and badges', () => {
  it('add live notes once each, newest six; console keeps 500 lines', () => {
    let notes: string[] = [];
    for (const n of ['a', 'b', 'a', 'c', 'd', 'e', 'f', 'g']) notes = addLiveNote(notes, n);
    expect(notes).toEqual(['b', 'c', 'd', 'e', 'f', 'g']);
    const lines = addConsole(Array.from({ length: 499 }, String), ['x', 'y']);
    expect(lines).toHaveLength(500);
    expect(lines.at(-1)).toBe('y');
  });

  it('abbreviate DELETE and OPTIONS, colour by method', () => {
    expect(badge('DELETE')).toEqual({ text: 'DEL', colour: 'var(--delete)' });
    expect(badge('OPTIONS')).toEqual({ text: 'OPT', colour: 'var(--muted)' });
    expect(badge('MCP').colour).toBe('#8e44ec');
    expect(badge('WS').colour).toBe('var(--accent)');
  });
});
