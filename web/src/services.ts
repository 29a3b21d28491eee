// What the window makes once and keeps for its life: the sender, the import actions, the team
// account, the live session and the hosts the git, run and OpenAPI dialogs read the window
// through. Each reads the store and the workspace as they are at the time of the call.

import { Bridge, dialogs, type Commands } from './bridge';
import { Imports } from './dialogs/imports';
import { EditorOps } from './editor/ops';
import { LiveSession } from './live/session';
import type { SpecHost } from './openapi/spec';
import type { RunHost } from './runs/host';
import { runHost, specHost } from './runs/window';
import { Sender } from './send/sender';
import { addLiveNote } from './shell/notes';
import type { AppStore } from './state';
import { Account } from './team/account';
import type { GitHost } from './team/git';
import type { Workspace } from './workspace';

export interface Services {
  sender: Sender;
  imports: Imports;
  account: Account;
  live: LiveSession;
  gitHost: GitHost;
  runs: RunHost;
  spec: SpecHost;
  editorOps: EditorOps;
  // Asks a yes-or-no question in the window's own box.
  confirm: (message: string) => Promise<boolean>;
}

export function windowServices(bridge: Bridge, store: AppStore, work: Workspace,
                               native: Commands): Services {
  const boxes = dialogs(bridge);
  const sender = new Sender(store, native, work);
  const imports = new Imports(store, native, work, dialogs(bridge));
  const account = new Account(native, localStorage);
  const live = new LiveSession(bridge, native, localStorage, {
    dir: () => store.get().dir,
    changed: (paths, by) => void work.applyOutside(paths, by),
    note: (text) => store.set((s) => ({ notes: addLiveNote(s.notes, text) })),
  });
  // What the git dialog reads of the window, always as it is now.
  const gitHost: GitHost = {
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
  const runs = runHost(store, work, bridge, sender.ask);
  const spec = specHost(store, work, native, runs);
  const editorOps = new EditorOps(store, native, work, dialogs(bridge),
                                  (context) => sender.approvals(context));
  const confirm = (message: string) => dialogs(bridge).confirm(message, { title: 'Kestov' });
  return { sender, imports, account, live, gitHost, runs, spec, editorOps, confirm };
}
