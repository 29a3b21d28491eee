// The OpenAPI editor and the API catalog.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import type { CatalogGroup, Entry } from '../records';
import { Method } from '../shell/frame';
import type { Guard } from '../runs/views';
import { countText, groupTitle, search, siteNote } from './catalog';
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
