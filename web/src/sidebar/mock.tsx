// The sidebar's mock server section: its port, start and stop, and the routes it answers.

import { useEffect, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import type { MockStatus } from '../records';
import { Method } from '../shell/frame';
import { address, kBadPort, kDefaultPort, portOf } from './mock_port';

const field = { spellcheck: false, autocapitalize: 'off', autocorrect: 'off' } as const;
const value = (event: Event) => (event.target as HTMLInputElement).value;

export function MockPanel({ native, dir }: { native: Pick<Commands, 'mockStatus' | 'mockStart' | 'mockStop'>; dir: string }) {
  const [status, setStatus] = useState<MockStatus | null>(null);
  const [port, setPort] = useState(kDefaultPort);
  const [error, setError] = useState('');
  const read = () => native.mockStatus(dir).then(setStatus, (failure) => setError(errorText(failure)));
  useEffect(() => { void read(); }, [dir]);
  const running = status?.port != null;
  const start = async () => {
    const chosen = portOf(port);
    if (chosen === null) { setError(kBadPort); return; }
    setError('');
    try {
      setStatus(await native.mockStart(dir, chosen));
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const stop = async () => {
    try {
      await native.mockStop();
    } catch (failure) {
      setError(errorText(failure));
    }
    await read();
  };
  return (
    <div class="mock pad">
      <p class="muted">Answers with the examples saved in your requests, on this machine only.</p>
      <div class="form">
        <label for="mock-port">Port</label>
        <input id="mock-port" aria-label="Port" inputMode="numeric" value={port} disabled={running} {...field}
               onInput={(e) => setPort(value(e))} />
        {running ? <button class="solid" onClick={() => void stop()}>Stop</button>
          : <button class="solid" onClick={() => void start()}>Start</button>}
      </div>
      {running && <p>Running at <code>{address(status!.port!)}</code></p>}
      {error && <p class="bad wrap" role="alert">{error}</p>}
      {status?.routes.map((r) => (
        <div class="route" title={r.name}><Method method={r.method} /> <code>{r.path}</code></div>
      ))}
      {status !== null && status.routes.length === 0 &&
        <p class="muted">No examples yet. Send a request, choose “Save as example”, then Save.</p>}
    </div>
  );
}
