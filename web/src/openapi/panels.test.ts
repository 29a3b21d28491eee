import { describe, expect, it } from 'vitest';
import type { CatalogGroup } from '../records';
import { countText, groupTitle, search } from './catalog';
import { folderHint, folderTitle, settingsToSave, workingRequest } from './folder';
import { kBadPort, portOf } from './mock';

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

describe('folder settings', () => {
  it('titles and hints the folder or the whole collection', () => {
    expect([folderTitle(''), folderTitle('users')]).toEqual(['Every request', 'Folder: users']);
    expect(folderHint('')).toBe("Used by every request here. A request's own settings come first.");
    expect(folderHint('users')).toBe("Used by every request in this folder. A request's own settings come first.");
  });

  it('drops blank header rows and saves a blank description as the empty text', () => {
    const request = workingRequest({ description: 'old', auth: { type: 'bearer', token: 't' },
                                     headers: [{ key: 'X-A', value: '1' }], tests: 'pm.test()' });
    expect(request).toMatchObject({ name: '', method: 'GET', url: '', auth: { type: 'bearer', token: 't' } });
    expect(request).not.toHaveProperty('description');
    const saved = settingsToSave('   ', { ...request, headers: [...request.headers!, { key: '  ', value: 'v' }] });
    expect(saved).toEqual({ description: '', auth: { type: 'bearer', token: 't' },
                            headers: [{ key: 'X-A', value: '1' }], tests: 'pm.test()' });
  });
});

describe('mock port', () => {
  it.each([['0', null], ['65536', null], ['80.5', null], ['', null], ['  ', null], ['abc', null],
           ['8080', 8080], ['1', 1], ['65535', 65535]])('reads %j as %j', (text, port) => {
    expect(portOf(text)).toBe(port);
  });

  it('says which ports are allowed', () => {
    expect(kBadPort).toBe('Use a port from 1 to 65535.');
  });
});
