import { describe, expect, it } from 'vitest';
import type { Request } from '../records';
import {
  activeTab, addTab, closeTab, deleted, edit, freshStrip, fromHistory, isBlank, label, newTab,
  openTab, outsideChanges, renamed, saved, withTests, type Strip,
} from './tabs';

const req = (name: string, url = 'https://x.test'): Request => ({ name, method: 'GET', url });
const three = (): Strip => {
  const tabs = [newTab(req('a')), newTab(req('b')), newTab(req('c'))];
  return { tabs, active: tabs[0]!.id };
};
const names = (s: Strip) => s.tabs.map((t) => t.req.name);

describe('tab rules', () => {
  it('close: the only tab leaves a blank one; the neighbour or the last takes over', () => {
    const only = freshStrip();
    const after = closeTab(only, only.active);
    expect(after.tabs).toHaveLength(1);
    expect(after.tabs[0]!.id).not.toBe(only.active);
    expect(isBlank(activeTab(after))).toBe(true);

    const strip = three();
    const closedFirst = closeTab(strip, strip.tabs[0]!.id);
    expect(activeTab(closedFirst).req.name).toBe('b');
    const lastActive = { ...strip, active: strip.tabs[2]!.id };
    expect(activeTab(closeTab(lastActive, strip.tabs[2]!.id)).req.name).toBe('b');
    const other = closeTab(lastActive, strip.tabs[0]!.id);
    expect(activeTab(other).req.name).toBe('c');
    expect(names(closedFirst)).toEqual(['b', 'c']);
  });

  it('open replaces a blank active tab, else adds at the end; new tab always adds', () => {
    const blank = freshStrip();
    const opened = openTab(blank, newTab(req('a'), 'a.kv.yaml'));
    expect(names(opened)).toEqual(['a']);
    const more = openTab(opened, newTab(req('b'), 'b.kv.yaml'));
    expect(names(more)).toEqual(['a', 'b']);
    expect(activeTab(more).req.name).toBe('b');
    expect(addTab(blank).tabs).toHaveLength(2);
  });

  it('label falls back from the name to the URL to "Untitled Request"', () => {
    expect(label(newTab(req('n')))).toBe('n');
    expect(label(newTab(req('', 'https://u')))).toBe('https://u');
    expect(label(newTab(req('', '')))).toBe('Untitled Request');
  });

  it('a save clears dirty only when nothing changed while it ran', () => {
    const tab = edit(newTab(req('')), { url: 'https://a' });
    const snapshot = tab.req;
    const written = { ...snapshot, name: 'Untitled' };
    const clean = saved(tab, snapshot, written, 'Untitled.kv.yaml');
    expect(clean).toMatchObject({ dirty: false, path: 'Untitled.kv.yaml', req: written });
    const typedMeanwhile = edit(tab, { url: 'https://a/more' });
    const kept = saved(typedMeanwhile, snapshot, written, 'Untitled.kv.yaml');
    expect(kept.dirty).toBe(true);
    expect(kept.path).toBe('Untitled.kv.yaml');
    expect(kept.req.url).toBe('https://a/more');
  });

  it('rename moves every tab on the path and keeps its dirty state', () => {
    const strip = openTab(freshStrip(), edit(newTab(req('a'), 'x/a.kv.yaml'), { url: 'u2' }));
    const after = renamed(strip, 'x/a.kv.yaml', 'x/b.kv.yaml', 'b');
    expect(after.tabs[0]).toMatchObject({ path: 'x/b.kv.yaml', dirty: true, req: { name: 'b' } });
  });

  it('delete closes clean tabs on the path and keeps edited ones unsaved', () => {
    let strip = openTab(freshStrip(), newTab(req('clean'), 'p.kv.yaml'));
    strip = addTab(strip, edit(newTab(req('edited'), 'p.kv.yaml'), { url: 'v' }));
    const after = deleted(strip, 'p.kv.yaml');
    expect(names(after)).toEqual(['edited']);
    expect(after.tabs[0]).toMatchObject({ path: null, dirty: true });
    expect(deleted(openTab(freshStrip(), newTab(req('x'), 'p.kv.yaml')), 'p.kv.yaml').tabs).toHaveLength(1);
  });

  it('outside changes replace clean tabs, mark edited ones outdated, unsave deleted files', () => {
    let strip = openTab(freshStrip(), newTab(req('clean'), 'a.kv.yaml'));
    strip = addTab(strip, edit(newTab(req('mine'), 'b.kv.yaml'), { url: 'w' }));
    strip = addTab(strip, newTab(req('gone'), 'c.kv.yaml'));
    const loaded = new Map<string, Request | null>([
      ['a.kv.yaml', req('theirs')], ['b.kv.yaml', req('theirs too')], ['c.kv.yaml', null]]);
    const after = outsideChanges(strip, loaded, '');
    expect(after.tabs[0]).toMatchObject({ req: { name: 'theirs' }, dirty: false });
    expect(after.tabs[1]).toMatchObject({ req: { name: 'mine' }, outdated: 'A teammate' });
    expect(after.tabs[2]).toMatchObject({ path: null, dirty: true });
    expect(outsideChanges(strip, loaded, 'Ann').tabs[1]!.outdated).toBe('Ann');
  });

  it('history entries open unsaved without name or order; tests join by a blank line', () => {
    const tab = fromHistory({ ...req('named'), seq: 3 });
    expect(tab).toMatchObject({ path: null, dirty: true, req: { name: '', seq: null } });
    expect(withTests('  a  ', 'b')).toBe('a\n\nb');
    expect(withTests(null, 'b')).toBe('b');
    expect(withTests('a', '')).toBe('a');
  });
});
