// The API catalog's search and labels.

import type { CatalogGroup } from '../records';

// A group whose folder or description matches keeps every request; otherwise only the
// requests whose "name method url" matches stay, and groups left empty go.
export function search(groups: CatalogGroup[], text: string): CatalogGroup[] {
  const needle = text.trim().toLowerCase();
  if (needle === '') return groups;
  const has = (hay: string) => hay.toLowerCase().includes(needle);
  return groups.flatMap((group) => {
    if (has(group.folder) || has(group.description)) return [group];
    const requests = group.requests.filter((r) => has(`${r.name} ${r.method} ${r.url}`));
    return requests.length > 0 ? [{ ...group, requests }] : [];
  });
}

export const groupTitle = (group: CatalogGroup) => group.folder || 'General';

export const countText = (n: number) => `${n} request${n === 1 ? '' : 's'}`;

export const siteNote = (path: string) => `Wrote ${path}. Put it on any web server to host it.`;
