// Global variables, the environment choice and the script-set values of the session: what the
// send context is built from.

import type { ChangeMap, Changes, Environment } from '../records';
import type { Global } from '../storage';

// The globals as one object: blank names skipped, a later entry winning over an earlier one.
export function globalsOf(vars: Global[]): Record<string, string> {
  const out: Record<string, string> = {};
  for (const { key, value } of vars) if (key !== '') out[key] = value;
  return out;
}

// The chosen environment: the stored name for the folder when the folder still has it.
export function chosenEnv(choice: Record<string, string>, dir: string | null,
                          environments: Environment[]): string | null {
  if (dir === null) return null;
  const name = choice[dir];
  return name && environments.some((e) => e.name === name) ? name : null;
}

export function choose(choice: Record<string, string>, dir: string, name: string | null) {
  return { ...choice, [dir]: name ?? '' };
}

// Script-set values: one global map, one map per (folder, environment) pair.
export interface ScriptValues { globals: ChangeMap; byPair: Record<string, ChangeMap> }

export const pairKey = (dir: string | null, env: string | null) =>
  JSON.stringify([dir ?? '', env ?? '']);

export function changesFor(values: ScriptValues, dir: string | null, env: string | null): Changes {
  return { globals: values.globals, environment: values.byPair[pairKey(dir, env)] ?? {} };
}

export function mergeChanges(values: ScriptValues, dir: string | null, env: string | null,
                             answered: Changes): ScriptValues {
  const key = pairKey(dir, env);
  return {
    globals: { ...values.globals, ...answered.globals },
    byPair: { ...values.byPair, [key]: { ...values.byPair[key], ...answered.environment } },
  };
}

export function forget(values: ScriptValues, dir: string | null, env: string | null): ScriptValues {
  return { globals: {}, byPair: { ...values.byPair, [pairKey(dir, env)]: {} } };
}
