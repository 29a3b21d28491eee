// The command bridge: the interface's one road to native code. A call names a native command
// and passes one object of arguments; it resolves with the command's JSON answer or rejects
// with its error text. Two transports carry the calls: the desktop window's WebKit message
// handler, and, in browser tests, the test host's WebSocket (its token in the page's hash).

import type { CommandName, EventName, Events, Protocol } from './protocol';
import type {
  AgentChange, Environment, Flow, FolderSettings, Network, Report, Request, Response,
} from './records';

// The object of a call's arguments, encoded as JSON.
export type Args = object;
// A send context that may name the request's file in its folder (`path`): every command that
// sends or inspects the request then applies that file's folder settings itself.
export type PathContext = Protocol['upload_approvals']['args'];
type Handler = (payload: unknown) => void;

export interface Transport {
  call(cmd: string, args: Args): Promise<unknown>;
  // Where native events arrive; the transport calls it for every event it receives.
  onEvent: (event: string, payload: unknown) => void;
}

// The text a failure shows: an error string as it is, anything else as its message.
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

interface Envelope { ok: boolean; value?: unknown; error?: unknown; detached?: string; pieces?: number }
type Message = Envelope & { id?: number; event?: string; payload?: unknown };

const kDetached = '{"detached":';

// Reads one message of the native side. An answer may carry one long text (a response body)
// outside its JSON: its envelope then starts with `detached`, the JSON pointer of the text's
// place in the value, and the text follows the envelope's line as it is. Only the short
// envelope is parsed; the text is a slice of the message, never copied or unescaped.
export function readMessage(text: string): Message {
  const { message, rest } = envelope(text);
  if (rest !== null) placeText(message, rest);
  return message;
}

// The message of `text`, and the detached text after its envelope's line (null when there is
// none).
function envelope(text: string): { message: Message; rest: string | null } {
  if (!text.startsWith(kDetached)) return { message: JSON.parse(text) as Message, rest: null };
  const end = text.indexOf('\n');
  const message = JSON.parse(end < 0 ? text : text.slice(0, end)) as Message;
  return { message, rest: end < 0 ? '' : text.slice(end + 1) };
}

// Puts the detached text in its place; answers the value that holds it there and its key, or
// null when it has no place.
function placeText(message: Message, text: string): { holder: object; key: string } | null {
  if (!message.ok || typeof message.detached !== 'string') return null;
  return place(message.value, message.detached, text);
}

// Texts put back together from pieces, by the value that holds one: each is the pieces'
// concatenation, which the script engine copies into one flat text only when something reads
// inside it. A copy is slow where fresh memory is slow to fault in (a virtual machine here: 8
// ms a megabyte), and a response body is read inside only as far as it is shown.
const pieced = new WeakMap<object, { key: string; length: number; pieces: string[] }>();

// The first `count` characters of the text at `holder[key]` (the whole text when it is
// shorter). A text that came in pieces is read from its first pieces alone, never copied whole.
export function textStart(holder: object, key: string, count: number): string {
  const text = (holder as Record<string, unknown>)[key];
  if (typeof text !== 'string') return '';
  if (text.length <= count) return text;
  const known = pieced.get(holder);
  if (known?.key !== key || known.length !== text.length) return text.slice(0, count);
  let length = 0;
  let used = 0;
  while (length < count) length += known.pieces[used++]!.length;
  return known.pieces.slice(0, used).join('').slice(0, count);
}

// Reads the messages of a transport that cuts a long detached text into pieces (the test host's
// socket): the envelope's message says how many there are ("pieces") and holds the first, and
// the others are the messages right after it, as they are.
export class MessageReader {
  private held: { message: Message; pieces: string[]; count: number } | null = null;

  // The message that `text` completes, or null while the pieces of a text are still coming.
  read(text: string): Message | null {
    if (this.held) {
      const held = this.held;
      held.pieces.push(text);
      if (held.pieces.length < held.count) return null;
      this.held = null;
      const whole = held.pieces.reduce((sum, piece) => sum + piece);
      const placed = placeText(held.message, whole);
      if (placed) pieced.set(placed.holder, { key: placed.key, length: whole.length, pieces: held.pieces });
      return held.message;
    }
    const { message, rest } = envelope(text);
    if (rest === null) return message;
    const count = message.pieces ?? 1;
    if (count > 1) {
      this.held = { message, pieces: [rest], count };
      return null;
    }
    placeText(message, rest);
    return message;
  }
}

// Puts `text` at `pointer` (a JSON pointer) inside `value`, when the place's parent is there;
// answers the parent and the key, or null.
function place(value: unknown, pointer: string, text: string): { holder: object; key: string } | null {
  const keys = pointer.split('/').slice(1).map((key) => key.replace(/~1/g, '/').replace(/~0/g, '~'));
  const last = keys.pop();
  let parent = value;
  for (const key of keys) {
    parent = parent !== null && typeof parent === 'object' ? (parent as Record<string, unknown>)[key] : undefined;
  }
  if (last === undefined || parent === null || typeof parent !== 'object') return null;
  (parent as Record<string, unknown>)[last] = text;
  return { holder: parent, key: last };
}

// Decodes one answer of the native side: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
export function settle(text: string | Envelope): unknown {
  const answer = typeof text === 'string' ? readMessage(text) : text;
  if (answer.ok) return answer.value ?? null;
  throw errorText(answer.error);
}

interface MessageHandler {
  postMessage(message: string): Promise<string>;
}

type WebKitWindow = { webkit?: { messageHandlers?: { kestov?: MessageHandler } } };

export class WebKitTransport implements Transport {
  onEvent: (event: string, payload: unknown) => void = () => {};
  constructor(private handler: MessageHandler) {}
  async call(cmd: string, args: Args): Promise<unknown> {
    return settle(await this.handler.postMessage(JSON.stringify({ cmd, args })));
  }
}

// Minimal WebSocket surface, so tests can hand in their own socket.
export interface SocketLike {
  readyState: number;
  send(data: string): void;
  addEventListener(type: 'open' | 'message' | 'close', listener: (event: { data?: unknown }) => void): void;
}

export class SocketTransport implements Transport {
  onEvent: (event: string, payload: unknown) => void = () => {};
  private next = 1;
  private pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: unknown) => void }>();
  private ready: Promise<void>;

  constructor(private socket: SocketLike) {
    this.ready = new Promise((resolve) => {
      if (socket.readyState === 1) resolve();
      else socket.addEventListener('open', () => resolve());
    });
    socket.addEventListener('message', (event) => this.receive(String(event.data)));
    socket.addEventListener('close', () => {
      for (const { reject } of this.pending.values()) reject('the native side went away');
      this.pending.clear();
    });
  }

  call(cmd: string, args: Args): Promise<unknown> {
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      const text = JSON.stringify({ id, cmd, args });
      // On an open socket the call leaves at once, before whatever the caller draws next.
      if (this.socket.readyState === 1) this.socket.send(text);
      else void this.ready.then(() => this.socket.send(text));
    });
  }

  private reader = new MessageReader();

  private receive(text: string) {
    // Parsed once: a folder's listing can run to hundreds of kilobytes.
    const message = this.reader.read(text);
    if (message === null) return;
    if (message.event !== undefined) {
      this.onEvent(message.event, message.payload);
      return;
    }
    const waiting = message.id === undefined ? undefined : this.pending.get(message.id);
    if (!waiting) return;
    this.pending.delete(message.id!);
    try {
      waiting.resolve(settle(message));
    } catch (error) {
      waiting.reject(error);
    }
  }
}

class Missing implements Transport {
  onEvent: (event: string, payload: unknown) => void = () => {};
  async call(): Promise<unknown> {
    throw 'the native side is not available';
  }
}

export function pickTransport(win: Window & WebKitWindow, hash: string): Transport {
  const handler = win.webkit?.messageHandlers?.kestov;
  if (handler) return new WebKitTransport(handler);
  const token = new URLSearchParams(hash.replace(/^#/, '')).get('token');
  if (token) {
    const url = `ws://${win.location.host}/bridge?token=${encodeURIComponent(token)}`;
    return new SocketTransport(new WebSocket(url));
  }
  return new Missing();
}

// Calls and event subscriptions over one transport.
export class Bridge {
  private listeners = new Map<string, Set<Handler>>();

  constructor(private transport: Transport) {
    transport.onEvent = (event, payload) => this.deliver(event, payload);
  }

  // A call by any name, for the native side's own hook; the interface calls through `call`.
  invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
    return this.transport.call(cmd, args) as Promise<T>;
  }

  // A described command, with the argument and answer types of its row (protocol.ts).
  call<K extends CommandName>(cmd: K, args: Protocol[K]['args']): Promise<Protocol[K]['answer']> {
    return this.invoke<Protocol[K]['answer']>(cmd, args);
  }

  // Native side's entry for events it evaluates into the page.
  deliver(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  // Subscribes with the native side; the returned function drops the subscription.
  async listen<E extends EventName>(event: E, handler: (payload: Events[E]) => void):
      Promise<() => void> {
    const eventId = await this.call('plugin:event|listen', { event });
    const set = this.listeners.get(event) ?? new Set<Handler>();
    // Payloads arrive as the native side sent them for this event's name.
    const heard = handler as Handler;
    set.add(heard);
    this.listeners.set(event, set);
    return () => {
      set.delete(heard);
      this.call('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }
}

// The operations of the native commands: one per command of the dispatcher table, positional
// values onto its argument keys, typed by the records they answer. A failed command rejects
// with the native side's error text, which the caller shows like any failure.
export function commands(bridge: Bridge) {
  const call = <K extends CommandName>(cmd: K, args: Protocol[K]['args']) => bridge.call(cmd, args);
  type ArgsOf<K extends CommandName> = Protocol[K]['args'];
  return {
    // Request files
    list: (dir: string) => call('list_requests', { dir }),
    load: (dir: string, path: string) => call('load_request', { dir, path }),
    save: (dir: string, path: string | null, request: Request) =>
      call('save_request', { dir, path, request }),
    rename: (dir: string, path: string, name: string) =>
      call('rename_request', { dir, path, name }),
    remove: (dir: string, path: string) => call('delete_request', { dir, path }),
    inherit: (dir: string, path: string, request: Request) =>
      call('inherit', { dir, path, request }),
    // Folder settings and documents
    loadFolder: (dir: string, folder: string) => call('load_folder', { dir, folder }),
    saveFolder: (dir: string, folder: string, settings: FolderSettings) =>
      call('save_folder', { dir, folder, settings }),
    catalog: (dir: string) => call('api_catalog', { dir }),
    writeSite: (dir: string) => call('write_site', { dir }),
    writeDocs: (dir: string) => call('write_docs', { dir }),
    writeWorkflow: (dir: string, env: string | null) => call('write_workflow', { dir, env }),
    // Environments
    environments: (dir: string) => call('list_environments', { dir }),
    saveEnvironment: (dir: string, env: Environment, previous: string | null) =>
      call('save_environment', { dir, env, previous }),
    deleteEnvironment: (dir: string, name: string) => call('delete_environment', { dir, name }),
    // Sending
    send: (context: PathContext, approved: string[] = []) =>
      call('send_request', { ...context, approved }),
    uploads: (whole: PathContext) => call('upload_approvals', { ...whole }),
    mcpLaunch: (whole: PathContext) => call('mcp_launch', { ...whole }),
    mcpTools: (whole: PathContext & { approved: string[] }) => call('mcp_tools', { ...whole }),
    grpcMethods: (whole: PathContext) => call('grpc_methods', { ...whole }),
    oauthStatus: (whole: PathContext) => call('oauth_status', { ...whole }),
    oauthLogin: (whole: PathContext) => call('oauth_login', { ...whole }),
    oauthLogout: (whole: PathContext) => call('oauth_logout', { ...whole }),
    oauthCancel: () => call('oauth_cancel', {}),
    // Streams
    wsConnect: (whole: PathContext & { id: string }) => call('ws_connect', { ...whole }),
    wsSend: (id: string, message: string, encoding: ArgsOf<'ws_send'>['encoding'] = 'text') =>
      call('ws_send', { id, message, encoding }),
    wsClose: (id: string) => call('ws_close', { id }),
    // Runs
    run: (whole: ArgsOf<'run_collection'>) => call('run_collection', whole),
    writeReport: (file: string, report: Report) => call('write_report', { file, report }),
    flowList: (dir: string) => call('flow_list', { dir }),
    flowLoad: (dir: string, name: string) => call('flow_load', { dir, name }),
    flowSave: (dir: string, name: string, steps: Flow) => call('flow_save', { dir, name, steps }),
    flowDelete: (dir: string, name: string) => call('flow_delete', { dir, name }),
    flowRun: (whole: ArgsOf<'flow_run'>) => call('flow_run', whole),
    loadStart: (whole: ArgsOf<'load_start'>) => call('load_start', whole),
    loadStop: () => call('load_stop', {}),
    // Import and export
    importAny: (file: string, dir: string) => call('import_any', { file, dir }),
    importPostman: (file: string, dir: string) => call('import_postman', { file, dir }),
    importOpenapi: (file: string, dir: string) => call('import_openapi', { file, dir }),
    exportPostman: (dir: string, file: string) => call('export_postman', { dir, file }),
    importCurl: (command: string) => call('import_curl', { command }),
    exportCurl: (request: Request) => call('export_curl', { request }),
    code: (request: Request, language: string) => call('code', { request, language }),
    openapiCheck: (source: string) => call('openapi_check', { source }),
    openapiFromFolder: (dir: string) => call('openapi_from_folder', { dir }),
    openapiRead: (file: string) => call('openapi_read', { file }),
    openapiWrite: (file: string, source: string) => call('openapi_write', { file, source }),
    // Network and cookies
    setNetwork: (network: Network) => call('set_network', { network }),
    cookies: (dir: string | null) => call('cookie_list', { dir }),
    removeCookie: (dir: string | null, domain: string, path: string, name: string) =>
      call('cookie_remove', { dir, domain, path, name }),
    clearCookies: (dir: string | null) => call('cookie_clear', { dir }),
    cliPath: () => call('cli_path', {}),
    // Mock server
    mockStatus: (dir: string) => call('mock_status', { dir }),
    mockStart: (dir: string, port: number) => call('mock_start', { dir, port }),
    mockStop: () => call('mock_stop', {}),
    // Live collaboration
    liveSetToken: (url: string, dir: string, token: string) =>
      call('live_set_token', { url, dir, token }),
    liveForget: (url: string, dir: string) => call('live_forget', { url, dir }),
    liveStart: (id: string, url: string, dir: string) => call('live_start', { id, url, dir }),
    liveStop: (id: string) => call('live_stop', { id }),
    liveOpen: (id: string, path: string | null) => call('live_open', { id, path }),
    liveComment: (id: string, path: string, comment: string) =>
      call('live_comment', { id, path, comment }),
    liveHistory: (id: string, path: string | null) => call('live_history', { id, path }),
    liveRestore: (id: string, rev: number) => call('live_restore', { id, rev }),
    liveUncomment: (id: string, comment: number) => call('live_uncomment', { id, comment }),
    // Account
    accountSignIn: (whole: { server: string; email: string; password: string;
                             name: string | null; invite: string }) =>
      call('account_sign_in', { ...whole }),
    accountSignOut: (server: string) => call('account_sign_out', { server }),
    accountCall: (server: string, method: string, path: string, body: unknown = null) =>
      call('account_call', { server, method, path, body }),
    accountSyncUrl: (server: string, team: string) => call('account_sync_url', { server, team }),
    // AI assistant
    aiHasKey: (baseUrl: string) => call('ai_has_key', { baseUrl }),
    aiSetKey: (baseUrl: string, key: string) => call('ai_set_key', { baseUrl, key }),
    aiContext: (request: Request, response: Response | null) =>
      call('ai_context', { request, response }),
    aiAsk: (whole: { kind: string; baseUrl: string; model: string; system: string; prompt: string }) =>
      call('ai_ask', { ...whole }),
    agentPropose: (whole: { kind: string; baseUrl: string; model: string; dir: string;
                            instruction: string }) => call('agent_propose', { ...whole }),
    agentApply: (dir: string, changes: AgentChange[]) => call('agent_apply', { dir, changes }),
    // Git
    gitStatus: (dir: string) => call('git_status', { dir }),
    gitInit: (dir: string) => call('git_init', { dir }),
    gitSetRemote: (dir: string, url: string) => call('git_set_remote', { dir, url }),
    gitClone: (url: string, parent: string) => call('git_clone', { url, parent }),
    gitSuspects: (dir: string) => call('git_suspects', { dir }),
    gitCommit: (dir: string, message: string) => call('git_commit', { dir, message }),
    gitPull: (dir: string) => call('git_pull', { dir }),
    gitPush: (dir: string) => call('git_push', { dir }),
    gitSwitch: (dir: string, branch: string, create: boolean) =>
      call('git_switch', { dir, branch, create }),
    gitHistory: (dir: string, path: string) => call('git_history', { dir, path }),
    gitDiff: (dir: string, id: string, path: string) => call('git_diff', { dir, id, path }),
    gitVersion: (dir: string, id: string, path: string) => call('git_version', { dir, id, path }),
    openReview: (dir: string) => call('open_review', { dir }),
  };
}

export type Commands = ReturnType<typeof commands>;

// The framework's dialogs as the interface uses them.
export function dialogs(bridge: Bridge) {
  return {
    open: (options: Protocol['plugin:dialog|open']['args']) =>
      bridge.call('plugin:dialog|open', options),
    save: (options: Protocol['plugin:dialog|save']['args']) =>
      bridge.call('plugin:dialog|save', options),
    message: (message: string, options: { title?: string; kind?: string; buttons?: string } = {}) =>
      bridge.call('plugin:dialog|message', { message, ...options }),
    // The folder picked, or null when the chooser was cancelled or failed.
    chooseFolder: async (title: string) => {
      const chosen = await bridge.call('plugin:dialog|open', { title, directory: true })
        .catch(() => null);
      return typeof chosen === 'string' ? chosen : null;
    },
    // Yes only when the box answers with the OK button's label.
    confirm: async (message: string, options: { title?: string; kind?: string } = {}) =>
      (await bridge.call('plugin:dialog|message',
                         { message, ...options, buttons: 'OkCancel' })) === 'Ok',
  };
}
