// The AI helper's side panel: a thin view over one AiPanel, built afresh for each opening and
// each request tab. Answers, contexts and proposals are shown as text.

import { useEffect, useMemo, useRef, useState } from 'preact/hooks';
import type { Request, Response } from '../records';
import type { Store } from '../storage';
import {
  AiPanel, agentNotice, askNotice, extractScript, isEdit, kModes, kProviders, kScriptHint,
  keyPlaceholder, nameOf, questionPlaceholder, textOf, warningsOf,
  type AiNative, type AiView, type Kind,
} from './assistant';
import './ai.css';

const field = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;
const value = (event: Event) => (event.target as HTMLInputElement).value;

export interface AiProps {
  native: AiNative;
  storage: Store;
  request: Request;
  response: Response | null;
  dir: string | null;
  addTests: (script: string) => void;
  applied: (paths: string[]) => void;
  close: () => void;
}

export function AiSidePanel(props: AiProps) {
  const { native, storage, request, response, dir } = props;
  const changed = useRef<(v: AiView) => void>(() => {});
  const panel = useMemo(() => new AiPanel(native, storage, (v) => changed.current(v)), []);
  const [view, setView] = useState(panel.view);
  useEffect(() => {
    changed.current = setView;
    void panel.open(request, response);
    return () => { changed.current = () => {}; panel.drop(); };
  }, []);
  const first = useRef(true);
  useEffect(() => {
    if (first.current) { first.current = false; return; }
    void panel.readContext(request, response);
  }, [request, response]);

  const s = view.settings;
  const script = view.mode === 'tests' ? extractScript(view.answer) : null;
  const anyChosen = view.proposals.some((p) => p.chosen);
  return (
    <aside class="region ai" aria-label="AI helper">
      <div class="ai-title">
        <strong>AI helper</strong>
        <button title="Close AI helper" aria-label="Close AI helper" onClick={props.close}>✕</button>
      </div>
      <div class="ai-body">
        <details open={view.setupOpen}
                 onToggle={(e) => panel.set({ setupOpen: (e.target as HTMLDetailsElement).open })}>
          <summary>Model and key</summary>
          <label>Provider
            <select value={s.kind}
                    onChange={(e) => panel.chooseProvider((e.target as HTMLSelectElement).value as Kind)}>
              {Object.values(kProviders).map((p) => <option value={p.kind}>{p.label}</option>)}
            </select>
          </label>
          <label>Server address
            <input value={s.base} {...field} onInput={(e) => panel.setBase(value(e))} />
          </label>
          <label>Model
            <input value={s.model} placeholder="Model, for example llama3.2" {...field}
                   onInput={(e) => panel.setModel(value(e))} />
          </label>
          <label>API key
            <input type="password" value={view.keyDraft} placeholder={keyPlaceholder(s.kind, view.keySaved)}
                   {...field} onInput={(e) => panel.set({ keyDraft: value(e) })} />
          </label>
          <div class="form">
            <button disabled={view.keyDraft.trim() === ''} onClick={() => void panel.saveKey()}>Save key</button>
            {view.keySaved && <button onClick={() => void panel.removeKey()}>Remove</button>}
          </div>
        </details>
        <div class="chips" role="group" aria-label="Mode">
          {kModes.map((m) => (
            <button class={m.mode === view.mode ? 'chip active' : 'chip'} aria-pressed={m.mode === view.mode}
                    onClick={() => panel.setMode(m.mode)}>{m.label}</button>
          ))}
        </div>
        <label>Question
          <textarea rows={2} value={view.question} placeholder={questionPlaceholder(view.mode)}
                    {...field} onInput={(e) => panel.set({ question: value(e) })} />
        </label>
        {view.mode === 'agent'
          ? <p class="muted">{agentNotice(s.base)}</p>
          : <>
            <p class="muted">{askNotice(s.base)}</p>
            <label>What will be sent
              <textarea rows={8} value={view.context} spellcheck={false}
                        onInput={(e) => panel.editContext(value(e))} />
            </label>
            {view.fresh !== null && (
              <div class="ai-fresh" role="status">
                <span>The request or response changed. Your edited text is kept.</span>
                <button onClick={() => panel.takeFresh()}>Use the new text</button>
                <button onClick={() => panel.keepEdited()}>Keep mine</button>
              </div>
            )}
          </>}
        <button class="solid" disabled={!panel.canSend(dir)} onClick={() => void panel.send(request, dir)}>
          {view.busy ? (view.mode === 'agent' ? 'Working…' : 'Asking…') : 'Send to AI'}
        </button>
        {view.error && <p class="bad wrap" role="alert">{view.error}</p>}
        {view.answer && <pre class="answer">{view.answer}</pre>}
        {view.proposals.map((p, i) => {
          const name = nameOf(p.change);
          const before = textOf(p.change, 'before');
          const after = textOf(p.change, 'after');
          return (
            <details class="change">
              <summary>
                <input type="checkbox" checked={p.chosen} aria-label={`Apply the change to ${name}`}
                       onClick={(e) => e.stopPropagation()} onChange={() => panel.toggle(i)} />
                {' '}{isEdit(p.change) ? 'Change' : 'New'} <b>{name}</b>
                {warningsOf(p.change).map((w) => <div class="warn">⚠ {w}</div>)}
              </summary>
              {before !== null && <><h4>Before</h4><pre>{before}</pre></>}
              <h4>After</h4><pre>{after ?? ''}</pre>
            </details>
          );
        })}
        {view.proposals.length > 0 && (
          <button class="solid" disabled={!anyChosen} onClick={() => void panel.apply(dir, props.applied)}>
            Apply ticked changes</button>
        )}
        {script !== null && <>
          <p class="muted">{kScriptHint}</p>
          <button onClick={() => props.addTests(script)}>Add to Tests</button>
        </>}
      </div>
    </aside>
  );
}
