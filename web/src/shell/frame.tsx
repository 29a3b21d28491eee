// The frame's small views: the method badge, the dialog frame, the splitter, the notes strip
// and the console panel. Each draws what it is given and calls back; no rules live here.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef } from 'preact/hooks';
import { clampSplit } from '../storage';
import { badge } from './notes';

export function Method({ method }: { method: string }) {
  const { text, colour } = badge(method);
  return <span class="method" style={{ color: colour }}>{text}</span>;
}

export function DialogFrame({ title, onClose, children }:
    { title: string; onClose: () => void; children?: ComponentChildren }) {
  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') onClose();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [onClose]);
  return (
    <div class="overlay">
      <div class="card" role="dialog" aria-label={title}>
        <div class="card-head">
          <h2 class="serif">{title}</h2>
          <button onClick={onClose}>Close</button>
        </div>
        {children}
      </div>
    </div>
  );
}

export function Splitter({ split, onSplit }: { split: number; onSplit: (height: number) => void }) {
  const drag = useRef<number | null>(null);
  return (
    <div class="splitter" role="separator" aria-orientation="horizontal"
         onPointerDown={(event) => {
           drag.current = event.clientY - split;
           (event.currentTarget as HTMLElement).setPointerCapture(event.pointerId);
         }}
         onPointerMove={(event) => {
           if (drag.current === null) return;
           onSplit(clampSplit(event.clientY - drag.current, window.innerHeight));
         }}
         onPointerUp={() => { drag.current = null; }} />
  );
}

export function Notes({ notes, onDismiss }: { notes: string[]; onDismiss: () => void }) {
  if (notes.length === 0) return null;
  return (
    <div class="notes">
      <div class="notes-list">{notes.map((note) => <div>{note}</div>)}</div>
      <button onClick={onDismiss}>Dismiss</button>
    </div>
  );
}

export function Console({ lines, onClear, onClose }:
    { lines: string[]; onClear: () => void; onClose: () => void }) {
  return (
    <section class="console" aria-label="Console">
      <div class="console-head">
        <span>Console</span>
        <button onClick={onClear}>Clear</button>
        <button title="Close console" onClick={onClose}>✕</button>
      </div>
      {lines.length === 0
        ? <p class="muted">Requests you send are logged here.</p>
        : lines.map((line) => <pre>{line}</pre>)}
    </section>
  );
}
