// The team account: the state the window shares (server, the signed-in user, the session
// counter the live session restarts on) and the "Account" dialog with the sign-in form and the
// user's workspaces.

import { useEffect, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import { Shared } from '../watched';
import { forget, read, settings, write, type Store } from '../storage';
import type { LiveSession } from '../live/session';
import { useShared } from '../hooks';
import { TeamCalls, kInviteRoles, kPasswordChanged, kRoles, meOf, memberButton, removeQuestion,
         selectedTeam, type Member } from './teams';

export const kDefaultServer = 'https://teams.kestov.app';

export interface Team { id: string; name: string; role: string }
export interface Me { user: { id: string; name: string; email: string }; teams: Team[] }

// Its shared value counts the changes, so a view subscribed to it draws again after each.
export class Account extends Shared<number> {
  server: string;
  me: Me | null = null;
  error = '';
  session = 0;

  constructor(private native: Commands, private storage: Store) {
    super(0);
    this.server = read(storage, settings.account);
  }

  private changed() { this.put(this.get() + 1); }

  renewed() { this.session += 1; this.changed(); }

  async reload() {
    if (this.server === '') { this.me = null; this.changed(); return; }
    try {
      this.me = meOf(await this.native.accountCall(this.server, 'GET', '/api/me'));
      this.error = '';
    } catch (failure) {
      this.error = errorText(failure);
    }
    this.changed();
  }

  async signIn(form: { server: string; email: string; password: string; name: string | null; invite: string }) {
    const server = await this.native.accountSignIn(form);
    write(this.storage, settings.account, server);
    this.server = server;
    await this.reload();
    this.renewed();
  }

  async signOut() {
    await this.native.accountSignOut(this.server);
    forget(this.storage, settings.account);
    this.server = '';
    this.me = null;
    this.renewed();
  }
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
    <form class="stack" onSubmit={submit}>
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
      <div><button class="solid" type="submit" disabled={disabled}>
        {busy ? 'One moment…' : create ? 'Create account' : 'Sign in'}</button></div>
    </form>
  );
}

export function AccountDialog({ account, native, live, dir, confirm }: {
  account: Account; native: Commands; live: LiveSession; dir: string | null;
  confirm: (message: string) => Promise<boolean>;
}) {
  useShared(account);
  const liveState = useShared(live);
  const [error, setError] = useState('');
  const [success, setSuccess] = useState('');
  const [chosen, setChosen] = useState<string | null>(null);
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
      <div class="stack">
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
    setSuccess('');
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
  const selected = selectedTeam(me, chosen);
  // Every team action starts afresh and ends in one error or success line.
  const run = async (action: () => Promise<string | void>) => {
    setError('');
    setSuccess('');
    try {
      const done = await action();
      if (done) setSuccess(done);
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  return (
    <div class="stack">
      <p><b>{me.user.name}</b> <span class="muted">{me.user.email} · {account.server}</span>{' '}
        <button onClick={() => account.signOut().catch((f) => setError(errorText(f)))}>Sign out</button></p>
      <h3>Workspaces</h3>
      <ul class="people" aria-label="Workspaces">
        {me.teams.map((team) => (
          <li key={team.id}>
            <button class="ghost" aria-pressed={team.id === selected?.id}
                    onClick={() => setChosen(team.id)}>{team.name}</button>{' '}
            <span class="muted">{team.role}</span>{' '}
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
      <TeamSection account={account} native={native} me={me} team={selected} select={setChosen}
                   run={run} confirm={confirm} setError={setError} />
      {success && <p class="muted" role="status">{success}</p>}
      {error && <p class="error" role="alert">{error}</p>}
    </div>
  );
}

type Run = (action: () => Promise<string | void>) => Promise<void>;

// The people of the selected team and what the user may do with teams and the account.
function TeamSection({ account, native, me, team, select, run, confirm, setError }: {
  account: Account; native: Commands; me: Me; team: Team | null; select: (id: string) => void;
  run: Run; confirm: (message: string) => Promise<boolean>; setError: (text: string) => void;
}) {
  const calls = new TeamCalls(native, account.server);
  // The list is kept with the team it belongs to, so a newly chosen team never shows, even
  // for one frame, the people of the team before it.
  const [listed, setListed] = useState<{ team: string; members: Member[] }>({ team: '', members: [] });
  const members = team && listed.team === team.id ? listed.members : [];
  const [inviteRole, setInviteRole] = useState('editor');
  const [code, setCode] = useState('');
  const [joinCode, setJoinCode] = useState('');
  const [teamName, setTeamName] = useState('');
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const load = async (id: string) => {
    const list = await calls.members(id);
    setListed({ team: id, members: list });
  };
  useEffect(() => {
    setCode('');
    setListed({ team: '', members: [] });
    if (!team) return;
    let stale = false;
    const id = team.id;
    calls.members(id).then((list) => { if (!stale) setListed({ team: id, members: list }); },
                                (failure) => { if (!stale) setError(errorText(failure)); });
    return () => { stale = true; };
  }, [team?.id, account.server]);
  const owner = team?.role === 'owner';
  const input = (set: (v: string) => void) => (e: Event) => set((e.target as HTMLInputElement).value);

  const setRole = (member: Member, role: string) => run(async () => {
    if (!team) return;
    await calls.setRole(team.id, member.id, role);
    await account.reload();
    await load(team.id);
  });
  const remove = (button: 'Leave' | 'Remove', member: Member) => run(async () => {
    if (!team || !await confirm(removeQuestion(button, team, member))) return;
    await calls.remove(team.id, member.id);
    await account.reload();
    if (button === 'Remove') await load(team.id);
  });
  const invite = () => run(async () => { if (team) setCode(await calls.invite(team.id, inviteRole)); });
  const join = (event: Event) => { event.preventDefault(); void run(async () => {
    const id = await calls.join(joinCode);
    setJoinCode('');
    await account.reload();
    select(id);
  }); };
  const create = (event: Event) => { event.preventDefault(); void run(async () => {
    const id = await calls.create(teamName);
    setTeamName('');
    await account.reload();
    select(id);
  }); };
  const change = (event: Event) => { event.preventDefault(); void run(async () => {
    await calls.changePassword(current, next);
    account.renewed();
    setCurrent('');
    setNext('');
    return kPasswordChanged;
  }); };

  return (
    <>
      {team && <>
        <h3>People in {team.name}</h3>
        <ul class="people" aria-label={`People in ${team.name}`}>
          {members.map((member) => {
            const button = memberButton(me, team, member, members.length);
            return (
              <li key={member.id}>{member.name} <span class="muted">{member.email}</span>{' '}
                {owner
                  ? <select aria-label={`Role of ${member.name}`} value={member.role}
                            onChange={(e) => void setRole(member, (e.target as HTMLSelectElement).value)}>
                      {kRoles.map((role) => <option key={role} value={role}>{role}</option>)}
                    </select>
                  : <span class="muted">{member.role}</span>}
                {button && <button onClick={() => void remove(button, member)}>{button}</button>}
              </li>
            );
          })}
        </ul>
        {owner && <p class="form">
          <select aria-label="Role for the invite" value={inviteRole}
                  onChange={(e) => setInviteRole((e.target as HTMLSelectElement).value)}>
            {kInviteRoles.map(([role, label]) => <option key={role} value={role}>{label}</option>)}
          </select>{' '}
          <button onClick={() => void invite()}>Make invite code</button>
        </p>}
        {owner && code && <p>
          <input aria-label="New invite code" readOnly value={code}
                 onFocus={(e) => (e.target as HTMLInputElement).select()} />
          <span class="muted"> Send it to one person. It works once, for 7 days, and is not shown again.</span>
        </p>}
      </>}
      <form class="form" onSubmit={join}>
        <input aria-label="Invite code to join" value={joinCode} placeholder="Invite code from a teammate"
               onInput={input(setJoinCode)} />{' '}
        <button type="submit" disabled={joinCode.trim() === ''}>Join</button>
      </form>
      <form class="form" onSubmit={create}>
        <input aria-label="New team name" value={teamName} placeholder="New team name" maxLength={40}
               onInput={input(setTeamName)} />{' '}
        <button type="submit" disabled={teamName.trim() === ''}>Create team</button>
      </form>
      <details>
        <summary>Change password</summary>
        <form class="form" onSubmit={change}>
          <input aria-label="Current password" type="password" value={current} onInput={input(setCurrent)} />{' '}
          <input aria-label="New password" type="password" value={next} onInput={input(setNext)} />{' '}
          <button type="submit" disabled={current === '' || next === ''}>Change</button>
        </form>
      </details>
    </>
  );
}
