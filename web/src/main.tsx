import { render } from 'preact';
import '@fontsource-variable/instrument-sans/wght.css';
import '@fontsource-variable/newsreader/wght.css';
import './styles.css';
import { App } from './app';
import { Bridge, dialogs, pickTransport } from './bridge';

const bridge = new Bridge(pickTransport(window, location.hash));
const native = dialogs(bridge);

// The page's own alert and confirm become native message boxes; confirm returns a promise.
window.alert = (message?: unknown) => { native.message(String(message ?? '')).catch(() => {}); };
(window as any).confirm = (message?: unknown) => native.confirm(String(message ?? ''));

// Native code reaches the page here: events from the window's shell, and, for the smoke
// test, the same invoke the interface uses.
(window as any).__KESTOV__ = {
  invoke: (cmd: string, args?: Record<string, unknown>) => bridge.invoke(cmd, args),
  deliver: (event: string, payload: unknown) => bridge.deliver(event, payload),
};

render(<App bridge={bridge} />, document.getElementById('root')!);
