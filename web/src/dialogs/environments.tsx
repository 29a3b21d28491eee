// The environments editor: pick an environment (or a new one), edit its name and variables,
// save or delete it. Secret values are sent as typed; a blank one keeps what the keychain
// holds, which is the save command's rule.

import { useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import type { Environment, Variable } from '../records';

const kNew = '';

const copyOf = (env: Environment | undefined): Environment =>
  env ? { name: env.name, variables: env.variables.map((v) => ({ ...v })) }
      : { name: '', variables: [] };

export function EnvironmentsDialog({ native, dir, environments, name, confirm, onChanged }: {
  native: Commands; dir: string; environments: Environment[]; name: string | null;
  confirm: (message: string) => Promise<boolean>; onChanged: (name: string | null) => void;
}) {
  const start = environments.find((e) => e.name === name);
  const [chosen, setChosen] = useState(start ? start.name : kNew);
  const [edited, setEdited] = useState<Environment>(copyOf(start));
  const [failure, setFailure] = useState('');
  const saved = environments.find((e) => e.name === chosen);
  const choose = (value: string) => {
    setChosen(value);
    setEdited(copyOf(environments.find((e) => e.name === value)));
    setFailure('');
  };
  const setVar = (at: number, fields: Partial<Variable>) =>
    setEdited({ ...edited, variables: edited.variables.map((v, i) => (i === at ? { ...v, ...fields } : v)) });
  const storedSecret = (key: string) =>
    saved?.variables.some((v) => v.secret && v.key === key) ?? false;

  const save = async () => {
    try {
      await native.saveEnvironment(dir, { ...edited, name: edited.name.trim() }, saved ? saved.name : null);
      onChanged(edited.name.trim());
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  const remove = async () => {
    if (!saved) return;
    if (!(await confirm(`Delete the “${saved.name}” environment and its secrets?`))) return;
    try {
      await native.deleteEnvironment(dir, saved.name);
      onChanged(null);
    } catch (e) {
      setFailure(errorText(e));
    }
  };
  return (
    <div class="stack">
      <select aria-label="Environment to edit" value={chosen}
              onChange={(e) => choose((e.target as HTMLSelectElement).value)}>
        <option value={kNew}>New environment…</option>
        {environments.map((e) => <option value={e.name}>{e.name}</option>)}
      </select>
      <input aria-label="Environment name" placeholder="Name, for example dev" value={edited.name}
             spellcheck={false} onInput={(e) => setEdited({ ...edited, name: (e.target as HTMLInputElement).value })} />
      {edited.variables.map((v, at) => (
        <div class="var-row">
          <input aria-label="Variable name" placeholder="name" value={v.key} spellcheck={false}
                 onInput={(e) => setVar(at, { key: (e.target as HTMLInputElement).value })} />
          <ValueField secret={!!v.secret} value={v.value ?? ''}
                      placeholder={v.secret && storedSecret(v.key) ? 'stored: blank keeps it' : 'value'}
                      onInput={(value) => setVar(at, { value })} />
          <label class="check"><input type="checkbox" checked={!!v.secret}
                 onChange={(e) => setVar(at, { secret: (e.target as HTMLInputElement).checked })} />secret</label>
          <button title="Remove variable"
                  onClick={() => setEdited({
                    ...edited, variables: edited.variables.filter((_, i) => i !== at) })}>✕</button>
        </div>
      ))}
      <p class="muted">
        Secret values go to your keychain. Everything else is saved in the folder for your team.
      </p>
      {failure && <p class="bad" role="alert">{failure}</p>}
      <div class="dialog-buttons">
        <button onClick={() => setEdited({ ...edited, variables: [...edited.variables,
                                                                  { key: '', value: '', secret: false }] })}>
          Add variable</button>
        {saved && <button onClick={() => void remove()}>Delete</button>}
        <button class="solid" disabled={edited.name.trim() === ''} onClick={() => void save()}>Save</button>
      </div>
    </div>
  );
}

function ValueField({ secret, value, placeholder, onInput }:
    { secret: boolean; value: string; placeholder: string; onInput: (value: string) => void }) {
  const common = {
    'aria-label': 'Variable value', value, placeholder, spellcheck: false, autocomplete: 'off',
    onInput: (e: Event) => onInput((e.target as HTMLInputElement).value),
  };
  return secret ? <input type="password" {...common} /> : <input type="text" {...common} />;
}
