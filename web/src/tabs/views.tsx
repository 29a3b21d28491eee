// The top bar (tab strip and environment bar) and the request header with its address row.

import { useEffect, useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../icons';
import { allows, methodOf } from '../kinds';
import type { Environment } from '../records';
import { sendLabel } from '../response/display';
import { isConnected, isConnecting, isStreaming } from '../send/stream';
import { methodForUrl, urlPlaceholder } from '../editor/params';
import { Method } from '../shell/frame';
import { badge } from '../shell/notes';
import { label, type Strip, type Tab } from './tabs';

// Scrolls the strip just far enough to show its active tab whole: when a tab is opened or
// chosen, and when the strip narrows (a side panel opening, a smaller window).
function useActiveInView(strip: preact.RefObject<HTMLDivElement | null>, active: string, count: number) {
  const reveal = () => {
    const list = strip.current;
    const tab = list?.querySelector('[aria-selected="true"]')?.parentElement;
    if (!list || !tab) return;
    const outer = list.getBoundingClientRect();
    const inner = tab.getBoundingClientRect();
    if (inner.left < outer.left) list.scrollLeft -= outer.left - inner.left;
    else if (inner.right > outer.right) list.scrollLeft += inner.right - outer.right;
  };
  useLayoutEffect(reveal, [active, count]);
  useEffect(() => {
    if (!strip.current || typeof ResizeObserver === 'undefined') return;
    const watching = new ResizeObserver(reveal);
    watching.observe(strip.current);
    return () => watching.disconnect();
  }, []);
}

export function TabStrip({ strip, onActivate, onClose, onNew }: {
  strip: Strip; onActivate: (id: string) => void; onClose: (id: string) => void; onNew: () => void;
}) {
  const list = useRef<HTMLDivElement>(null);
  useActiveInView(list, strip.active, strip.tabs.length);
  return (
    <div class="strip" role="tablist" aria-label="Request tabs" ref={list}>
      {strip.tabs.map((tab) => (
        <div key={tab.id} class={`tab ${tab.id === strip.active ? 'active' : ''}`}>
          <button class="tab-main" role="tab" aria-selected={tab.id === strip.active}
                  onClick={() => onActivate(tab.id)}>
            <Method method={tab.req.method} />
            <span class="tab-label">{label(tab)}</span>
            {tab.dirty && <span class="dirty" aria-label="unsaved">●</span>}
          </button>
          <button class="tab-close" title="Close tab" onClick={() => onClose(tab.id)}>✕</button>
        </div>
      ))}
      <button class="tab-new" title="New tab" onClick={onNew}><Icon name="plus" /></button>
    </div>
  );
}

export function EnvBar({ dir, environments, chosen, onChoose, onEdit }: {
  dir: string | null; environments: Environment[]; chosen: string | null;
  onChoose: (name: string | null) => void; onEdit: () => void;
}) {
  const none = dir === null;
  return (
    <div class="envbar">
      <select aria-label="Environment" disabled={none} value={chosen ?? ''}
              onChange={(e) => {
                const value = (e.target as HTMLSelectElement).value;
                onChoose(value === '' ? null : value);
              }}>
        <option value="">No Environment</option>
        {environments.map((env) => <option value={env.name}>{env.name}</option>)}
      </select>
      <button title={none ? 'Open a folder first' : 'Edit environments'} disabled={none}
              onClick={onEdit}><Icon name="eye" /></button>
    </div>
  );
}

const kMethods = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS', methodOf('WebSocket'),
                  methodOf('Grpc'), methodOf('Mcp')];

// The request header row (folder path, name, who changed it, Save) and the address row. The
// full editor under it comes with its own views.
// The header's "Comments" button while the folder is shared live: how many comments the
// request has, whether the panel is open, and what toggles it.
export interface CommentsToggle { count: number; open: boolean; toggle: () => void }

export function RequestHeader({ tab, presence, comments, onEdit, onSave, onSend, onDisconnect, onCode }: {
  tab: Tab; presence: string[]; comments: CommentsToggle | null; onEdit: (fields: Partial<Tab['req']>) => void;
  onSave: () => void; onSend: () => void; onDisconnect: () => void; onCode: () => void;
}) {
  const streaming = isStreaming(tab);
  const sendText = streaming
    ? (isConnecting(tab) ? 'Connecting…' : isConnected(tab) ? 'Disconnect' : 'Connect')
    : (tab.sending ? 'Sending…' : sendLabel(tab.req.method));
  const folder = tab.path?.includes('/') ? tab.path.split('/').slice(0, -1).join(' / ') : '';
  const methods = kMethods.includes(tab.req.method) ? kMethods : [tab.req.method, ...kMethods];
  return (
    <div class="request">
      <div class="request-head">
        {folder && <span class="muted">{folder} /</span>}
        <input class="name serif" aria-label="Request name" placeholder="Request name"
               value={tab.req.name} spellcheck={false} autocapitalize="off" autocorrect="off"
               onInput={(e) => onEdit({ name: (e.target as HTMLInputElement).value })} />
        {presence.length > 0 && <span class="accent">{presence.join(', ')} here</span>}
        {tab.outdated !== undefined && <span class="bad">{tab.outdated} changed this</span>}
        {comments && <button class={comments.open ? 'ghost active' : 'ghost'} aria-pressed={comments.open}
                             onClick={comments.toggle}>
          Comments{comments.count > 0 && <small>{comments.count}</small>}</button>}
        <button class="solid" onClick={onSave}>Save</button>
        <button title="Code" disabled={streaming || !allows(tab.req, 'has_snippets')}
                onClick={onCode}>{'</>'}</button>
      </div>
      <div class="address">
        <select aria-label="Method" value={tab.req.method} disabled={tab.conn !== null}
                style={{ color: badge(tab.req.method).colour }}
                onChange={(e) => onEdit({ method: (e.target as HTMLSelectElement).value })}>
          {methods.map((m) => <option value={m}>{m}</option>)}
        </select>
        <input class="url" aria-label="URL" placeholder={urlPlaceholder(tab.req.method)} value={tab.req.url}
               spellcheck={false} autocapitalize="off" autocorrect="off"
               onInput={(e) => {
                 const url = (e.target as HTMLInputElement).value;
                 onEdit({ url, method: methodForUrl(tab.req.method, url) });
               }}
               onKeyDown={(e) => {
                 if (e.key === 'Enter' && !e.ctrlKey && !e.metaKey && tab.conn === null) onSend();
               }} />
        <button class="solid send" disabled={tab.sending || tab.req.url.trim() === ''}
                onClick={isConnected(tab) ? onDisconnect : onSend}>{sendText}</button>
      </div>
    </div>
  );
}
