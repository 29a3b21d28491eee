// A fake team account server on 127.0.0.1 for the browser tests: users with passwords and
// session tokens, teams with members and roles, one-use invite codes, and a password change
// that ends the other sessions. It holds everything in memory and records every call.
import { createServer } from 'node:http';
import { randomBytes } from 'node:crypto';

// Requests larger than this are refused: the calls carry a few small fields.
const kMaxBodyBytes = 64 * 1024;

const fresh = (prefix) => `${prefix}-${randomBytes(6).toString('hex')}`;

export async function startAccountServer() {
  const users = new Map(); // id -> { id, name, email, password }
  const sessions = new Map(); // token -> user id
  const teams = new Map(); // id -> { id, name, members: Map(user id -> role) }
  const invites = new Map(); // code -> { team, role }
  const seen = [];
  const issued = []; // every session token handed out

  const addUser = (name, email, password) => {
    const user = { id: fresh('u'), name, email, password };
    users.set(user.id, user);
    return user;
  };
  const addTeam = (name, owner) => {
    const team = { id: fresh('t'), name, members: new Map([[owner, 'owner']]) };
    teams.set(team.id, team);
    return team;
  };
  const session = (user) => {
    const token = fresh('tok');
    sessions.set(token, user);
    issued.push(token);
    return token;
  };
  const me = (user) => ({
    user: { id: user.id, name: user.name, email: user.email },
    teams: [...teams.values()].filter((t) => t.members.has(user.id))
      .map((t) => ({ id: t.id, name: t.name, role: t.members.get(user.id) })),
  });

  // Answers [status, body] for one call by a user (null when it carried no valid token).
  const handle = (method, path, body, user) => {
    if (method === 'POST' && (path === '/api/login' || path === '/api/signup')) {
      let found = [...users.values()].find((u) => u.email === body.email);
      if (path === '/api/signup') {
        if (found) return [409, { error: 'that e-mail has an account' }];
        if (String(body.password ?? '').length < 10) return [400, { error: 'the password is too short' }];
        found = addUser(body.name, body.email, body.password);
      } else if (!found || found.password !== body.password) {
        return [401, { error: 'wrong e-mail or password' }];
      }
      return [200, { token: session(found.id) }];
    }
    if (!user) return [401, { error: 'not signed in' }];
    const self = users.get(user);
    if (method === 'POST' && path === '/api/logout') return [200, {}];
    if (method === 'GET' && path === '/api/me') return [200, me(self)];
    if (method === 'POST' && path === '/api/teams') return [200, { id: addTeam(body.name, user).id }];
    if (method === 'POST' && path === '/api/join') {
      const invite = invites.get(body.code);
      if (!invite) return [404, { error: 'that invite code is not valid' }];
      invites.delete(body.code);
      teams.get(invite.team).members.set(user, invite.role);
      return [200, { id: invite.team }];
    }
    if (method === 'POST' && path === '/api/password') {
      if (self.password !== body.current) return [403, { error: 'the current password is wrong' }];
      self.password = body.new;
      for (const [token, owner] of sessions) if (owner === user) sessions.delete(token);
      return [200, { token: session(user) }];
    }
    const parts = /^\/api\/teams\/([^/]+)(?:\/(members|invites)(?:\/([^/]+))?)?$/.exec(path);
    const team = parts && teams.get(decodeURIComponent(parts[1]));
    if (!team || !team.members.has(user)) return [404, { error: 'no such team' }];
    const owner = team.members.get(user) === 'owner';
    if (method === 'GET' && !parts[2]) {
      return [200, { members: [...team.members].map(([id, role]) => {
        const u = users.get(id);
        return { id, name: u.name, email: u.email, role };
      }) }];
    }
    if (method === 'POST' && parts[2] === 'invites' && !parts[3]) {
      if (!owner) return [403, { error: 'only owners invite' }];
      const code = fresh('inv');
      invites.set(code, { team: team.id, role: body.role });
      return [200, { code }];
    }
    const member = parts[3] && decodeURIComponent(parts[3]);
    if (parts[2] === 'members' && team.members.has(member)) {
      if (method === 'POST' && owner) { team.members.set(member, body.role); return [200, {}]; }
      if (method === 'DELETE' && (owner || member === user)) { team.members.delete(member); return [200, {}]; }
      return [403, { error: 'only owners change members' }];
    }
    return [404, { error: 'not found' }];
  };

  const server = createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > kMaxBodyBytes) req.destroy();
      else chunks.push(chunk);
    });
    req.on('end', () => {
      const text = Buffer.concat(chunks).toString('utf8');
      let body = {};
      try { body = text ? JSON.parse(text) : {}; } catch { body = {}; }
      const bearer = /^Bearer (.+)$/.exec(req.headers.authorization ?? '');
      const user = bearer ? sessions.get(bearer[1]) ?? null : null;
      seen.push({ method: req.method, path: req.url, body, authorization: req.headers.authorization ?? '' });
      const [status, answer] = handle(req.method, req.url, body ?? {}, user);
      res.writeHead(status, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(answer));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    issued,
    teams,
    addUser,
    addTeam,
    // Puts a user into a team with a role.
    join: (team, user, role) => team.members.set(user.id, role),
    // Makes a one-use invite code for a team.
    invite: (team, role) => { const code = fresh('inv'); invites.set(code, { team: team.id, role }); return code; },
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
