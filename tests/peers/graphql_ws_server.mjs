// A graphql-transport-ws peer for the tests: listens on 127.0.0.1, port 0, prints its port on
// the first line of standard output, and serves until its standard input closes.
//
//   /graphql     the real graphql-ws server over a small schema (see below)
//   /noack       accepts the socket and never answers connection_init
//   /ping-first  answers connection_init with a ping, and acknowledges only after the pong;
//                then sends a ping, one next and a complete once it has the second pong
//   /refuse      answers connection_init with {"type":"nope"}
//   /closer      acknowledges, then closes with 4400 "bad thing" after the subscribe
//   /noise       acknowledges, then sends a binary frame, a message of an unknown type, one
//                next and text that is no JSON
//
// GET /seen answers every text message received so far, with each socket's path and offered
// subprotocol, as JSON: [{"path", "protocol", "messages": [...]}].

import http from 'node:http';
import { WebSocketServer } from 'ws';
import { useServer } from 'graphql-ws/use/ws';
import { buildSchema } from 'graphql';

const schema = buildSchema(`
  type Query { hello: String }
  type Subscription {
    count(to: Int!): Int
    echo(text: String, n: Int): String
    whoami: String
  }
`);

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

const roots = {
  hello: () => 'hello',
  count: async function* ({ to }) {
    for (let i = 1; i <= to; i++) yield { count: i };
  },
  echo: async function* ({ text, n }) {
    yield { echo: `${text}/${n}` };
  },
  // Stays open after its one result, until the client completes or goes away.
  whoami: async function* (_args, context) {
    yield { whoami: String(context.connectionParams?.Authorization ?? 'nobody') };
    for (;;) await sleep(1000);
  },
};

const seen = [];
const server = http.createServer((req, res) => {
  if (req.url === '/seen') {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(seen));
    return;
  }
  res.writeHead(404);
  res.end();
});

const graphql = new WebSocketServer({ noServer: true });
useServer({ schema, roots: { subscription: roots }, context: (ctx) => ctx }, graphql);
const raw = new WebSocketServer({
  noServer: true,
  handleProtocols: (protocols) => (protocols.has('graphql-transport-ws') ? 'graphql-transport-ws' : false),
});

const scripted = {
  '/noack': () => {},
  '/refuse': (socket, message) => {
    if (message.type === 'connection_init') socket.send(JSON.stringify({ type: 'nope' }));
  },
  '/closer': (socket, message) => {
    if (message.type === 'connection_init') socket.send(JSON.stringify({ type: 'connection_ack' }));
    if (message.type === 'subscribe') socket.close(4400, 'bad thing');
  },
  '/noise': (socket, message) => {
    if (message.type === 'connection_init') socket.send(JSON.stringify({ type: 'connection_ack' }));
    if (message.type !== 'subscribe') return;
    socket.send(Buffer.from([1, 2, 3]));
    socket.send(JSON.stringify({ type: 'surprise', id: '1' }));
    socket.send(JSON.stringify({ id: '1', type: 'next', payload: { data: { z: 1, a: [true, null] } } }));
    socket.send('this is not json');
  },
  '/ping-first': (socket, message, state) => {
    if (message.type === 'connection_init') socket.send(JSON.stringify({ type: 'ping' }));
    if (message.type !== 'pong') return;
    state.pongs = (state.pongs ?? 0) + 1;
    if (state.pongs === 1) socket.send(JSON.stringify({ type: 'connection_ack' }));
    if (state.pongs === 2) {
      socket.send(JSON.stringify({ id: '1', type: 'next', payload: { data: { pinged: true } } }));
      socket.send(JSON.stringify({ id: '1', type: 'complete' }));
    }
  },
};
// Ping once the subscription is there, so the pong inside the session is seen too.
const afterSubscribe = {
  '/ping-first': (socket) => socket.send(JSON.stringify({ type: 'ping' })),
};

server.on('upgrade', (req, socket, head) => {
  const path = new URL(req.url, 'http://x').pathname;
  const record = { path, protocol: req.headers['sec-websocket-protocol'] ?? null, messages: [] };
  const target = path === '/graphql' ? graphql : scripted[path] ? raw : null;
  if (!target) {
    socket.destroy();
    return;
  }
  target.handleUpgrade(req, socket, head, (ws) => {
    seen.push(record);
    const state = {};
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString();
      record.messages.push(text);
      if (target !== raw) return;
      let message;
      try {
        message = JSON.parse(text);
      } catch {
        return;
      }
      scripted[path](ws, message, state);
      if (message.type === 'subscribe') afterSubscribe[path]?.(ws);
    });
    if (target === graphql) graphql.emit('connection', ws, req);
  });
});

server.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
// The test that started us holds our standard input; when it goes, so do we.
process.stdin.on('end', () => process.exit(0));
process.stdin.on('error', () => process.exit(0));
process.stdin.resume();
