// What the Account dialog does with a team: its members and their roles, leaving and removing,
// invite codes, joining, creating a team and changing the password, all as account server
// calls through the native side, which adds the session token.

import type { Commands } from '../bridge';
import { isObject, isText } from '../storage';
import type { Me, Team } from './account';

export const kSignInAgain = 'Sign in again.';
export const kPasswordChanged = 'Password changed. Other computers were signed out.';
export const kRoles = ['owner', 'editor', 'viewer'] as const;
export const kInviteRoles: ReadonlyArray<readonly [string, string]> =
  [['editor', 'Can edit'], ['viewer', 'Can view'], ['owner', 'Owner']];

export interface Member { id: string; name: string; email: string; role: string }
export type AccountNative = Pick<Commands, 'accountCall'>;

type Answer = Record<string, unknown>;

// Ids come from the server's answers; encoded so one can never reach another path.
const part = (id: string) => encodeURIComponent(id);

function textField(answer: Answer, key: string): string {
  const value = answer[key];
  if (typeof value !== 'string') throw new Error(`the server sent no ${key}`);
  return value;
}

export class TeamCalls {
  constructor(private native: AccountNative, private server: string) {}

  // A null answer means the native side holds no session for this server any more.
  private async call(method: string, path: string, body: unknown = null): Promise<Answer> {
    const answer = await this.native.accountCall(this.server, method, path, body);
    if (answer === null || answer === undefined) throw new Error(kSignInAgain);
    return (typeof answer === 'object' ? answer : {}) as Answer;
  }

  // The list is empty when the server sends none, or no answer at all.
  async members(team: string): Promise<Member[]> {
    const answer = await this.native.accountCall(this.server, 'GET', `/api/teams/${part(team)}`, null);
    const members = (answer as Answer | null)?.members;
    return Array.isArray(members) ? members as Member[] : [];
  }
  async setRole(team: string, member: string, role: string) {
    await this.call('POST', `/api/teams/${part(team)}/members/${part(member)}`, { role });
  }
  async remove(team: string, member: string) {
    await this.call('DELETE', `/api/teams/${part(team)}/members/${part(member)}`);
  }
  async invite(team: string, role: string): Promise<string> {
    return textField(await this.call('POST', `/api/teams/${part(team)}/invites`, { role }), 'code');
  }
  async join(code: string): Promise<string> {
    return textField(await this.call('POST', '/api/join', { code }), 'id');
  }
  async create(name: string): Promise<string> {
    return textField(await this.call('POST', '/api/teams', { name }), 'id');
  }
  async changePassword(current: string, next: string) {
    await this.call('POST', '/api/password', { current, new: next });
  }
}

const isTeam = (value: unknown): value is Team =>
  isObject(value) && isText(value.id) && isText(value.name) && isText(value.role);

// The "/api/me" answer as the window keeps it: null when the native side holds no session
// (signed out); a user or team list that is not there fails, as a failed call does.
export function meOf(answer: unknown): Me | null {
  if (answer === null || answer === undefined) return null;
  if (!isObject(answer)) throw new Error('the server sent no user');
  const { user, teams } = answer;
  if (!isObject(user) || !isText(user.id) || !isText(user.name) || !isText(user.email)) {
    throw new Error('the server sent no user');
  }
  if (!Array.isArray(teams) || !teams.every(isTeam)) throw new Error('the server sent no teams');
  return { user: { id: user.id, name: user.name, email: user.email }, teams };
}

// The team clicked while it is still one of the user's, else the first.
export function selectedTeam(me: Me, chosen: string | null): Team | null {
  return me.teams.find((t) => t.id === chosen) ?? me.teams[0] ?? null;
}

// The button a member row carries: owners may remove anyone, everyone may leave, and nobody
// leaves or removes from a team of one.
export function memberButton(me: Me, team: Team, member: Member, count: number): 'Leave' | 'Remove' | null {
  if (count < 2) return null;
  if (member.id === me.user.id) return 'Leave';
  return team.role === 'owner' ? 'Remove' : null;
}

export function removeQuestion(button: 'Leave' | 'Remove', team: Team, member: Member): string {
  return button === 'Leave' ? `Leave “${team.name}”?` : `Remove ${member.name} from “${team.name}”?`;
}
