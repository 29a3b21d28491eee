// The application component: the frame of the window (header, workbench, footer, console), the
// state that belongs to the window alone (the side slot, the response view, the open dialog's
// guard), and the window's effects: theme, network settings, the live session, the "ws" events
// and the keyboard shortcuts. What it shows lives in the bars, the request column and the
// dialog; what it makes once lives in the services.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { kAgentName } from './ai/assistant';
import { AiSidePanel } from './ai/views';
import { Bridge, errorText, type Commands } from './bridge';
import { ApprovalPrompt } from './dialogs/approval';
import { useShared } from './hooks';
import { presenceByPath } from './live/live';
import { CommentsPanel } from './live/views';
import type { ResponseView } from './response/view';
import { windowServices } from './services';
import { FooterBar, HeaderBar } from './shell/bars';
import { RequestColumn } from './shell/column';
import { OpenDialog } from './shell/dialog';
import { Console } from './shell/frame';
import { shortcut } from './shell/shortcuts';
import { MockPanel } from './sidebar/mock';
import { Sidebar } from './sidebar/sidebar';
import type { AppStore, Dialog } from './state';
import { activeTab } from './tabs/tabs';
import type { Workspace } from './workspace';

export function App({ bridge, store, work, native }:
    { bridge: Bridge; store: AppStore; work: Workspace; native: Commands }) {
  const state = useShared(store);
  const search = useRef<HTMLInputElement>(null);
  const tab = activeTab(state.strip);
  // The right-hand slot holds the AI helper or the comments, never both.
  const [side, setSide] = useState<'ai' | 'comments' | null>(null);
  const toggleSide = (panel: 'ai' | 'comments') => setSide(side === panel ? null : panel);
  const services = useMemo(() => windowServices(bridge, store, work, native), []);
  const { sender, account, live } = services;
  const [view, setView] = useState<ResponseView>('body');
  useShared(account);
  useEffect(() => { void account.reload(); }, []);
  // The session restarts when the folder, its address or the account session changes.
  useEffect(() => live.refresh(account.session), [state.dir, account.session]);
  useEffect(() => live.subscribe((l) => store.set({ presence: presenceByPath(l.people, l.me) })), []);
  const liveStatus = useShared(live).status;
  useEffect(() => { if (live.get().status === 'online') live.open(tab.path); }, [tab.path, liveStatus]);

  useEffect(() => { document.documentElement.dataset.theme = state.theme; }, [state.theme]);
  useEffect(() => { native.setNetwork(state.network).catch(() => {}); }, [state.network]);

  useEffect(() => {
    let drop: (() => void) | undefined;
    let gone = false;
    bridge.listen('ws', (payload) => sender.received(payload))
      .then((unlisten) => { if (gone) unlisten(); else drop = unlisten; })
      .catch((failure) => store.set({ error: errorText(failure) }));
    if (store.get().dir !== null) void work.refresh();
    return () => { gone = true; drop?.(); };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      const action = shortcut(event, store.get().dialog !== null || store.get().prompt !== null);
      if (action === null) return;
      event.preventDefault();
      if (action === 'search') search.current?.focus();
      else if (action === 'save') void work.save();
      else if (action === 'new-tab') work.newTab();
      else if (action === 'send') void sender.send();
      else { const never: never = action; return never; }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  // What the open dialog must settle before it closes (unsaved edits, a running test).
  const guard = useRef<(() => Promise<boolean>) | null>(null);
  const setGuard = (check: (() => Promise<boolean>) | null) => { guard.current = check; };

  const open = (dialog: Dialog) => { guard.current = null; store.set({ dialog }); };
  const copy = (text: string) => navigator.clipboard.writeText(text);

  // Closing the git dialog shows the folder as the dialog's operations left it.
  const close = async () => {
    if (guard.current && !(await guard.current())) return;
    guard.current = null;
    const wasTeam = store.get().dialog?.kind === 'team';
    store.set({ dialog: null });
    if (wasTeam) void work.refresh();
  };
  const env = work.env();
  const shared = live.url() !== '';
  const aiOpen = side === 'ai';
  const commentsOpen = side === 'comments' && shared;
  const comments = shared
    ? { count: tab.path ? live.get().comments.filter((c) => c.path === tab.path).length : 0,
        open: commentsOpen, toggle: () => toggleSide('comments') }
    : null;
  // The sidebar draws only from these values (its handlers reach the store and the workspace,
  // which never change): a send's answer, which changes none of them, does not redraw it
  // before the status is drawn.
  const sidebar = useMemo(() => (
    <Sidebar
      section={state.section} setSection={(section) => store.set({ section })}
      dir={state.dir} listing={state.listing} activePath={tab.path}
      search={state.search} setSearch={(s) => store.set({ search: s })}
      environments={state.environments} chosen={env} history={state.history}
      presence={state.presence}
      onNew={() => work.newTab()} onImport={() => open({ kind: 'import' })}
      onOpenFolder={() => void work.openFolder()} onRunner={() => open({ kind: 'run' })}
      onOpen={(entry) => void work.openListed(entry)}
      onFileHistory={(entry) => open({ kind: 'history', entry })}
      onRename={(entry) => open({ kind: 'rename', entry })}
      onDelete={(entry) => void work.remove(entry)}
      onChooseEnv={(name) => work.chooseEnv(name)}
      onEditEnv={(name) => open({ kind: 'env', name })}
      onFolderSettings={(folder) => open({ kind: 'folder', folder })}
      onOpenHistory={(entry) => work.openHistory(entry.request)}
      onClearHistory={() => void work.clearHistory()}
      mock={state.dir !== null && <MockPanel key={state.dir} native={native} dir={state.dir} />} />
  ), [state.section, state.dir, state.listing, tab.path, state.search, state.environments, env,
      state.history, state.presence]);
  return (
    <div class="app">
      <HeaderBar state={state} store={store} search={search} live={live} account={account}
                 aiOpen={aiOpen} onToggleAi={() => toggleSide('ai')} open={open} />
      <main class={aiOpen || commentsOpen ? 'workbench with-side' : 'workbench'}>
        {sidebar}
        <RequestColumn state={state} tab={tab} store={store} work={work} services={services}
                       comments={comments} view={view} setView={setView} open={open} />
        {aiOpen && <AiSidePanel key={tab.id} native={native} storage={localStorage}
                                request={tab.req} response={tab.res} dir={state.dir}
                                addTests={(script) => work.addTests(script)}
                                applied={(paths) => void work.applyOutside(paths, kAgentName)}
                                close={() => setSide(null)} />}
        {commentsOpen && <CommentsPanel key={tab.path ?? ''} session={live} path={tab.path}
                                        onClose={() => setSide(null)} />}
      </main>
      {state.consoleOpen && <Console lines={state.lines} onClear={() => store.set({ lines: [] })}
                                     onClose={() => store.set({ consoleOpen: false })} />}
      <FooterBar state={state} store={store} tab={tab} search={search} open={open} />
      <OpenDialog state={state} tab={tab} store={store} work={work} native={native}
                  services={services} copy={copy} close={close} setGuard={setGuard} />
      {state.prompt && <ApprovalPrompt prompt={state.prompt} />}
    </div>
  );
}
