// The collection run dialog without its view: the folder choices, the labels of the data file
// and of each item, and the run and report actions. A new run clears the last report first,
// so a failed run never shows the one before it.

import { errorText, type Commands } from '../bridge';
import type { Entry, Item, Report } from '../records';
import { approvalsForPaths, inFolder, kNotStarted, type ApprovalNative, type RunHost } from './host';

export type RunNative = Pick<Commands, 'run' | 'writeReport'> & ApprovalNative;

export const kDataTitle = 'Choose a data file';
export const kDataFilter = { name: 'CSV or JSON', extensions: ['csv', 'json'] };
export const kReportTitle = 'Save the report';
export const kReportFilter = { name: 'HTML or JUnit XML', extensions: ['html', 'xml'] };

// The folders that directly hold a saved request, each once, in plain text order.
export function subFolders(listing: Entry[]): string[] {
  const folders = new Set<string>();
  for (const { path } of listing) {
    const cut = path.lastIndexOf('/');
    if (cut > 0) folders.add(path.slice(0, cut));
  }
  return [...folders].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0));
}

// The last part of a path written with either slash.
export function fileName(path: string): string {
  return path.slice(Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\')) + 1);
}

export const envPhrase = (env: string | null) =>
  (env === null ? 'no environment' : `the “${env}” environment`);

export const runHint = (env: string | null) =>
  `Runs the saved requests with ${envPhrase(env)}. Scripts run too, so only run collections you trust.`;

// The small text after an item's name: its status (or that none came) and its time.
export function itemFigures(item: Pick<Item, 'status' | 'time_ms'>): string {
  return `${item.status === null ? 'no response' : item.status} · ${item.time_ms} ms`;
}

// The row number shown before an item, only when the run read a data file.
export const rowLabel = (item: Item, withData: boolean) => (withData ? `#${item.iteration + 1} ` : '');

export interface RunView {
  folder: string;
  dataFile: string | null;
  report: Report | null;
  // Whether the shown report came from a run with a data file.
  withData: boolean;
  running: boolean;
  error: string;
}

export class RunDialog {
  view: RunView = { folder: '', dataFile: null, report: null, withData: false, running: false, error: '' };

  constructor(private native: RunNative, private host: RunHost,
              private onChange: (view: RunView) => void = () => {}) {}

  set(part: Partial<RunView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  async chooseData() {
    const file = await this.host.chooseFile(kDataTitle, kDataFilter);
    if (file !== null) this.set({ dataFile: file });
  }

  async run() {
    const dir = this.host.dir();
    if (dir === null || this.view.running) return;
    const folder = this.view.folder === '' ? null : this.view.folder;
    const dataFile = this.view.dataFile;
    this.set({ running: true, error: '', report: null });
    try {
      const paths = inFolder(this.host.listing(), folder).map((e) => e.path);
      const approved = await approvalsForPaths(this.native, this.host, paths);
      if (approved === null) throw kNotStarted;
      const answer = await this.native.run({
        dir, folder, env: this.host.env(), globals: this.host.globals(), changes: this.host.changes(),
        dataFile, approved,
      });
      this.host.merge(answer.changes);
      this.set({ report: answer.report, withData: dataFile !== null });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
    this.set({ running: false });
  }

  async saveReport() {
    const { report } = this.view;
    if (report === null) return;
    const file = await this.host.chooseSave(kReportTitle, 'report.html', kReportFilter);
    if (file === null) return;
    try {
      await this.native.writeReport(file, report);
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
  }
}
