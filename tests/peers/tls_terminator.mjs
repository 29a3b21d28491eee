// A TLS terminator in front of a plain TCP server, as a live server is hosted behind HTTPS:
// it takes TLS on 127.0.0.1 with the given certificate and passes the bytes both ways to
// 127.0.0.1:UPSTREAM. Prints its port on its first line; ends when its standard input closes.
//   node tests/peers/tls_terminator.mjs CERT KEY UPSTREAM
import { readFileSync } from 'node:fs';
import net from 'node:net';
import tls from 'node:tls';

const [cert, key, upstream] = process.argv.slice(2);
const server = tls.createServer({ cert: readFileSync(cert), key: readFileSync(key) }, (secure) => {
  const plain = net.connect(Number(upstream), '127.0.0.1');
  secure.pipe(plain);
  plain.pipe(secure);
  secure.on('error', () => plain.destroy());
  plain.on('error', () => secure.destroy());
});
// Handshakes that fail (an untrusted certificate) are the client's business, not ours.
server.on('tlsClientError', () => {});
server.listen(0, '127.0.0.1', () => console.log(server.address().port));
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
