import { describe, expect, it } from 'vitest';
import type { Entry } from '../records';
import { baseName, buildTree, passes, rows } from './tree';

const e = (path: string, method = 'GET', name = path): Entry => ({ path, name, method });

describe('request tree', () => {
  it('sorts the root folders, keeps deeper folders and files in listing order', () => {
    const root = buildTree([e('b/x'), e('a/y'), e('a/c/z'), e('top'), e('a/b2/w')], '');
    expect(root.folders.map((f) => f.name)).toEqual(['a', 'b']);
    const a = root.folders[0]!;
    expect(a.folders.map((f) => [f.name, f.path])).toEqual([['c', 'a/c'], ['b2', 'a/b2']]);
    expect(a.files.map((f) => f.path)).toEqual(['a/y']);
    expect(root.files.map((f) => f.path)).toEqual(['top']);
    expect(rows(root, {}, false).map((r) => r.folder?.name ?? r.entry!.path))
      .toEqual(['a', 'c', 'a/c/z', 'b2', 'a/b2/w', 'a/y', 'b', 'b/x', 'top']);
  });

  it('filters by method, name and path, trimmed and without letter case', () => {
    const list = [e('users/list', 'GET', 'List'), e('users/new', 'POST', 'Create'),
                  e('posts/all', 'GET', 'All'), e('misc', 'PUT', 'Repost it')];
    const kept = (filter: string) => rows(buildTree(list, filter), {}, true)
      .filter((r) => r.kind === 'file').map((r) => r.entry!.path);
    expect(kept('  POST ')).toEqual(['posts/all', 'users/new', 'misc']);
    expect(kept('')).toHaveLength(4);
    expect(passes(e('a', 'GET', 'x'), 'get x a')).toBe(true);
  });

  it('collapsed folders hide children, a filter shows every folder open, the flag survives', () => {
    const root = buildTree([e('a/x'), e('a/y'), e('b/z')], '');
    expect(rows(root, { a: true }, false).map((r) => r.folder?.name ?? r.entry!.path))
      .toEqual(['a', 'b', 'b/z']);
    const filtered = buildTree([e('a/x'), e('b/z')], 'x');
    expect(rows(filtered, { a: true }, true).map((r) => [r.folder?.name ?? r.entry!.path, r.open]))
      .toEqual([['a', true], ['a/x', undefined]]);
    expect(rows(root, { a: true }, false)[0]!.open).toBe(false);
  });

  it('names the folder by its last part', () => {
    expect(baseName('/home/me/api')).toBe('api');
    expect(baseName('C:\\work\\api\\')).toBe('api');
  });
});
