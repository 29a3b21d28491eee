import { describe, expect, it } from 'vitest';
import type { Header, Request } from '../records';
import { bodyKind, switchBody, urlPairs, writePairs, type BodyKind } from './body';

const base = (extra: Partial<Request> = {}): Request =>
  ({ name: 'r', method: 'GET', url: 'https://x', headers: [], body: 'kept text', ...extra });
const apply = (r: Request, kind: BodyKind): Request => ({ ...r, ...switchBody(r, kind) });
const urlEncoded: Header = { key: 'Content-Type', value: 'application/x-www-form-urlencoded', enabled: true };

describe('body kinds', () => {
  it('are read from the parts set, first match winning', () => {
    const cases: [Partial<Request>, BodyKind][] = [
      [{ graphql: { query: '', variables: '' }, form: [{ key: 'a', value: '' }] }, 'graphql'],
      [{ form: [{ key: 'a', value: '' }], body_file: 'f' }, 'form'],
      [{ body_file: '' }, 'file'],
      [{ headers: [{ key: ' content-TYPE ', value: ' Application/X-WWW-Form-Urlencoded; charset=utf-8' }] }, 'urlencoded'],
      [{ headers: [{ ...urlEncoded, enabled: false }] }, 'text'],
      [{ headers: [{ key: 'Content-Type', value: 'application/json' }] }, 'text'],
      [{ body_file: null, form: [] }, 'text'],
    ];
    for (const [extra, kind] of cases) expect(bodyKind(base(extra)), JSON.stringify(extra)).toBe(kind);
  });

  it('switch to form data on GET: POST, one empty enabled part, text kept; back to text keeps POST', () => {
    const form = apply(base(), 'form');
    expect(form.method).toBe('POST');
    expect(form.form).toEqual([{ key: '', value: '', file: false, enabled: true }]);
    expect(form.body).toBe('kept text');
    const text = apply(form, 'text');
    expect(bodyKind(text)).toBe('text');
    expect(text.method).toBe('POST');
    expect(text.form).toEqual([]);
    expect(text.body).toBe('kept text');
  });

  it('lose the other kinds\' parts on every switch and keep other methods', () => {
    const full = base({ method: 'PUT', graphql: { query: 'q', variables: 'v' }, body_file: 'a.bin',
                        form: [{ key: 'k', value: 'v' }] });
    for (const kind of ['text', 'form', 'urlencoded', 'file', 'graphql'] as BodyKind[]) {
      const next = apply(full, kind);
      expect(bodyKind(next), kind).toBe(kind);
      expect(next.method).toBe('PUT');
      expect(next.body).toBe('kept text');
      expect(next.graphql).toEqual(kind === 'graphql' ? { query: '', variables: '' } : null);
      expect(next.body_file).toBe(kind === 'file' ? '' : null);
    }
    expect(apply(base(), 'text').method).toBe('GET');
  });

  it('add one URL-encoded Content-Type and take only that one away again', () => {
    const json: Header = { key: 'content-type', value: 'application/json', enabled: true };
    const other: Header = { key: 'Accept', value: '*/*', enabled: true };
    const encoded = apply(base({ headers: [other, json] }), 'urlencoded');
    expect(encoded.headers).toEqual([other, urlEncoded]);
    expect(apply(encoded, 'urlencoded').headers).toEqual([other, urlEncoded]);
    expect(apply(encoded, 'text').headers).toEqual([other]);
    expect(apply(base({ headers: [json] }), 'form').headers).toEqual([json]);
  });
});

describe('URL-encoded pairs', () => {
  it('read decoded, with "+" as a blank and undecodable pieces as written', () => {
    expect(urlPairs('a=1&&b&c=x+y%21&bad=%zz&k%3D=%E2%9C%93')).toEqual([
      { key: 'a', value: '1' }, { key: 'b', value: '' }, { key: 'c', value: 'x y!' },
      { key: 'bad', value: '%zz', raw: 'bad=%zz' }, { key: 'k=', value: '✓' }]);
    expect(urlPairs(null)).toEqual([]);
  });

  it('write encoded, blanks as "+", variable references verbatim, nothing as null', () => {
    expect(writePairs([{ key: 'token', value: '{{token}}' }, { key: 'a b', value: 'x&y=z' },
                       { key: 'p', value: 'pre{{v}}post {{w}}' }]))
      .toBe('token={{token}}&a+b=x%26y%3Dz&p=pre{{v}}post+{{w}}');
    expect(writePairs([])).toBeNull();
    const text = 'name=J%C3%B6rg+M&city=%7B';
    expect(writePairs(urlPairs(text))).toBe(text);
  });

  it('keep a piece that does not decode as it was until that piece is edited', () => {
    const pairs = urlPairs('bad=%zz&flag%&b=1');
    pairs[2] = { ...pairs[2]!, value: '2' };
    expect(writePairs(pairs)).toBe('bad=%zz&flag%&b=2');
    pairs[0] = { ...pairs[0]!, value: '%zz!' };
    expect(writePairs(pairs)).toBe('bad=%25zz!&flag%&b=2');
  });
});
