import { describe, expect, it } from 'vitest';
import { chosenPath, scriptRows } from './ops';
import { kIntrospection, schemaFields, typeText } from './schema';

const named = (kind: string, name: string) => ({ kind, name, ofType: null });
const wrap = (kind: string, ofType: object) => ({ kind, name: null, ofType });

const schema = {
  data: { __schema: {
    queryType: { name: 'Query' }, mutationType: null, subscriptionType: { name: 'Sub' },
    types: [
      { name: 'Query', fields: [
        { name: 'users', args: [{ name: 'first', type: named('SCALAR', 'Int') },
                                { name: 'ids', type: wrap('NON_NULL', wrap('LIST', wrap('NON_NULL', named('SCALAR', 'ID')))) }],
          type: wrap('NON_NULL', wrap('LIST', named('OBJECT', 'User'))) },
        { name: 'version', args: [], type: named('SCALAR', 'String') },
      ] },
      { name: 'Sub', fields: [{ name: 'ticks', args: [], type: named('UNION', 'Tick') }] },
      { name: 'User', fields: [{ name: 'id', args: [], type: named('SCALAR', 'ID') }] },
    ],
  } },
};

describe('the GraphQL schema list', () => {
  it('lists the root fields with signatures and starters', () => {
    expect(schemaFields(JSON.stringify(schema))).toEqual([
      { operation: 'query', name: 'users', signature: 'users(first: Int, ids: [ID!]!): [User]!',
        starter: 'query {\n  users {\n    __typename\n  }\n}' },
      { operation: 'query', name: 'version', signature: 'version: String',
        starter: 'query {\n  version\n}' },
      { operation: 'subscription', name: 'ticks', signature: 'ticks: Tick',
        starter: 'subscription {\n  ticks {\n    __typename\n  }\n}' },
    ]);
  });

  it('fails with the first error, or a plain sentence', () => {
    const cases: [string, string][] = [
      [JSON.stringify({ errors: [{ message: 'introspection is off' }, { message: 'second' }] }), 'introspection is off'],
      [JSON.stringify({ data: {} }), 'the server did not return a schema'],
      ['<html>', 'the server did not return a schema'],
      ['null', 'the server did not return a schema'],
    ];
    for (const [body, text] of cases) expect(() => schemaFields(body)).toThrow(text);
  });

  it('writes missing types as "?" and asks for what the list needs', () => {
    expect(typeText(undefined)).toBe('?');
    expect(typeText(wrap('NON_NULL', { kind: 'SCALAR' }))).toBe('?!');
    expect(kIntrospection).toContain('query IntrospectionQuery');
    expect(kIntrospection).toContain('fields(includeDeprecated: false)');
    expect(kIntrospection).toContain('fragment T on __Type');
  });
});

describe('editor helpers', () => {
  it('store a chosen file relative to the open folder only when it lies inside', () => {
    const cases: [string | null, string, string][] = [
      ['/c', '/c/a/b.txt', 'a/b.txt'], ['/c/', '/c/x.proto', 'x.proto'],
      ['/c', '/cd/x.txt', '/cd/x.txt'], [null, '/c/x', '/c/x'],
    ];
    for (const [dir, file, stored] of cases) expect(chosenPath(dir, file)).toBe(stored);
  });

  it('lists script values with environment ones shadowing globals and removed ones left out', () => {
    expect(scriptRows({ globals: { a: '1', b: '2', c: null }, environment: { a: 'env', b: null, d: '4' } }))
      .toEqual([['a', 'env'], ['b', '2'], ['d', '4']]);
  });
});
