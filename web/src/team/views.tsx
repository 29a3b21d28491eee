// The git dialog's and the file history's views. They draw a controller's view and call its
// actions; everything git answers is shown as text.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Commit, Request } from '../records';
import {
  FileHistory, GitDialog, branchChoices, commitWhen, countLabel, diffRows, enabled, layout,
  type GitHost, type GitNative, type HistoryNative,
} from './git';

const field = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;
const value = (event: Event) => (event.target as HTMLInputElement).value;

export function GitPanel({ native, host }: { native: GitNative; host: GitHost }) {
  const changed = useRef<(v: GitDialog['view']) => void>(() => {});
  const dialog = useMemo(() => new GitDialog(native, host, (v) => changed.current(v)), []);
  const [view, setView] = useState(dialog.view);
  useEffect(() => {
    changed.current = setView;
    void dialog.read();
    return () => { changed.current = () => {}; };
  }, []);
  const dirty = host.dirty();
  const can = enabled(view, dirty);
  const s = view.status;
  const kind = layout(host.dir(), s);

  const join = (
    <>
      <h3>Join a team</h3>
      <div class="form">
        <input aria-label="Repository address" placeholder="https://github.com/your-team/api-collection.git"
               value={view.address} {...field} onInput={(e) => dialog.set({ address: value(e) })} />
        <button disabled={!can.clone} onClick={() => void dialog.clone()}>Clone…</button>
      </div>
    </>
  );

  return (
    <div class="git">
      {kind === 'no-folder' && <>
        <p class="muted">Open a folder to share it with Git, or clone your team’s repository.</p>
        {join}
      </>}
      {kind === 'reading' && <p class="muted">Reading the repository…</p>}
      {kind === 'outside' && <>
        <p class="muted">This folder is not in Git yet. A shared repository is your team workspace.</p>
        <button class="solid" disabled={view.busy} onClick={() => void dialog.init()}>Start Git here</button>
        {join}
      </>}
      {kind === 'repo' && s && <>
        <div class="form git-row">
          <label for="git-branch">Branch</label>
          <select id="git-branch" value={s.branch} disabled={!can.branches}
                  onChange={(e) => {
                    const branch = (e.target as HTMLSelectElement).value;
                    if (branch !== s.branch) void dialog.switchBranch(branch);
                  }}>
            {branchChoices(s).map((b) => <option value={b}>{b}</option>)}
          </select>
          <input aria-label="New branch" placeholder="new-branch" value={view.branch} {...field}
                 onInput={(e) => dialog.set({ branch: value(e) })} />
          <button disabled={!can.create} onClick={() => void dialog.create()}>Create</button>
        </div>
        {s.remote !== null
          ? <p class="git-remote muted" title={s.remote}>{s.remote}</p>
          : <div class="form">
              <input aria-label="Remote address" placeholder="Address of an empty repository, to share this folder"
                     value={view.address} {...field} onInput={(e) => dialog.set({ address: value(e) })} />
              <button disabled={!can.connect} onClick={() => void dialog.connect()}>Connect</button>
            </div>}
        <h3>{s.changes.length === 0 ? 'Nothing to commit' : 'Changes to commit'}</h3>
        <ul class="git-changes">
          {s.changes.map((c) => (
            <li><span class={c.status === 'deleted' ? 'bad' : 'good'}>{c.status}</span> {c.path}</li>
          ))}
        </ul>
        <form class="form" onSubmit={(e) => { e.preventDefault(); if (can.commit) void dialog.commit(); }}>
          <input aria-label="Commit message" placeholder="What changed?" value={view.message} {...field}
                 onInput={(e) => dialog.set({ message: value(e) })} />
          <button class="solid" type="submit" disabled={!can.commit}>Commit</button>
        </form>
        <div class="form git-row">
          <button disabled={!can.pull} onClick={() => void dialog.pull()}>{countLabel('Pull', s.behind)}</button>
          <button disabled={!can.push} onClick={() => void dialog.push()}>{countLabel('Push', s.ahead)}</button>
          {s.review_url !== null &&
            <button disabled={!can.review} onClick={() => void dialog.review()}>Open pull request</button>}
        </div>
        {dirty && <p class="muted">Save or close your unsaved tabs to pull or switch branch.</p>}
        <h3>Share and automate</h3>
        <div class="form git-row">
          <button disabled={!can.docs} onClick={() => void dialog.docs()}>Generate API docs</button>
          <button disabled={!can.docs} onClick={() => void dialog.workflow()}>Add daily CI run</button>
        </div>
      </>}
      {view.busy && <p class="muted">Working…</p>}
      {view.note && <p class="good" role="status">{view.note}</p>}
      {view.error && <p class="bad" role="alert">{view.error}</p>}
    </div>
  );
}

export function HistoryPanel({ native, dir, path, onOpen }:
    { native: HistoryNative; dir: string; path: string; onOpen: (version: Request) => Promise<void> }) {
  const changed = useRef<(v: FileHistory['view']) => void>(() => {});
  const history = useMemo(() => new FileHistory(native, dir, path, onOpen, (v) => changed.current(v)), []);
  const [view, setView] = useState(history.view);
  useEffect(() => {
    changed.current = setView;
    void history.open();
    return () => { changed.current = () => {}; };
  }, []);
  return (
    <div class="git">
      {view.entries?.length === 0 && <p class="muted">No commits yet for this request.</p>}
      <div class="commits">
        {view.entries?.map((entry: Commit) => (
          <button class={view.selected === entry ? 'commit active' : 'commit'}
                  onClick={() => void history.select(entry)}>
            {entry.subject}
            <small>{entry.author} · {commitWhen(entry.time)}</small>
          </button>
        ))}
      </div>
      {view.selected && <>
        <pre class="diff" aria-label="Diff">
          {diffRows(view.diff).map((row) => (
            <div class={row.kind === 'plain' ? undefined : row.kind}>{row.text}</div>
          ))}
        </pre>
        <button class="solid" onClick={() => void history.openVersion()}>Open this version</button>
      </>}
      {view.error && <p class="bad" role="alert">{view.error}</p>}
    </div>
  );
}
