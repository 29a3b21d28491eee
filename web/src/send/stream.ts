// Streaming sessions of a tab: when a request streams instead of sending once, and how the
// native "ws" events land in the tab that holds their session.

import { isMarked, kindOf, type Kind } from '../kinds';
import type { WsEvent } from '../records';
import type { Strip, Tab } from '../tabs/tabs';

// A tab keeps this many stream messages; older ones drop off.
export const kStreamMessages = 500;

export type StreamEncoding = 'text' | 'base64' | 'hex' | 'end';
export type MessagesMode = 'socket' | 'grpc' | 'listen';

// The kinds that hold a session open instead of sending once; a gRPC call streams only when
// the user asks for a stream.
const kStreamingKinds: readonly Kind[] = ['WebSocket', 'Subscription', 'EventStream'];

export function isStreaming(tab: Tab): boolean {
  return tab.conn !== null || kStreamingKinds.includes(kindOf(tab.req));
}

// The response section shows the messages instead of a response.
export function showsMessages(tab: Tab): boolean {
  return isStreaming(tab) || (tab.messages.length > 0 && tab.res === null && !tab.sending);
}

export function messagesMode(method: string): MessagesMode {
  return isMarked(method, 'WebSocket') ? 'socket' : isMarked(method, 'Grpc') ? 'grpc' : 'listen';
}

// A tab with a session is connecting until `ws_connect` answers, connected after.
export const isConnecting = (tab: Tab) => tab.conn !== null && tab.sending;
export const isConnected = (tab: Tab) => tab.conn !== null && !tab.sending;

// Whether this event is the session's last. The native side says so in `last`; an event
// without it ends the session on "closed" and "error", as older native code meant.
export function endsSession(event: WsEvent): boolean {
  if (typeof event.last === 'boolean') return event.last;
  return event.kind === 'closed' || event.kind === 'error';
}

// The strip after one "ws" event: the tab holding the session takes the message, and frees
// its session when the event was the last. An event for no tab changes nothing.
export function applyWsEvent(strip: Strip, event: WsEvent): Strip {
  if (!strip.tabs.some((t) => t.conn === event.id)) return strip;
  const message = { id: event.id, kind: event.kind, text: event.text };
  return {
    ...strip,
    tabs: strip.tabs.map((t) => t.conn !== event.id ? t : {
      ...t,
      messages: [...t.messages, message].slice(-kStreamMessages),
      conn: endsSession(event) ? null : t.conn,
    }),
  };
}

// What the compose row may send: an open session and a draft, except that "end" needs none.
export function canSendMessage(tab: Tab, encoding: StreamEncoding): boolean {
  if (!isConnected(tab)) return false;
  return encoding === 'end' || (tab.req.body ?? '') !== '';
}

export const kMessageSigns: Record<WsEvent['kind'], string> = {
  open: '●', in: '↓', out: '↑', closed: '○', error: '✕',
};
