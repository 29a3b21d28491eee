// Test doubles shared by the run dialogs' unit tests: native commands answering from a table
// with every call recorded, and a window host whose approvals and confirmations are scripted.

import type { Entry } from '../records';
import type { Asked } from '../state';
import type { RunHost } from './host';

export type Table = Record<string, (...args: any[]) => Promise<any>>;

export function fakeNative<T>(table: Table, calls: string[]): T {
  return new Proxy({}, {
    get: (_t, name: string) => (...args: unknown[]) => {
      calls.push(`${name}(${args.map((a) => JSON.stringify(a)).join(',')})`);
      return table[name] ? table[name](...args) : Promise.reject(`no ${name}`);
    },
  }) as T;
}

// `asked` holds the OK/Cancel messages and `prompts` the approval prompts, both answered in
// turn from `answers`.
export function fakeHost(listing: Entry[], answers: boolean[] = [], over: Partial<RunHost> = {}) {
  const asked: string[] = [];
  const prompts: Asked[] = [];
  let approved: string[] = ['old'];
  const host: RunHost = {
    dir: () => '/c', env: () => null, listing: () => listing, globals: () => ({ g: '1' }),
    changes: () => ({ environment: {}, globals: {} }), approved: () => approved,
    allow: (keys) => { approved = [...approved, ...keys]; },
    merge: () => {},
    context: async () => ({ request: { name: 'r', method: 'GET', url: 'http://x' }, globals: {},
                            changes: { environment: {}, globals: {} }, dir: '/c', env: null }),
    confirm: async (message) => { asked.push(message); return answers.shift() ?? false; },
    ask: async (prompt) => { prompts.push(prompt); return answers.shift() ?? false; },
    chooseFile: async () => null, chooseSave: async () => null,
    ...over,
  };
  return { host, asked, prompts, approved: () => approved };
}
