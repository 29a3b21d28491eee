// A fake AI provider on 127.0.0.1 for the browser tests: it serves "/chat/completions" and
// "/v1/messages" alike, answers from a script (one answer per request, in order; a 500 once the
// script has run out) and records the path, headers and body of every request it received.
import { createServer } from 'node:http';

// Requests larger than this are refused: a test provider holds a few prompts, never more.
const kMaxBodyBytes = 4 * 1024 * 1024;

export async function startProvider() {
  const script = [];
  const seen = [];
  const server = createServer((req, res) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > kMaxBodyBytes) req.destroy();
      else chunks.push(chunk);
    });
    req.on('end', () => {
      const body = Buffer.concat(chunks).toString('utf8');
      seen.push({ method: req.method, path: req.url, headers: req.headers, body });
      const next = script.shift() ?? { status: 500, body: { error: { message: 'script ran out' } } };
      res.writeHead(next.status ?? 200, { 'content-type': 'application/json', connection: 'close' });
      res.end(JSON.stringify(next.body));
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}`,
    seen,
    // Queues one answer: a JSON body, with a status other than 200 when given.
    add: (body, status = 200) => script.push({ status, body }),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A chat-completions answer with text and, when given, tool calls ([name, arguments object]).
export function chatAnswer(content, calls = []) {
  const message = { role: 'assistant', content };
  if (calls.length > 0) {
    message.tool_calls = calls.map(([name, args], i) => ({
      id: `call_${i + 1}`, type: 'function', function: { name, arguments: JSON.stringify(args) } }));
  }
  return { choices: [{ message, finish_reason: calls.length > 0 ? 'tool_calls' : 'stop' }] };
}
