// Sending the active request: approvals before a request starts a local program or uploads a
// file from outside the folder, the send itself, the history entry and console lines it
// leaves, and the stream sessions of streaming requests. Every answer is applied by tab id,
// so a tab closed meanwhile drops it.

import { errorText, type Commands, type PathContext } from '../bridge';
import { kindOf } from '../kinds';
import type { Outcome, WsEvent } from '../records';
import type { AppStore, Asked, Prompt } from '../state';
import { addConsole } from '../shell/notes';
import { addApproval, addHistory } from '../storage';
import { activeTab, update, type Strip, type Tab } from '../tabs/tabs';
import type { Workspace } from '../workspace';
import { historyCopy } from './secrets';
import { applyWsEvent, canSendMessage, isStreaming, type StreamEncoding } from './stream';

export const kNotStarted = 'Not started.';

// The console line of one send: time of day, method, the history copy's URL and the status.
export function consoleLines(time: string, method: string, url: string, status: number | null,
                             logs: string[]): string[] {
  return [`${time}  ${method} ${url} → ${status === null ? 'failed' : status}`,
          ...logs.map((line) => `    ${line}`)];
}

// The stored approval keys after the user allowed `noted`: appended, the last 100 kept.
export function withApprovals(stored: string[], noted: string[]): string[] {
  let out = stored;
  for (const key of noted) out = addApproval(out, key);
  return out;
}

export type Ask = (prompt: Asked) => Promise<boolean>;

// The approval keys to send with `context`, or null when the user refused. Asks only about
// actions whose keys are not stored yet; allowed keys are stored before answering.
export async function askApprovals(native: Commands, context: PathContext, stored: string[],
                                   ask: Ask): Promise<{ keys: string[]; noted: string[] } | null> {
  const noted: string[] = [];
  const { request } = context;
  if (kindOf(request) === 'Mcp') {
    const launch = await native.mcpLaunch(context);
    if (launch && !stored.includes(launch.key)) {
      if (!(await ask({ kind: 'launch', launch }))) return null;
      noted.push(launch.key);
    }
  }
  if ((request.form?.length ?? 0) > 0 || (request.body_file ?? '') !== '') {
    const uploads = (await native.uploads(context)).filter((u) => !stored.includes(u.key));
    if (uploads.length > 0) {
      if (!(await ask({ kind: 'uploads', uploads }))) return null;
      noted.push(...uploads.map((u) => u.key));
    }
  }
  return { keys: noted.length === 0 ? stored : withApprovals(stored, noted), noted };
}

// A hidden window draws no frames: past this the wait for one ends anyway.
const kFrameWaitMs = 100;

// Resolves once the page has drawn what was set before the call (after its next frame, or
// kFrameWaitMs); null where nothing draws frames, so there is nothing to wait for.
export function afterDrawing(): Promise<void> | null {
  if (typeof requestAnimationFrame !== 'function') return null;
  return new Promise((resolve) => {
    requestAnimationFrame(() => setTimeout(resolve, 0));
    setTimeout(resolve, kFrameWaitMs);
  });
}

export class Sender {
  constructor(private store: AppStore, private native: Commands, private work: Workspace,
              private clock: () => Date = () => new Date(),
              private drawn: () => Promise<void> | null = afterDrawing) {}

  private get state() { return this.store.get(); }

  private change(id: string, apply: (tab: Tab) => Tab) {
    this.store.set({ strip: update(this.state.strip, id, apply) });
  }

  // Shows the approval prompt and waits for its answer; the prompt holds the window meanwhile.
  ask: Ask = (shown) => new Promise<boolean>((resolve) => {
    const prompt: Prompt = { ...shown, answer: (yes) => {
      if (this.state.prompt === prompt) this.store.set({ prompt: null });
      resolve(yes);
    } };
    this.store.set({ prompt });
  });

  // The approvals for `context`: the keys to pass, or null when refused (stores what was allowed).
  async approvals(context: PathContext): Promise<string[] | null> {
    const asked = await askApprovals(this.native, context, this.state.approved, this.ask);
    if (asked === null) return null;
    if (asked.noted.length > 0) {
      this.store.set({ approved: withApprovals(this.state.approved, asked.noted) });
    }
    return asked.keys;
  }

  // Send, Enter in the URL field and Control-Enter all come here.
  async send() {
    const tab = activeTab(this.state.strip);
    if (tab.req.url.trim() === '' || tab.sending) return;
    if (isStreaming(tab)) {
      if (tab.conn !== null) return this.sendMessage('text');
      return this.connect();
    }
    const { id } = tab;
    const sent = tab.req;
    this.change(id, (t) => ({ ...t, sending: true, error: '', res: null, checks: [], logs: [],
                              messages: [] }));
    let outcome: Outcome;
    try {
      const context = this.work.sendContext(sent);
      const approved = await this.approvals(context);
      if (approved === null) {
        this.change(id, (t) => ({ ...t, sending: false, error: kNotStarted }));
        return;
      }
      const answer = await this.native.send(context, approved);
      this.work.mergeChanges(answer.changes);
      outcome = answer.outcome;
      if (answer.error) this.store.set({ error: answer.error });
    } catch (failure) {
      this.change(id, (t) => ({ ...t, sending: false, error: errorText(failure) }));
      this.log(sent, null, []);
      return;
    }
    this.change(id, (t) => ({ ...t, sending: false, res: outcome.response,
                              error: outcome.error ?? '', checks: outcome.tests,
                              logs: outcome.logs }));
    // The history entry and the console line wait until the status is drawn: storing the
    // history writes local storage, which would otherwise delay the status on every send.
    const drawing = this.drawn();
    if (drawing) await drawing;
    this.log(sent, outcome.response?.status ?? null, outcome.logs);
  }

  private log(request: Tab['req'], status: number | null, logs: string[]) {
    const copy = historyCopy(request);
    const now = this.clock();
    this.store.set((s) => ({
      history: addHistory(s.history, { at: now.getTime(), status, request: copy }),
      lines: addConsole(s.lines, consoleLines(now.toLocaleTimeString(), copy.method, copy.url,
                                              status, logs)),
    }));
  }

  // Opens a stream session for the active tab.
  async connect() {
    const tab = activeTab(this.state.strip);
    if (tab.req.url.trim() === '' || tab.sending || tab.conn !== null) return;
    const { id } = tab;
    const session = crypto.randomUUID();
    this.change(id, (t) => ({ ...t, conn: session, messages: [], res: null, error: '',
                              sending: true }));
    try {
      const context = this.work.sendContext(tab.req);
      await this.native.wsConnect({ ...context, id: session });
      // The session may have ended already, or its tab gone: nobody would close it then.
      if (!this.state.strip.tabs.some((t) => t.conn === session)) {
        this.native.wsClose(session).catch(() => {});
      }
      this.change(id, (t) => ({ ...t, sending: false }));
    } catch (failure) {
      this.change(id, (t) => ({ ...t, sending: false, error: errorText(failure),
                                conn: t.conn === session ? null : t.conn }));
    }
  }

  // The tab keeps its session until the "closed" event says it ended.
  disconnect() {
    const tab = activeTab(this.state.strip);
    if (tab.conn !== null) this.native.wsClose(tab.conn).catch(() => {});
  }

  async sendMessage(encoding: StreamEncoding) {
    const tab = activeTab(this.state.strip);
    if (!canSendMessage(tab, encoding) || tab.conn === null) return;
    const { id } = tab;
    try {
      await this.native.wsSend(tab.conn, tab.req.body ?? '', encoding);
    } catch (failure) {
      this.change(id, (t) => ({ ...t, error: errorText(failure) }));
    }
  }

  received(event: WsEvent) {
    const strip: Strip = applyWsEvent(this.state.strip, event);
    if (strip !== this.state.strip) this.store.set({ strip });
  }
}
