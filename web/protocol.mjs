// Writes web/src/records.ts (the records native code and the page exchange) and
// web/src/protocol.ts (the bridge's argument, answer and event types, and the engine's kinds of
// request) from the protocol description desktop/protocol.json. `node protocol.mjs` writes the files; `--check` (run by
// scripts/build-web.sh before the type check) fails when a file in the tree differs, so the
// description and the types never drift apart.

import { readFileSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const descriptionFile = join(here, '..', 'desktop', 'protocol.json');
const protocolFile = join(here, 'src', 'protocol.ts');
const recordsFile = join(here, 'src', 'records.ts');

// Names the generated files define or TypeScript has; every other capitalised name in a type
// must be a record of the description.
const kOwnNames = new Set(['EventName', 'Record']);
// The key of a field list that takes in every field of the record it names.
const kSpread = '...';
const kWidth = 100;

const identifier = /^[A-Za-z_$][\w$]*$/;
const property = (key) => (identifier.test(key) ? key : `'${key}'`);
const header = () => [
  `// Written by web/protocol.mjs from desktop/protocol.json: change the description and run`,
  `// \`node web/protocol.mjs\`, never this file. The build fails while the two differ.`,
];

// `{ a: T; b?: U }` of a field list; its spread, if any, is not among them.
function fieldList(fields) {
  return Object.entries(fields).filter(([key]) => key !== kSpread).map(([key, type]) => {
    const optional = key.endsWith('?');
    const name = optional ? key.slice(0, -1) : key;
    return `${property(name)}${optional ? '?' : ''}: ${type}`;
  });
}

function objectType(fields) {
  const list = fieldList(fields);
  return list.length === 0 ? '{}' : `{ ${list.join('; ')} }`;
}

// A command's arguments: its own keys, joined to the group its spread names.
function argsType(args) {
  const own = fieldList(args);
  const group = args[kSpread];
  if (own.length === 0) return group ?? 'Record<string, never>';
  const object = `{ ${own.join('; ')} }`;
  return group ? `${group} & ${object}` : object;
}

// Comment lines of `about` (a text, or its lines), wrapped at the width.
function comment(about, indent = '') {
  if (about === undefined) return [];
  const words = (Array.isArray(about) ? about.join(' ') : about).split(/\s+/);
  const lines = [];
  let line = `${indent}//`;
  for (const word of words) {
    if (line.length + word.length + 1 > kWidth && line !== `${indent}//`) {
      lines.push(line);
      line = `${indent}//`;
    }
    line += ` ${word}`;
  }
  lines.push(line);
  return lines;
}

// `opening`, the parts joined by "; " and `closing`, over as many lines as the width needs;
// later lines line up with the first part.
function wrapped(opening, parts, closing) {
  const lines = [];
  let line = opening;
  parts.forEach((part, at) => {
    const piece = at < parts.length - 1 ? `${part};` : `${part}${closing}`;
    if (line !== opening && line.length + piece.length + 1 > kWidth) {
      lines.push(line);
      line = ' '.repeat(opening.length);
    }
    line += line.endsWith(' ') ? piece : ` ${piece}`;
  });
  lines.push(line);
  return lines;
}

// The declaration of one record: an alias, an interface or a tagged union.
function declaration(name, record) {
  const lines = comment(record.about);
  if (record.type !== undefined) {
    lines.push(`export type ${name} = ${record.type};`);
    return lines;
  }
  if (record.variants !== undefined) {
    const shared = record.fields ? `${objectType(record.fields)} & (` : '';
    lines.push(`export type ${name} =${shared ? ` ${shared}` : ''}`);
    for (const [tag, fields] of Object.entries(record.variants)) {
      lines.push(...wrapped('  | { ', [`${record.tag}: '${tag}'`, ...fieldList(fields)], ' }'));
    }
    lines[lines.length - 1] += shared ? ');' : ';';
    return lines;
  }
  const base = record.fields[kSpread];
  const opening = `export interface ${name}${base ? ` extends ${base}` : ''}`;
  const list = fieldList(record.fields);
  const one = `${opening} { ${list.join('; ')} }`;
  if (one.length <= kWidth) {
    lines.push(one);
  } else {
    lines.push(`${opening} {`, ...list.map((field) => `  ${field};`), '}');
  }
  return lines;
}

// Every type expression of a record, with where it is written.
function recordTypes(name, record) {
  if (record.type !== undefined) return [[record.type, name]];
  const out = [];
  const add = (fields, where) => {
    for (const [key, type] of Object.entries(fields)) out.push([type, `${where}.${key}`]);
  };
  if (record.fields) add(record.fields, name);
  for (const [tag, fields] of Object.entries(record.variants ?? {})) add(fields, `${name}.${tag}`);
  return out;
}

// Refuses a record whose shape is none of the three, and a spread that names no plain record.
function checkShape(name, record, records) {
  const shapes = [record.type !== undefined, record.fields !== undefined && !record.variants,
                  record.variants !== undefined];
  if (shapes.filter(Boolean).length !== 1) throw new Error(`${name}: not an alias, record or union`);
  if (record.variants !== undefined && typeof record.tag !== 'string') {
    throw new Error(`${name}: a union needs its tag`);
  }
  const spread = record.fields?.[kSpread];
  if (spread !== undefined && (record.variants || !records[spread]?.fields ||
                               records[spread].variants)) {
    throw new Error(`${name}: ${kSpread} must name a record of fields`);
  }
}

// The record names of a type expression, in their order, the names of kOwnNames aside; throws
// on a capitalised name that is no record of the description.
function recordsIn(type, where, records) {
  const names = [];
  for (const [name] of type.matchAll(/\b[A-Z]\w*/g)) {
    if (kOwnNames.has(name)) continue;
    if (!records[name]) throw new Error(`${where}: the type ${name} is no record of the description`);
    names.push(name);
  }
  return names;
}

// The text of records.ts; throws on a type that names no record.
export function renderRecords(description) {
  const records = description.records;
  const lines = [
    ...header(),
    '//',
    '// The records the native side exchanges with the interface, in their JSON forms. Field names',
    '// are the native ones (snake_case where the files use it); tests/desktop/records_test.cpp',
    '// checks what native code writes against the same description, so a renamed key fails there.',
  ];
  for (const [name, record] of Object.entries(records)) {
    checkShape(name, record, records);
    for (const [type, where] of recordTypes(name, record)) recordsIn(type, where, records);
    lines.push('', ...declaration(name, record));
  }
  return [...lines, ''].join('\n');
}

// One `import type` of `names`, wrapped at the width.
function importLine(names, from) {
  const one = `import type { ${names.join(', ')} } from '${from}';`;
  if (one.length <= kWidth) return one;
  const lines = [];
  let line = ' ';
  for (const name of names) {
    if (line.length + name.length + 2 > kWidth) {
      lines.push(line);
      line = ' ';
    }
    line += ` ${name},`;
  }
  lines.push(line);
  return ['import type {', ...lines, `} from '${from}';`].join('\n');
}

// The kinds of request as one constant row each: the kind, its name, its method word or what it
// asks for, and every column, set or not. Throws on a row the engine's table could not hold.
function kindRows(kinds) {
  const columns = Object.keys(kinds.columns);
  const lines = [];
  kinds.rows.forEach((row, at) => {
    if (!identifier.test(row.kind)) throw new Error(`kind ${row.kind}: no name`);
    if ((row.method === undefined) === (row.asks === undefined)) {
      throw new Error(`kind ${row.kind}: a method or what it asks, not both`);
    }
    if ((row.asks === 'any') !== (at === kinds.rows.length - 1)) {
      throw new Error(`kind ${row.kind}: only the last row takes every request`);
    }
    for (const column of row.for) {
      if (!columns.includes(column)) throw new Error(`kind ${row.kind}: no column ${column}`);
    }
    const fields = [`kind: '${row.kind}'`, `name: '${row.name}'`, `method: '${row.method ?? ''}'`,
                    `asks: '${row.asks ?? ''}'`, ...columns.map((c) => `${c}: ${row.for.includes(c)}`)];
    let line = '  {';
    fields.forEach((field, i) => {
      const piece = i < fields.length - 1 ? `${field},` : `${field} },`;
      if (line.length + piece.length + 1 > kWidth) {
        lines.push(line);
        line = '   ';
      }
      line += ` ${piece}`;
    });
    lines.push(line);
  });
  return [
    ...comment(kinds.about),
    'export const kKinds = [',
    ...lines,
    '] as const;',
    '// The columns, each a use of a request that a kind is taken for or refused.',
    'export const kKindColumns = [',
    ...Object.entries(kinds.columns).map(([column, about]) => `  '${column}', // ${about}`),
    '] as const;',
  ];
}

// The text of protocol.ts.
export function render(description) {
  const records = description.records;
  const used = new Set();
  const use = (type, where) => {
    for (const name of recordsIn(type, where, records)) used.add(name);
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
  const names = (rows) => rows.map((row) => `  '${row.name}',`);
  const table = description.commands.filter((c) => c.kind === 'sync' || c.kind === 'task');
  const shell = description.commands.filter((c) => c.kind === 'event' || c.kind === 'dialog');
  return [
    ...header(),
    '',
    importLine([...used].sort(), './records'),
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
    ...kindRows(description.kinds),
    '',
  ].join('\n');
}

const run = process.argv[1] && fileURLToPath(import.meta.url) === process.argv[1];
if (run) {
  const description = JSON.parse(readFileSync(descriptionFile, 'utf8'));
  const files = [[recordsFile, renderRecords(description)], [protocolFile, render(description)]];
  if (process.argv.includes('--check')) {
    let stale = false;
    for (const [file, text] of files) {
      let current = '';
      try { current = readFileSync(file, 'utf8'); } catch { /* a missing file differs */ }
      if (current === text) continue;
      const name = file.slice(join(here, '..').length + 1);
      console.error(`error: ${name} differs from desktop/protocol.json; run node web/protocol.mjs`);
      stale = true;
    }
    if (stale) process.exit(1);
  } else {
    for (const [file, text] of files) writeFileSync(file, text);
  }
}
