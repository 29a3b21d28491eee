// The key-value grid view: a header row, one row per item and one empty row that grows the
// grid when typed into. Rows are keyed by position, so the field being typed into keeps its
// focus when the empty row becomes an item.

import type { ComponentChildren } from 'preact';
import { editRow, removeRow } from './grid';

export interface KvRow { key: string; value: string; enabled?: boolean }

export interface GridLabels {
  key: string; value: string; keyPlaceholder?: string; valuePlaceholder?: string;
}

const text = (e: Event) => (e.target as HTMLInputElement).value;

export function KvGrid<T extends KvRow>({ rows, fresh, onRows, labels, toggle = false }: {
  rows: readonly T[]; fresh: T; onRows: (rows: T[]) => void; labels: GridLabels; toggle?: boolean;
}) {
  const all = [...rows, fresh];
  return (
    <div class="grid" role="table">
      <div class="grid-row grid-head" role="row">
        <span /><span role="columnheader">Key</span><span role="columnheader">Value</span><span />
      </div>
      {all.map((row, i) => {
        const item = i < rows.length;
        const set = (change: Partial<T>) => onRows(editRow(rows, i, change, fresh));
        return (
          <div key={i} class="grid-row" role="row">
            <span class="grid-cell">
              {toggle && item && (
                <input type="checkbox" aria-label="Enabled" checked={row.enabled !== false}
                       onChange={(e) => set({ enabled: (e.target as HTMLInputElement).checked } as Partial<T>)} />
              )}
            </span>
            <Field label={labels.key} placeholder={labels.keyPlaceholder ?? 'Key'} value={row.key}
                   onText={(key) => set({ key } as Partial<T>)} />
            <Field label={labels.value} placeholder={labels.valuePlaceholder ?? 'Value'}
                   value={row.value} onText={(value) => set({ value } as Partial<T>)} />
            <span class="grid-cell">
              {item && <button class="remove" title="Remove"
                               onClick={() => onRows(removeRow(rows, i))}>✕</button>}
            </span>
          </div>
        );
      })}
    </div>
  );
}

export function Field({ label, placeholder, value, onText, code = false }: {
  label: string; placeholder: string; value: string; onText: (text: string) => void; code?: boolean;
}) {
  return (
    <input class={code ? 'grid-field code' : 'grid-field'} aria-label={label}
           placeholder={placeholder} value={value} spellcheck={false} autocapitalize="off"
           autocorrect="off" onInput={(e) => onText(text(e))} />
  );
}

export function Section({ title, children }: { title: string; children?: ComponentChildren }) {
  return (
    <section class="kv-section" aria-label={title}>
      <h4>{title}</h4>
      {children}
    </section>
  );
}
