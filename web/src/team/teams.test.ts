import { describe, expect, it } from 'vitest';
import type { Me } from './account';
import { TeamCalls, kSignInAgain, meOf, memberButton, removeQuestion, selectedTeam, type Member } from './teams';

// An account_call answering from a queue; every call is recorded as "METHOD path body".
function fake(...answers: unknown[]) {
  const calls: string[] = [];
  const native = {
    accountCall: async (server: string, method: string, path: string, body: unknown = null) => {
      calls.push(`${server} ${method} ${path} ${JSON.stringify(body)}`);
      const next = answers.shift();
      if (next instanceof Error) throw next.message;
      return next;
    },
  };
  return { calls, teams: new TeamCalls(native, 'https://t.test') };
}

const me: Me = { user: { id: 'u1', name: 'Ana', email: 'ana@x.test' },
                 teams: [{ id: 't1', name: 'Core', role: 'owner' }, { id: 't2', name: 'Ops', role: 'editor' }] };
const ana: Member = { id: 'u1', name: 'Ana', email: 'ana@x.test', role: 'owner' };
const bob: Member = { id: 'u2', name: 'Bob', email: 'bob@x.test', role: 'editor' };

describe('team calls', () => {
  it('sends each action with its method, path and body', async () => {
    const { calls, teams } = fake({}, {}, { code: 'C-1' }, { id: 't9' }, { id: 't8' }, {});
    await teams.setRole('t1', 'u2', 'viewer');
    await teams.remove('t1', 'u2');
    expect(await teams.invite('t1', 'editor')).toBe('C-1');
    expect(await teams.join('  abc ')).toBe('t9');
    expect(await teams.create(' New ')).toBe('t8');
    await teams.changePassword('old pass', 'new pass!');
    expect(calls).toEqual([
      'https://t.test POST /api/teams/t1/members/u2 {"role":"viewer"}',
      'https://t.test DELETE /api/teams/t1/members/u2 null',
      'https://t.test POST /api/teams/t1/invites {"role":"editor"}',
      'https://t.test POST /api/join {"code":"  abc "}',
      'https://t.test POST /api/teams {"name":" New "}',
      'https://t.test POST /api/password {"current":"old pass","new":"new pass!"}',
    ]);
  });

  it('fails every action with "Sign in again." on a null answer', async () => {
    const actions: Array<(t: TeamCalls) => Promise<unknown>> = [
      (t) => t.setRole('t1', 'u2', 'owner'), (t) => t.remove('t1', 'u2'), (t) => t.invite('t1', 'viewer'),
      (t) => t.join('c'), (t) => t.create('n'), (t) => t.changePassword('a', 'b'),
    ];
    for (const action of actions) {
      const { teams } = fake(null);
      await expect(action(teams)).rejects.toThrow(kSignInAgain);
    }
  });

  it('passes server failures through and refuses answers without the field read', async () => {
    await expect(fake(new Error('not an owner')).teams.invite('t1', 'editor')).rejects.toBe('not an owner');
    await expect(fake({}).teams.invite('t1', 'editor')).rejects.toThrow('the server sent no code');
    await expect(fake({ id: 7 }).teams.create('x')).rejects.toThrow('the server sent no id');
  });

  it('reads members, empty when the answer holds none', async () => {
    expect(await fake({ members: [bob] }).teams.members('t1')).toEqual([bob]);
    expect(await fake({}).teams.members('t1')).toEqual([]);
    expect(await fake(null).teams.members('t1')).toEqual([]);
    await expect(fake(new Error('no such team')).teams.members('t1')).rejects.toBe('no such team');
  });

  it('keeps ids inside their path segment', async () => {
    const { calls, teams } = fake({});
    await teams.remove('../me', 'a/b?c');
    expect(calls[0]).toBe('https://t.test DELETE /api/teams/..%2Fme/members/a%2Fb%3Fc null');
  });
});

describe('the signed-in user', () => {
  it('reads the /api/me answer, null as signed out, and fails on one without its user or teams', () => {
    expect(meOf(me)).toEqual(me);
    expect(meOf({ ...me, extra: 1 })).toEqual(me);
    expect(meOf(null)).toBeNull();
    const broken: Array<[unknown, string]> = [
      ['me', 'the server sent no user'], [[], 'the server sent no user'],
      [{ teams: [] }, 'the server sent no user'],
      [{ ...me, user: { id: 'u1', name: 7, email: 'a@x.test' } }, 'the server sent no user'],
      [{ user: me.user }, 'the server sent no teams'],
      [{ ...me, teams: [{ id: 't1', name: 'Core' }] }, 'the server sent no teams'],
    ];
    for (const [answer, error] of broken) expect(() => meOf(answer), JSON.stringify(answer)).toThrow(error);
  });
});

describe('team rows', () => {
  it('selects the chosen team while it is the user’s, else the first', () => {
    expect(selectedTeam(me, 't2')?.name).toBe('Ops');
    expect(selectedTeam(me, 'gone')?.name).toBe('Core');
    expect(selectedTeam(me, null)?.name).toBe('Core');
    expect(selectedTeam({ ...me, teams: [] }, null)).toBeNull();
  });

  it('offers Leave and Remove by role and team size', () => {
    const [core, ops] = me.teams;
    const cases: Array<[typeof core, Member, number, string | null]> = [
      [core, ana, 2, 'Leave'], [core, bob, 2, 'Remove'], [core, ana, 1, null],
      [ops, ana, 2, 'Leave'], [ops, bob, 2, null], [ops, ana, 1, null],
    ];
    for (const [team, member, count, button] of cases) {
      expect(memberButton(me, team, member, count), `${team.name} ${member.name} ${count}`).toBe(button);
    }
    expect(removeQuestion('Leave', core, ana)).toBe('Leave “Core”?');
    expect(removeQuestion('Remove', core, bob)).toBe('Remove Bob from “Core”?');
  });
});
