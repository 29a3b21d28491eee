// An MCP agent for tests: spawns `KESTOV mcp FOLDER [FLAGS...]` over standard input and output
// with the official SDK client, walks every tool, resource and prompt, and prints what it saw
// as one JSON object.
//   node mcp-agent.mjs KESTOV FOLDER [FLAGS...]
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [kestov, folder, ...flags] = process.argv.slice(2);
// The whole environment, not the SDK's short default list: the keychain needs the session bus.
const transport = new StdioClientTransport({
  command: kestov, args: ["mcp", folder, ...flags], env: process.env,
});
const client = new Client({ name: "kestov-test-agent", version: "1.0.0" });
const limit = setTimeout(() => { console.error("agent: timed out"); process.exit(2); }, 30000);

await client.connect(transport);
const seen = { server: client.getServerVersion(), instructions: client.getInstructions() };
seen.tools = (await client.listTools()).tools.map((tool) => tool.name);
const text = (result) => ({ isError: result.isError, text: result.content[0].text });
seen.list = text(await client.callTool({ name: "list_requests", arguments: {} }));
const paths = JSON.parse(seen.list.text).map((entry) => entry.path);
seen.get = {};
seen.send = {};
for (const path of paths) {
  seen.get[path] = text(await client.callTool({ name: "get_request", arguments: { path } }));
  seen.send[path] = text(await client.callTool({ name: "send_request", arguments: { path } }));
}
const resources = (await client.listResources()).resources;
seen.resources = resources.map((resource) => resource.uri);
seen.read = {};
for (const resource of resources) {
  seen.read[resource.uri] = (await client.readResource({ uri: resource.uri })).contents[0].text;
}
seen.prompts = (await client.listPrompts()).prompts.map((prompt) => prompt.name);
seen.explain = (await client.getPrompt({ name: "explain_request", arguments: { path: paths[0] ?? "" } }))
  .messages[0].content.text;
await client.close();
clearTimeout(limit);
console.log(JSON.stringify(seen));
