// Which editor tabs a method shows, with their labels and badges; the auth kinds the
// Authorization tab offers; and the Settings tab's reading of what was typed.

import { isMarked } from '../kinds';
import type { Auth, Request } from '../records';
import { hasBody } from './body';
import { countHeaders } from './grid';

export type EditorKey = 'params' | 'body' | 'service' | 'auth' | 'headers' | 'pre-request' |
  'tests' | 'settings' | 'globals';

export interface EditorTab { key: EditorKey; label: string }

export function editorTabs(method: string): EditorTab[] {
  const grpc = isMarked(method, 'Grpc');
  const mcp = isMarked(method, 'Mcp');
  const ws = isMarked(method, 'WebSocket');
  const rows: [EditorKey, string, boolean][] = [
    ['params', 'Params', !grpc && !mcp],
    ['body', grpc ? 'Message' : 'Arguments', grpc || mcp],
    ['service', 'Tools', mcp],
    ['auth', 'Authorization', true],
    ['headers', grpc ? 'Metadata' : mcp ? 'Headers / Env' : 'Headers', true],
    ['body', 'Body', !grpc && !mcp],
    ['service', 'Service definition', grpc],
    ['pre-request', 'Pre-request Script', !ws],
    ['tests', 'Tests', !ws],
    ['settings', 'Settings', !grpc && !mcp && !ws],
    ['globals', 'Globals', true],
  ];
  return rows.filter(([, , shown]) => shown).map(([key, label]) => ({ key, label }));
}

// The remembered key when this method's strip has it, else the strip's first tab.
export function shownKey(chosen: EditorKey, method: string): EditorKey {
  const tabs = editorTabs(method);
  return tabs.some((t) => t.key === chosen) ? chosen : tabs[0]!.key;
}

export function tabBadge(key: EditorKey, req: Request): string {
  switch (key) {
    case 'headers': {
      const count = countHeaders(req.headers);
      return count === 0 ? '' : String(count);
    }
    case 'body': return hasBody(req) ? '•' : '';
    case 'auth': return req.auth && req.auth.type !== 'none' ? '•' : '';
    case 'settings': return req.settings ? '•' : '';
    case 'tests': return req.tests ? '•' : '';
    case 'pre-request': return req.pre_request ? '•' : '';
    case 'params': case 'service': case 'globals': return '';
    default: { const never: never = key; return never; }
  }
}

export type AuthChoice = 'folder' | Auth['type'];

export interface AuthField { label: string; field: string }

export const kAuthChoices: { choice: AuthChoice; label: string; fields: AuthField[] }[] = [
  { choice: 'folder', label: 'From folder, if it has one', fields: [] },
  { choice: 'none', label: 'No auth', fields: [] },
  { choice: 'bearer', label: 'Bearer token', fields: [{ label: 'Token', field: 'token' }] },
  { choice: 'basic', label: 'Basic', fields: [{ label: 'Username', field: 'username' },
                                              { label: 'Password', field: 'password' }] },
  { choice: 'apikey', label: 'API key', fields: [{ label: 'Key', field: 'key' },
                                                 { label: 'Value', field: 'value' }] },
  { choice: 'oauth2', label: 'OAuth 2.0 (client credentials)',
    fields: [{ label: 'Token URL', field: 'token_url' }, { label: 'Client ID', field: 'client_id' },
             { label: 'Client secret', field: 'client_secret' }, { label: 'Scope', field: 'scope' }] },
  { choice: 'oauth2code', label: 'OAuth 2.0 (browser login)',
    fields: [{ label: 'Authorization URL', field: 'auth_url' },
             { label: 'Token URL', field: 'token_url' }, { label: 'Client ID', field: 'client_id' },
             { label: 'Client secret', field: 'client_secret' }, { label: 'Scope', field: 'scope' },
             { label: 'Redirect URL', field: 'redirect_uri' }] },
];

export function authChoice(auth: Auth | null | undefined): AuthChoice {
  return auth ? auth.type : 'folder';
}

// A fresh auth of the chosen kind with every field empty (the native reader wants them all).
export function authTemplate(choice: AuthChoice): Auth | null {
  if (choice === 'folder') return null;
  const fields = kAuthChoices.find((c) => c.choice === choice)?.fields ?? [];
  const auth: Record<string, unknown> = { type: choice };
  for (const { field } of fields) auth[field] = '';
  if (choice === 'apikey') auth.in_query = false;
  return auth as Auth;
}

type Settings = NonNullable<Request['settings']>;

// What the Timeout field holds: blank is the default, anything else a whole count, never
// negative.
export function timeoutOf(text: string): number | null {
  if (text.trim() === '') return null;
  const value = Number(text);
  if (!Number.isFinite(value)) return null;
  return Math.max(0, Math.floor(value));
}

export function withSettings(current: Request['settings'], change: Partial<Settings>):
    Settings | null {
  const timeout_ms = change.timeout_ms !== undefined ? change.timeout_ms : current?.timeout_ms ?? null;
  const follow_redirects = change.follow_redirects !== undefined
    ? change.follow_redirects : current?.follow_redirects ?? null;
  return timeout_ms === null && follow_redirects === null ? null : { timeout_ms, follow_redirects };
}
