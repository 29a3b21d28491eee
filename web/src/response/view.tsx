// The response section: the status row with its views and figures, the tab's error, and the
// body, headers, test results, logs or the stream's messages. Everything from a server is
// rendered as text children, never as markup.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import { textStart } from '../bridge';
import { Icon } from '../icons';
import { allows } from '../kinds';
import type { Response } from '../records';
import {
  canSendMessage, isConnected, kMessageSigns, messagesMode, showsMessages, type StreamEncoding,
} from '../send/stream';
import type { Tab } from '../tabs/tabs';
import {
  headerLines, inSlices, kDisplayChars, kPlainChars, prepared, preparing, sendLabel, testsBadge, type Shown,
  type Start,
} from './display';
import './response.css';

export type ResponseView = 'body' | 'headers' | 'tests' | 'logs';

export interface ResponseActions {
  view: ResponseView;
  setView: (view: ResponseView) => void;
  onSaveExample: () => void;
  onSendMessage: (encoding: StreamEncoding) => void;
  onDraft: (draft: string | null) => void;
}

export function ResponseSection({ tab, actions }: { tab: Tab; actions: ResponseActions }) {
  const messages = showsMessages(tab);
  const badge = testsBadge(tab.checks);
  const res = tab.res;
  const view = (name: ResponseView, text: string, extra?: preact.ComponentChildren) => (
    <button class={actions.view === name ? 'active' : ''} aria-pressed={actions.view === name}
            onClick={() => actions.setView(name)}>{text}{extra}</button>
  );
  return (
    <section class="resp" aria-label="Response">
      <div class="response-head">
        <strong>{messages ? 'Messages' : 'Response'}</strong>
        {!messages && <div class="views">
          {view('body', 'Body')}
          {view('headers', 'Headers')}
          {view('tests', 'Test Results', badge &&
            <span class={`count ${badge.ok ? 'good' : 'bad'}`}>{badge.text}</span>)}
          {view('logs', 'Logs', tab.logs.length > 0 &&
            <span class="count">{tab.logs.length}</span>)}
        </div>}
        {res && !messages && <div class="figures">
          <span>Status: <span class={res.status < 400 ? 'good' : 'bad'}>
            {res.status} {res.status_text}</span></span>
          <span>Time: {res.time_ms} ms</span>
          <span>Size: {res.size_bytes} B</span>
          {allows(tab.req, 'mocked') &&
            <button onClick={actions.onSaveExample}>Save as example</button>}
        </div>}
      </div>
      {tab.error && <pre class="bad response-error" role="alert">{tab.error}</pre>}
      <Content tab={tab} actions={actions} messages={messages} />
    </section>
  );
}

function Content({ tab, actions, messages }:
    { tab: Tab; actions: ResponseActions; messages: boolean }) {
  if (messages) return <MessagesView tab={tab} actions={actions} />;
  if (tab.res === null && tab.checks.length === 0 && tab.logs.length === 0) {
    if (tab.error) return null;
    return (
      <div class="waiting serif">
        <Icon name="run" size={34} />
        <span>{tab.sending ? 'Waiting for response…'
                           : `Click ${sendLabel(tab.req.method)} to get a response`}</span>
      </div>
    );
  }
  switch (actions.view) {
    case 'body': return <Body response={tab.res} />;
    case 'headers':
      return <pre class="response-text">{tab.res ? headerLines(tab.res).join('\n') : ''}</pre>;
    case 'tests':
      return tab.checks.length === 0 ? <p class="muted response-text">No tests ran.</p> : (
        <ul class="tests response-text">
          {tab.checks.map((t) => (
            <li>
              <strong class={t.passed ? 'good' : 'bad'}>{t.passed ? 'PASS' : 'FAIL'}</strong> {t.name}
              {t.error && <div class="bad">{t.error}</div>}
            </li>
          ))}
        </ul>
      );
    case 'logs': return <pre class="response-text">{tab.logs.join('\n')}</pre>;
    default: { const never: never = actions.view; return never; }
  }
}

// Prepared once per body: re-indenting a large JSON answer on every keystroke elsewhere in
// the window would stall typing.
function Body({ response }: { response: Response | null }) {
  const body = response?.body ?? '';
  const shown = usePrepared(body, (count) => (response ? textStart(response, 'body', count) : ''));
  // Unnamed until it holds the body, so whoever looks for the body finds it whole.
  if (shown === null) return <div class="response-text body-text" />;
  return <BodyText shown={shown} />;
}

// The body as shown, or null while it is still being prepared. A body that may need
// re-indenting for tens of milliseconds is prepared in slices once the status is drawn, so
// neither the status nor typing waits for it; a short body, or one cut unformatted, is
// prepared at once, in the task that brought it.
function usePrepared(body: string, start: Start): Shown | null {
  const whole = body.length <= kPlainChars || body.length > kDisplayChars;
  const now = useMemo(() => (whole ? prepared(body, start) : null), [body]);
  const [later, setLater] = useState<{ body: string; shown: Shown } | null>(null);
  useEffect(() => {
    if (whole) return;
    return inSlices(preparing(body), (shown) => setLater({ body, shown }));
  }, [body]);
  return now ?? (later?.body === body ? later.shown : null);
}

// One row of a body's text: the line height response.css gives it.
const kRowPx = 18;

// The whole text, wrapped as any text is, in pieces the page lays out only near the view.
// Every character is in the page, so a copy, a search or a reader gets the text as it is.
function BodyText({ shown }: { shown: Shown }) {
  const { text, ends, rows, tail } = shown;
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => { if (box.current) box.current.scrollTop = 0; }, [shown]);
  // Made once per body: a window drawn again for a keystroke elsewhere skips them whole.
  const pieces = useMemo(() => {
    const out = [];
    for (let i = 0, from = 0; i < ends.length; from = ends[i]!, i++) {
      out.push(<span class="piece" style={{ containIntrinsicSize: `auto ${rows[i]! * kRowPx}px` }}>
        {text.slice(from, ends[i])}</span>);
    }
    return out;
  }, [shown]);
  return (
    <div ref={box} class="response-text body-text" role="document" aria-label="Response body"
         tabIndex={0} onKeyDown={selectsOwnText}>
      <pre>{pieces}{tail && <span>{tail}</span>}</pre>
    </div>
  );
}

// Select-all in the body selects the body, as a text view does, not the whole window. The body
// takes the focus when clicked, so the key reaches it wherever in the text the click was.
function selectsOwnText(event: KeyboardEvent) {
  const all = (event.ctrlKey || event.metaKey) && !event.altKey && !event.shiftKey &&
    event.key.toLowerCase() === 'a';
  if (!all) return;
  event.preventDefault();
  window.getSelection()?.selectAllChildren(event.currentTarget as HTMLElement);
}

function MessagesView({ tab, actions }: { tab: Tab; actions: ResponseActions }) {
  const mode = messagesMode(tab.req.method);
  // Starts at Text each time the view is shown anew.
  const [encoding, setEncoding] = useState<'text' | 'base64' | 'hex'>('text');
  const connected = isConnected(tab);
  const sendAs: StreamEncoding = mode === 'socket' ? encoding : 'text';
  return (
    <div class="messages">
      {mode !== 'listen' && (
        <div class="compose">
          <textarea rows={2} aria-label="Message" value={tab.req.body ?? ''}
                    placeholder={mode === 'grpc' ? 'A message as JSON. ⌘↵ sends it.'
                                                 : 'Message to send. ⌘↵ sends it.'}
                    spellcheck={false} autocapitalize="off" autocorrect="off"
                    onInput={(e) => {
                      const text = (e.target as HTMLTextAreaElement).value;
                      actions.onDraft(text === '' ? null : text);
                    }} />
          {mode === 'socket' && (
            <select aria-label="Send as" value={encoding}
                    onChange={(e) => setEncoding((e.target as HTMLSelectElement).value as typeof encoding)}>
              <option value="text">Text</option>
              <option value="base64">Binary (base64)</option>
              <option value="hex">Binary (hex)</option>
            </select>
          )}
          <button class="solid" disabled={!canSendMessage(tab, sendAs)}
                  onClick={() => actions.onSendMessage(sendAs)}>Send message</button>
          {mode === 'grpc' && (
            <button disabled={!connected} onClick={() => actions.onSendMessage('end')}>End stream</button>
          )}
        </div>
      )}
      {tab.messages.length === 0
        ? <p class="muted response-text">Connect to see messages.</p>
        : <div class="message-list" role="log">
            {[...tab.messages].reverse().map((m) => (
              <pre class={`message ${m.kind === 'error' ? 'bad' : m.kind === 'in' ? '' : 'muted'}`}>
                {kMessageSigns[m.kind as keyof typeof kMessageSigns] ?? '•'} {m.text}
              </pre>
            ))}
          </div>}
    </div>
  );
}
