// The flows the import dialog starts: importing a file of a kind into the open folder (asking
// for one when none is open), the Postman export and the cURL import. Failures of imports and
// exports go to the error banner; a chooser that answers nothing ends the flow silently.

import { errorText, type Commands } from '../bridge';
import type { ImportSummary, Request } from '../records';
import type { AppStore } from '../state';
import { newRequest, newTab, openTab } from '../tabs/tabs';
import { kChooseFolderTitle, type Workspace } from '../workspace';
import { importVariables, kImportChoosers, summaryLine, type Chooser, type ImportKind } from './rules';

export interface Choosers {
  open(options: Chooser): Promise<string | null>;
  save(options: { title: string; defaultPath: string }): Promise<string | null>;
  chooseFolder(title: string): Promise<string | null>;
}

export class Imports {
  constructor(private store: AppStore, private native: Commands, private work: Workspace,
              private choose: Choosers) {}

  private get state() { return this.store.get(); }

  private command(kind: ImportKind): (file: string, dir: string) => Promise<ImportSummary> {
    switch (kind) {
      case 'postman': return this.native.importPostman;
      case 'openapi': return this.native.importOpenapi;
      case 'other':
      case 'bruno': return this.native.importAny;
      default: { const never: never = kind; return never; }
    }
  }

  async importKind(kind: ImportKind) {
    const file = await this.choose.open(kImportChoosers[kind]).catch(() => null);
    if (typeof file !== 'string') return;
    await this.importInto(kind, file);
  }

  // Also where the OpenAPI editor hands its file.
  async importInto(kind: ImportKind, file: string) {
    const opened = this.state.dir;
    const dir = opened ?? await this.choose.chooseFolder(kChooseFolderTitle);
    if (dir === null) return;
    try {
      const summary = await this.command(kind)(file, dir);
      if (opened === null && this.state.dir === null) this.store.set({ dir });
      if (this.state.dir === dir) await this.work.refresh();
      const { vars, notes } = importVariables(this.state.vars, summary.variables);
      this.store.set({ vars, notes: [summaryLine(summary), ...summary.warnings, ...notes] });
    } catch (failure) {
      this.store.set({ error: errorText(failure) });
    }
  }

  async exportPostman() {
    const { dir } = this.state;
    if (dir === null) return;
    const file = await this.choose.save({ title: 'Export as a Postman collection',
                                          defaultPath: 'collection.postman_collection.json' })
      .catch(() => null);
    if (typeof file !== 'string') return;
    try {
      const warnings = await this.native.exportPostman(dir, file);
      this.store.set({ notes: [`Exported to ${file}`, ...warnings] });
    } catch (failure) {
      this.store.set({ error: errorText(failure) });
    }
  }

  // Opens the imported request in a new unsaved tab; a failure is the caller's to show.
  async importCurl(command: string) {
    const { request, warnings } = await this.native.importCurl(command);
    const tab = { ...newTab({ ...newRequest(), ...request } as Request), dirty: true };
    this.store.set({ strip: openTab(this.state.strip, tab), notes: warnings, dialog: null });
  }
}
