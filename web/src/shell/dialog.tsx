// The open dialog: its frame with the title, and the panel of its kind wired to the window's
// services. Dialogs that need a folder show nothing while none is open.

import { useState } from 'preact/hooks';
import type { Commands } from '../bridge';
import { EnvironmentsDialog } from '../dialogs/environments';
import { FolderSettings } from '../dialogs/folder';
import { folderTitle } from '../dialogs/folder_settings';
import { CodeDialog, CookiesDialog, CurlImport, ImportChoices, SettingsDialog } from '../dialogs/views';
import { LiveDialog } from '../live/views';
import { CatalogPanel, SpecPanel } from '../openapi/views';
import { FlowsPanel, LoadPanel, RunPanel } from '../runs/views';
import type { Services } from '../services';
import type { AppState, AppStore, Dialog } from '../state';
import { AccountDialog } from '../team/account';
import { GitPanel, HistoryPanel } from '../team/views';
import type { Tab } from '../tabs/tabs';
import type { Workspace } from '../workspace';
import { DialogFrame } from './frame';

const kNeedsFolder = new Set(['run', 'history', 'env', 'folder', 'catalog', 'flows']);

const kDialogTitles: Record<Dialog['kind'], string> = {
  team: 'Team (Git)', live: 'Live collaboration', account: 'Account', import: 'Import',
  run: 'Run collection', history: 'File history', rename: 'Rename request',
  env: 'Environments', folder: 'Folder settings', 'curl-in': 'Import cURL',
  'curl-out': 'Code', load: 'Load test', catalog: 'API catalog', spec: 'OpenAPI editor',
  flows: 'Flows', settings: 'Settings', cookies: 'Cookies',
};

export interface OpenDialogProps {
  state: AppState;
  tab: Tab;
  store: AppStore;
  work: Workspace;
  native: Commands;
  services: Services;
  copy: (text: string) => Promise<void>;
  // Closes the dialog once what it guards is settled.
  close: () => Promise<void>;
  // Sets what the dialog must settle before it closes.
  setGuard: (check: (() => Promise<boolean>) | null) => void;
}

export function OpenDialog(props: OpenDialogProps) {
  const { state, tab, store, work, native, services, copy, close, setGuard } = props;
  const { live, account, gitHost, runs, spec, imports, confirm } = services;
  if (!state.dialog || (kNeedsFolder.has(state.dialog.kind) && state.dir === null)) return null;
  return (
    <DialogFrame title={dialogTitle(state.dialog)} onClose={() => void close()}>
      {state.dialog.kind === 'rename'
        ? <RenameForm name={state.dialog.entry.name}
                      onRename={(name) => void work.rename(
                        (state.dialog as { entry: Parameters<Workspace['rename']>[0] }).entry, name)} />
        : state.dialog.kind === 'live'
        ? <LiveDialog session={live} dir={state.dir} confirm={confirm} />
        : state.dialog.kind === 'account'
        ? <AccountDialog account={account} native={native} live={live} dir={state.dir}
                         confirm={confirm} />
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
                              confirm={confirm}
                              onChanged={(name) => work.environmentChanged(name)} />
        : state.dialog.kind === 'cookies'
        ? <CookiesDialog native={native} dir={state.dir} onDone={close} />
        : state.dialog.kind === 'settings'
        ? <SettingsDialog native={native} network={state.network} copy={copy} onDone={close}
                          onNetwork={(network) => store.set({ network })} />
        : <p class="muted">This panel comes with a later version of Kestov.</p>}
    </DialogFrame>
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
