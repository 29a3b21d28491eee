// The window's top and bottom bars: the brand, request search and the team, live, account
// and AI buttons above; find, the console, the panels and the theme switch below.

import type { RefObject } from 'preact';
import { Icon } from '../icons';
import { methodAllows } from '../kinds';
import { LiveButton } from '../live/views';
import type { LiveSession } from '../live/session';
import type { AppState, AppStore, Dialog } from '../state';
import type { Tab } from '../tabs/tabs';
import { accountLabel, type Account } from '../team/account';

export function HeaderBar({ state, store, search, live, account, aiOpen, onToggleAi, open }: {
  state: AppState; store: AppStore; search: RefObject<HTMLInputElement | null>; live: LiveSession;
  account: Account; aiOpen: boolean; onToggleAi: () => void; open: (dialog: Dialog) => void;
}) {
  const git = state.git?.repo ? state.git : null;
  return (
    <header class="bar">
      <div class="brand"><span class="mark" />Kestov</div>
      <label class="search">
        <Icon name="search" />
        <input id="search" ref={search} value={state.search} placeholder="Search requests  ⌘K"
               aria-label="Search requests" spellcheck={false} autocapitalize="off" autocorrect="off"
               onInput={(e) => store.set({ search: (e.target as HTMLInputElement).value,
                                           section: 'collections' })} />
      </label>
      <button class="ghost" onClick={() => open({ kind: 'team' })}>
        <Icon name="team" /> Team
        {git && <small>{git.branch}{git.changes.length > 0 &&
          ` · ${git.changes.length} to commit`}</small>}
      </button>
      <LiveButton session={live} onOpen={() => open({ kind: 'live' })} />
      <button class="ghost" onClick={() => open({ kind: 'account' })}>
        {account.me && <span class="avatar">{account.me.user.name.slice(0, 1).toUpperCase()}</span>}
        {accountLabel(account)}</button>
      <button class={aiOpen ? 'ghost active' : 'ghost'} aria-pressed={aiOpen}
              onClick={onToggleAi}><Icon name="spark" /> AI</button>
    </header>
  );
}

export function FooterBar({ state, store, tab, search, open }: {
  state: AppState; store: AppStore; tab: Tab; search: RefObject<HTMLInputElement | null>;
  open: (dialog: Dialog) => void;
}) {
  const needsFolder = state.dir === null;
  return (
    <footer class="bar footer">
      <button onClick={() => search.current?.focus()}><Icon name="search" /> Find</button>
      <button class={state.consoleOpen ? 'active' : ''}
              onClick={() => store.set({ consoleOpen: !state.consoleOpen })}>
        <Icon name="console" /> Console</button>
      <span class="spacer" />
      <button disabled={needsFolder} onClick={() => open({ kind: 'flows' })}>Flows</button>
      <button disabled={needsFolder} onClick={() => open({ kind: 'catalog' })}>APIs</button>
      <button onClick={() => open({ kind: 'spec' })}>OpenAPI</button>
      <button disabled={tab.req.url.trim() === '' || !methodAllows(tab.req.method, 'load_testable')}
              onClick={() => open({ kind: 'load' })}>Load test</button>
      <button onClick={() => open({ kind: 'settings' })}>Settings</button>
      <button onClick={() => open({ kind: 'cookies' })}>Cookies</button>
      <button disabled={needsFolder} onClick={() => open({ kind: 'run' })}>
        <Icon name="run" /> Runner</button>
      <button onClick={() => store.set({ theme: state.theme === 'dark' ? 'light' : 'dark' })}>
        <Icon name="moon" /> {state.theme === 'dark' ? 'Light' : 'Dark'}</button>
    </footer>
  );
}
