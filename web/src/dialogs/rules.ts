// The rules behind the request window's dialogs: import summaries and where imported
// variables go, the kestov install line, code languages and the approval prompt's texts.

import type { FileFilter, ImportSummary, Launch } from '../records';
import type { Global } from '../storage';
import { isSecretName } from '../send/secrets';

export const kLanguages: [string, string][] = [
  ['curl', 'cURL'], ['javascript', 'JavaScript (fetch)'], ['python', 'Python (requests)'],
  ['go', 'Go'], ['php', 'PHP'], ['http', 'HTTP'],
];

export type ImportKind = 'postman' | 'openapi' | 'other' | 'bruno';

export interface Chooser {
  title: string;
  directory?: boolean;
  filters?: FileFilter[];
}

export const kImportChoosers: Record<ImportKind, Chooser> = {
  postman: { title: 'Choose a Postman collection export',
             filters: [{ name: 'Postman collection', extensions: ['json'] }] },
  openapi: { title: 'Choose an OpenAPI or Swagger file',
             filters: [{ name: 'OpenAPI', extensions: ['json', 'yaml', 'yml'] }] },
  other: { title: 'Choose an Insomnia, HAR or Postman environment file',
           filters: [{ name: 'Exports', extensions: ['json', 'yaml', 'yml', 'har'] }] },
  bruno: { title: 'Choose a Bruno collection folder', directory: true },
};

export function summaryLine(summary: ImportSummary): string {
  return summary.count !== 0
    ? `Imported ${summary.count} requests from “${summary.name}”.`
    : `Imported “${summary.name}”.`;
}

// The import leaves a secret's place holder where it took the value out.
const kTakenOut = '<redacted>';

// Global variables live unencrypted in local storage, so an imported variable that looks
// secret (by its name, or because the import already moved its value to the keychain) is not
// added to them; the notes say what became of each. Names already global stay as they are.
export function importVariables(vars: Global[], imported: [string, string][]):
    { vars: Global[]; notes: string[] } {
  const known = new Set(vars.map((v) => v.key));
  const added: Global[] = [];
  const moved: string[] = [];
  const leftOut: string[] = [];
  for (const [key, value] of imported) {
    if (known.has(key)) continue;
    known.add(key);
    if (value === kTakenOut) moved.push(key);
    else if (isSecretName(key)) leftOut.push(key);
    else added.push({ key, value });
  }
  const notes: string[] = [];
  if (moved.length > 0) {
    notes.push(`Not added to the global variables: ${moved.join(', ')}. ` +
               'Their values went to your keychain with the environment the import made.');
  }
  if (leftOut.length > 0) {
    notes.push(`Not added to the global variables, which are stored unencrypted: ` +
               `${leftOut.join(', ')}. Add them as secret values under Environments.`);
  }
  return { vars: added.length > 0 ? [...vars, ...added] : vars, notes };
}

// The line that links the bundled program into the PATH.
export function installLine(path: string): string {
  if (path.endsWith('.exe')) return `"${path}" help`;
  return `sudo ln -sf '${path.replaceAll("'", "'\\''")}' /usr/local/bin/kestov`;
}

export function launchCommand(launch: Launch): string {
  return launch.command.join(' ');
}

export function launchVariables(launch: Launch): string[] {
  return launch.env.map(([name, value]) => `${name}=${isSecretName(name) ? '(hidden)' : value}`);
}
