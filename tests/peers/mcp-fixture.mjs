// MCP servers that misbehave or speak the modern mode, for the MCP client tests.
//   node mcp-fixture.mjs http          HTTP server on 127.0.0.1:0; prints its port, then serves
//   node mcp-fixture.mjs stdio MODE    a local server: modern, ping, exit, hang, flood, group,
//                                      banner, refuse (a start refused in two lines)
import http from "node:http";
import { spawn } from "node:child_process";
import readline from "node:readline";

const [, , transport, mode] = process.argv;

const tools = [
  {
    name: "echo",
    description: "Echoes what it got\nsecond line",
    inputSchema: {
      type: "object",
      properties: {
        region: { type: "string", "x-mcp-header": "Region" },
        count: { type: "integer", "x-mcp-header": "Count" },
        bad_name: { type: "string", "x-mcp-header": "bad_name" },
        text: { type: "string" },
      },
    },
  },
  { name: "fail" },
  { name: "bad" },
  { name: "more" },
];

// The answer to a call, shared by both transports; `seen` is what the server received.
function call(message, seen) {
  const name = message.params?.name;
  if (name === "fail") return { result: { isError: true, content: [{ type: "text", text: "no" }] } };
  if (name === "bad") return { error: { code: -32602, message: "bad arguments" } };
  if (name === "more") return { result: { resultType: "input_required" } };
  return { result: { seen, params: message.params, id: message.id } };
}

function modernDiscover() {
  return {
    supportedVersions: ["2026-07-28"],
    capabilities: { tools: {} },
    _meta: { "io.modelcontextprotocol/serverInfo": { name: "fixture", version: "1.0" } },
  };
}

if (transport === "http") {
  const log = [];
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (chunk) => (body += chunk));
    req.on("end", () => {
      const path = req.url.split("?")[0];
      log.push({ method: req.method, path, url: req.url, headers: req.headers, body });
      if (path === "/log") {
        res.setHeader("content-type", "application/json");
        res.end(JSON.stringify(log));
        return;
      }
      if (path === "/redirect") {
        res.statusCode = 307;
        res.setHeader("location", "/modern");
        res.end();
        return;
      }
      if (req.method === "DELETE") {
        res.statusCode = 200;
        res.end();
        return;
      }
      let message;
      try {
        message = JSON.parse(body);
      } catch {
        res.statusCode = 400;
        res.end("not json");
        return;
      }
      const reply = (member) => {
        const answer = { jsonrpc: "2.0", id: message.id, ...member };
        if (path === "/classic") {
          // Answers come inside an event stream, after an event for another id.
          res.setHeader("content-type", "text/event-stream");
          res.write(`event: message\ndata: {"jsonrpc":"2.0","id":999,"result":{}}\n\n`);
          res.end(`event: message\ndata: ${JSON.stringify(answer)}\n\n`);
          return;
        }
        res.setHeader("content-type", "application/json");
        res.end(JSON.stringify(answer));
      };
      const seen = {
        method: req.headers["mcp-method"],
        name: req.headers["mcp-name"],
        version: req.headers["mcp-protocol-version"],
        session: req.headers["mcp-session-id"],
        authorization: req.headers["authorization"],
        params: Object.fromEntries(
          Object.entries(req.headers).filter(([k]) => k.startsWith("mcp-param-"))),
        query: req.url.includes("?") ? req.url.slice(req.url.indexOf("?") + 1) : "",
      };
      if (message.method === "server/discover") {
        if (path === "/modern" || path === "/pages") return reply({ result: modernDiscover() });
        if (path === "/only-modern") {
          return reply({ error: { code: -32022, message: "unsupported",
                                  data: { supported: ["2026-07-28"] } } });
        }
        if (path === "/also-classic") {
          return reply({ error: { code: -32022, message: "unsupported",
                                  data: { supported: ["2026-07-28", "2025-06-18"] } } });
        }
        res.statusCode = 404;
        res.end();
        return;
      }
      if (message.method === "initialize") {
        res.setHeader("mcp-session-id", "session-1");
        return reply({ result: { protocolVersion: "2024-11-05", capabilities: { tools: {} },
                                 serverInfo: { name: "classic" } } });
      }
      if (message.id === undefined) {
        res.statusCode = 202;
        res.end();
        return;
      }
      if (message.method === "tools/list") {
        if (path === "/pages") {
          // Pages forever, one tool each.
          const n = Number(message.params?.cursor ?? 0);
          return reply({ result: { tools: [{ name: `t${n}` }], nextCursor: String(n + 1) } });
        }
        return reply({ result: { tools } });
      }
      if (message.method === "tools/call") return reply(call(message, seen));
      reply({ error: { code: -32601, message: "no such method" } });
    });
  });
  server.listen(0, "127.0.0.1", () => console.log(server.address().port));
} else {
  const write = (m) => process.stdout.write(JSON.stringify(m) + "\n");
  if (mode === "exit") {
    for (let i = 1; i <= 10; i++) console.error(`line ${i} ` + (i === 10 ? "x".repeat(400) : ""));
    process.exit(3);
  }
  if (mode === "flood") {
    // One line that never ends.
    const chunk = "x".repeat(1 << 20);
    const more = () => { while (process.stdout.write(chunk)); };
    process.stdout.on("drain", more);
    more();
  }
  if (mode === "group") {
    // A grandchild in the same process group, which must not outlive the connection.
    const child = spawn("sleep", ["300"], { stdio: "ignore" });
    process.env.FIXTURE_PID_FILE &&
      (await import("node:fs")).writeFileSync(process.env.FIXTURE_PID_FILE,
                                              `${process.pid} ${child.pid}`);
  }
  if (mode === "banner") console.log("starting up, not JSON");
  let pendingCall = null;
  const lines = readline.createInterface({ input: process.stdin });
  lines.on("line", (line) => {
    if (mode === "hang" || mode === "flood") return;
    const message = JSON.parse(line);
    if (message.method === "server/discover") {
      if (mode === "modern") return write({ jsonrpc: "2.0", id: message.id, result: modernDiscover() });
      return write({ jsonrpc: "2.0", id: message.id, error: { code: -32601, message: "unknown" } });
    }
    if (message.method === "initialize") {
      if (mode === "refuse") {
        return write({ jsonrpc: "2.0", id: message.id,
                       error: { code: -32603, message: "no configuration found\r\nrun the setup first\n" } });
      }
      return write({ jsonrpc: "2.0", id: message.id,
                     result: { protocolVersion: "2025-11-25", capabilities: {},
                               serverInfo: { name: "fixture", version: "2" } } });
    }
    if (message.method === "tools/list") return write({ jsonrpc: "2.0", id: message.id, result: { tools } });
    if (message.method === "tools/call") {
      if (mode === "ping") {
        // Asks the client two things before it answers the call.
        pendingCall = message;
        write({ jsonrpc: "2.0", id: "p1", method: "ping" });
        write({ jsonrpc: "2.0", id: "p2", method: "sampling/createMessage", params: {} });
        return;
      }
      return write({ jsonrpc: "2.0", id: message.id, ...call(message, { env: process.env.REGION }) });
    }
    if (pendingCall && (message.id === "p1" || message.id === "p2")) {
      pendingCall.replies = [...(pendingCall.replies ?? []), message];
      if (pendingCall.replies.length === 2) {
        write({ jsonrpc: "2.0", id: pendingCall.id, result: { replies: pendingCall.replies } });
      }
    }
  });
}
