// The notes strip and the console: short lists with fixed caps.

export const kLiveNotes = 6;
export const kConsoleLines = 500;

// Live collaboration notes are appended once each, keeping the newest few; other operations
// replace the list with their own messages.
export function addLiveNote(notes: string[], note: string): string[] {
  if (notes.includes(note)) return notes;
  return [...notes, note].slice(-kLiveNotes);
}

export function addConsole(lines: string[], added: string[]): string[] {
  return [...lines, ...added].slice(-kConsoleLines);
}

// The method badge: its label and the token that colours it.
export function badge(method: string): { text: string; colour: string } {
  const text = method === 'DELETE' ? 'DEL' : method === 'OPTIONS' ? 'OPT' : method;
  const tokens: Record<string, string> = {
    GET: 'var(--get)', POST: 'var(--post)', PUT: 'var(--put)', PATCH: 'var(--patch)',
    DELETE: 'var(--delete)', WS: 'var(--accent)', GRPC: 'var(--accent)', MCP: '#8e44ec',
  };
  return { text, colour: tokens[method] ?? 'var(--muted)' };
}
