// Writes web/src/protocol.ts, the bridge's argument, answer and event types, from the protocol
// description desktop/protocol.json. `node protocol.mjs` writes the file; `--check` (run by
// scripts/build-web.sh before the type check) fails when the file in the tree differs, so the
// description and the types never drift apart.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const descriptionFile = join(here, '..', 'desktop', 'protocol.json');
const typesFile = join(here, 'src', 'protocol.ts');

// Names the generated file defines or TypeScript has; every other capitalised name in a type
// must be one the description's `modules` export.
const kOwnNames = new Set(['EventName', 'Record']);

const identifier = /^[A-Za-z_$][\w$]*$/;
const property = (key) => (identifier.test(key) ? key : `'${key}'`);

function argsType(args) {
  const keys = Object.entries(args);
  if (keys.length === 0) return 'Record<string, never>';
  const fields = keys.map(([key, type]) => {
    const optional = key.endsWith('?');
    const name = optional ? key.slice(0, -1) : key;
    return `${property(name)}${optional ? '?' : ''}: ${type}`;
  });
  return `{ ${fields.join('; ')} }`;
}

// One `import type` of `names`, wrapped at 100 columns.
function importLine(names, from) {
  const one = `import type { ${names.join(', ')} } from '${from}';`;
  if (one.length <= 100) return one;
  const lines = [];
  let line = ' ';
  for (const name of names) {
    if (line.length + name.length + 2 > 100) {
      lines.push(line);
      line = ' ';
    }
    line += ` ${name},`;
  }
  lines.push(line);
  return ['import type {', ...lines, `} from '${from}';`].join('\n');
}

export function render(description) {
  const sources = new Map();
  for (const [module, names] of Object.entries(description.modules)) {
    for (const name of names) sources.set(name, module);
  }
  const used = new Map();
  const use = (type, where) => {
    for (const [name] of type.matchAll(/\b[A-Z]\w*/g)) {
      if (kOwnNames.has(name)) continue;
      const module = sources.get(name);
      if (!module) throw new Error(`${where}: the type ${name} is in no module of the description`);
      if (!used.has(module)) used.set(module, new Set());
      used.get(module).add(name);
    }
  };
  const kinds = new Set(['sync', 'task', 'event', 'dialog']);
  const commands = description.commands.map((command) => {
    if (!kinds.has(command.kind)) throw new Error(`${command.name}: unknown kind ${command.kind}`);
    for (const [key, type] of Object.entries(command.args)) use(type, `${command.name}.${key}`);
    use(command.answer, `${command.name} answer`);
    return `  ${property(command.name)}: { args: ${argsType(command.args)}; answer: ${command.answer} };`;
  });
  const events = description.events.map((event) => {
    use(event.payload, `event ${event.name}`);
    return `  ${property(event.name)}: ${event.payload};`;
  });
  const imports = [...used].sort(([a], [b]) => a.localeCompare(b)).map(
    ([module, names]) => importLine([...names].sort(), `./${module}`));
  const names = (rows) => rows.map((row) => `  '${row.name}',`);
  const table = description.commands.filter((c) => c.kind === 'sync' || c.kind === 'task');
  const shell = description.commands.filter((c) => c.kind === 'event' || c.kind === 'dialog');
  return [
    '// Written by web/protocol.mjs from desktop/protocol.json: change the description and run',
    '// `node web/protocol.mjs`, never this file. The build fails while the two differ.',
    '',
    ...imports,
    '',
    '// The payload of each event native code sends.',
    'export interface Events {',
    ...events,
    '}',
    'export type EventName = keyof Events;',
    '',
    '// Every command the page can call: the object of its arguments and the value it answers.',
    'export interface Protocol {',
    ...commands,
    '}',
    'export type CommandName = keyof Protocol;',
    '',
    "// The dispatcher table's commands, in its order.",
    'export const kTableCommands = [',
    ...names(table),
    '] as const;',
    '// The commands the window answers before the table: event subscriptions and dialogs.',
    'export const kShellCommands = [',
    ...names(shell),
    '] as const;',
    'export const kEventNames = [',
    ...names(description.events),
    '] as const;',
    '',
  ].join('\n');
}

const run = process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1];
if (run) {
  const text = render(JSON.parse(readFileSync(descriptionFile, 'utf8')));
  if (process.argv.includes('--check')) {
    let current = '';
    try { current = readFileSync(typesFile, 'utf8'); } catch { /* a missing file differs */ }
    if (current !== text) {
      console.error('error: web/src/protocol.ts differs from desktop/protocol.json; ' +
                    'run node web/protocol.mjs');
      process.exit(1);
    }
  } else {
    writeFileSync(typesFile, text);
  }
}
