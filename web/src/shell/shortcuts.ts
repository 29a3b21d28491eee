// The window's keyboard shortcuts: Control (or Command) with a lower-case key as the event
// reports it. Shown as "⌘" in the texts, bound to Control on Linux.

export type Shortcut = 'search' | 'send' | 'save' | 'new-tab';

export interface KeyLike { key: string; ctrlKey: boolean; metaKey: boolean }

const kKeys: Record<string, Shortcut> = { k: 'search', Enter: 'send', s: 'save', t: 'new-tab' };

// The action a key press asks for; null when a dialog is open, no modifier is held, or the
// key is none of ours (an upper-case "S" included).
export function shortcut(event: KeyLike, blocked: boolean): Shortcut | null {
  if (blocked || !(event.ctrlKey || event.metaKey)) return null;
  return Object.hasOwn(kKeys, event.key) ? kKeys[event.key]! : null;
}
