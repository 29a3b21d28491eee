// The application component: the frame of the window (header, workbench, footer, console),
// the dialogs, and the wiring of views to the workspace operations and the stored settings.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { kAgentName } from './ai/assistant';
import { AiSidePanel } from './ai/views';
import { Bridge, dialogs, errorText, type Commands } from './bridge';
import { ApprovalPrompt } from './dialogs/approval';
import { EnvironmentsDialog } from './dialogs/environments';
import { Imports } from './dialogs/imports';
import { CodeDialog, CookiesDialog, CurlImport, ImportChoices, SettingsDialog } from './dialogs/views';
import { RequestEditor } from './editor/editor';
import { EditorOps, scriptRows } from './editor/ops';
import { Icon } from './icons';
import { methodAllows } from './kinds';
import { Console, DialogFrame, Notes, Splitter } from './shell/frame';
import { addLiveNote } from './shell/notes';
import { shortcut } from './shell/shortcuts';
import { Sidebar } from './sidebar/sidebar';
import type { AppStore, Dialog } from './state';
import { activeTab } from './tabs/tabs';
import { Account, AccountDialog, accountLabel } from './team/account';
import type { GitHost } from './team/git';
import { GitPanel, HistoryPanel } from './team/views';
import { CatalogPanel, SpecPanel } from './openapi/views';
import { FolderSettings } from './dialogs/folder';
import { folderTitle } from './dialogs/folder_settings';
import { MockPanel } from './sidebar/mock';
import { FlowsPanel, LoadPanel, RunPanel } from './runs/views';
import { runHost, specHost } from './runs/window';
import { EnvBar, RequestHeader, TabStrip } from './tabs/views';
import type { Workspace } from './workspace';
import { useShared } from './hooks';
import { exampleFrom, kExampleAdded, kExampleTooLarge } from './response/display';
import { ResponseSection, type ResponseView } from './response/view';
import { Sender } from './send/sender';
import { update } from './tabs/tabs';
import { presenceByPath } from './live/live';
import { LiveSession } from './live/session';
import { CommentsPanel, LiveButton, LiveDialog } from './live/views';

const kNeedsFolder = new Set(['run', 'history', 'env', 'folder', 'catalog', 'flows']);

const kDialogTitles: Record<Dialog['kind'], string> = {
  team: 'Team (Git)', live: 'Live collaboration', account: 'Account', import: 'Import',
  run: 'Run collection', history: 'File history', rename: 'Rename request',
  env: 'Environments', folder: 'Folder settings', 'curl-in': 'Import cURL',
  'curl-out': 'Code', load: 'Load test', catalog: 'API catalog', spec: 'OpenAPI editor',
  flows: 'Flows', settings: 'Settings', cookies: 'Cookies',
};

export function App({ bridge, store, work, native }:
    { bridge: Bridge; store: AppStore; work: Workspace; native: Commands }) {
  const state = useShared(store);
  const search = useRef<HTMLInputElement>(null);
  const tab = activeTab(state.strip);
  // The right-hand slot holds the AI helper or the comments, never both.
  const [side, setSide] = useState<'ai' | 'comments' | null>(null);
  const toggleSide = (panel: 'ai' | 'comments') => setSide(side === panel ? null : panel);
  const sender = useMemo(() => new Sender(store, native, work), []);
  const imports = useMemo(() => new Imports(store, native, work, dialogs(bridge)), []);
  const [view, setView] = useState<ResponseView>('body');
  const account = useMemo(() => new Account(native, localStorage), []);
  const live = useMemo(() => new LiveSession(bridge, native, localStorage, {
    dir: () => store.get().dir,
    changed: (paths, by) => void work.applyOutside(paths, by),
    note: (text) => store.set((s) => ({ notes: addLiveNote(s.notes, text) })),
  }), []);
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

  // What the git dialog reads of the window, always as it is now.
  const gitHost = useMemo((): GitHost => {
    const boxes = dialogs(bridge);
    return {
      dir: () => store.get().dir,
      env: () => work.env(),
      dirty: () => store.get().strip.tabs.some((t) => t.dirty),
      warn: (message) => boxes.confirm(message, { title: 'Kestov', kind: 'warning' }),
      chooseFolder: (title) => boxes.chooseFolder(title),
      reloadTabs: () => work.reloadOpen(),
      switchTo: async (dir) => {
        if (await work.switchAsking(dir)) store.set({ dialog: null });
      },
    };
  }, []);

  const runs = useMemo(() => runHost(store, work, bridge, sender.ask), []);
  const spec = useMemo(() => specHost(store, work, native, runs), []);
  // What the open dialog must settle before it closes (unsaved edits, a running test).
  const guard = useRef<(() => Promise<boolean>) | null>(null);
  const setGuard = (check: (() => Promise<boolean>) | null) => { guard.current = check; };

  const open = (dialog: Dialog) => { guard.current = null; store.set({ dialog }); };
  const copy = (text: string) => navigator.clipboard.writeText(text);
  const saveExample = () => {
    const { strip } = store.get();
    const current = activeTab(strip);
    if (current.res === null) return;
    const example = exampleFrom(current.res);
    if (example === null) return store.set({ notes: [kExampleTooLarge] });
    store.set({ strip: update(strip, current.id, (t) => ({ ...t, req: { ...t.req, example }, dirty: true })),
                notes: [kExampleAdded] });
  };
  const openCode = async () => {
    try {
      open({ kind: 'curl-out', request: (await work.context()).request });
    } catch (failure) {
      const { strip } = store.get();
      store.set({ strip: update(strip, strip.active, (t) => ({ ...t, error: errorText(failure) })) });
    }
  };
  const editorOps = useMemo(() => {
    const boxes = dialogs(bridge);
    return new EditorOps(store, native, work, boxes, (context) => sender.approvals(context));
  }, []);

  // Closing the git dialog shows the folder as the dialog's operations left it.
  const close = async () => {
    if (guard.current && !(await guard.current())) return;
    guard.current = null;
    const wasTeam = store.get().dialog?.kind === 'team';
    store.set({ dialog: null });
    if (wasTeam) void work.refresh();
  };
  const needsFolder = state.dir === null;
  const git = state.git?.repo ? state.git : null;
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
      <header class="bar">
        <div class="brand"><span class="mark" />Kestov</div>
        <label class="search">
          <Icon name="search" />
          <input id="search" ref={search} value={state.search} placeholder="Search requests  ⌘K"
                 aria-label="Search requests" spellcheck={false} autocapitalize="off" autocorrect="off"
                 onInput={(e) => store.set({ search: (e.target as HTMLInputElement).value,
                                             section: 'collections' })} />
        </label>
        <button class="ghost" onClick={() => open({ kind: 'team' })}>
          <Icon name="team" /> Team
          {git && <small>{git.branch}{git.changes.length > 0 &&
            ` · ${git.changes.length} to commit`}</small>}
        </button>
        <LiveButton session={live} onOpen={() => open({ kind: 'live' })} />
        <button class="ghost" onClick={() => open({ kind: 'account' })}>
          {account.me && <span class="avatar">{account.me.user.name.slice(0, 1).toUpperCase()}</span>}
          {accountLabel(account)}</button>
        <button class={aiOpen ? 'ghost active' : 'ghost'} aria-pressed={aiOpen}
                onClick={() => toggleSide('ai')}><Icon name="spark" /> AI</button>
      </header>
      <main class={aiOpen || commentsOpen ? 'workbench with-side' : 'workbench'}>
        {sidebar}
        <section class="region column">
          <div class="topbar">
            <TabStrip strip={state.strip} onActivate={(id) => work.activate(id)}
                      onClose={(id) => void work.closeTab(id)} onNew={() => work.newTab()} />
            <EnvBar dir={state.dir} environments={state.environments} chosen={env}
                    onChoose={(name) => work.chooseEnv(name)}
                    onEdit={() => open({ kind: 'env', name: env })} />
          </div>
          {state.error && <div class="banner" role="alert">{state.error}</div>}
          <RequestHeader tab={tab} presence={tab.path ? state.presence[tab.path] ?? [] : []}
                         comments={comments} onEdit={(fields) => work.editActive(fields)}
                         onSave={() => void work.save()} onSend={() => void sender.send()}
                         onDisconnect={() => sender.disconnect()} onCode={() => void openCode()} />
          <div class="editor" style={{ maxHeight: `${state.split}px`, height: `${state.split}px` }}>
            <RequestEditor tab={tab} onEdit={(fields) => work.editActive(fields)} dir={state.dir}
                           vars={state.vars} onVars={(vars) => store.set({ vars })}
                           scripts={scriptRows(work.changes())} onForget={() => work.forgetChanges()}
                           ops={editorOps} onStream={() => void sender.connect()} />
          </div>
          <Splitter split={state.split} onSplit={(split) => store.set({ split })} />
          <Notes notes={state.notes} onDismiss={() => store.set({ notes: [] })} />
          <ResponseSection tab={tab} actions={{
            view, setView, onSaveExample: saveExample,
            onSendMessage: (encoding) => void sender.sendMessage(encoding),
            onDraft: (body) => work.editActive({ body }) }} />
        </section>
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
      <footer class="bar footer">
        <button onClick={() => search.current?.focus()}><Icon name="search" /> Find</button>
        <button class={state.consoleOpen ? 'active' : ''}
                onClick={() => store.set({ consoleOpen: !state.consoleOpen })}>
          <Icon name="console" /> Console</button>
        <span class="spacer" />
        <button disabled={needsFolder} onClick={() => open({ kind: 'flows' })}>Flows</button>
        <button disabled={needsFolder} onClick={() => open({ kind: 'catalog' })}>APIs</button>
        <button onClick={() => open({ kind: 'spec' })}>OpenAPI</button>
        <button disabled={tab.req.url.trim() === '' || !methodAllows(tab.req.method, 'load_testable')}
                onClick={() => open({ kind: 'load' })}>Load test</button>
        <button onClick={() => open({ kind: 'settings' })}>Settings</button>
        <button onClick={() => open({ kind: 'cookies' })}>Cookies</button>
        <button disabled={needsFolder} onClick={() => open({ kind: 'run' })}>
          <Icon name="run" /> Runner</button>
        <button onClick={() => store.set({ theme: state.theme === 'dark' ? 'light' : 'dark' })}>
          <Icon name="moon" /> {state.theme === 'dark' ? 'Light' : 'Dark'}</button>
      </footer>
      {state.dialog && !(kNeedsFolder.has(state.dialog.kind) && needsFolder) && (
        <DialogFrame title={dialogTitle(state.dialog)} onClose={() => void close()}>
          {state.dialog.kind === 'rename'
            ? <RenameForm name={state.dialog.entry.name}
                          onRename={(name) => void work.rename(
                            (state.dialog as { entry: Parameters<Workspace['rename']>[0] }).entry, name)} />
            : state.dialog.kind === 'live'
            ? <LiveDialog session={live} dir={state.dir} confirm={(m) => dialogs(bridge).confirm(m, { title: 'Kestov' })} />
            : state.dialog.kind === 'account'
            ? <AccountDialog account={account} native={native} live={live} dir={state.dir}
                             confirm={(m) => dialogs(bridge).confirm(m, { title: 'Kestov' })} />
            : state.dialog.kind === 'team'
            ? <GitPanel native={native} host={gitHost} />
            : state.dialog.kind === 'history' && state.dir !== null
            ? <HistoryPanel native={native} dir={state.dir} path={state.dialog.entry.path}
                            onOpen={(version) => work.openOlder(
                              (state.dialog as { entry: Parameters<Workspace['openOlder']>[0] }).entry, version)} />
            : state.dialog.kind === 'run' ? <RunPanel native={native} host={runs} />
            : state.dialog.kind === 'flows' ? <FlowsPanel native={native} host={runs} guard={setGuard} />
            : state.dialog.kind === 'load'
            ? <LoadPanel native={native} host={runs} url={tab.req.url} guard={setGuard} />
            : state.dialog.kind === 'spec' ? <SpecPanel native={native} host={spec} guard={setGuard} />
            : state.dialog.kind === 'catalog' && state.dir !== null
            ? <CatalogPanel native={native} dir={state.dir} onOpen={(entry) => {
                store.set({ dialog: null });
                void work.openListed(entry);
              }} />
            : state.dialog.kind === 'folder' && state.dir !== null
            ? <FolderSettings native={native} dir={state.dir} folder={state.dialog.folder}
                              onClose={() => store.set({ dialog: null })} />
            : state.dialog.kind === 'import'
            ? <ImportChoices onChoose={(choice) => {
                store.set({ dialog: choice === 'curl' ? { kind: 'curl-in' } : null });
                if (choice === 'export') void imports.exportPostman();
                else if (choice !== 'curl') void imports.importKind(choice);
              }} />
            : state.dialog.kind === 'curl-in'
            ? <CurlImport onImport={(command) => imports.importCurl(command)} />
            : state.dialog.kind === 'curl-out'
            ? <CodeDialog native={native} request={state.dialog.request} copy={copy} />
            : state.dialog.kind === 'env' && state.dir !== null
            ? <EnvironmentsDialog native={native} dir={state.dir} environments={state.environments}
                                  name={state.dialog.name}
                                  confirm={(message) => dialogs(bridge).confirm(message, { title: 'Kestov' })}
                                  onChanged={(name) => work.environmentChanged(name)} />
            : state.dialog.kind === 'cookies'
            ? <CookiesDialog native={native} dir={state.dir} onDone={close} />
            : state.dialog.kind === 'settings'
            ? <SettingsDialog native={native} network={state.network} copy={copy} onDone={close}
                              onNetwork={(network) => store.set({ network })} />
            : <p class="muted">This panel comes with a later version of Kestov.</p>}
        </DialogFrame>
      )}
      {state.prompt && <ApprovalPrompt prompt={state.prompt} />}
    </div>
  );
}

function dialogTitle(dialog: Dialog): string {
  if (dialog.kind === 'history') return `History of ${dialog.entry.name || dialog.entry.path}`;
  if (dialog.kind === 'folder') return folderTitle(dialog.folder);
  return kDialogTitles[dialog.kind];
}

function RenameForm({ name, onRename }: { name: string; onRename: (name: string) => void }) {
  const [text, setText] = useState(name);
  const submit = (event: Event) => {
    event.preventDefault();
    if (text.trim() !== '') onRename(text.trim());
  };
  return (
    <form class="form" onSubmit={submit}>
      <input aria-label="New name" value={text} autoFocus spellcheck={false}
             autocapitalize="off" autocorrect="off"
             onInput={(e) => setText((e.target as HTMLInputElement).value)} />
      <button class="solid" type="submit">Rename</button>
    </form>
  );
}
