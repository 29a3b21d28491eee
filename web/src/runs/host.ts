// What the run, flow and load dialogs need of the window around them, read afresh at every
// use, and the approvals they settle before anything is sent: a file from outside the folder
// going to a server, or a local program an MCP request starts, is asked about once and then
// remembered in the stored approval keys, the same keys a single send uses. They are asked in
// the window's approval prompt, the one a single send shows, so "Allow" needs a real press.

import type { Commands, PathContext } from '../bridge';
import { kindOf } from '../kinds';
import type { Approval, Changes, Entry, FileFilter, Request } from '../records';
import type { Asked } from '../state';

export interface RunHost {
  dir(): string | null;
  env(): string | null;
  listing(): Entry[];
  globals(): Record<string, string>;
  changes(): Changes;
  approved(): string[];
  // Adds keys the user allowed to the stored list.
  allow(keys: string[]): void;
  merge(changes: Changes): void;
  // The active tab's send context with its request as edited and its path: the commands it goes
  // to apply the folder settings themselves.
  context(): Promise<PathContext>;
  // An OK/Cancel box; true only for OK.
  confirm(message: string, title?: string): Promise<boolean>;
  // The approval prompt; true only when "Allow" was pressed.
  ask(prompt: Asked): Promise<boolean>;
  // Native file choosers: the chosen path, or null when cancelled.
  chooseFile(title: string, filter: FileFilter): Promise<string | null>;
  chooseSave(title: string, proposed: string, filter: FileFilter): Promise<string | null>;
}

export type ApprovalNative = Pick<Commands, 'load' | 'uploads' | 'mcpLaunch'>;

export const kNotStarted = 'Not started.';
// Requests read at once while looking for approvals a run needs.
export const kApprovalReads = 32;

// Only these requests can need an approval; the others are never asked about.
export function mayNeedApproval(request: Request): boolean {
  return kindOf(request) === 'Mcp' || (request.form ?? []).length > 0 ||
    (request.body_file ?? '') !== '';
}

// The approval keys to send with the completed request, or null when the user refused one.
export async function approvalsFor(native: ApprovalNative, host: RunHost,
                                   context: PathContext): Promise<string[] | null> {
  return approvalsForAll(native, host, [context]);
}

// The same over several requests (a run, a flow): one prompt for every upload still to allow,
// and one per program to start.
export async function approvalsForAll(native: ApprovalNative, host: RunHost,
                                      contexts: PathContext[]): Promise<string[] | null> {
  const stored = new Set(host.approved());
  const noted: string[] = [];
  const uploads: Approval[] = [];
  for (const context of contexts.filter((c) => mayNeedApproval(c.request))) {
    if (kindOf(context.request) === 'Mcp') {
      const launch = await native.mcpLaunch(context);
      if (launch !== null && !stored.has(launch.key) && !noted.includes(launch.key)) {
        if (!(await host.ask({ kind: 'launch', launch }))) return null;
        noted.push(launch.key);
      }
    }
    const form = (context.request.form ?? []).length > 0;
    if (form || (context.request.body_file ?? '') !== '') {
      for (const upload of await native.uploads(context)) {
        if (!stored.has(upload.key) && !uploads.some((u) => u.key === upload.key)) uploads.push(upload);
      }
    }
  }
  if (uploads.length > 0) {
    if (!(await host.ask({ kind: 'uploads', uploads }))) return null;
    noted.push(...uploads.map((u) => u.key));
  }
  if (noted.length > 0) host.allow(noted);
  return host.approved();
}

// The saved requests a run of `folder` (null: every request) sends.
export function inFolder(listing: Entry[], folder: string | null): Entry[] {
  if (folder === null || folder === '') return listing;
  return listing.filter((e) => e.path.startsWith(`${folder}/`));
}

// The saved requests read for approvals, by the listing they were read under: every save,
// refresh or outside change brings a new listing, so a request is read again once it may have
// changed, and a second run of an unchanged folder reads nothing.
const kRead = new WeakMap<Entry[], Map<string, Request | null>>();

// Reads the saved requests at `paths`, completes those that may need an approval and settles
// them; a request that cannot be read is left to the run, which reports it.
export async function approvalsForPaths(native: ApprovalNative, host: RunHost,
                                        paths: string[]): Promise<string[] | null> {
  const dir = host.dir();
  if (dir === null) return host.approved();
  const listing = host.listing();
  const read = kRead.get(listing) ?? new Map<string, Request | null>();
  kRead.set(listing, read);
  const contexts: PathContext[] = [];
  const queue = [...new Set(paths)];
  const reader = async () => {
    for (let path = queue.shift(); path !== undefined; path = queue.shift()) {
      let request = read.get(path);
      if (request === undefined) {
        request = await native.load(dir, path).catch(() => null);
        read.set(path, request);
      }
      if (request === null || !mayNeedApproval(request)) continue;
      // The approvals apply the folder settings above `path` themselves; a settings file they
      // cannot read is their answer, shown like any other failure.
      contexts.push({ request, globals: host.globals(), changes: host.changes(), dir,
                      env: host.env(), path });
    }
  };
  await Promise.all(Array.from({ length: kApprovalReads }, reader));
  return approvalsForAll(native, host, contexts);
}
