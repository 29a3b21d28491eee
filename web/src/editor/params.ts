// The address as the Params tab sees it: query parameters read and written back exactly as
// typed (no decoding, so a round trip never changes the text), and the `:name` path segments
// that the request's path variables fill.

import { isMarked, methodOf } from '../kinds';
import type { Header, Request } from '../records';

export interface QueryItem {
  key: string;
  value: string;
  eq: boolean;  // the piece had an "=", so "a=" stays "a=" and "a" stays "a"
}

export interface UrlParts { base: string; query: string | null; hash: string }

// The hash (from the first "#", kept verbatim) and, before it, the query after the first "?".
export function urlParts(url: string): UrlParts {
  const at = url.indexOf('#');
  const before = at < 0 ? url : url.slice(0, at);
  const hash = at < 0 ? '' : url.slice(at);
  const q = before.indexOf('?');
  if (q < 0) return { base: before, query: null, hash };
  return { base: before.slice(0, q), query: before.slice(q + 1), hash };
}

// The "&" pieces of a query or URL-encoded body, each cut at its first "=", nothing decoded.
export function splitQuery(query: string): QueryItem[] {
  return query.split('&').map((piece) => {
    const at = piece.indexOf('=');
    return at < 0 ? { key: piece, value: '', eq: false }
                  : { key: piece.slice(0, at), value: piece.slice(at + 1), eq: true };
  });
}

export function queryItems(url: string): QueryItem[] {
  const { query } = urlParts(url);
  // A bare "?" holds nothing to show; the next edit of the grid writes the query anew.
  if (query === null || query === '') return [];
  return splitQuery(query);
}

// Only the characters that would end a key or a value early are written encoded.
const keyText = (key: string) =>
  key.replace(/&/g, '%26').replace(/#/g, '%23').replace(/=/g, '%3D');
const valueText = (value: string) => value.replace(/&/g, '%26').replace(/#/g, '%23');

export function withQuery(url: string, items: QueryItem[]): string {
  const { base, hash } = urlParts(url);
  const pieces = items.map((item) => (item.eq || item.value !== ''
    ? `${keyText(item.key)}=${valueText(item.value)}`
    : keyText(item.key)));
  return pieces.length === 0 ? `${base}${hash}` : `${base}?${pieces.join('&')}${hash}`;
}

// The names of the `:name` segments of the address's path, once each, in order.
export function pathNames(url: string): string[] {
  const path = urlParts(url).base.replace(/^[A-Za-z]+:\/\/[^/]*/, '');
  const names: string[] = [];
  for (const segment of path.split('/')) {
    const match = /^:([A-Za-z_]\w*)$/.exec(segment);
    if (match && !names.includes(match[1]!)) names.push(match[1]!);
  }
  return names;
}

export function pathValue(vars: Header[] | undefined, name: string): string {
  return vars?.find((v) => v.key === name)?.value ?? '';
}

// The path variables after one is given a value: entries for names the address no longer has
// are dropped here, and the edited one goes last.
export function setPathValue(req: Request, name: string, value: string): Header[] {
  const names = pathNames(req.url);
  const others = (req.path_vars ?? []).filter((v) => v.key !== name && names.includes(v.key));
  return [...others, { key: name, value, enabled: true }];
}

// A GET request turns into the kind its address names; every other method is the user's.
export function methodForUrl(method: string, url: string): string {
  if (method !== 'GET') return method;
  if (/^wss?:\/\//.test(url)) return methodOf('WebSocket');
  if (/^grpcs?:\/\//.test(url)) return methodOf('Grpc');
  return method;
}

export function urlPlaceholder(method: string): string {
  if (isMarked(method, 'Mcp')) return 'https://mcp.example.com/mcp  or  npx -y some-mcp-server';
  if (isMarked(method, 'Grpc')) return 'grpc://localhost:50051';
  if (isMarked(method, 'WebSocket')) return 'wss://echo.example.com/socket';
  return 'Enter URL or paste text';
}
