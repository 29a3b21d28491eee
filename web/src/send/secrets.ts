// What a sent request leaves behind in the history: the tab's own request with every value
// under a secret-looking name blanked, wherever the request carries names and values (query,
// path variables, headers, form parts, URL-encoded body fields, GraphQL variables, MCP
// arguments and the auth's secret field), and the password written into its address. The
// history lives unencrypted in local storage.

import { splitQuery, urlParts, type QueryItem } from '../editor/params';
import type { Auth, Header, Request } from '../records';

const kSecretName = /^(authorization|proxy-authorization|cookie)$|token|secret|passw|api[-_]?key|signature/i;

export function isSecretName(name: string): boolean {
  return kSecretName.test(name);
}

// A variable reference stays as written: it names the secret, it does not hold it.
export function blanked(value: string): string {
  return value.includes('{{') ? value : '';
}

const blankIf = (name: string, value: string) => (isSecretName(name) ? blanked(value) : value);

// Pieces are written back exactly as they were split, so only blanked values change.
function joinPairs(pairs: QueryItem[]): string {
  return pairs.map((p) => (p.eq || p.value !== '' ? `${p.key}=${p.value}` : p.key)).join('&');
}

function blankPairs(text: string): string {
  return joinPairs(splitQuery(text).map((p) => ({ ...p, value: blankIf(p.key, p.value) })));
}

// The URL with secret query values blanked; the hash and a URL without a query stay untouched.
export function blankQuery(url: string): string {
  const { base, query, hash } = urlParts(url);
  if (query === null || query === '') return url;
  return `${base}?${blankPairs(query)}${hash}`;
}

// The URL with the password of its user-info ("scheme://user:password@host") blanked. It has
// no name to judge it by, so it is found by its place: the last "@" before the path, query or
// hash, and the first ":" after the scheme before it.
export function blankPassword(url: string): string {
  const scheme = url.indexOf('://');
  if (scheme < 0) return url;
  const start = scheme + 3;
  const rest = url.slice(start).search(/[/?#]/);
  const end = rest < 0 ? url.length : start + rest;
  const at = url.lastIndexOf('@', end - 1);
  if (at < start) return url;
  const colon = url.indexOf(':', start);
  if (colon < 0 || colon > at) return url;
  return `${url.slice(0, colon + 1)}${blanked(url.slice(colon + 1, at))}${url.slice(at)}`;
}

// JSON members `"name": value` with a secret name get the empty text for a string, number or
// literal value. Read as text rather than parsed, because variables and arguments often hold
// `{{references}}` that are not JSON yet, and the stored text keeps its layout.
const kMember = /("(?:[^"\\]|\\.)*")(\s*:\s*)("(?:[^"\\]|\\.)*"|-?\d[\d.eE+-]*|true|false|null)/g;

export function blankJsonMembers(text: string): string {
  return text.replace(kMember, (whole, name: string, colon: string, value: string) => {
    let key: string;
    try { key = JSON.parse(name) as string; } catch { return whole; }
    if (!isSecretName(key) || value.includes('{{')) return whole;
    return `${name}${colon}""`;
  });
}

function isUrlEncoded(headers: Header[] | undefined): boolean {
  return (headers ?? []).some((h) => h.enabled !== false && h.key.trim().toLowerCase() === 'content-type' &&
    h.value.trim().toLowerCase().startsWith('application/x-www-form-urlencoded'));
}

function blankAuth(auth: Auth | null | undefined): Auth | null | undefined {
  if (!auth) return auth;
  switch (auth.type) {
    case 'none': return auth;
    case 'bearer': return { ...auth, token: blanked(auth.token ?? '') };
    case 'basic': return { ...auth, password: blanked(auth.password ?? '') };
    case 'apikey': return { ...auth, value: blanked(auth.value ?? '') };
    case 'oauth2':
    case 'oauth2code':
      return typeof auth.client_secret === 'string'
        ? { ...auth, client_secret: blanked(auth.client_secret) } : auth;
    default: { const never: never = auth; return never; }
  }
}

const blankRows = (rows: Header[] | undefined) =>
  rows?.map((h) => ({ ...h, value: blankIf(h.key, h.value) }));

// The history copy of a request as the send began: no example, secrets blanked.
export function historyCopy(request: Request): Request {
  const { example: _dropped, ...copy } = request;
  const out: Request = { ...copy, url: blankQuery(blankPassword(request.url)) };
  if (request.headers) out.headers = blankRows(request.headers);
  if (request.path_vars) out.path_vars = blankRows(request.path_vars);
  if (request.form) {
    out.form = request.form.map((p) => (p.file ? p : { ...p, value: blankIf(p.key, p.value) }));
  }
  if (typeof request.body === 'string' && isUrlEncoded(request.headers)) {
    out.body = blankPairs(request.body);
  }
  if (request.graphql) {
    out.graphql = { ...request.graphql, variables: blankJsonMembers(request.graphql.variables ?? '') };
  }
  if (request.mcp) {
    out.mcp = { ...request.mcp, arguments: blankJsonMembers(request.mcp.arguments ?? '') };
  }
  if (request.auth !== undefined) out.auth = blankAuth(request.auth);
  return out;
}
