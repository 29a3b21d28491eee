// The sidebar: workspace row, section rail, and the four sections. It draws what the app
// gives it; its only own state is which folders are collapsed and how far the tree scrolled.

import type { ComponentChildren } from 'preact';
import { useMemo, useState } from 'preact/hooks';
import { Icon } from '../icons';
import type { Entry, Environment } from '../records';
import type { Section } from '../state';
import type { HistoryEntry } from '../storage';
import { Method } from '../shell/frame';
import { useResized } from '../hooks';
import { byDay, entryTitle } from './history';
import { baseName, buildTree, indent, normalise, rows } from './tree';

export interface SidebarProps {
  section: Section; setSection: (s: Section) => void;
  dir: string | null; listing: Entry[]; activePath: string | null;
  search: string; setSearch: (s: string) => void;
  environments: Environment[]; chosen: string | null; history: HistoryEntry[];
  presence: Record<string, string[]>;
  onNew: () => void; onImport: () => void; onOpenFolder: () => void; onRunner: () => void;
  onOpen: (e: Entry) => void; onFileHistory: (e: Entry) => void; onRename: (e: Entry) => void;
  onDelete: (e: Entry) => void; onChooseEnv: (name: string | null) => void;
  onEditEnv: (name: string | null) => void; onFolderSettings: (folder: string) => void;
  onOpenHistory: (h: HistoryEntry) => void; onClearHistory: () => void;
  // The mock server panel of the open folder.
  mock?: ComponentChildren;
}

const kSections: [Section, string, 'collections' | 'environments' | 'mock' | 'history'][] = [
  ['collections', 'Collections', 'collections'], ['environments', 'Environments', 'environments'],
  ['mock', 'Mock server', 'mock'], ['history', 'History', 'history'],
];

export function Sidebar(props: SidebarProps) {
  const { dir, section } = props;
  return (
    <aside class="region sidebar">
      <div class="workspace">
        <button class="folder-button" title={dir ?? 'Open a folder'} onClick={props.onOpenFolder}>
          <Icon name="team" /> <span>{dir === null ? 'Open folder' : baseName(dir)}</span>
        </button>
        <button onClick={props.onNew}>New</button>
        <button onClick={props.onImport}>Import</button>
      </div>
      <nav class="rail" role="tablist">
        {kSections.map(([key, text, icon]) => (
          <button role="tab" aria-selected={section === key} class={section === key ? 'active' : ''}
                  onClick={() => props.setSection(key)}>
            <Icon name={icon} size={19} /><span>{text}</span>
          </button>
        ))}
      </nav>
      {section === 'collections' && <Collections {...props} />}
      {section === 'environments' && <Environments {...props} />}
      {section === 'mock' && (dir === null
        ? <p class="muted empty">Open a folder first.</p>
        : props.mock)}
      {section === 'history' && <History {...props} />}
    </aside>
  );
}

// Rows are drawn only where the list is scrolled to, so a folder of thousands of requests
// draws and filters as fast as a small one.
const kRowHeight = 28;
const kOverscan = 10;

function Collections(props: SidebarProps) {
  const { dir, listing, search } = props;
  const [collapsed, setCollapsed] = useState<Record<string, boolean>>({});
  const [view, setView] = useState({ top: 0, height: 800 });
  const tree = useResized((el) => setView((v) => (el.clientHeight === v.height || el.clientHeight === 0
    ? v : { top: el.scrollTop, height: el.clientHeight })));
  const filtering = normalise(search) !== '';
  const all = useMemo(() => rows(buildTree(listing, search), collapsed, filtering),
                      [listing, search, collapsed, filtering]);
  const first = Math.max(0, Math.floor(view.top / kRowHeight) - kOverscan);
  const last = Math.min(all.length, Math.ceil((view.top + view.height) / kRowHeight) + kOverscan);
  return (
    <>
      <div class="tools">
        <button title="New request" onClick={props.onNew}><Icon name="plus" /></button>
        <input placeholder="Filter" aria-label="Filter requests" value={search}
               spellcheck={false} autocapitalize="off" autocorrect="off"
               onInput={(e) => props.setSearch((e.target as HTMLInputElement).value)} />
        <button title="Auth and scripts for every request" disabled={dir === null}
                onClick={() => props.onFolderSettings('')}>⚙</button>
        <button title="Run collection" disabled={dir === null} onClick={props.onRunner}>
          <Icon name="run" /></button>
      </div>
      {dir === null && (
        <div class="empty">
          <p class="muted">Open a folder to browse and save requests.</p>
          <button class="solid" onClick={props.onOpenFolder}>Open folder</button>
        </div>
      )}
      {dir !== null && listing.length === 0 && <p class="muted empty">No saved requests yet.</p>}
      {dir !== null && listing.length > 0 && (
        <div class="tree" role="tree" aria-label="Requests"
             ref={tree}
             onScroll={(e) => {
               const el = e.currentTarget as HTMLElement;
               setView({ top: el.scrollTop, height: el.clientHeight });
             }}>
          <div style={{ height: `${all.length * kRowHeight}px`, position: 'relative' }}>
            <div style={{ transform: `translateY(${first * kRowHeight}px)` }}>
              {all.slice(first, last).map((row) => row.kind === 'folder'
                ? <FolderRow key={`d:${row.folder!.path}`} row={row} props={props}
                             onFlip={(path) => setCollapsed({ ...collapsed, [path]: !collapsed[path] })} />
                : <FileRow key={`f:${row.entry!.path}`} entry={row.entry!} depth={row.depth} props={props} />)}
            </div>
          </div>
        </div>
      )}
    </>
  );
}

function FolderRow({ row, props, onFlip }:
    { row: ReturnType<typeof rows>[number]; props: SidebarProps; onFlip: (path: string) => void }) {
  const folder = row.folder!;
  return (
    <div class="row" role="treeitem" aria-expanded={row.open} style={{ paddingLeft: `${indent(row.depth)}px` }}>
      <button class="row-main" aria-expanded={row.open} onClick={() => onFlip(folder.path)}>
        <span class={`chevron ${row.open ? 'open' : ''}`}><Icon name="chevron" size={12} /></span>
        <Icon name="collections" size={14} /><span class="row-name">{folder.name}</span>
      </button>
      <button class="hover" title={`Auth and scripts for ${folder.name}`}
              onClick={() => props.onFolderSettings(folder.path)}>⚙</button>
    </div>
  );
}

function FileRow({ entry, depth, props }: { entry: Entry; depth: number; props: SidebarProps }) {
  const others = props.presence[entry.path] ?? [];
  return (
    <div class={`row ${props.activePath === entry.path ? 'current' : ''}`} role="treeitem"
         style={{ paddingLeft: `${indent(depth)}px` }}>
      <button class="row-main" title={entry.path} onClick={() => props.onOpen(entry)}>
        <Method method={entry.method} />
        <span class="row-name">{entry.name || entry.path}</span>
        {others.length > 0 && (
          <span class="presence" title={`${others.join(', ')} has this open`}>
            {others.map((n) => n.charAt(0).toUpperCase()).join('')}</span>
        )}
      </button>
      <button class="hover" title="History" aria-label="History"
              onClick={() => props.onFileHistory(entry)}><Icon name="history" size={14} /></button>
      <button class="hover" title="Rename" onClick={() => props.onRename(entry)}>✎</button>
      <button class="hover" title="Delete" onClick={() => props.onDelete(entry)}>✕</button>
    </div>
  );
}

function Environments(props: SidebarProps) {
  const { dir, environments, chosen } = props;
  return (
    <>
      <div class="tools">
        <button title="New environment" disabled={dir === null} onClick={() => props.onEditEnv(null)}><Icon name="plus" /></button>
        <span class="tools-label">Environments</span>
      </div>
      <div class="list">
        {dir !== null && environments.map((env) => (
          <div class={`row ${env.name === chosen ? 'current' : ''}`}>
            <button class="row-main" aria-pressed={env.name === chosen}
                    onClick={() => props.onChooseEnv(env.name === chosen ? null : env.name)}>
              <span class="tick">{env.name === chosen ? '✓' : ''}</span>
              <span class="row-name">{env.name}</span>
            </button>
            <button class="hover" title="Edit" onClick={() => props.onEditEnv(env.name)}>✎</button>
          </div>
        ))}
        <p class="muted hint">{dir === null ? 'Open a folder first.'
          : 'Click one to use it. Global variables are under the Globals tab of a request.'}</p>
      </div>
    </>
  );
}

function History(props: SidebarProps) {
  const days = useMemo(() => byDay(props.history), [props.history]);
  return (
    <>
      <div class="tools">
        <span class="tools-label">History</span>
        {props.history.length > 0 && <button onClick={props.onClearHistory}>Clear all</button>}
      </div>
      <div class="list">
        {days.length === 0 && <p class="muted empty">Requests you send appear here.</p>}
        {days.map((day) => (
          <section key={day.key} aria-label={day.heading}>
            <h3 class="day">{day.heading}</h3>
            {day.entries.map((entry) => (
              <div class="row">
                <button class="row-main" title={entryTitle(entry)}
                        onClick={() => props.onOpenHistory(entry)}>
                  <Method method={entry.request.method} />
                  <span class="row-name">{entry.request.url}</span>
                </button>
              </div>
            ))}
          </section>
        ))}
      </div>
    </>
  );
}
