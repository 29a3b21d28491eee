// The mock server panel's port field.

export const kDefaultPort = '4010';
export const kBadPort = 'Use a port from 1 to 65535.';

// The port the field names, or null unless it is a whole number from 1 to 65535.
export function portOf(text: string): number | null {
  if (text.trim() === '') return null;
  const port = Number(text);
  return Number.isInteger(port) && port >= 1 && port <= 65535 ? port : null;
}

export const address = (port: number) => `http://127.0.0.1:${port}`;
