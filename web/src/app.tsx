// The application component: the frame of the window (header, workbench, footer, console)
// and the stored settings it owns. The regions inside the frame come with their own views.

import { useEffect, useRef, useState } from 'preact/hooks';
import { Bridge, commands, errorText } from './bridge';
import { Icon } from './icons';
import { clampSplit, defaultNetwork, readSetting, writeSetting, type Network } from './storage';

type Theme = 'dark' | 'light';

// A value mirrored in local storage under `key`, written after the first display and after
// every change.
function useStored<T>(key: string, fallback: T): [T, (value: T) => void] {
  const [value, setValue] = useState<T>(() => readSetting(localStorage, key, fallback));
  useEffect(() => writeSetting(localStorage, key, value), [key, value]);
  return [value, setValue];
}

export function App({ bridge }: { bridge: Bridge }) {
  const native = commands(bridge);
  const [theme, setTheme] = useStored<Theme>('kv.theme', 'dark');
  const [split, setSplit] = useStored<number>('kv.split', 220);
  const [network] = useStored<Network>('kv.network', defaultNetwork);
  const [dir] = useStored<string | null>('kv.dir', null);
  const [filter, setFilter] = useState('');
  const [consoleOpen, setConsoleOpen] = useState(false);
  const [lines, setLines] = useState<string[]>([]);
  const [notes, setNotes] = useState<string[]>([]);
  const [error, setError] = useState('');
  const search = useRef<HTMLInputElement>(null);
  const drag = useRef<number | null>(null);

  useEffect(() => { document.documentElement.dataset.theme = theme; }, [theme]);
  useEffect(() => { native.setNetwork(network).catch(() => {}); }, [network]);

  useEffect(() => {
    let drop: (() => void) | undefined;
    let gone = false;
    bridge.listen('ws', (payload) => setLines((old) => [...old, JSON.stringify(payload)].slice(-500)))
      .then((unlisten) => { if (gone) unlisten(); else drop = unlisten; })
      .catch((failure) => setError(errorText(failure)));
    return () => { gone = true; drop?.(); };
  }, []);

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.metaKey || event.ctrlKey)) return;
      if (event.key === 'k') {
        event.preventDefault();
        search.current?.focus();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, []);

  const onPointerDown = (event: PointerEvent) => {
    drag.current = event.clientY - split;
    (event.currentTarget as HTMLElement).setPointerCapture(event.pointerId);
  };
  const onPointerMove = (event: PointerEvent) => {
    if (drag.current === null) return;
    setSplit(clampSplit(event.clientY - drag.current, window.innerHeight));
  };
  const onPointerUp = () => { drag.current = null; };

  const needsFolder = dir === null;
  return (
    <div class="app">
      <header class="bar">
        <div class="brand"><span class="mark" />Kestov</div>
        <label class="search">
          <Icon name="search" />
          <input id="search" ref={search} value={filter} placeholder="Search requests  ⌘K"
                 spellcheck={false} autocapitalize="off" autocorrect="off"
                 onInput={(e) => setFilter((e.target as HTMLInputElement).value)} />
        </label>
        <button class="ghost"><Icon name="team" /> Team</button>
        <button class="ghost"><span class="dot off" /> Live</button>
        <button class="ghost">Sign in</button>
        <button class="ghost"><Icon name="spark" /> AI</button>
      </header>
      <main class="workbench">
        <aside class="region sidebar">
          <nav class="sections">
            <button class="active"><Icon name="collections" /> Collections</button>
            <button><Icon name="environments" /> Environments</button>
            <button><Icon name="history" /> History</button>
          </nav>
          <p class="muted empty">Open a folder to see its requests.</p>
        </aside>
        <section class="region column">
          <div class="tabs"><div class="tab active">New request</div></div>
          {error && <div class="banner">{error}</div>}
          <div class="request">
            <span class="method get">GET</span>
            <input class="url" placeholder="https://api.example.com/resource" spellcheck={false}
                   autocapitalize="off" autocorrect="off" />
            <button class="solid">Send</button>
          </div>
          <div class="editor" style={{ height: `${Math.max(split, 60)}px` }}>
            <div class="subtabs"><span class="active">Params</span><span>Headers</span>
              <span>Auth</span><span>Body</span><span>Scripts</span></div>
          </div>
          <div class="splitter" role="separator" aria-orientation="horizontal"
               onPointerDown={onPointerDown} onPointerMove={onPointerMove}
               onPointerUp={onPointerUp} />
          {notes.length > 0 && (
            <div class="notes">
              {notes.map((note) => <div>{note}</div>)}
              <button onClick={() => setNotes([])}>Dismiss</button>
            </div>
          )}
          <div class="response"><p class="serif">Send a request to see its response.</p></div>
        </section>
      </main>
      {consoleOpen && (
        <section class="console">
          <div class="console-head">
            <span>Console</span>
            <button onClick={() => setLines([])}>Clear</button>
            <button title="Close console" onClick={() => setConsoleOpen(false)}>✕</button>
          </div>
          {lines.length === 0
            ? <p class="muted">Requests you send are logged here.</p>
            : lines.map((line) => <pre>{line}</pre>)}
        </section>
      )}
      <footer class="bar footer">
        <button onClick={() => search.current?.focus()}><Icon name="search" /> Find</button>
        <button class={consoleOpen ? 'active' : ''} onClick={() => setConsoleOpen(!consoleOpen)}>
          <Icon name="console" /> Console</button>
        <span class="spacer" />
        <button disabled={needsFolder}>Flows</button>
        <button disabled={needsFolder}>APIs</button>
        <button>OpenAPI</button>
        <button disabled>Load test</button>
        <button>Settings</button>
        <button>Cookies</button>
        <button disabled={needsFolder}><Icon name="run" /> Runner</button>
        <button onClick={() => setTheme(theme === 'dark' ? 'light' : 'dark')}>
          <Icon name="moon" /> {theme === 'dark' ? 'Light' : 'Dark'}</button>
      </footer>
    </div>
  );
}
