// The key-value grids' rows: every grid shows its items and one empty row after them, and
// typing into that row makes a new item from the grid's defaults and what was typed.

// The rows after an edit of row `index`; the index one past the last item is the empty row.
export function editRow<T extends object>(rows: readonly T[], index: number, change: Partial<T>,
                                          fresh: T): T[] {
  if (index >= rows.length) return [...rows, { ...fresh, ...change }];
  return rows.map((row, i) => (i === index ? { ...row, ...change } : row));
}

export function removeRow<T>(rows: readonly T[], index: number): T[] {
  return rows.filter((_, i) => i !== index);
}

// The header count the Headers tab shows: enabled rows with a key (a missing flag is on).
export function countHeaders(headers: readonly { key: string; enabled?: boolean }[] | undefined) {
  return (headers ?? []).filter((h) => h.enabled !== false && h.key !== '').length;
}
