// The records the native side exchanges with the interface, in their JSON forms. Field names
// are the native ones (snake_case where the files use it), so a renamed key fails the check.

export interface Header { key: string; value: string; enabled?: boolean }
export interface FormPart { key: string; value: string; file?: boolean; enabled?: boolean }

export type Auth =
  | { type: 'none' }
  | { type: 'bearer'; token: string }
  | { type: 'basic'; username: string; password: string }
  | { type: 'apikey'; key: string; value: string; in_query?: boolean }
  | { type: 'oauth2'; [field: string]: unknown }
  | { type: 'oauth2code'; [field: string]: unknown };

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
  settings?: { timeout_ms?: number | null; follow_redirects?: boolean | null } | null;
  graphql?: { query: string; variables: string } | null;
  grpc?: { method: string; proto: string } | null;
  mcp?: { kind: string; tool: string; arguments: string } | null;
  example?: { status: number; content_type?: string | null; body: string } | null;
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
export interface CatalogGroup {
  folder: string;
  description: string;
  requests: (Entry & { url: string })[];
}

export interface ClientCert { host: string; cert: string; key: string }
export interface Network { insecure: boolean; proxy: string; certs: ClientCert[] }

export interface TestResult { name: string; passed: boolean; error: string | null }
export type ChangeMap = Record<string, string | null>;
export interface Changes { environment: ChangeMap; globals: ChangeMap }
export interface Item {
  iteration: number; path: string; name: string; method: string; passed: boolean;
  status: number | null; time_ms: number; error: string | null; tests: TestResult[];
  logs: string[];
}
export interface Report { items: Item[]; passed: number; failed: number }
export interface ImportSummary {
  name: string; count: number; variables: [string, string][]; warnings: string[];
}
export interface MockStatus { port: number | null; routes: { method: string; path: string; name: string }[] }
export interface Cookie { domain: string; path: string; name: string; value: string }
export interface Approval { path: string; server: string; key: string }
export interface McpTool {
  kind: string; name: string; description: string; uri: string; arguments: unknown; sample: string;
}
export interface GrpcMethod { name: string; kind: string; sample: string }
export interface Outcome {
  response: Response | null; error: string | null; tests: TestResult[]; logs: string[];
}
export interface LoadSummary {
  requests: number; failed: number; seconds: number; per_second: number;
  min_ms: number; average_ms: number; p50_ms: number; p90_ms: number; p95_ms: number;
  p99_ms: number; max_ms: number;
  statuses: Record<string, number>; errors: Record<string, number>;
}
export interface Capture { variable: string; from: string }
export interface Step {
  id: string;
  request: string;
  capture?: Capture[];
  delay_ms?: number;
  on_pass?: string;
  on_fail?: string;
}
export interface Flow { steps: Step[] }
// One step as a flow run ran it; a step run again (a loop) reports each time.
export interface Ran {
  step: string; request: string; passed: boolean; status: number | null; time_ms: number;
  problems: string[]; captured: [string, string][];
}
export interface FlowReport { passed: boolean; steps: Ran[] }
export interface OpenapiCheck { title: string; operations: string[]; problems: string[]; warnings: string[] }
// A chooser's filter: a name and the extensions it shows.
export interface FileFilter { name: string; extensions: string[] }
export interface GitChange { path: string; status: 'new' | 'changed' | 'deleted' }
export interface GitStatus {
  repo: boolean; branch: string; branches: string[]; upstream: string | null; ahead: number;
  behind: number; remote: string | null; review_url: string | null; changes: GitChange[];
}
export interface Commit { id: string; author: string; time: number; subject: string; path: string }
export interface AgentChange { path: string; [field: string]: unknown }

// What every send and tool call carries (see the send context).
export interface SendContext {
  request: Request;
  globals: Record<string, string>;
  changes: Changes;
  dir: string | null;
  env: string | null;
}

// A "ws" event: one stream session's news; `last` is true on the session's last event.
export type WsEvent = {
  id: string; kind: 'open' | 'in' | 'out' | 'error' | 'closed'; text: string; last?: boolean;
};

// A local program an MCP request would start, for the user to allow.
export interface Launch { command: string[]; env: [string, string][]; key: string }
