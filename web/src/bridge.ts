// The command bridge: the interface's one road to native code. A call names a native command
// and passes one object of arguments; it resolves with the command's JSON answer or rejects
// with its error text. Two transports carry the calls: the desktop window's WebKit message
// handler, and, in browser tests, the test host's WebSocket (its token in the page's hash).

export type Args = Record<string, unknown>;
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

// Decodes one answer of the native side: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
export function settle(text: string): unknown {
  const answer = JSON.parse(text) as { ok: boolean; value?: unknown; error?: unknown };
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
  addEventListener(type: 'open' | 'message' | 'close', listener: (event: any) => void): void;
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

  async call(cmd: string, args: Args): Promise<unknown> {
    await this.ready;
    const id = this.next++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, cmd, args }));
    });
  }

  private receive(text: string) {
    const message = JSON.parse(text) as { id?: number; event?: string; payload?: unknown };
    if (message.event !== undefined) {
      this.onEvent(message.event, message.payload);
      return;
    }
    const waiting = message.id === undefined ? undefined : this.pending.get(message.id);
    if (!waiting) return;
    this.pending.delete(message.id!);
    try {
      waiting.resolve(settle(text));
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

  invoke<T = unknown>(cmd: string, args: Args = {}): Promise<T> {
    return this.transport.call(cmd, args) as Promise<T>;
  }

  // Native side's entry for events it evaluates into the page.
  deliver(event: string, payload: unknown) {
    for (const handler of this.listeners.get(event) ?? []) handler(payload);
  }

  // Subscribes with the native side; the returned function drops the subscription.
  async listen(event: string, handler: Handler): Promise<() => void> {
    const eventId = await this.invoke<number>('plugin:event|listen', { event });
    const set = this.listeners.get(event) ?? new Set<Handler>();
    set.add(handler);
    this.listeners.set(event, set);
    return () => {
      set.delete(handler);
      this.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
    };
  }
}

// The operations of the native commands, one per command, positional values onto argument
// keys. Commands whose native bodies are not built yet answer "Command … not found".
export function commands(bridge: Bridge) {
  const call = <T = unknown>(cmd: string, args: Args = {}) => bridge.invoke<T>(cmd, args);
  return {
    inherit: (dir: string, path: string, request: unknown) => call('inherit', { dir, path, request }),
    environments: (dir: string) => call('list_environments', { dir }),
    saveEnvironment: (dir: string, env: unknown, previous: string | null) =>
      call('save_environment', { dir, env, previous }),
    setNetwork: (network: unknown) => call('set_network', { network }),
    cliPath: () => call<string | null>('cli_path'),
    oauthCancel: () => call('oauth_cancel'),
    wsClose: (id: string) => call('ws_close', { id }),
    loadStop: () => call('load_stop'),
    liveStop: (id: string) => call('live_stop', { id }),
  };
}

// The framework's dialogs as the interface uses them.
export function dialogs(bridge: Bridge) {
  return {
    open: (options: { title?: string; defaultPath?: string; directory?: boolean;
                      filters?: { name: string; extensions: string[] }[] }) =>
      bridge.invoke<string | null>('plugin:dialog|open', options),
    save: (options: { title?: string; defaultPath?: string }) =>
      bridge.invoke<string | null>('plugin:dialog|save', options),
    message: (message: string, options: { title?: string; kind?: string; buttons?: string } = {}) =>
      bridge.invoke<string>('plugin:dialog|message', { message, ...options }),
    // Yes only when the box answers with the OK button's label.
    confirm: async (message: string, options: { title?: string; kind?: string } = {}) =>
      (await bridge.invoke<string>('plugin:dialog|message',
                                   { message, ...options, buttons: 'OkCancel' })) === 'Ok',
  };
}
