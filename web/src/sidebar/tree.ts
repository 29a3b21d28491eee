// The folder tree of the sidebar: the listing filtered by the search text, then folded into
// folders by path. Built from scratch on each change; a 5,000-request listing takes a few ms.

import type { Entry } from '../records';

export interface Node { name: string; path: string; folders: Node[]; files: Entry[] }

export function normalise(search: string): string {
  return search.trim().toLowerCase();
}

export function passes(entry: Entry, filter: string): boolean {
  if (filter === '') return true;
  return `${entry.method} ${entry.name} ${entry.path}`.toLowerCase().includes(filter);
}

const collator = new Intl.Collator();

export function buildTree(entries: Entry[], search: string): Node {
  const filter = normalise(search);
  const root: Node = { name: '', path: '', folders: [], files: [] };
  // Children by name beside each node's list, so a deep listing stays linear.
  const index = new Map<Node, Map<string, Node>>();
  for (const entry of entries) {
    if (!passes(entry, filter)) continue;
    const parts = entry.path.split('/');
    let node = root;
    for (const part of parts.slice(0, -1)) {
      let children = index.get(node);
      if (!children) index.set(node, (children = new Map()));
      let child = children.get(part);
      if (!child) {
        child = { name: part, path: node.path === '' ? part : `${node.path}/${part}`,
                  folders: [], files: [] };
        children.set(part, child);
        node.folders.push(child);
      }
      node = child;
    }
    node.files.push(entry);
  }
  root.folders.sort((a, b) => collator.compare(a.name, b.name));
  return root;
}

export interface Row {
  kind: 'folder' | 'file';
  depth: number;
  folder?: Node;
  entry?: Entry;
  open?: boolean;
}

// The rows as drawn: each level's folders first, then its files; a collapsed folder hides its
// children unless a filter is typed, which shows every folder open.
export function rows(root: Node, collapsed: Record<string, boolean>, filtering: boolean): Row[] {
  const out: Row[] = [];
  const walk = (node: Node, depth: number) => {
    for (const folder of node.folders) {
      const open = filtering || !collapsed[folder.path];
      out.push({ kind: 'folder', depth, folder, open });
      if (open) walk(folder, depth + 1);
    }
    for (const entry of node.files) out.push({ kind: 'file', depth, entry });
  };
  walk(root, 0);
  return out;
}

export const indent = (depth: number) => 10 + 14 * depth;

// The last part of a folder path, for the workspace row.
export function baseName(dir: string): string {
  const parts = dir.split(/[/\\]/).filter((p) => p !== '');
  return parts[parts.length - 1] ?? dir;
}
