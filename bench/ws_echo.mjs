// The echo benchmark's node side, with the `ws` package of tests/peers:
//   node bench/ws_echo.mjs serve              an echo server on 127.0.0.1, port 0; prints the port
//   node bench/ws_echo.mjs send URL COUNT BYTES
//                                             COUNT texts of BYTES bytes sent as fast as the
//                                             socket takes them, timed until the last echo;
//                                             prints "seconds messages_per_second"
import { createRequire } from "node:module";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(path.join(here, "..", "tests", "peers", "package.json"));
const { WebSocket, WebSocketServer } = require("ws");

const [mode, ...rest] = process.argv.slice(2);
if (mode === "serve") {
  const server = new WebSocketServer({ host: "127.0.0.1", port: 0 });
  server.on("connection", (socket) => {
    socket.on("message", (data, binary) => socket.send(data, { binary }));
  });
  server.on("listening", () => console.log(server.address().port));
} else if (mode === "send" && rest.length === 3) {
  const [url, countText, bytesText] = rest;
  const count = Number(countText);
  const text = "x".repeat(Number(bytesText));
  const socket = new WebSocket(url);
  socket.on("open", () => {
    let received = 0;
    const started = process.hrtime.bigint();
    socket.on("message", () => {
      received += 1;
      if (received < count) return;
      const seconds = Number(process.hrtime.bigint() - started) / 1e9;
      console.log(`${seconds.toFixed(3)} ${Math.round(count / seconds)}`);
      socket.close();
    });
    for (let i = 0; i < count; i += 1) socket.send(text);
  });
  socket.on("error", (error) => {
    console.error(`error: ${error.message}`);
    process.exit(1);
  });
} else {
  console.error("usage: ws_echo.mjs serve | ws_echo.mjs send URL COUNT BYTES");
  process.exit(2);
}
