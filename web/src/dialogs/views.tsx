// The smaller dialogs of the request window: code snippets, the import choices, cURL import,
// cookies and the network settings. Each shows its own failures, in words, inside itself.

import { useEffect, useRef, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import type { ClientCert, Cookie, Network, Request } from '../records';
import { installLine, kLanguages, type ImportKind } from './rules';
import './dialogs.css';

export function CodeDialog({ native, request, copy }:
    { native: Commands; request: Request; copy: (text: string) => Promise<void> }) {
  const [language, setLanguage] = useState('curl');
  const [text, setText] = useState('');
  const [copied, setCopied] = useState(false);
  useEffect(() => {
    let current = true;
    setCopied(false);
    native.code(request, language).then((snippet) => { if (current) setText(snippet); },
                                        (failure) => { if (current) setText(errorText(failure)); });
    return () => { current = false; };
  }, [language]);
  return (
    <div class="stack">
      <label class="field">Language
        <select aria-label="Language" value={language}
                onChange={(e) => setLanguage((e.target as HTMLSelectElement).value)}>
          {kLanguages.map(([value, label]) => <option value={value}>{label}</option>)}
        </select>
      </label>
      <textarea aria-label="Generated code" rows={12} readOnly value={text} spellcheck={false} />
      <p class="muted"><code>{'{{variables}}'}</code> are left as written, so secrets are not copied.</p>
      <div class="dialog-buttons">
        <button class="solid" onClick={() => void copy(text).then(() => setCopied(true), () => {})}>
          {copied ? 'Copied' : 'Copy'}</button>
      </div>
    </div>
  );
}

const kChoices: [string, ImportKind | 'curl' | 'export'][] = [
  ['Postman collection', 'postman'], ['OpenAPI or Swagger file', 'openapi'],
  ['cURL command', 'curl'], ['Insomnia, HAR or Postman environment', 'other'],
  ['Bruno folder', 'bruno'], ['Export this folder for Postman…', 'export'],
];

export function ImportChoices({ onChoose }: { onChoose: (choice: ImportKind | 'curl' | 'export') => void }) {
  return (
    <div class="stack">
      {kChoices.map(([label, choice]) => (
        <button class="choice" onClick={() => onChoose(choice)}>{label}</button>
      ))}
    </div>
  );
}

export function CurlImport({ onImport }: { onImport: (command: string) => Promise<void> }) {
  const [text, setText] = useState('');
  const [failure, setFailure] = useState('');
  const area = useRef<HTMLTextAreaElement>(null);
  useEffect(() => { area.current?.focus(); }, []);
  return (
    <div class="stack">
      <textarea ref={area} rows={10} aria-label="cURL command" placeholder="curl https://…" value={text}
                spellcheck={false} autocapitalize="off" autocorrect="off"
                onInput={(e) => setText((e.target as HTMLTextAreaElement).value)} />
      {failure && <p class="bad" role="alert">{failure}</p>}
      <div class="dialog-buttons">
        <button class="solid" disabled={text.trim() === ''}
                onClick={() => onImport(text).catch((e) => setFailure(errorText(e)))}>Import</button>
      </div>
    </div>
  );
}

export function CookiesDialog({ native, dir, onDone }:
    { native: Commands; dir: string | null; onDone: () => void }) {
  const [cookies, setCookies] = useState<Cookie[]>([]);
  const [failure, setFailure] = useState('');
  const run = (call: () => Promise<unknown>) =>
    call().then(() => native.cookies(dir)).then(setCookies, (e) => setFailure(errorText(e)));
  useEffect(() => { void run(async () => {}); }, [dir]);
  return (
    <div class="stack">
      <p class="muted">Kept on this computer for {dir !== null ? 'this folder' : 'requests without a folder'}
        , and sent back to the server that set them. Never saved with your requests.</p>
      {failure && <p class="bad" role="alert">{failure}</p>}
      {cookies.length === 0 ? <p class="muted">No cookies yet.</p> : (
        <ul class="cookies">
          {cookies.map((c) => (
            <li>
              <code title={`${c.domain}${c.path}`}>{c.domain}</code>
              <code class="cut" title={`${c.name}=${c.value}`}>{c.name}={c.value}</code>
              <button title="Delete cookie"
                      onClick={() => void run(() => native.removeCookie(dir, c.domain, c.path, c.name))}>✕</button>
            </li>
          ))}
        </ul>
      )}
      <div class="dialog-buttons">
        {cookies.length > 0 && <button onClick={() => void run(() => native.clearCookies(dir))}>Delete all</button>}
        <button class="solid" onClick={onDone}>Done</button>
      </div>
    </div>
  );
}

export function SettingsDialog({ native, network, onNetwork, onDone, copy }: {
  native: Commands; network: Network; onNetwork: (network: Network) => void; onDone: () => void;
  copy: (text: string) => Promise<void>;
}) {
  const [cli, setCli] = useState<string | null>(null);
  useEffect(() => {
    native.cliPath().then((path) => setCli(typeof path === 'string' ? path : null), () => setCli(null));
  }, []);
  const certs = network.certs;
  const setCert = (at: number, fields: Partial<ClientCert>) =>
    onNetwork({ ...network, certs: certs.map((c, i) => (i === at ? { ...c, ...fields } : c)) });
  const input = (at: number, field: keyof ClientCert, label: string, placeholder: string) => (
    <input aria-label={label} placeholder={placeholder} value={certs[at]![field]} spellcheck={false}
           onInput={(e) => setCert(at, { [field]: (e.target as HTMLInputElement).value })} />
  );
  return (
    <div class="stack">
      <p class="muted">These apply to every request and stay on this computer.</p>
      <label class="check">
        <input type="checkbox" aria-label="Verify certificates" checked={!network.insecure}
               onChange={(e) => onNetwork({ ...network, insecure: !(e.target as HTMLInputElement).checked })} />
        Verify server certificates
      </label>
      {network.insecure &&
        <p class="bad">Off: anyone between you and the server can read what you send, passwords included.</p>}
      <label class="field">Proxy
        <input aria-label="Proxy" placeholder="http://host:port" value={network.proxy} spellcheck={false}
               onInput={(e) => onNetwork({ ...network, proxy: (e.target as HTMLInputElement).value })} />
      </label>
      <h3>Client certificates (PEM files)</h3>
      {certs.map((_, at) => (
        <div class="cert-row">
          {input(at, 'host', 'Certificate host', 'host')}
          {input(at, 'cert', 'Certificate file', 'certificate path')}
          {input(at, 'key', 'Key file', 'key path')}
          <button title="Remove"
                  onClick={() => onNetwork({ ...network, certs: certs.filter((__, i) => i !== at) })}>✕</button>
        </div>
      ))}
      <div class="dialog-buttons">
        <button onClick={() => onNetwork({ ...network, certs: [...certs, { host: '', cert: '', key: '' }] })}>
          Add certificate</button>
        <button class="solid" onClick={onDone}>Done</button>
      </div>
      <p class="muted">WebSocket and gRPC connections do not use these yet.</p>
      {cli !== null && <section aria-label="The kestov command">
        <h3>The kestov command</h3>
        <p class="muted">It is inside this app. To use it in a terminal, link it into your PATH:</p>
        <div class="install">
          <code>{installLine(cli)}</code>
          <button onClick={() => void copy(installLine(cli)).catch(() => {})}>Copy</button>
        </div>
      </section>}
    </div>
  );
}
