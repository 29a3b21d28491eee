import { describe, expect, it } from 'vitest';
import type { Request } from '../records';
import { editRow, removeRow } from './grid';
import { methodForUrl, pathNames, pathValue, queryItems, setPathValue, splitQuery, urlParts,
         withQuery, type QueryItem, type UrlParts } from './params';

const fresh: QueryItem = { key: '', value: '', eq: false };
const req = (url: string, path_vars: Request['path_vars'] = []): Request =>
  ({ name: '', method: 'GET', url, path_vars });

describe('query parameters', () => {
  it('read as written and write back to the same text', () => {
    const cases: [string, [string, string][]][] = [
      ['https://x/a?a=1&b&c=', [['a', '1'], ['b', ''], ['c', '']]],
      ['https://x/a?q=%20x%26y&q=2#top', [['q', '%20x%26y'], ['q', '2']]],
      ['https://x/a?=v&&k', [['', 'v'], ['', ''], ['k', '']]],
      ['https://x/a?x=1=2', [['x', '1=2']]],
      ['{{host}}/a?t={{token}}', [['t', '{{token}}']]],
      ['https://x/a#frag?not=query', []],
      ['https://x/a', []],
    ];
    for (const [url, pairs] of cases) {
      const items = queryItems(url);
      expect(items.map((i) => [i.key, i.value]), url).toEqual(pairs);
      if (pairs.length > 0) expect(withQuery(url, items), url).toBe(url);
    }
  });

  it('keep the hash and drop the "?" when the last item goes', () => {
    let url = 'https://x/a?a=1&b#part';
    url = withQuery(url, removeRow(queryItems(url), 0));
    expect(url).toBe('https://x/a?b#part');
    url = withQuery(url, removeRow(queryItems(url), 0));
    expect(url).toBe('https://x/a#part');
  });

  it('encode only what would end a key or value early', () => {
    const items: QueryItem[] = [{ key: 'a=b&c#d', value: 'x=1&y#z', eq: true },
                                { key: 'flag', value: '', eq: false },
                                { key: 'empty', value: '', eq: true }];
    expect(withQuery('https://x/?old=1', items))
      .toBe('https://x/?a%3Db%26c%23d=x=1%26y%23z&flag&empty=');
  });

  it('grow from the empty row and follow edits of existing rows', () => {
    let url = 'https://x/a';
    url = withQuery(url, editRow(queryItems(url), 0, { key: 'page' }, fresh));
    expect(url).toBe('https://x/a?page');
    url = withQuery(url, editRow(queryItems(url), 0, { value: '2' }, fresh));
    expect(url).toBe('https://x/a?page=2');
    // Typing a value into the empty row makes an item without a key.
    url = withQuery(url, editRow(queryItems(url), 1, { value: 'v' }, fresh));
    expect(url).toBe('https://x/a?page=2&=v');
    // Duplicate keys stay apart; editing the second leaves the first alone.
    url = 'https://x/a?id=1&id=2';
    url = withQuery(url, editRow(queryItems(url), 1, { value: '3' }, fresh));
    expect(url).toBe('https://x/a?id=1&id=3');
  });
});

describe('the address split', () => {
  it('cuts at the first "#" and, before it, at the first "?"', () => {
    const cases: [string, UrlParts][] = [
      ['https://x/a?b=1#h?x=2', { base: 'https://x/a', query: 'b=1', hash: '#h?x=2' }],
      ['https://x/a#h?x', { base: 'https://x/a', query: null, hash: '#h?x' }],
      ['https://x/a??b=?', { base: 'https://x/a', query: '?b=?', hash: '' }],
      ['https://x/a?#', { base: 'https://x/a', query: '', hash: '#' }],
      ['', { base: '', query: null, hash: '' }],
    ];
    for (const [url, parts] of cases) expect(urlParts(url), url).toEqual(parts);
  });

  it('cuts each "&" piece at its first "=" and keeps whether it had one', () => {
    expect(splitQuery('a=1=2&b&c=&&%3D=%26')).toEqual([
      { key: 'a', value: '1=2', eq: true }, { key: 'b', value: '', eq: false },
      { key: 'c', value: '', eq: true }, { key: '', value: '', eq: false },
      { key: '%3D', value: '%26', eq: true }]);
    expect(splitQuery('')).toEqual([{ key: '', value: '', eq: false }]);
  });
});

describe('path variables', () => {
  it('are the :name segments of the path, once each, never the host or port', () => {
    const cases: [string, string[]][] = [
      ['https://x/users/:id/posts/:postId', ['id', 'postId']],
      ['https://x/:a/:1x/:_b/:a', ['a', '_b']],
      ['http://localhost:8080/items/:item?id=:q#:h', ['item']],
      ['{{base}}/orgs/:org', ['org']],
      ['https://x/users/:id.json', []],
    ];
    for (const [url, names] of cases) expect(pathNames(url), url).toEqual(names);
  });

  it('take the first entry of a name, keep the others still in the URL and drop the rest', () => {
    const vars = [{ key: 'id', value: '7', enabled: true }, { key: 'id', value: '8', enabled: true },
                  { key: 'gone', value: 'x', enabled: true }, { key: 'org', value: 'k', enabled: false }];
    const r = req('https://x/orgs/:org/users/:id', vars);
    expect(pathValue(r.path_vars, 'id')).toBe('7');
    expect(pathValue(r.path_vars, 'missing')).toBe('');
    expect(setPathValue(r, 'id', 'a/b%2F')).toEqual([
      { key: 'org', value: 'k', enabled: false }, { key: 'id', value: 'a/b%2F', enabled: true }]);
  });

  it('follow the URL: a renamed segment shows the new name, its value is new', () => {
    let r = req('https://x/users/:id');
    r = { ...r, path_vars: setPathValue(r, 'id', '42') };
    r = { ...r, url: 'https://x/users/:user' };
    expect(pathNames(r.url)).toEqual(['user']);
    expect(pathValue(r.path_vars, 'user')).toBe('');
    expect(setPathValue(r, 'user', 'ann')).toEqual([{ key: 'user', value: 'ann', enabled: true }]);
  });
});

describe('the method an address gives', () => {
  it('changes only a GET request', () => {
    const cases: [string, string, string][] = [
      ['GET', 'wss://echo/socket', 'WS'], ['GET', 'ws://h', 'WS'], ['GET', 'grpc://h:1', 'GRPC'],
      ['GET', 'grpcs://h', 'GRPC'], ['POST', 'wss://h', 'POST'], ['GET', 'https://h', 'GET'],
      ['GET', 'WSS://h', 'GET'], ['MCP', 'grpc://h', 'MCP'],
    ];
    for (const [method, url, next] of cases) expect(methodForUrl(method, url), `${method} ${url}`).toBe(next);
  });
});
