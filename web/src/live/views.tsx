// The live views: the header's Live button, the "Live collaboration" dialog and the comments
// panel. They draw the live state and call the session; the rules live in live.ts.

import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { canComment, mayDelete, statusLine } from './live';
import type { LiveSession } from './session';
import { useShared } from '../hooks';

const when = (seconds: number) =>
  new Date(seconds * 1000).toLocaleString(undefined, { dateStyle: 'medium', timeStyle: 'short' });

export function LiveButton({ session, onOpen }: { session: LiveSession; onOpen: () => void }) {
  const live = useShared(session);
  return (
    <button class="ghost" onClick={onOpen}>
      <span class={`dot ${live.status}`} /> Live
      {live.status === 'online' && <small>{live.people.length} online</small>}
      {live.status === 'offline' && <small>reconnecting</small>}
    </button>
  );
}

export function LiveDialog({ session, dir, confirm }: {
  session: LiveSession; dir: string | null; confirm: (message: string) => Promise<boolean>;
}) {
  const live = useShared(session);
  const url = session.url();
  const [address, setAddress] = useState(url || 'wss://');
  const [token, setToken] = useState('');
  const [error, setError] = useState('');
  const blank = address.trim() === '' || (token.trim() === '' && address !== url);
  const connect = async (event: Event) => {
    event.preventDefault();
    setError('');
    try {
      await session.connect(address, token.trim());
      setToken('');
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const restore = async (path: string, rev: number) => {
    if (await confirm(`Restore ${path} to this version for the whole team? The current one stays in history.`)) {
      session.restore(rev);
    }
  };
  return (
    <div class="stack">
      <p><b class={live.status === 'online' ? 'good' : ''}>{statusLine(live)}</b></p>
      {live.reason && <p class="error" role="alert">{live.reason}</p>}
      {live.role === 'viewer' && <p class="muted">View only: your edits stay on this computer.</p>}
      {live.people.length > 0 && (
        <ul class="people" aria-label="People here">
          {live.people.map((person) => (
            <li key={person.name}><b>{person.name}</b>{' '}
              <span class="muted">{person.role}{person.path ? ` · on ${person.path}` : ''}</span></li>
          ))}
        </ul>
      )}
      {live.status === 'online' &&
        <div><button onClick={() => session.history()}>Show history</button></div>}
      {live.versions !== null && (live.versions.length === 0
        ? <p class="muted">Nothing has been changed or deleted yet.</p>
        : <ul class="people versions" aria-label="History">
            {live.versions.map((version) => (
              <li key={version.rev}><b>{version.path}</b>{' '}
                <span class="muted">before {version.by} {version.deleted ? 'deleted' : 'changed'} it, {when(version.time)}</span>
                {live.role !== 'viewer' &&
                  <button onClick={() => void restore(version.path, version.rev)}>Restore</button>}
              </li>
            ))}
          </ul>)}
      {dir === null
        ? <p class="muted">Open a folder first. Its requests and environments are what gets shared.</p>
        : <form class="stack" onSubmit={connect}>
            <p class="muted">Saves in this folder reach your team straight away, and theirs reach you.
              Connect only to a server your team runs: what it sends is saved in this folder, including scripts.</p>
            <input aria-label="Live server address" value={address} placeholder="wss://live.example.com"
                   spellcheck={false} autocapitalize="off" autocorrect="off"
                   onInput={(e) => setAddress((e.target as HTMLInputElement).value)} />
            <input aria-label="Member token" type="password" value={token}
                   placeholder={url ? 'Token saved in Keychain' : 'Your member token'}
                   onInput={(e) => setToken((e.target as HTMLInputElement).value)} />
            {error && <p class="error" role="alert">{error}</p>}
            <div class="form">
              <button class="solid" type="submit" disabled={blank}>{url ? 'Reconnect' : 'Connect'}</button>
              {url && <button type="button" onClick={() => void session.disconnect()}>Disconnect</button>}
            </div>
          </form>}
    </div>
  );
}

export function CommentsPanel({ session, path, onClose }: {
  session: LiveSession; path: string | null; onClose: () => void;
}) {
  const live = useShared(session);
  const [draft, setDraft] = useState('');
  useEffect(() => setDraft(''), [path]);
  const mine = path === null ? [] : live.comments.filter((c) => c.path === path);
  const submit = (event: Event) => {
    event.preventDefault();
    if (path === null || !canComment(draft, live.status)) return;
    session.comment(path, draft.trim());
    setDraft('');
  };
  return (
    <aside class="region ai" aria-label="Comments">
      <div class="ai-title">
        <strong>Comments</strong>
        <button title="Close comments" aria-label="Close comments" onClick={onClose}>✕</button>
      </div>
      <div class="ai-body">
        {path === null
          ? <p class="muted">Save this request to comment on it.</p>
          : <>
              {mine.length === 0 && <p class="muted">No comments on this request yet.</p>}
              {mine.map((comment) => (
                <div class="comment" key={comment.id}>
                  <b>{comment.author}</b> <span class="muted">{when(comment.time)}</span>
                  {mayDelete(comment, live) &&
                    <button title="Delete comment" aria-label="Delete comment"
                            onClick={() => session.uncomment(comment.id)}>✕</button>}
                  <p class="wrap">{comment.text}</p>
                </div>
              ))}
              <form class="stack" onSubmit={submit}>
                <textarea aria-label="New comment" rows={3} maxLength={2000} placeholder="Add a comment"
                          value={draft} onInput={(e) => setDraft((e.target as HTMLTextAreaElement).value)} />
                <div><button class="solid" type="submit" disabled={!canComment(draft, live.status)}>
                  Comment</button></div>
              </form>
            </>}
      </div>
    </aside>
  );
}
