import { describe, expect, it } from 'vitest';
import type { Request } from '../records';
import { countHeaders, editRow, removeRow } from './grid';
import { authTemplate, editorTabs, kAuthChoices, shownKey, tabBadge, timeoutOf, withSettings } from './sections';

const labels = (method: string) => editorTabs(method).map((t) => t.label);

describe('the editor strip', () => {
  it('shows the tabs each kind of request has, in order', () => {
    expect(labels('GET')).toEqual(['Params', 'Authorization', 'Headers', 'Body', 'Pre-request Script',
                                   'Tests', 'Settings', 'Globals']);
    expect(labels('PROPFIND')).toEqual(labels('GET'));
    expect(labels('GRPC')).toEqual(['Message', 'Authorization', 'Metadata', 'Service definition',
                                    'Pre-request Script', 'Tests', 'Globals']);
    expect(labels('MCP')).toEqual(['Arguments', 'Tools', 'Authorization', 'Headers / Env',
                                   'Pre-request Script', 'Tests', 'Globals']);
    expect(labels('WS')).toEqual(['Params', 'Authorization', 'Headers', 'Body', 'Globals']);
  });

  it('shows the remembered tab where the method has it, else the first', () => {
    expect(shownKey('settings', 'GET')).toBe('settings');
    expect(shownKey('settings', 'WS')).toBe('params');
    expect(shownKey('params', 'GRPC')).toBe('body');
    expect(shownKey('service', 'MCP')).toBe('service');
    expect(shownKey('tests', 'WS')).toBe('params');
  });

  it('badges what the request holds', () => {
    const bare: Request = { name: '', method: 'GET', url: '' };
    const full: Request = {
      ...bare, auth: { type: 'bearer', token: '' }, settings: { timeout_ms: 5, follow_redirects: null },
      tests: 't', pre_request: 'p', body: null, form: [{ key: 'k', value: '' }],
      headers: [{ key: 'A', value: '' }, { key: 'B', value: '', enabled: false },
                { key: '', value: 'x', enabled: true }, { key: 'C', value: '', enabled: true }],
    };
    const keys = ['headers', 'body', 'auth', 'settings', 'tests', 'pre-request', 'params', 'globals'] as const;
    expect(keys.map((k) => tabBadge(k, bare))).toEqual(['', '', '', '', '', '', '', '']);
    expect(keys.map((k) => tabBadge(k, full))).toEqual(['2', '•', '•', '•', '•', '•', '', '']);
    expect(tabBadge('auth', { ...bare, auth: { type: 'none' } })).toBe('');
    expect(tabBadge('body', { ...bare, body_file: '' })).toBe('');
    expect(tabBadge('body', { ...bare, graphql: { query: 'q', variables: '' } })).toBe('•');
  });
});

describe('grids', () => {
  it('grow from the empty row with the grid\'s defaults, edit and remove by position', () => {
    const fresh = { key: '', value: '', enabled: true };
    let rows = editRow([], 0, { value: 'v' }, fresh);
    expect(rows).toEqual([{ key: '', value: 'v', enabled: true }]);
    rows = editRow(rows, 0, { enabled: false }, fresh);
    rows = editRow(rows, 1, { key: 'B' }, fresh);
    expect(rows).toEqual([{ key: '', value: 'v', enabled: false }, { key: 'B', value: '', enabled: true }]);
    expect(countHeaders(rows)).toBe(1);
    expect(removeRow(rows, 0)).toEqual([{ key: 'B', value: '', enabled: true }]);
  });
});

describe('auth and settings', () => {
  it('start every auth kind with all its fields empty', () => {
    expect(authTemplate('folder')).toBeNull();
    expect(authTemplate('none')).toEqual({ type: 'none' });
    expect(authTemplate('apikey')).toEqual({ type: 'apikey', key: '', value: '', in_query: false });
    expect(authTemplate('oauth2code')).toEqual({ type: 'oauth2code', auth_url: '', token_url: '',
      client_id: '', client_secret: '', scope: '', redirect_uri: '' });
    expect(kAuthChoices.map((c) => c.label)).toContain('OAuth 2.0 (browser login)');
  });

  it('read the timeout as a whole count and drop settings holding nothing', () => {
    const cases: [string, number | null][] = [['', null], [' ', null], ['1500.9', 1500], ['-4', 0], ['0', 0]];
    for (const [text, value] of cases) expect(timeoutOf(text), text).toBe(value);
    let s = withSettings(null, { timeout_ms: 10 });
    expect(s).toEqual({ timeout_ms: 10, follow_redirects: null });
    s = withSettings(s, { follow_redirects: false });
    expect(s).toEqual({ timeout_ms: 10, follow_redirects: false });
    s = withSettings(s, { timeout_ms: null });
    s = withSettings(s, { follow_redirects: null });
    expect(s).toBeNull();
  });
});
