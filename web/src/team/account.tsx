// The team account: the state the window shares (server, the signed-in user, the session
// counter the live session restarts on) and the "Account" dialog with the sign-in form and the
// user's workspaces.

import { useEffect, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import { ownKeys, type Store } from '../storage';
import type { LiveSession } from '../live/session';
import { useLive } from '../live/views';

export const kDefaultServer = 'https://teams.kestov.app';

export interface Team { id: string; name: string; role: string }
export interface Me { user: { id: string; name: string; email: string }; teams: Team[] }

type Listener = () => void;

export class Account {
  server: string;
  me: Me | null = null;
  error = '';
  session = 0;
  private listeners = new Set<Listener>();

  constructor(private native: Commands, private storage: Store) {
    this.server = storage.getItem(ownKeys.account) ?? '';
  }

  subscribe(listener: Listener): () => void {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }
  private changed() { for (const listener of this.listeners) listener(); }

  renewed() { this.session += 1; this.changed(); }

  async reload() {
    if (this.server === '') { this.me = null; this.changed(); return; }
    try {
      this.me = await this.native.accountCall(this.server, 'GET', '/api/me') as Me | null;
      this.error = '';
    } catch (failure) {
      this.error = errorText(failure);
    }
    this.changed();
  }

  async signIn(form: { server: string; email: string; password: string; name: string | null; invite: string }) {
    const server = await this.native.accountSignIn(form);
    try { this.storage.setItem(ownKeys.account, server); } catch { /* kept in memory */ }
    this.server = server;
    await this.reload();
    this.renewed();
  }

  async signOut() {
    await this.native.accountSignOut(this.server);
    try { this.storage.removeItem?.(ownKeys.account); } catch { /* nothing stored */ }
    this.server = '';
    this.me = null;
    this.renewed();
  }
}

export function useAccount(account: Account): number {
  const [tick, setTick] = useState(0);
  useEffect(() => account.subscribe(() => setTick((t) => t + 1)), [account]);
  return tick;
}

export function accountLabel(account: Account): string {
  return account.me ? account.me.user.name : 'Sign in';
}

function SignInForm({ account }: { account: Account }) {
  const [create, setCreate] = useState(false);
  const [server, setServer] = useState(kDefaultServer);
  const [email, setEmail] = useState('');
  const [password, setPassword] = useState('');
  const [name, setName] = useState('');
  const [invite, setInvite] = useState('');
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const disabled = busy || server.trim() === '' || email.trim() === '' || password === '' ||
                   (create && name.trim() === '');
  const submit = async (event: Event) => {
    event.preventDefault();
    setError('');
    setBusy(true);
    try {
      await account.signIn({ server, email, password, name: create ? name : null,
                             invite: create ? invite : '' });
    } catch (failure) {
      setError(errorText(failure));
    }
    setBusy(false);
  };
  const input = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);
  return (
    <form class="form" onSubmit={submit}>
      <p class="muted">An account backs your folders up on a Kestov server, keeps their history and
        shares them with your team. Kestov works without one.</p>
      <div role="tablist">
        <button type="button" role="tab" aria-selected={!create} onClick={() => setCreate(false)}>Sign in</button>
        <button type="button" role="tab" aria-selected={create} onClick={() => setCreate(true)}>Create account</button>
      </div>
      <input aria-label="Server" value={server} placeholder="Server, e.g. teams.example.com"
             spellcheck={false} onInput={input(setServer)} />
      {create && <input aria-label="Your name" value={name} placeholder="Your name" maxLength={40}
                        onInput={input(setName)} />}
      <input aria-label="Email" type="email" value={email} placeholder="Email" onInput={input(setEmail)} />
      <input aria-label="Password" type="password" value={password}
             placeholder={create ? 'Password, 10 characters or more' : 'Password'} onInput={input(setPassword)} />
      {create && <input aria-label="Invite code" value={invite} placeholder="Invite code (optional)"
                        onInput={input(setInvite)} />}
      {error && <p class="error" role="alert">{error}</p>}
      <button class="solid" type="submit" disabled={disabled}>
        {busy ? 'One moment…' : create ? 'Create account' : 'Sign in'}</button>
    </form>
  );
}

export function AccountDialog({ account, native, live, dir, confirm }: {
  account: Account; native: Commands; live: LiveSession; dir: string | null;
  confirm: (message: string) => Promise<boolean>;
}) {
  useAccount(account);
  const liveState = useLive(live);
  const [error, setError] = useState('');
  const [addresses, setAddresses] = useState<Record<string, string> | null>(null);
  useEffect(() => { void account.reload(); }, []);
  const me = account.me;
  useEffect(() => {
    setAddresses(null);
    if (me === null) return;
    Promise.all(me.teams.map(async (t) => [t.id, await native.accountSyncUrl(account.server, t.id)] as const))
      .then((pairs) => setAddresses(Object.fromEntries(pairs))).catch(() => {});
  }, [me, account.server]);

  if (me === null) {
    return (
      <div class="form">
        {account.error && <p class="error" role="alert">{account.error}</p>}
        {account.error && account.server
          ? <div><button onClick={() => void account.reload()}>Try again</button>
              <button onClick={() => account.signOut().catch((f) => setError(errorText(f)))}>Sign out</button></div>
          : <SignInForm account={account} />}
        {error && <p class="error" role="alert">{error}</p>}
      </div>
    );
  }
  const sync = async (team: Team) => {
    setError('');
    const address = addresses?.[team.id];
    if (!address) return;
    const message = team.role === 'viewer'
      ? `Download “${team.name}” into this folder? Your own edits stay on this computer.`
      : `Sync this folder with “${team.name}”? Its requests, environments and flows are uploaded to ` +
        `${account.server}. Everyone in it can see them. Values of secret variables are never sent.`;
    if (!await confirm(message)) return;
    try { await live.connect(address, ''); } catch (failure) { setError(errorText(failure)); }
  };
  const url = live.url();
  const synced = me.teams.some((t) => addresses?.[t.id] === url);
  return (
    <div class="form">
      <p><b>{me.user.name}</b> <span class="muted">{me.user.email} · {account.server}</span>{' '}
        <button onClick={() => account.signOut().catch((f) => setError(errorText(f)))}>Sign out</button></p>
      <h3>Workspaces</h3>
      <ul class="people">
        {me.teams.map((team) => (
          <li key={team.id}>{team.name} <span class="muted">{team.role}</span>{' '}
            {addresses?.[team.id] === url && url !== ''
              ? <><span class="muted">this folder · {liveState.status === 'online' ? 'synced' : liveState.status}</span>
                  <button onClick={() => void live.disconnect()}>Stop</button></>
              : <button disabled={dir === null || !addresses?.[team.id]}
                        onClick={() => void sync(team)}>Sync this folder</button>}
          </li>
        ))}
      </ul>
      {dir === null && <p class="muted">Open a folder to back it up or share it.</p>}
      {liveState.reason && url && <p class="error" role="alert">{liveState.reason}</p>}
      {synced && <p class="muted">Saves are backed up as you work. Earlier versions are under Live → Show history.</p>}
      {error && <p class="error" role="alert">{error}</p>}
    </div>
  );
}
