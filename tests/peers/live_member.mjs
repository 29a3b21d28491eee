// A live member scripted with the `ws` package: logs in with the token, prints the type of
// every message it receives (one per line), answers the join with a ping, a put and a binary
// frame, and prints "pong" and "closed" as they happen. Used by tests/live.
import WebSocket from 'ws';

const [url, token] = process.argv.slice(2);
const ws = new WebSocket(url);
const limit = setTimeout(() => { console.log('timeout'); process.exit(1); }, 30000);
let ready = false;

ws.on('open', () => ws.send(JSON.stringify({ type: 'hello', token })));
ws.on('message', (data, binary) => {
  const message = JSON.parse(data.toString());
  console.log(binary ? `binary ${message.type}` : message.type);
  if (message.type === 'ready') ready = true;
  if (message.type === 'presence' && ready) {
    ready = false;
    ws.ping();
  }
  if (message.type === 'stored') {
    console.log(`stored ${message.path} ${message.rev}`);
    ws.send(Buffer.from([1, 2, 3]), { binary: true });
  }
});
ws.on('pong', () => {
  console.log('pong');
  ws.send(JSON.stringify({ path: 'peer.proto', content: 'syntax = "proto3";', type: 'put' }));
});
ws.on('close', () => {
  console.log('closed');
  clearTimeout(limit);
  process.exit(0);
});
ws.on('error', (error) => console.log(`error ${error.message}`));
