import { describe, expect, it } from 'vitest';
import type { CatalogGroup } from '../records';
import { countText, groupTitle, search } from './catalog';

const groups: CatalogGroup[] = [
  { folder: '', description: '', requests: [{ path: 'h.kv.yaml', name: 'Health', method: 'GET', url: 'http://a/health' }] },
  { folder: 'users', description: 'People and their accounts', requests: [
    { path: 'users/l.kv.yaml', name: 'List', method: 'GET', url: 'http://a/users' },
    { path: 'users/c.kv.yaml', name: 'Create', method: 'POST', url: 'http://a/users' }] },
];

describe('catalog search', () => {
  it.each([
    ['', ['General:1', 'users:2']],
    ['  USERS ', ['users:2']],
    ['accounts', ['users:2']],
    ['post', ['users:1']],
    ['health', ['General:1']],
    ['nothing', []],
  ])('%j shows %j', (text, shown) => {
    expect(search(groups, text).map((g) => `${groupTitle(g)}:${g.requests.length}`)).toEqual(shown);
  });

  it('counts requests with an "s" unless there is one', () => {
    expect([countText(1), countText(2), countText(0)]).toEqual(['1 request', '2 requests', '0 requests']);
  });
});
