// The editor panels, one per editor tab. Each draws the request it is given and hands every
// change to `onEdit` as the fields it changes; they take a request rather than a tab so the
// folder settings can show the same Authorization, Headers and script panels.

import type { FormPart, Header, Request } from '../records';
import type { Global } from '../storage';
import { bodyKind, kBodyKinds, orNull, switchBody, urlPairs, writePairs, type BodyKind,
         type Pair } from './body';
import { editRow, removeRow } from './grid';
import { Field, KvGrid, Section } from './kv';
import { pathNames, pathValue, queryItems, setPathValue, withQuery, type QueryItem } from './params';
import { authChoice, authTemplate, kAuthChoices, timeoutOf, withSettings,
         type AuthChoice } from './sections';

export type Edit = (fields: Partial<Request>) => void;

const text = (e: Event) => (e.target as HTMLInputElement | HTMLTextAreaElement).value;
const noSpell = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;

export function ParamsPanel({ req, onEdit }: { req: Request; onEdit: Edit }) {
  const items = queryItems(req.url);
  const names = pathNames(req.url);
  return (
    <div class="panel">
      <Section title="Query Params">
        <KvGrid<QueryItem> rows={items} fresh={{ key: '', value: '', eq: false }}
                           labels={{ key: 'Parameter', value: 'Parameter value' }}
                           onRows={(rows) => onEdit({ url: withQuery(req.url, rows) })} />
      </Section>
      {names.length > 0 && (
        <Section title="Path Variables">
          <div class="grid" role="table">
            {names.map((name) => (
              <div key={name} class="grid-row" role="row">
                <span /><code class="grid-cell">{name}</code>
                <Field label="Path value" placeholder="Value" value={pathValue(req.path_vars, name)}
                       onText={(value) => onEdit({ path_vars: setPathValue(req, name, value) })} />
                <span />
              </div>
            ))}
          </div>
        </Section>
      )}
    </div>
  );
}

export function HeadersPanel({ req, onEdit }: { req: Request; onEdit: Edit }) {
  return (
    <div class="panel">
      <KvGrid<Header> rows={req.headers ?? []} fresh={{ key: '', value: '', enabled: true }} toggle
                      labels={{ key: 'Header', value: 'Header value' }}
                      onRows={(headers) => onEdit({ headers })} />
    </div>
  );
}

export interface BodyHooks {
  chooseUpload: () => Promise<string | null>;
  fetchSchema: () => void;
  schemaStatus: string;
  schema: { operation: string; signature: string; starter: string }[];
}

export function BodyPanel({ req, onEdit, hooks }: { req: Request; onEdit: Edit; hooks: BodyHooks }) {
  const kind = bodyKind(req);
  const choose = async (apply: (path: string) => void) => {
    const path = await hooks.chooseUpload();
    if (path !== null) apply(path);
  };
  return (
    <div class="panel">
      <div class="panel-row">
        <select aria-label="Body type" value={kind}
                onChange={(e) => onEdit(switchBody(req, text(e) as BodyKind))}>
          {kBodyKinds.map((k) => <option value={k.kind}>{k.label}</option>)}
        </select>
        {kind === 'graphql' && <>
          <button disabled={req.url.trim() === ''} onClick={hooks.fetchSchema}>Fetch schema</button>
          <span class="muted" role="status">{hooks.schemaStatus}</span>
        </>}
      </div>
      {kind === 'text' && (
        <textarea class="code-area" placeholder="Request body" aria-label="Request body" {...noSpell}
                  value={req.body ?? ''} onInput={(e) => onEdit({ body: orNull(text(e)) })} />
      )}
      {kind === 'form' && <FormGrid parts={req.form ?? []} onParts={(form) => onEdit({ form })}
                                    choose={choose} />}
      {kind === 'urlencoded' && (
        <KvGrid<Pair> rows={urlPairs(req.body)} fresh={{ key: '', value: '' }}
                      labels={{ key: 'Field key', value: 'Field value' }}
                      onRows={(pairs) => onEdit({ body: writePairs(pairs) })} />
      )}
      {kind === 'file' && (
        <div class="panel-row">
          <input class="wide" aria-label="File to send" {...noSpell}
                 placeholder="A file in the open folder, or a full path" value={req.body_file ?? ''}
                 onInput={(e) => onEdit({ body_file: text(e) })} />
          <button onClick={() => void choose((body_file) => onEdit({ body_file }))}>Choose…</button>
        </div>
      )}
      {kind === 'graphql' && (
        <div class="graphql">
          <textarea class="code-area query" aria-label="Query" placeholder="query { … }" {...noSpell}
                    value={req.graphql?.query ?? ''}
                    onInput={(e) => onEdit({ graphql: { query: text(e),
                                                        variables: req.graphql?.variables ?? '' } })} />
          <textarea class="code-area vars" aria-label="Variables" {...noSpell}
                    placeholder={'Variables, for example {"id": 1}'}
                    value={req.graphql?.variables ?? ''}
                    onInput={(e) => onEdit({ graphql: { query: req.graphql?.query ?? '',
                                                        variables: text(e) } })} />
          {hooks.schema.length > 0 && (
            <div class="schema" aria-label="Schema fields">
              {hooks.schema.map((field) => (
                <button class="schema-field" title="Replace the query with this field"
                        onClick={() => onEdit({ graphql: { query: field.starter,
                                                           variables: req.graphql?.variables ?? '' } })}>
                  <small>{field.operation}</small> <code>{field.signature}</code>
                </button>
              ))}
            </div>
          )}
        </div>
      )}
    </div>
  );
}

function FormGrid({ parts, onParts, choose }: {
  parts: FormPart[]; onParts: (parts: FormPart[]) => void;
  choose: (apply: (path: string) => void) => Promise<void>;
}) {
  const fresh: FormPart = { key: '', value: '', file: false, enabled: true };
  const all = [...parts, fresh];
  return (
    <div class="grid form-grid" role="table">
      <div class="grid-row grid-head" role="row">
        <span /><span role="columnheader">Key</span><span role="columnheader">Type</span>
        <span role="columnheader">Value</span><span />
      </div>
      {all.map((part, i) => {
        const item = i < parts.length;
        const set = (change: Partial<FormPart>) => onParts(editRow(parts, i, change, fresh));
        return (
          <div key={i} class="grid-row" role="row">
            <span class="grid-cell">
              {item && <input type="checkbox" aria-label="Enabled" checked={part.enabled !== false}
                              onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked })} />}
            </span>
            <Field label="Form key" placeholder="Key" value={part.key} onText={(key) => set({ key })} />
            <select aria-label="Form type" value={part.file ? 'file' : 'text'}
                    onChange={(e) => set({ file: text(e) === 'file', value: '' })}>
              <option value="text">Text</option><option value="file">File</option>
            </select>
            <span class="grid-cell value-cell">
              <Field label="Form value" placeholder={part.file ? 'File path' : 'Value'}
                     value={part.value} onText={(value) => set({ value })} />
              {part.file && <button onClick={() => void choose((value) => set({ value }))}>Choose…</button>}
            </span>
            <span class="grid-cell">
              {item && parts.length > 1 &&
                <button class="remove" title="Remove" onClick={() => onParts(removeRow(parts, i))}>✕</button>}
            </span>
          </div>
        );
      })}
    </div>
  );
}

export function AuthPanel({ req, onEdit, login }: {
  req: Request; onEdit: Edit; login?: preact.ComponentChildren;
}) {
  const choice = authChoice(req.auth);
  const entry = kAuthChoices.find((c) => c.choice === choice);
  const auth = (req.auth ?? {}) as Record<string, unknown>;
  const set = (field: string, value: unknown) =>
    onEdit({ auth: { ...auth, [field]: value } as Request['auth'] });
  return (
    <div class="panel">
      <select aria-label="Auth type" value={choice}
              onChange={(e) => onEdit({ auth: authTemplate(text(e) as AuthChoice) })}>
        {kAuthChoices.map((c) => <option value={c.choice}>{c.label}</option>)}
      </select>
      <div class="auth-fields">
        {(entry?.fields ?? []).map(({ label, field }) => (
          <label class="auth-field">
            <span>{label}</span>
            <input aria-label={label} {...noSpell} value={String(auth[field] ?? '')}
                   onInput={(e) => set(field, text(e))} />
          </label>
        ))}
        {choice === 'apikey' && (
          <label class="auth-field">
            <span>Add to</span>
            <select aria-label="Add to" value={auth.in_query === true ? 'query' : 'header'}
                    onChange={(e) => set('in_query', text(e) === 'query')}>
              <option value="header">Header</option>
              <option value="query">Query parameters</option>
            </select>
          </label>
        )}
      </div>
      {choice === 'oauth2code' && <>
        <p class="muted hint">Register this redirect URL with the provider. Empty means
          http://127.0.0.1:8765/callback. The client secret is only needed if your provider
          requires one.</p>
        {login}
      </>}
      {choice !== 'folder' && choice !== 'none' && (
        <p class="muted hint">Saved in the request file as typed. Use a secret variable such as
          {' {{token}}'}.</p>
      )}
    </div>
  );
}

export function SettingsPanel({ req, onEdit }: { req: Request; onEdit: Edit }) {
  const timeout = req.settings?.timeout_ms;
  return (
    <div class="panel">
      <label class="auth-field">
        <span>Timeout (ms)</span>
        <input type="number" min={0} aria-label="Timeout" value={timeout ?? ''}
               placeholder="60000. 0 waits for as long as it takes"
               onInput={(e) => onEdit({ settings: withSettings(req.settings,
                                                               { timeout_ms: timeoutOf(text(e)) }) })} />
      </label>
      <label class="auth-field">
        <span>Redirects</span>
        <select aria-label="Redirects" value={req.settings?.follow_redirects === false ? 'no' : 'yes'}
                onChange={(e) => onEdit({ settings: withSettings(req.settings,
                  { follow_redirects: text(e) === 'no' ? false : null }) })}>
          <option value="yes">Follow</option>
          <option value="no">Do not follow</option>
        </select>
      </label>
      <p class="muted hint">Certificate checks, proxy and client certificates are under Settings in
        the bottom bar. They stay on this computer.</p>
    </div>
  );
}

const kTestsSample = `pm.test("status is 200", () => {
  pm.response.to.have.status(200);
});

pm.environment.set("token", pm.response.json().token);`;
const kPreSample = 'pm.request.headers.upsert({ key: "X-Request-Time", value: String(Date.now()) });';

export function ScriptPanel({ req, onEdit, which }: {
  req: Request; onEdit: Edit; which: 'pre_request' | 'tests';
}) {
  return (
    <div class="panel">
      <textarea class="code-area tall" {...noSpell}
                aria-label={which === 'tests' ? 'Tests' : 'Pre-request Script'}
                placeholder={which === 'tests' ? kTestsSample : kPreSample}
                value={req[which] ?? ''} onInput={(e) => onEdit({ [which]: orNull(text(e)) })} />
    </div>
  );
}

export function GlobalsPanel({ vars, onVars, scripts, onForget }: {
  vars: Global[]; onVars: (vars: Global[]) => void; scripts: [string, string][]; onForget: () => void;
}) {
  const set = (i: number, change: Partial<Global>) =>
    onVars(vars.map((v, at) => (at === i ? { ...v, ...change } : v)));
  return (
    <div class="panel">
      <p class="muted hint">Available in every folder as {'{{name}}'}, unencrypted on this machine.
        The selected environment overrides these.</p>
      {vars.map((v, i) => (
        <div key={i} class="panel-row">
          <input aria-label="Global name" placeholder="name" {...noSpell} value={v.key}
                 onInput={(e) => set(i, { key: text(e) })} />
          <input class="wide" aria-label="Global value" placeholder="value" {...noSpell}
                 value={v.value} onInput={(e) => set(i, { value: text(e) })} />
          <button class="remove" title="Remove" onClick={() => onVars(removeRow(vars, i))}>✕</button>
        </div>
      ))}
      <button onClick={() => onVars([...vars, { key: '', value: '' }])}>Add variable</button>
      {scripts.length > 0 && <>
        <p class="muted hint">Set by scripts. These override the values above and are forgotten when
          you quit.</p>
        {scripts.map(([name, value]) => (
          <div class="panel-row"><code>{name}</code><code class="wide">{value}</code></div>
        ))}
        <button onClick={onForget}>Forget them</button>
      </>}
    </div>
  );
}
