// The OpenAPI editor, the API catalog, the folder settings and the mock server panel.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import { AuthPanel, HeadersPanel, ScriptPanel } from '../editor/panels';
import { OAuthLogin, type LoginActions } from '../editor/oauth';
import type { CatalogGroup, Entry, FolderSettings as Settings, MockStatus, Request } from '../records';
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

export const kFolderLogin = 'Log in from a request in this folder.';

// A browser login belongs to a request (its address picks the stored token), so a folder holds
// none and cannot start one.
const kNoLogin: LoginActions = {
  status: async () => false,
  start: async () => { throw new Error(kFolderLogin); },
  cancel: async () => {},
  logout: async () => {},
};

// The settings every request of a folder inherits, edited with the request editor's own panels
// on a working request.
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
          {tab === 'Authorization' && (
            <AuthPanel req={request} onEdit={edit}
                       login={<OAuthLogin actions={kNoLogin} watch={JSON.stringify(request.auth)} />} />
          )}
          {tab === 'Headers' && <HeadersPanel req={request} onEdit={edit} />}
          {tab === 'Pre-request Script' && <ScriptPanel req={request} onEdit={edit} which="pre_request" />}
          {tab === 'Tests' && <ScriptPanel req={request} onEdit={edit} which="tests" />}
        </div>
      )}
      <div class="form">
        <button onClick={onClose}>Cancel</button>
        <button class="solid" disabled={request === null} onClick={() => void save()}>Save</button>
      </div>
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
