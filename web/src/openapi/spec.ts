// The OpenAPI editor without its view: the starter text, the check that runs a while after the
// last edit, and the open, start-from-folder, save and create-requests actions. Dirty means
// the text differs from what was last opened or saved.

import { errorText, type Commands } from '../bridge';
import type { FileFilter } from '../records';

export const kStarter = `openapi: 3.0.3
info:
  title: My API
  version: 1.0.0
paths:
  /health:
    get:
      summary: Health check
      responses:
        "200":
          description: OK
`;

export const kCheckDelayMs = 300;
export const kFilter: FileFilter = { name: 'OpenAPI', extensions: ['yaml', 'yml', 'json'] };
export const kOpenTitle = 'Open an OpenAPI file';
export const kSaveTitle = 'Save the description';
export const kDiscard = 'Discard the unsaved changes?';

export interface Check { title?: string; problems: string[]; warnings: string[]; operations: string[] }

// Runs `action` once `delayMs` after the last `poke`; each poke restarts the wait.
export class Debounce {
  private timer: unknown = null;
  constructor(private action: () => void, private delayMs: number,
              // Called as plain functions: the browser's timers refuse another `this`.
              private timers: { set: (f: () => void, ms: number) => unknown; clear: (t: unknown) => void } =
                { set: (f, ms) => setTimeout(f, ms), clear: (t) => clearTimeout(t as number) }) {}
  poke() {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = this.timers.set(() => { this.timer = null; this.action(); }, this.delayMs);
  }
  cancel() {
    if (this.timer !== null) this.timers.clear(this.timer);
    this.timer = null;
  }
}

const plural = (n: number, word: string) => `${n} ${word}${n === 1 ? '' : 's'}`;

export function headline(check: Check): { text: string; good: boolean } {
  if (check.problems.length > 0) return { text: plural(check.problems.length, 'problem'), good: false };
  return { text: `Valid · ${plural(check.operations.length, 'operation')}`, good: true };
}

export type SpecNative = Pick<Commands, 'openapiCheck' | 'openapiRead' | 'openapiWrite' | 'openapiFromFolder'>;

export interface SpecHost {
  dir(): string | null;
  confirm(message: string): Promise<boolean>;
  chooseFile(title: string, filter: FileFilter): Promise<string | null>;
  chooseSave(title: string, proposed: string, filter: FileFilter): Promise<string | null>;
  // Imports a saved description into the open folder, as the import dialog does.
  importFile(file: string): Promise<void>;
  close(): void;
}

export interface SpecView {
  text: string;
  saved: string;
  file: string | null;
  check: Check | null;
  message: string;
}

export const dirty = (view: SpecView) => view.text !== view.saved;

export const fileLabel = (view: SpecView) => `${view.file ?? 'Not saved yet'}${dirty(view) ? ' •' : ''}`;

// Creating requests needs a folder and a last check that found operations.
export const canCreate = (view: SpecView, dir: string | null) =>
  dir !== null && view.check !== null && view.check.operations.length > 0;

export class SpecEditor {
  view: SpecView = { text: kStarter, saved: kStarter, file: null, check: null, message: '' };
  private checks: Debounce;
  // Answers of checks of older texts arrive late; only the newest one counts.
  private asked = 0;

  constructor(private native: SpecNative, private host: SpecHost,
              private onChange: (view: SpecView) => void = () => {},
              delayMs = kCheckDelayMs) {
    this.checks = new Debounce(() => void this.check(), delayMs);
  }

  set(part: Partial<SpecView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  // The opening counts as an edit.
  open() { this.checks.poke(); }
  dispose() { this.checks.cancel(); }

  edit(text: string) {
    this.set({ text });
    this.checks.poke();
  }

  private async check() {
    const ticket = ++this.asked;
    try {
      const check = await this.native.openapiCheck(this.view.text);
      if (ticket === this.asked) this.set({ check });
    } catch (failure) {
      if (ticket === this.asked) this.set({ message: errorText(failure) });
    }
  }

  async mayDiscard(): Promise<boolean> {
    return !dirty(this.view) || this.host.confirm(kDiscard);
  }

  async openFile() {
    if (!(await this.mayDiscard())) return;
    try {
      const file = await this.host.chooseFile(kOpenTitle, kFilter);
      if (file === null) return;
      const text = await this.native.openapiRead(file);
      this.set({ file, text, saved: text, message: '' });
      this.checks.poke();
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
  }

  async fromFolder() {
    const dir = this.host.dir();
    if (dir === null || !(await this.mayDiscard())) return;
    try {
      const text = await this.native.openapiFromFolder(dir);
      this.set({ file: null, text, saved: '' });
      this.checks.poke();
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
  }

  // The written file, or null when nothing was written.
  async save(): Promise<string | null> {
    try {
      const target = this.view.file ?? await this.host.chooseSave(kSaveTitle, 'openapi.yaml', kFilter);
      if (target === null) return null;
      const { text } = this.view;
      await this.native.openapiWrite(target, text);
      this.set({ file: target, saved: text, message: `Saved ${target}` });
      return target;
    } catch (failure) {
      this.set({ message: errorText(failure) });
      return null;
    }
  }

  async saveAndCreate() {
    if (!canCreate(this.view, this.host.dir())) return;
    const file = await this.save();
    if (file === null) return;
    try {
      await this.host.importFile(file);
      this.host.close();
    } catch (failure) {
      this.set({ message: errorText(failure) });
    }
  }
}
