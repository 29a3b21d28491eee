import { render } from 'preact';
import '@fontsource-variable/instrument-sans/wght.css';
import '@fontsource-variable/newsreader/wght.css';
import './styles.css';
import { App } from './app';
import { Bridge, commands, dialogs, pickTransport } from './bridge';
import { AppStore, initialState, persist } from './state';
import { Workspace } from './workspace';

const bridge = new Bridge(pickTransport(window, location.hash));
const native = dialogs(bridge);

// The page's alert becomes a native message box. Its confirm stays the browser's own, which
// answers synchronously: a replacement answering with a promise would read as yes in every
// `if (confirm(…))`. The interface's own confirmations await `dialogs().confirm` instead.
window.alert = (message?: unknown) => { native.message(String(message ?? '')).catch(() => {}); };

const store = new AppStore(initialState(localStorage));
persist(store, localStorage);
// The stored theme is on the document before the first frame: the application component sets
// it from an effect, which runs only after the browser has painted, so the first frame showed
// the light theme to a user of the dark one.
document.documentElement.dataset.theme = store.get().theme;
const api = commands(bridge);
const work = new Workspace(store, api, {
  confirm: (message) => native.confirm(message, { title: 'Kestov' }),
  chooseFolder: (title) => native.chooseFolder(title),
});

// Native code reaches the page here: events from the window's shell, the same invoke the
// interface uses (for the smoke test), and the entry through which files changed under the
// open folder by someone else (a teammate's sync, the assistant's writes) are handed over.
(window as any).__KESTOV__ = {
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.invoke(cmd, args),
  deliver: (event: string, payload: unknown) => bridge.deliver(event, payload),
  changed: (paths: string[], by: string | null) => work.applyOutside(paths, by),
};

render(<App bridge={bridge} store={store} work={work} native={api} />, document.getElementById('root')!);
