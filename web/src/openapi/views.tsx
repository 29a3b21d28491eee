// The OpenAPI editor, the API catalog, the folder settings and the mock server panel.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import type { Auth, CatalogGroup, Entry, FolderSettings as Settings, Header, MockStatus, Request } from '../records';
import { Method } from '../shell/frame';
import type { Guard } from '../runs/views';
import { countText, groupTitle, search, siteNote } from './catalog';
import { folderHint, settingsToSave, workingRequest } from './folder';
import { address, kBadPort, kDefaultPort, portOf } from './mock';
import { SpecEditor, canCreate, fileLabel, headline, type SpecHost, type SpecNative, type SpecView } from './spec';

const field = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;
const value = (event: Event) => (event.target as HTMLInputElement).value;

export function SpecPanel({ native, host, guard }: { native: SpecNative; host: SpecHost; guard: Guard }) {
  const changed = useRef<(v: SpecView) => void>(() => {});
  const editor = useMemo(() => new SpecEditor(native, host, (v) => changed.current(v)), []);
  const [view, setView] = useState(editor.view);
  useEffect(() => {
    changed.current = setView;
    guard(() => editor.mayDiscard());
    editor.open();
    return () => { changed.current = () => {}; editor.dispose(); guard(null); };
  }, []);
  const dir = host.dir();
  const check = view.check;
  const head = check ? headline(check) : null;
  return (
    <div class="openapi">
      <div class="form">
        <button onClick={() => void editor.openFile()}>Open…</button>
        <button disabled={dir === null} onClick={() => void editor.fromFolder()}>Start from this folder</button>
        <span class="file-label" title={view.file ?? ''}>{fileLabel(view)}</span>
      </div>
      <textarea class="spec" aria-label="OpenAPI description" rows={16} value={view.text} {...field}
                onInput={(e) => editor.edit((e.target as HTMLTextAreaElement).value)} />
      {check && head && (
        <div class="results spec-check">
          <p class={head.good ? 'good' : 'bad'}>{head.text}</p>
          {check.problems.map((p) => <p class="bad wrap">{p}</p>)}
          {check.warnings.map((w) => <p class="muted wrap">{w}</p>)}
          {check.operations.map((o) => <pre>{o}</pre>)}
        </div>
      )}
      <div class="form">
        <button disabled={!canCreate(view, dir)} onClick={() => void editor.saveAndCreate()}>
          Save and create requests</button>
        <button class="solid" onClick={() => void editor.save()}>Save</button>
      </div>
      {view.message && <p class="wrap" role="status">{view.message}</p>}
    </div>
  );
}

export function CatalogPanel({ native, dir, onOpen }:
    { native: Pick<Commands, 'catalog' | 'writeSite'>; dir: string; onOpen: (entry: Entry) => void }) {
  const [groups, setGroups] = useState<CatalogGroup[] | null>(null);
  const [text, setText] = useState('');
  const [message, setMessage] = useState('');
  useEffect(() => {
    native.catalog(dir).then(setGroups, (failure) => setMessage(errorText(failure)));
  }, []);
  const shown = search(groups ?? [], text);
  const searching = text.trim() !== '';
  return (
    <div class="catalog">
      <input aria-label="Search APIs" placeholder="Search APIs and requests" value={text} {...field}
             onInput={(e) => setText(value(e))} />
      {shown.map((group) => (
        <details open={searching} key={`${group.folder}:${searching}`}>
          <summary><b>{groupTitle(group)}</b> <small>{countText(group.requests.length)}</small>
            {group.description && <span class="muted"> {group.description}</span>}</summary>
          {group.requests.map((r) => (
            <button class="choice" onClick={() => onOpen(r)}>
              <Method method={r.method} /> {r.name} <small class="muted">{r.url}</small></button>
          ))}
        </details>
      ))}
      {groups !== null && shown.length === 0 && <p class="muted">Nothing found.</p>}
      <p class="muted">Describe an API with the ⚙ button beside its folder.</p>
      <button onClick={() => native.writeSite(dir).then((path) => setMessage(siteNote(path)),
                                                         (failure) => setMessage(errorText(failure)))}>
        Write documentation page</button>
      {message && <p class="wrap" role="status">{message}</p>}
    </div>
  );
}

const kFolderTabs = ['Authorization', 'Headers', 'Pre-request Script', 'Tests'] as const;
type FolderTab = typeof kFolderTabs[number];

// The settings every request of a folder inherits. The panels below edit a working request;
// they are small stand-ins with the request editor's names, kept behind this one component.
export function FolderSettings({ native, dir, folder, onClose }:
    { native: Pick<Commands, 'loadFolder' | 'saveFolder'>; dir: string; folder: string; onClose: () => void }) {
  const [request, setRequest] = useState<Request | null>(null);
  const [description, setDescription] = useState('');
  const [tab, setTab] = useState<FolderTab>('Authorization');
  const [error, setError] = useState('');
  useEffect(() => {
    native.loadFolder(dir, folder).then((settings: Settings) => {
      setDescription(settings.description ?? '');
      setRequest(workingRequest(settings));
    }, (failure) => setError(errorText(failure)));
  }, []);
  const save = async () => {
    if (request === null) return;
    try {
      await native.saveFolder(dir, folder, settingsToSave(description, request));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const edit = (change: Partial<Request>) => setRequest((r) => (r === null ? r : { ...r, ...change }));
  return (
    <div class="folder">
      <p class="muted">{folderHint(folder)}</p>
      {error && <p class="bad wrap" role="alert">{error}</p>}
      {request !== null && (
        <div class="folder-editor">
          <textarea aria-label="Description" rows={2} value={description}
                    placeholder="What these requests are for (shown in the API catalog and documentation)"
                    onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
          <div class="subtabs" role="tablist">
            {kFolderTabs.map((name) => (
              <button role="tab" aria-selected={tab === name} class={tab === name ? 'active' : ''}
                      onClick={() => setTab(name)}>{name}</button>
            ))}
          </div>
          {tab === 'Authorization' && <AuthPanel auth={request.auth ?? { type: 'none' }}
                                                 onAuth={(auth) => edit({ auth })} />}
          {tab === 'Headers' && <HeadersPanel headers={request.headers ?? []}
                                              onHeaders={(headers) => edit({ headers })} />}
          {tab === 'Pre-request Script' && (
            <textarea aria-label="Pre-request Script" rows={8} value={request.pre_request ?? ''} {...field}
                      onInput={(e) => edit({ pre_request: (e.target as HTMLTextAreaElement).value || null })} />
          )}
          {tab === 'Tests' && (
            <textarea aria-label="Tests" rows={8} value={request.tests ?? ''} {...field}
                      onInput={(e) => edit({ tests: (e.target as HTMLTextAreaElement).value || null })} />
          )}
        </div>
      )}
      <div class="form">
        <button onClick={onClose}>Cancel</button>
        <button class="solid" disabled={request === null} onClick={() => void save()}>Save</button>
      </div>
    </div>
  );
}

const kAuthKinds: [Auth['type'], string][] = [
  ['none', 'No auth'], ['bearer', 'Bearer token'], ['basic', 'Basic auth'], ['apikey', 'API key'],
];

function AuthPanel({ auth, onAuth }: { auth: Auth; onAuth: (auth: Auth) => void }) {
  const blank: Record<string, Auth> = {
    none: { type: 'none' }, bearer: { type: 'bearer', token: '' },
    basic: { type: 'basic', username: '', password: '' }, apikey: { type: 'apikey', key: '', value: '' },
  };
  const known = kAuthKinds.some(([type]) => type === auth.type);
  const text = (name: string, label: string, secret = false) => {
    const shared = { 'aria-label': label, placeholder: label, ...field,
                     value: String((auth as Record<string, unknown>)[name] ?? ''),
                     onInput: (e: Event) => onAuth({ ...auth, [name]: value(e) } as Auth) };
    return secret ? <input type="password" {...shared} /> : <input type="text" {...shared} />;
  };
  return (
    <div class="form">
      <select aria-label="Auth type" value={auth.type}
              onChange={(e) => onAuth(blank[(e.target as HTMLSelectElement).value] ?? auth)}>
        {kAuthKinds.map(([type, label]) => <option value={type}>{label}</option>)}
        {!known && <option value={auth.type}>{auth.type}</option>}
      </select>
      {auth.type === 'bearer' && text('token', 'Token', true)}
      {auth.type === 'basic' && <>{text('username', 'Username')}{text('password', 'Password', true)}</>}
      {auth.type === 'apikey' && <>{text('key', 'Key')}{text('value', 'Value', true)}</>}
    </div>
  );
}

function HeadersPanel({ headers, onHeaders }: { headers: Header[]; onHeaders: (h: Header[]) => void }) {
  const change = (i: number, part: Partial<Header>) =>
    onHeaders(headers.map((h, j) => (i === j ? { ...h, ...part } : h)));
  return (
    <div>
      {headers.map((h, i) => (
        <div class="form">
          <input aria-label="Header name" placeholder="Header" value={h.key} {...field}
                 onInput={(e) => change(i, { key: value(e) })} />
          <input aria-label="Header value" placeholder="Value" value={h.value} {...field}
                 onInput={(e) => change(i, { value: value(e) })} />
          <button title="Remove header" onClick={() => onHeaders(headers.filter((_, j) => j !== i))}>✕</button>
        </div>
      ))}
      <button onClick={() => onHeaders([...headers, { key: '', value: '' }])}>Add header</button>
    </div>
  );
}

export function MockPanel({ native, dir }: { native: Pick<Commands, 'mockStatus' | 'mockStart' | 'mockStop'>; dir: string }) {
  const [status, setStatus] = useState<MockStatus | null>(null);
  const [port, setPort] = useState(kDefaultPort);
  const [error, setError] = useState('');
  const read = () => native.mockStatus(dir).then(setStatus, (failure) => setError(errorText(failure)));
  useEffect(() => { void read(); }, [dir]);
  const running = status?.port != null;
  const start = async () => {
    const chosen = portOf(port);
    if (chosen === null) { setError(kBadPort); return; }
    setError('');
    try {
      setStatus(await native.mockStart(dir, chosen));
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const stop = async () => {
    try {
      await native.mockStop();
    } catch (failure) {
      setError(errorText(failure));
    }
    await read();
  };
  return (
    <div class="mock pad">
      <p class="muted">Answers with the examples saved in your requests, on this machine only.</p>
      <div class="form">
        <label for="mock-port">Port</label>
        <input id="mock-port" aria-label="Port" inputMode="numeric" value={port} disabled={running} {...field}
               onInput={(e) => setPort(value(e))} />
        {running ? <button class="solid" onClick={() => void stop()}>Stop</button>
          : <button class="solid" onClick={() => void start()}>Start</button>}
      </div>
      {running && <p>Running at <code>{address(status!.port!)}</code></p>}
      {error && <p class="bad wrap" role="alert">{error}</p>}
      {status?.routes.map((r) => (
        <div class="route" title={r.name}><Method method={r.method} /> <code>{r.path}</code></div>
      ))}
      {status !== null && status.routes.length === 0 &&
        <p class="muted">No examples yet. Send a request, choose “Save as example”, then Save.</p>}
    </div>
  );
}
