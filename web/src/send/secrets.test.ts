import { describe, expect, it } from 'vitest';
import type { Request } from '../records';
import { blankJsonMembers, blankPassword, blankQuery, historyCopy, isSecretName } from './secrets';

const base: Request = { name: 'r', method: 'POST', url: 'https://api.test/x' };

describe('secret names', () => {
  it('match the whole auth header names and the secret words anywhere, any case', () => {
    const cases: [string, boolean][] = [
      ['Authorization', true], ['proxy-authorization', true], ['Cookie', true],
      ['X-Authorization', false], ['cookies', false], ['access_token', true], ['clientSecret', true],
      ['PASSWORD', true], ['passwd', true], ['X-Api_Key', true], ['apikey', true], ['api-key', true],
      ['api key', false], ['x-signature', true], ['user', false], ['pass', false],
    ];
    for (const [name, secret] of cases) expect(isSecretName(name), name).toBe(secret);
  });
});

describe('the history copy', () => {
  it('blanks every secret-named value the request carries and keeps references', () => {
    const cases: { label: string; request: Request; expected: Partial<Request> }[] = [
      { label: 'headers', request: { ...base, headers: [
          { key: 'Authorization', value: 'Bearer abc' }, { key: 'Authorization', value: 'Bearer {{t}}' },
          { key: 'X-Api_Key', value: 'k' }, { key: 'Accept', value: 'text/plain' }] },
        expected: { headers: [
          { key: 'Authorization', value: '' }, { key: 'Authorization', value: 'Bearer {{t}}' },
          { key: 'X-Api_Key', value: '' }, { key: 'Accept', value: 'text/plain' }] } },
      { label: 'query', request: { ...base, url: 'https://a.test/p?token=abc&q=1&flag&key={{k}}&api_key=#top' },
        expected: { url: 'https://a.test/p?token=&q=1&flag&key={{k}}&api_key=#top' } },
      { label: 'password in the address', request: { ...base, url: 'http://user:URL-PASSWORD-9@127.0.0.1:8080/x?token=t' },
        expected: { url: 'http://user:@127.0.0.1:8080/x?token=' } },
      { label: 'no query', request: { ...base, url: 'https://a.test/p#token=x' },
        expected: { url: 'https://a.test/p#token=x' } },
      { label: 'form', request: { ...base, form: [
          { key: 'token', value: '/home/me/token.txt', file: true }, { key: 'password', value: 'pw' },
          { key: 'name', value: 'me' }] },
        expected: { form: [
          { key: 'token', value: '/home/me/token.txt', file: true }, { key: 'password', value: '' },
          { key: 'name', value: 'me' }] } },
      { label: 'url-encoded body', request: { ...base, body: 'user=me&password=hunter2&otp=1&pass_token={{x}}&secret',
          headers: [{ key: ' content-type ', value: 'Application/X-WWW-Form-Urlencoded; charset=utf-8' }] },
        expected: { body: 'user=me&password=&otp=1&pass_token={{x}}&secret' } },
      { label: 'text body is not split', request: { ...base, body: 'password=hunter2' },
        expected: { body: 'password=hunter2' } },
      { label: 'graphql variables', request: { ...base,
          graphql: { query: 'query { me }', variables: '{\n  "id": 1,\n  "apiKey": "k-1",\n  "nested": {"password": "p\\"w"},\n  "token": "{{t}}"\n}' } },
        expected: { graphql: { query: 'query { me }',
          variables: '{\n  "id": 1,\n  "apiKey": "",\n  "nested": {"password": ""},\n  "token": "{{t}}"\n}' } } },
      { label: 'mcp arguments', request: { ...base, method: 'MCP',
          mcp: { kind: 'tool', tool: 'echo', arguments: '{"message":"hi","secret":42,"ref":{{x}}}' } },
        expected: { mcp: { kind: 'tool', tool: 'echo', arguments: '{"message":"hi","secret":"","ref":{{x}}}' } } },
      { label: 'path variables', request: { ...base, path_vars: [{ key: 'token', value: 'abc' }, { key: 'id', value: '7' }] },
        expected: { path_vars: [{ key: 'token', value: '' }, { key: 'id', value: '7' }] } },
      { label: 'bearer', request: { ...base, auth: { type: 'bearer', token: 'abc' } },
        expected: { auth: { type: 'bearer', token: '' } } },
      { label: 'basic', request: { ...base, auth: { type: 'basic', username: 'me', password: '{{pw}}' } },
        expected: { auth: { type: 'basic', username: 'me', password: '{{pw}}' } } },
      { label: 'apikey', request: { ...base, auth: { type: 'apikey', key: 'X-Key', value: 'v' } },
        expected: { auth: { type: 'apikey', key: 'X-Key', value: '' } } },
      { label: 'oauth2code', request: { ...base, auth: { type: 'oauth2code', auth_url: 'a', token_url: 't',
                                                        client_id: 'c', client_secret: 's' } },
        expected: { auth: { type: 'oauth2code', auth_url: 'a', token_url: 't', client_id: 'c',
                            client_secret: '' } } },
      { label: 'none', request: { ...base, auth: { type: 'none' } }, expected: { auth: { type: 'none' } } },
    ];
    for (const { label, request, expected } of cases) {
      const copy = historyCopy(request);
      for (const [field, value] of Object.entries(expected)) {
        expect(copy[field as keyof Request], label).toEqual(value);
      }
    }
  });

  it('drops the example and leaves the request it was made from alone', () => {
    const request: Request = { ...base, headers: [{ key: 'Cookie', value: 'a=b' }],
                               example: { status: 200, body: 'x' } };
    const copy = historyCopy(request);
    expect('example' in copy).toBe(false);
    expect(request.headers![0]!.value).toBe('a=b');
  });

  it('finds the address password by its place', () => {
    const cases: [string, string][] = [
      ['https://me:pw@a.test', 'https://me:@a.test'],
      ['https://a@b:p:w@a.test:81/p@q', 'https://a@b:@a.test:81/p@q'],
      ['https://me:{{pw}}@a.test/', 'https://me:{{pw}}@a.test/'],
      ['https://me@a.test/x', 'https://me@a.test/x'],
      ['https://me:@a.test/x', 'https://me:@a.test/x'],
      ['https://a.test:8080/x?u=me:pw@b', 'https://a.test:8080/x?u=me:pw@b'],
      ['https://a.test/x#me:pw@b', 'https://a.test/x#me:pw@b'],
      ['me:pw@a.test/x', 'me:pw@a.test/x'],
    ];
    for (const [url, expected] of cases) expect(blankPassword(url), url).toBe(expected);
  });

  it('leaves unreadable JSON text and URLs without secrets as written', () => {
    expect(blankJsonMembers('{"token": ')).toBe('{"token": ');
    expect(blankQuery('https://a.test/?')).toBe('https://a.test/?');
    expect(blankQuery('https://a.test/?a=1&&b')).toBe('https://a.test/?a=1&&b');
  });
});
