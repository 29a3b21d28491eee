// The body's five kinds. A request holds no kind field: it is read from which parts are set
// (and from the Content-Type header for URL-encoded text), so switching a kind sets or clears
// those parts and keeps the body text through every switch.

import type { Header, Request } from '../records';

export type BodyKind = 'text' | 'form' | 'urlencoded' | 'file' | 'graphql';

export const kBodyKinds: { kind: BodyKind; label: string }[] = [
  { kind: 'text', label: 'Text' }, { kind: 'form', label: 'Form data' },
  { kind: 'urlencoded', label: 'URL-encoded' }, { kind: 'file', label: 'File' },
  { kind: 'graphql', label: 'GraphQL' },
];

export const kUrlEncoded = 'application/x-www-form-urlencoded';

const isContentType = (h: Header) =>
  h.enabled !== false && h.key.trim().toLowerCase() === 'content-type';
const isUrlEncoded = (h: Header) => h.value.trim().toLowerCase().startsWith(kUrlEncoded);

export function bodyKind(req: Request): BodyKind {
  if (req.graphql) return 'graphql';
  if ((req.form ?? []).length > 0) return 'form';
  if (req.body_file !== undefined && req.body_file !== null) return 'file';
  const type = (req.headers ?? []).find(isContentType);
  if (type && isUrlEncoded(type)) return 'urlencoded';
  return 'text';
}

export function hasBody(req: Request): boolean {
  return !!req.body || !!req.graphql?.query || (req.form ?? []).length > 0 || !!req.body_file;
}

// The fields that choosing `kind` changes.
export function switchBody(req: Request, kind: BodyKind): Partial<Request> {
  const headers = req.headers ?? [];
  const found = headers.findIndex(isContentType);
  let next = headers;
  if (kind === 'urlencoded') {
    next = [...headers.filter((_, i) => i !== found),
            { key: 'Content-Type', value: kUrlEncoded, enabled: true }];
  } else if (found >= 0 && isUrlEncoded(headers[found]!)) {
    next = headers.filter((_, i) => i !== found);
  }
  return {
    graphql: kind === 'graphql' ? { query: '', variables: '' } : null,
    form: kind === 'form' ? [{ key: '', value: '', file: false, enabled: true }] : [],
    body_file: kind === 'file' ? '' : null,
    method: req.method === 'GET' && kind !== 'text' ? 'POST' : req.method,
    headers: next,
  };
}

export interface Pair {
  key: string;
  value: string;
  raw?: string;  // a piece that did not decode, written back as it was while left untouched
}

function decodePart(text: string): string {
  return decodeURIComponent(text.replace(/\+/g, ' '));
}

// The URL-encoded body as pairs; a piece that does not decode is shown as written.
export function urlPairs(body: string | null | undefined): Pair[] {
  if (!body) return [];
  return body.split('&').filter((piece) => piece !== '').map((piece) => {
    const at = piece.indexOf('=');
    const key = at < 0 ? piece : piece.slice(0, at);
    const value = at < 0 ? '' : piece.slice(at + 1);
    try {
      return { key: decodePart(key), value: decodePart(value) };
    } catch {
      return { key, value, raw: piece };
    }
  });
}

// Variable references pass through unencoded, so the send can still fill them.
function encodePart(text: string): string {
  return text.split(/(\{\{[^}]*\}\})/).map((part, i) =>
    (i % 2 === 1 ? part : encodeURIComponent(part).replace(/%20/g, '+'))).join('');
}

// Encoding a piece that never decoded would change bytes the user did not touch (an edit of
// one field turning another's "%zz" into "%25zz"), so such a piece keeps its text until edited.
function untouched(pair: Pair): boolean {
  if (pair.raw === undefined) return false;
  const at = pair.raw.indexOf('=');
  return at < 0 ? pair.key === pair.raw && pair.value === ''
                : pair.key === pair.raw.slice(0, at) && pair.value === pair.raw.slice(at + 1);
}

export function writePairs(pairs: Pair[]): string | null {
  const text = pairs.map((p) => (untouched(p) ? p.raw!
    : `${encodePart(p.key)}=${encodePart(p.value)}`)).join('&');
  return text === '' ? null : text;
}

// An emptied text field is stored as null.
export const orNull = (text: string): string | null => (text === '' ? null : text);
