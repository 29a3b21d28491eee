import { describe, expect, it } from 'vitest';
import fixture from '../../tests/engine/support/request_kinds.json';
import { allows, isSubscriptionQuery, kindOf, methodAllows, methodOf } from './kinds';
import type { Request } from './records';

const request = (fields: Partial<Request>): Request =>
  ({ name: '', method: 'GET', url: 'http://127.0.0.1:1/', ...fields });

describe('kinds of request', () => {
  // The engine's test reads the same cases (tests/engine/protocols_test.cpp).
  it('tell every request the kind the engine tells', () => {
    expect(fixture.cases.length).toBeGreaterThan(0);
    for (const c of fixture.cases) {
      expect(kindOf(request(c.request as Partial<Request>)), c.case).toBe(c.kind);
    }
  });

  it('take a request for a use only when every kind it matches is taken for it', () => {
    const stream = [{ key: 'Accept', value: 'text/event-stream' }];
    const subscription = { query: 'subscription { tick }' };
    const cases: [string, Request, boolean, boolean][] = [
      // name, request, load test, snippets
      ['HTTP', request({}), true, true],
      ['gRPC', request({ method: 'GRPC' }), false, false],
      ['event stream', request({ headers: stream }), false, true],
      ['subscription', request({ method: 'POST', graphql: subscription }), true, true],
      ['subscription that accepts a stream',
       request({ method: 'POST', headers: stream, graphql: subscription }), false, true],
    ];
    for (const [name, r, load, snippets] of cases) {
      expect(allows(r, 'load_testable'), name).toBe(load);
      expect(allows(r, 'has_snippets'), name).toBe(snippets);
    }
  });

  it('judge a method by the kind it marks, an HTTP method never refused', () => {
    const cases: [string, boolean, boolean][] = [
      ['GET', true, true], ['WS', false, true], ['GRPC', false, false], ['MCP', false, false],
      ['mcp', true, true],
    ];
    for (const [method, load, mocked] of cases) {
      expect(methodAllows(method, 'load_testable'), method).toBe(load);
      expect(methodAllows(method, 'mocked'), method).toBe(mocked);
    }
    expect([methodOf('Grpc'), methodOf('Mcp'), methodOf('WebSocket'), methodOf('Http')])
      .toEqual(['GRPC', 'MCP', 'WS', '']);
  });

  it('find a subscription by the first line that is not a comment', () => {
    const cases: [string, boolean][] = [
      ['subscription { a }', true], ['  # c\n\n subscription{a}', true], ['subscription', true],
      ['subscriptions', false], ['subscriptionä', false], ['subscription_x', false],
      ['subscription-x', true],
      ['query { a }\nsubscription', false], ['# subscription', false], ['', false],
    ];
    for (const [query, expected] of cases) expect(isSubscriptionQuery(query), query).toBe(expected);
  });
});
