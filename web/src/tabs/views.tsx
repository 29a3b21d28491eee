// The top bar (tab strip and environment bar) and the request header with its address row.

import { Icon } from '../icons';
import type { Environment } from '../records';
import { Method } from '../shell/frame';
import { label, type Strip, type Tab } from './tabs';

export function TabStrip({ strip, onActivate, onClose, onNew }: {
  strip: Strip; onActivate: (id: string) => void; onClose: (id: string) => void; onNew: () => void;
}) {
  return (
    <div class="strip" role="tablist">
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
      <button class="tab-new" title="New tab" onClick={onNew}>＋</button>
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

const kMethods = ['GET', 'POST', 'PUT', 'PATCH', 'DELETE', 'HEAD', 'OPTIONS', 'WS', 'GRPC', 'MCP'];

// The request header row (folder path, name, who changed it, Save) and the address row. The
// full editor under it comes with its own views.
export function RequestHeader({ tab, presence, onEdit, onSave, onSend }: {
  tab: Tab; presence: string[]; onEdit: (fields: Partial<Tab['req']>) => void;
  onSave: () => void; onSend: () => void;
}) {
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
        <button class="solid" onClick={onSave}>Save</button>
      </div>
      <div class="address">
        <select aria-label="Method" value={tab.req.method}
                onChange={(e) => onEdit({ method: (e.target as HTMLSelectElement).value })}>
          {methods.map((m) => <option value={m}>{m}</option>)}
        </select>
        <input class="url" aria-label="URL" placeholder="Enter URL or paste text" value={tab.req.url}
               spellcheck={false} autocapitalize="off" autocorrect="off"
               onInput={(e) => onEdit({ url: (e.target as HTMLInputElement).value })} />
        <button class="solid" disabled={tab.sending} onClick={onSend}>Send</button>
      </div>
      {tab.error && <div class="bad tab-error" role="alert">{tab.error}</div>}
    </div>
  );
}
