// Written by web/protocol.mjs from desktop/protocol.json: change the description and run
// `node web/protocol.mjs`, never this file. The build fails while the two differ.
//
// The records the native side exchanges with the interface, in their JSON forms. Field names
// are the native ones (snake_case where the files use it); tests/desktop/records_test.cpp
// checks what native code writes against the same description, so a renamed key fails there.

export interface Header { key: string; value: string; enabled?: boolean }

export interface FormPart { key: string; value: string; file?: boolean; enabled?: boolean }

export type Auth =
  | { type: 'none' }
  | { type: 'bearer'; token: string }
  | { type: 'basic'; username: string; password: string }
  | { type: 'apikey'; key: string; value: string; in_query?: boolean }
  | { type: 'oauth2'; token_url: string; client_id: string; client_secret?: string; scope?: string }
  | { type: 'oauth2code'; auth_url: string; token_url: string; client_id: string;
      client_secret?: string; scope?: string; redirect_uri?: string };

export interface Settings { timeout_ms?: number | null; follow_redirects?: boolean | null }

export interface GraphQl { query: string; variables?: string }

export interface Grpc { method: string; proto?: string }

export interface Mcp { kind?: string; tool: string; arguments: string }

export interface Example { status: number; content_type?: string | null; body: string }

// A saved request, the same record as its YAML file: empty parts are left out.
export interface Request {
  name: string;
  method: string;
  url: string;
  headers?: Header[];
  auth?: Auth | null;
  body?: string | null;
  form?: FormPart[];
  body_file?: string | null;
  path_vars?: Header[];
  settings?: Settings | null;
  graphql?: GraphQl | null;
  grpc?: Grpc | null;
  mcp?: Mcp | null;
  example?: Example | null;
  pre_request?: string | null;
  tests?: string | null;
  seq?: number | null;
}

export interface Response {
  status: number;
  status_text: string;
  headers: [string, string][];
  body: string;
  time_ms: number;
  size_bytes: number;
}

export interface Entry { path: string; name: string; method: string }

export interface Variable { key: string; value?: string; secret?: boolean }

export interface Environment { name: string; variables: Variable[] }

export interface FolderSettings {
  description?: string;
  auth?: Auth;
  headers?: Header[];
  pre_request?: string;
  tests?: string;
}

export interface CatalogRequest { path: string; name: string; method: string; url: string }

export interface CatalogGroup { folder: string; description: string; requests: CatalogRequest[] }

export interface ClientCert { host: string; cert: string; key: string }

export interface Network { insecure: boolean; proxy: string; certs: ClientCert[] }

export interface TestResult { name: string; passed: boolean; error: string | null }

// Variables by name; a removed one is null.
export type ChangeMap = Record<string, string | null>;

export interface Changes { environment: ChangeMap; globals: ChangeMap }

// The arguments of every command that runs saved requests: the environment, the globals and the
// changes earlier scripts recorded.
export interface RunContext {
  env: string | null;
  globals: Record<string, string>;
  changes: Changes;
}

// What every send and tool call carries: the request as the page holds it, its folder and the run's
// variables.
export interface SendContext extends RunContext { request: Request; dir: string | null }

export interface Outcome {
  response: Response | null;
  error: string | null;
  tests: TestResult[];
  logs: string[];
}

// A send's outcome; `error` says why the cookie file was not written.
export interface SendAnswer { outcome: Outcome; changes: Changes; error?: string }

export interface Item {
  iteration: number;
  path: string;
  name: string;
  method: string;
  passed: boolean;
  status: number | null;
  time_ms: number;
  error: string | null;
  tests: TestResult[];
  logs: string[];
}

export interface Report { items: Item[]; passed: number; failed: number }

export interface RunAnswer { report: Report; changes: Changes; error?: string }

export interface ImportSummary {
  name: string;
  count: number;
  variables: [string, string][];
  warnings: string[];
}

export interface MockRoute { method: string; path: string; name: string }

export interface MockStatus { port: number | null; routes: MockRoute[] }

export interface Cookie { domain: string; path: string; name: string; value: string }

export interface Approval { path: string; server: string; key: string }

// A local program an MCP request would start, for the user to allow.
export interface Launch { command: string[]; env: [string, string][]; key: string }

export interface McpTool {
  kind: string;
  name: string;
  description: string;
  uri: string | null;
  arguments: string[];
  sample: string;
}

export interface GrpcMethod { name: string; kind: string; sample: string }

export interface LoadSummary {
  requests: number;
  failed: number;
  seconds: number;
  per_second: number;
  min_ms: number;
  average_ms: number;
  p50_ms: number;
  p90_ms: number;
  p95_ms: number;
  p99_ms: number;
  max_ms: number;
  statuses: Record<string, number>;
  errors: Record<string, number>;
}

export interface Capture { variable: string; from: string }

export interface Step {
  id: string;
  request: string;
  delay_ms?: number;
  capture?: Capture[];
  on_pass?: string;
  on_fail?: string;
}

export interface Flow { steps: Step[] }

// One step as a flow run ran it; a step run again (a loop) reports each time.
export interface Ran {
  step: string;
  request: string;
  passed: boolean;
  status: number | null;
  time_ms: number;
  problems: string[];
  captured: [string, string][];
}

export interface FlowReport { steps: Ran[]; passed: boolean }

export interface FlowRunAnswer { report: FlowReport; changes: Changes; error?: string }

export interface OpenapiCheck {
  title: string;
  operations: string[];
  problems: string[];
  warnings: string[];
}

export interface CurlImport { request: Request; warnings: string[] }

// A chooser's filter: a name and the extensions it shows.
export interface FileFilter { name: string; extensions: string[] }

export interface GitChange { path: string; status: 'new' | 'changed' | 'deleted' }

export interface GitStatus {
  repo: boolean;
  branch: string;
  branches: string[];
  upstream: boolean;
  ahead: number;
  behind: number;
  changes: GitChange[];
  remote: string | null;
  review_url: string | null;
}

export interface Commit { id: string; author: string; time: number; subject: string; path: string }

// A change the agent proposes: an edit of the request at `path` (as it was saved: `base`), or a new
// request in `folder` (no path, no base).
export interface AgentChange {
  path: string;
  folder: string;
  base: Request | null;
  request: Request;
  before: string;
  after: string;
  warnings: string[];
}

export interface AgentProposal { reply: string; changes: AgentChange[]; warnings: string[] }

export interface AgentApplied { written: string[]; skipped: string[] }

// A "ws" event: one stream session's news; `last` is true on the session's last event.
export interface WsEvent {
  id: string;
  kind: 'open' | 'in' | 'out' | 'error' | 'closed';
  text: string;
  last?: boolean;
}

export type Role = 'owner' | 'editor' | 'viewer';

export interface Person { name: string; role: Role; path: string | null }

export interface LiveComment {
  id: number;
  path: string;
  author: string;
  text: string;
  time: number;
}

export interface Version { rev: number; path: string; by: string; time: number; deleted: boolean }

// The "live" event, one variant per kind; every event names the run it belongs to.
export type LiveEvent = { id: string } & (
  | { kind: 'connected'; name: string; role: Role }
  | { kind: 'offline'; reason: string }
  | { kind: 'stopped'; reason: string }
  | { kind: 'changed'; paths: string[]; by: string | null }
  | { kind: 'conflict'; path: string; copy: string }
  | { kind: 'presence'; people: Person[] }
  | { kind: 'comments'; list: LiveComment[] }
  | { kind: 'problem'; message: string }
  | { kind: 'history'; versions: Version[] });
