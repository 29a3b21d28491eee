// An OAuth 2 authorization server for the tests (oauth2-mock-server): listens on 127.0.0.1,
// port 0, prints its port on the first line of standard output, and serves until its
// standard input closes. /authorize redirects straight back to redirect_uri with a code and
// the state; /token checks the PKCE verifier against the challenge of that code.
//
// GET /seen answers the form fields of every token request so far, as JSON.

import http from 'node:http';
import { OAuth2Server } from 'oauth2-mock-server';

const oauth = new OAuth2Server();
await oauth.issuer.keys.generate('RS256');

const seen = [];
oauth.service.on('beforeTokenSigning', (_token, req) => {
  seen.push(req.body ?? {});
});

const handler = oauth.service.requestHandler;
const server = http.createServer((req, res) => {
  if (req.url === '/seen') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(seen));
    return;
  }
  handler(req, res);
});
server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  oauth.issuer.url = `http://127.0.0.1:${port}`;
  process.stdout.write(`${port}\n`);
});
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
