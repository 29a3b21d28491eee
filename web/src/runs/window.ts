// The run and OpenAPI dialogs' hosts, built from the window's store, workspace and bridge.

import { dialogs, type Bridge, type Commands } from '../bridge';
import type { SpecHost } from '../openapi/spec';
import type { Ask } from '../send/sender';
import type { AppStore } from '../state';
import { addApproval } from '../storage';
import { globalsOf } from '../tabs/vars';
import type { Workspace } from '../workspace';
import type { RunHost } from './host';

// `ask` shows the window's approval prompt, the same one a single send waits on.
export function runHost(store: AppStore, work: Workspace, bridge: Bridge, ask: Ask): RunHost {
  const boxes = dialogs(bridge);
  const chosen = (answer: unknown) => (typeof answer === 'string' && answer !== '' ? answer : null);
  return {
    dir: () => store.get().dir,
    env: () => work.env(),
    listing: () => store.get().listing,
    globals: () => globalsOf(store.get().vars),
    changes: () => work.changes(),
    approved: () => store.get().approved,
    allow: (keys) => store.set((s) => ({ approved: keys.reduce(addApproval, s.approved) })),
    merge: (changes) => work.mergeChanges(changes),
    context: async () => work.sendContext(),
    confirm: (message, title = 'Kestov') => boxes.confirm(message, { title }),
    ask,
    chooseFile: async (title, filter) =>
      chosen(await boxes.open({ title, filters: [filter] }).catch(() => null)),
    chooseSave: async (title, proposed, filter) =>
      chosen(await boxes.save({ title, defaultPath: proposed, filters: [filter] }).catch(() => null)),
  };
}

const importedNote = (name: string, count: number) =>
  (count !== 0 ? `Imported ${count} requests from “${name}”.` : `Imported “${name}”.`);

export function specHost(store: AppStore, work: Workspace, native: Commands, runs: RunHost): SpecHost {
  return {
    dir: () => store.get().dir,
    confirm: (message) => runs.confirm(message),
    chooseFile: runs.chooseFile,
    chooseSave: runs.chooseSave,
    importFile: async (file) => {
      const dir = store.get().dir;
      if (dir === null) return;
      const summary = await native.importOpenapi(file, dir);
      await work.refresh();
      const { vars } = store.get();
      const added = summary.variables.filter(([key]) => !vars.some((v) => v.key === key))
        .map(([key, value]) => ({ key, value }));
      store.set({ vars: [...vars, ...added], notes: [importedNote(summary.name, summary.count), ...summary.warnings] });
    },
    close: () => store.set({ dialog: null }),
  };
}
