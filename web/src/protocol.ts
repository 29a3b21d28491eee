// Written by web/protocol.mjs from desktop/protocol.json: change the description and run
// `node web/protocol.mjs`, never this file. The build fails while the two differ.

import type {
  AgentApplied, AgentChange, AgentProposal, Approval, CatalogGroup, Commit, Cookie, CurlImport,
  Entry, Environment, FileFilter, Flow, FlowRunAnswer, FolderSettings, GitStatus, GrpcMethod,
  ImportSummary, Launch, LiveEvent, LoadSummary, McpTool, MockStatus, Network, OpenapiCheck, Report,
  Request, Response, RunAnswer, RunContext, SendAnswer, SendContext, WsEvent,
} from './records';

// The payload of each event native code sends.
export interface Events {
  ws: WsEvent;
  live: LiveEvent;
}
export type EventName = keyof Events;

// Every command the page can call: the object of its arguments and the value it answers.
export interface Protocol {
  list_requests: { args: { dir: string }; answer: Entry[] };
  load_request: { args: { dir: string; path: string }; answer: Request };
  save_request: { args: { dir: string; path: string | null; request: Request }; answer: string };
  rename_request: { args: { dir: string; path: string; name: string }; answer: string };
  delete_request: { args: { dir: string; path: string }; answer: null };
  inherit: { args: { dir: string; path: string; request: Request }; answer: Request };
  load_folder: { args: { dir: string; folder: string }; answer: FolderSettings };
  save_folder: { args: { dir: string; folder: string; settings: FolderSettings }; answer: null };
  api_catalog: { args: { dir: string }; answer: CatalogGroup[] };
  list_environments: { args: { dir: string }; answer: Environment[] };
  save_environment: { args: { dir: string; env: Environment; previous: string | null }; answer: null };
  delete_environment: { args: { dir: string; name: string }; answer: null };
  import_any: { args: { file: string; dir: string }; answer: ImportSummary };
  import_postman: { args: { file: string; dir: string }; answer: ImportSummary };
  import_openapi: { args: { file: string; dir: string }; answer: ImportSummary };
  export_postman: { args: { dir: string; file: string }; answer: string[] };
  import_curl: { args: { command: string }; answer: CurlImport };
  export_curl: { args: { request: Request }; answer: string };
  code: { args: { request: Request; language: string }; answer: string };
  openapi_check: { args: { source: string }; answer: OpenapiCheck };
  openapi_read: { args: { file: string }; answer: string };
  openapi_write: { args: { file: string; source: string }; answer: null };
  openapi_from_folder: { args: { dir: string }; answer: string };
  write_site: { args: { dir: string }; answer: string };
  write_docs: { args: { dir: string }; answer: string };
  write_workflow: { args: { dir: string; env: string | null }; answer: string };
  cookie_list: { args: { dir: string | null }; answer: Cookie[] };
  cookie_remove: { args: { dir: string | null; domain: string; path: string; name: string }; answer: null };
  cookie_clear: { args: { dir: string | null }; answer: null };
  set_network: { args: { network: Network }; answer: null };
  cli_path: { args: Record<string, never>; answer: string | null };
  grpc_methods: { args: SendContext & { path?: string | null }; answer: GrpcMethod[] };
  oauth_status: { args: SendContext & { path?: string | null }; answer: boolean };
  oauth_logout: { args: SendContext & { path?: string | null }; answer: null };
  oauth_login: { args: SendContext & { path?: string | null }; answer: null };
  send_request: { args: SendContext & { path?: string | null; approved: string[] }; answer: SendAnswer };
  upload_approvals: { args: SendContext & { path?: string | null }; answer: Approval[] };
  mcp_launch: { args: SendContext & { path?: string | null }; answer: Launch | null };
  mcp_tools: { args: SendContext & { path?: string | null; approved: string[] }; answer: McpTool[] };
  oauth_cancel: { args: Record<string, never>; answer: null };
  ws_connect: { args: SendContext & { id: string; path?: string | null }; answer: null };
  ws_send: { args: { id: string; message: string; encoding: 'text' | 'base64' | 'hex' | 'end' }; answer: null };
  ws_close: { args: { id: string }; answer: null };
  run_collection: { args: RunContext & { dir: string; folder: string | null; dataFile: string | null; approved: string[] }; answer: RunAnswer };
  write_report: { args: { file: string; report: Report }; answer: null };
  flow_list: { args: { dir: string }; answer: string[] };
  flow_load: { args: { dir: string; name: string }; answer: Flow };
  flow_save: { args: { dir: string; name: string; steps: Flow }; answer: null };
  flow_delete: { args: { dir: string; name: string }; answer: null };
  flow_run: { args: RunContext & { dir: string; steps: Flow; approved: string[] }; answer: FlowRunAnswer };
  load_start: { args: SendContext & { path?: string | null; approved: string[]; users: number; seconds: number }; answer: LoadSummary };
  load_stop: { args: Record<string, never>; answer: null };
  mock_status: { args: { dir: string }; answer: MockStatus };
  mock_start: { args: { dir: string; port: number }; answer: MockStatus };
  mock_stop: { args: Record<string, never>; answer: null };
  live_set_token: { args: { url: string; dir: string; token: string }; answer: string };
  live_forget: { args: { url: string; dir: string }; answer: null };
  live_start: { args: { id: string; url: string; dir: string }; answer: null };
  live_stop: { args: { id: string }; answer: null };
  live_open: { args: { id: string; path: string | null }; answer: null };
  live_comment: { args: { id: string; path: string; comment: string }; answer: null };
  live_history: { args: { id: string; path: string | null }; answer: null };
  live_restore: { args: { id: string; rev: number }; answer: null };
  live_uncomment: { args: { id: string; comment: number }; answer: null };
  account_sign_in: { args: { server: string; email: string; password: string; name: string | null; invite: string }; answer: string };
  account_sign_out: { args: { server: string }; answer: null };
  account_call: { args: { server: string; method: string; path: string; body: unknown }; answer: unknown };
  account_sync_url: { args: { server: string; team: string }; answer: string };
  git_status: { args: { dir: string }; answer: GitStatus };
  git_init: { args: { dir: string }; answer: null };
  git_set_remote: { args: { dir: string; url: string }; answer: null };
  git_clone: { args: { url: string; parent: string }; answer: string };
  git_suspects: { args: { dir: string }; answer: string[] };
  git_commit: { args: { dir: string; message: string }; answer: number };
  git_pull: { args: { dir: string }; answer: string[] };
  git_push: { args: { dir: string }; answer: null };
  git_switch: { args: { dir: string; branch: string; create: boolean }; answer: null };
  git_history: { args: { dir: string; path: string }; answer: Commit[] };
  git_diff: { args: { dir: string; id: string; path: string }; answer: string };
  git_version: { args: { dir: string; id: string; path: string }; answer: Request };
  open_review: { args: { dir: string }; answer: null };
  ai_ask: { args: { kind: string; baseUrl: string; model: string; system: string; prompt: string }; answer: string };
  agent_propose: { args: { kind: string; baseUrl: string; model: string; dir: string; instruction: string }; answer: AgentProposal };
  agent_apply: { args: { dir: string; changes: AgentChange[] }; answer: AgentApplied };
  ai_has_key: { args: { baseUrl: string }; answer: boolean };
  ai_set_key: { args: { baseUrl: string; key: string }; answer: null };
  ai_context: { args: { request: Request; response: Response | null }; answer: string };
  'plugin:event|listen': { args: { event: EventName }; answer: number };
  'plugin:event|unlisten': { args: { event: EventName; eventId: number }; answer: null };
  'plugin:dialog|open': { args: { title?: string; defaultPath?: string; directory?: boolean; filters?: FileFilter[] }; answer: string | null };
  'plugin:dialog|save': { args: { title?: string; defaultPath?: string; filters?: FileFilter[] }; answer: string | null };
  'plugin:dialog|message': { args: { message: string; title?: string; kind?: string; buttons?: string }; answer: string };
}
export type CommandName = keyof Protocol;

// The dispatcher table's commands, in its order.
export const kTableCommands = [
  'list_requests',
  'load_request',
  'save_request',
  'rename_request',
  'delete_request',
  'inherit',
  'load_folder',
  'save_folder',
  'api_catalog',
  'list_environments',
  'save_environment',
  'delete_environment',
  'import_any',
  'import_postman',
  'import_openapi',
  'export_postman',
  'import_curl',
  'export_curl',
  'code',
  'openapi_check',
  'openapi_read',
  'openapi_write',
  'openapi_from_folder',
  'write_site',
  'write_docs',
  'write_workflow',
  'cookie_list',
  'cookie_remove',
  'cookie_clear',
  'set_network',
  'cli_path',
  'grpc_methods',
  'oauth_status',
  'oauth_logout',
  'oauth_login',
  'send_request',
  'upload_approvals',
  'mcp_launch',
  'mcp_tools',
  'oauth_cancel',
  'ws_connect',
  'ws_send',
  'ws_close',
  'run_collection',
  'write_report',
  'flow_list',
  'flow_load',
  'flow_save',
  'flow_delete',
  'flow_run',
  'load_start',
  'load_stop',
  'mock_status',
  'mock_start',
  'mock_stop',
  'live_set_token',
  'live_forget',
  'live_start',
  'live_stop',
  'live_open',
  'live_comment',
  'live_history',
  'live_restore',
  'live_uncomment',
  'account_sign_in',
  'account_sign_out',
  'account_call',
  'account_sync_url',
  'git_status',
  'git_init',
  'git_set_remote',
  'git_clone',
  'git_suspects',
  'git_commit',
  'git_pull',
  'git_push',
  'git_switch',
  'git_history',
  'git_diff',
  'git_version',
  'open_review',
  'ai_ask',
  'agent_propose',
  'agent_apply',
  'ai_has_key',
  'ai_set_key',
  'ai_context',
] as const;
// The commands the window answers before the table: event subscriptions and dialogs.
export const kShellCommands = [
  'plugin:event|listen',
  'plugin:event|unlisten',
  'plugin:dialog|open',
  'plugin:dialog|save',
  'plugin:dialog|message',
] as const;
export const kEventNames = [
  'ws',
  'live',
] as const;

// The kinds of saved request as the engine's table (core/engine/protocols.cpp) has them, in its
// order, which is the order of recognition: a row with a `method` takes exactly the requests of
// that method word; the others take what a request of any other method `asks` for, by the name of
// the engine's test; the first row that matches is the kind. `for` names the columns the row sets,
// of those in `columns`; every other use refuses it. desktop/protocol.cmake writes the rows as C++
// for tests/desktop/protocol_test.cpp, which checks them against the engine's table, and
// web/protocol.mjs writes them into web/src/protocol.ts for the page.
export const kKinds = [
  { kind: 'Grpc', name: 'gRPC', method: 'GRPC', asks: '', in_runs: true, load_testable: false,
    has_snippets: false, in_postman: false, mocked: false, sent_for_agents: true },
  { kind: 'Mcp', name: 'MCP', method: 'MCP', asks: '', in_runs: true, load_testable: false,
    has_snippets: false, in_postman: false, mocked: false, sent_for_agents: false },
  { kind: 'WebSocket', name: 'WebSocket', method: 'WS', asks: '', in_runs: false,
    load_testable: false, has_snippets: false, in_postman: false, mocked: true,
    sent_for_agents: false },
  { kind: 'Subscription', name: 'GraphQL subscription', method: '', asks: 'subscription',
    in_runs: true, load_testable: true, has_snippets: true, in_postman: true, mocked: true,
    sent_for_agents: true },
  { kind: 'EventStream', name: 'event stream', method: '', asks: 'event_stream', in_runs: true,
    load_testable: false, has_snippets: true, in_postman: true, mocked: true,
    sent_for_agents: false },
  { kind: 'Http', name: 'HTTP', method: '', asks: 'any', in_runs: true, load_testable: true,
    has_snippets: true, in_postman: true, mocked: true, sent_for_agents: true },
] as const;
// The columns, each a use of a request that a kind is taken for or refused.
export const kKindColumns = [
  'in_runs', // a collection run sends it
  'load_testable', // a load test may send it
  'has_snippets', // code snippets are written for it
  'in_postman', // Postman's collection format can hold it
  'mocked', // its saved example is served by the mock server
  'sent_for_agents', // the MCP server sends it for an agent
] as const;
