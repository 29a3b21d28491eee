// Which kind of request a request is, and what each kind is taken for: the engine's table as
// desktop/protocol.json describes it (tests/desktop/protocol_test.cpp holds the two together),
// read the way the engine reads it, so the page and the native side never decide a request's
// kind apart. Views ask for a kind or a column here, never for a method word.

import { kKinds, type kKindColumns } from './protocol';
import type { Header, Request } from './records';

export type KindRow = (typeof kKinds)[number];
export type Kind = KindRow['kind'];
export type KindColumn = (typeof kKindColumns)[number];

// Whether the header list asks for an event stream: an enabled Accept header, the name trimmed
// and in any case, whose value holds text/event-stream in any case.
function acceptsEventStream(headers: Header[]): boolean {
  return headers.some((h) => h.enabled !== false && h.key.trim().toLowerCase() === 'accept' &&
    h.value.toLowerCase().includes('text/event-stream'));
}

// A word goes on past "subscription" when a letter, a digit or an underscore follows.
const kGoesOn = /^[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}_]/u;

// The first line that is not blank once its "#" comment is cut starts with the word
// "subscription".
export function isSubscriptionQuery(query: string): boolean {
  for (const raw of query.split('\n')) {
    const line = raw.replace(/\r$/, '').split('#')[0]!.trim();
    if (line === '') continue;
    return line.startsWith('subscription') && !kGoesOn.test(line.slice('subscription'.length));
  }
  return false;
}

// The engine's tests of what a request of an HTTP method asks for, by their names in the table.
const kAsks: Record<Exclude<KindRow['asks'], ''>, (request: Request) => boolean> = {
  subscription: (request) => isSubscriptionQuery(request.graphql?.query ?? ''),
  event_stream: (request) => acceptsEventStream(request.headers ?? []),
  any: () => true,
};

// The row whose method word is exactly `method`; undefined for an HTTP method.
export function markedBy(method: string): KindRow | undefined {
  return kKinds.find((row) => row.method !== '' && row.method === method);
}

function matches(row: KindRow, request: Request): boolean {
  if (row.method !== '') return request.method === row.method;
  return markedBy(request.method) === undefined && kAsks[row.asks](request);
}

// The kind `request` is sent as: the first row it matches.
export function kindOf(request: Request): Kind {
  return kKinds.find((row) => matches(row, request))!.kind;
}

// Whether every row `request` matches is taken for `column`: a subscription that also accepts
// an event stream is refused where either kind is.
export function allows(request: Request, column: KindColumn): boolean {
  return kKinds.every((row) => !matches(row, request) || row[column]);
}

// Whether a request of `method` may be taken for `column` whatever else it asks for: judged by
// the kind the method marks, so only the method-marked kinds are refused.
export function methodAllows(method: string, column: KindColumn): boolean {
  return markedBy(method)?.[column] ?? true;
}

// The method word that marks `kind`.
export function methodOf(kind: Kind): string {
  return kKinds.find((row) => row.kind === kind)!.method;
}

// Whether requests of `method` are of `kind`, for the views that draw by the method alone.
export const isMarked = (method: string, kind: Kind) => markedBy(method)?.kind === kind;
