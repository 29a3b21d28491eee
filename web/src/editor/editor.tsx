// The request editor under the address row: the gRPC and MCP rows, the strip of editor tabs
// the method shows, and the panel of the chosen one. The chosen tab key is one for the window;
// the panel's own small state (status texts, the fetched schema) belongs to one request tab,
// so the panel is made afresh when another tab becomes active.

import { useState } from 'preact/hooks';
import { errorText } from '../bridge';
import { isMarked } from '../kinds';
import type { Request } from '../records';
import type { Global } from '../storage';
import type { Tab } from '../tabs/tabs';
import './editor.css';
import { OAuthLogin } from './oauth';
import type { EditorOps } from './ops';
import { AuthPanel, BodyPanel, GlobalsPanel, HeadersPanel, ParamsPanel, ScriptPanel,
         SettingsPanel, type Edit } from './panels';
import type { SchemaField } from './schema';
import { editorTabs, shownKey, tabBadge, type EditorKey } from './sections';

export interface EditorProps {
  tab: Tab;
  onEdit: Edit;
  dir: string | null;
  vars: Global[];
  onVars: (vars: Global[]) => void;
  scripts: [string, string][];
  onForget: () => void;
  ops: EditorOps;
  // Opens a gRPC stream session; the button stays disabled while nobody handles it.
  onStream?: () => void;
}

export function RequestEditor(props: EditorProps) {
  const [chosen, setChosen] = useState<EditorKey>('params');
  const { tab } = props;
  const req = tab.req;
  const shown = shownKey(chosen, req.method);
  return (
    <div class="request-editor">
      {isMarked(req.method, 'Grpc') && <GrpcRow {...props} />}
      {isMarked(req.method, 'Mcp') && <McpRow {...props} />}
      <div class="subtabs" role="tablist" aria-label="Request parts">
        {editorTabs(req.method).map(({ key, label }) => {
          const badge = tabBadge(key, req);
          return (
            <button role="tab" aria-selected={key === shown} class={key === shown ? 'active' : ''}
                    onClick={() => setChosen(key)}>
              {label}{badge && <span class="badge">{badge}</span>}
            </button>
          );
        })}
      </div>
      <Panel key={tab.id} shown={shown} {...props} />
    </div>
  );
}

function GrpcRow({ tab, onEdit, onStream }: EditorProps) {
  const req = tab.req;
  const method = req.grpc?.method ?? '';
  const methods = tab.methods;
  return (
    <div class="service-row">
      <button disabled={!onStream || tab.conn !== null || tab.sending || method.trim() === '' ||
                        req.url.trim() === ''}
              onClick={() => onStream?.()}>Stream</button>
      <input class="wide code" aria-label="gRPC method" list={`methods-${tab.id}`}
             placeholder="package.Service/Method (load them under Service definition)"
             spellcheck={false} autocapitalize="off" autocorrect="off" value={method}
             onInput={(e) => onEdit({ grpc: { method: (e.target as HTMLInputElement).value,
                                              proto: req.grpc?.proto ?? '' } })} />
      <datalist id={`methods-${tab.id}`}>{methods.map((m) => <option value={m.name} />)}</datalist>
    </div>
  );
}

const mcpOf = (req: Request) => req.mcp ?? { kind: '', tool: '', arguments: '' };

function McpRow({ tab, onEdit }: EditorProps) {
  const mcp = mcpOf(tab.req);
  const tools = tab.tools;
  return (
    <div class="service-row">
      <input class="wide code" aria-label="MCP tool" list={`tools-${tab.id}`}
             placeholder="Tool name (load them under Tools)" spellcheck={false}
             autocapitalize="off" autocorrect="off" value={mcp.tool}
             onInput={(e) => onEdit({ mcp: { ...mcp, tool: (e.target as HTMLInputElement).value } })} />
      <datalist id={`tools-${tab.id}`}>{tools.map((t) => <option value={t.name} />)}</datalist>
    </div>
  );
}

function Panel(props: EditorProps & { shown: EditorKey }) {
  const { tab, onEdit, ops, shown } = props;
  const req = tab.req;
  const [schema, setSchema] = useState<SchemaField[]>([]);
  const [status, setStatus] = useState({ schema: '', grpc: '', mcp: '' });
  const say = (part: Partial<typeof status>) => setStatus((s) => ({ ...s, ...part }));

  const fetchSchema = async () => {
    setSchema([]);
    say({ schema: 'Fetching…' });
    try {
      setSchema(await ops.fetchSchema());
      say({ schema: '' });
    } catch (failure) {
      say({ schema: errorText(failure) });
    }
  };
  const grpc = isMarked(req.method, 'Grpc');
  const mcp = isMarked(req.method, 'Mcp');
  switch (shown) {
    case 'params': return <ParamsPanel req={req} onEdit={onEdit} />;
    case 'headers': return <HeadersPanel req={req} onEdit={onEdit} />;
    case 'body':
      if (grpc) {
        return <MessageArea label="gRPC message" value={req.body ?? ''}
                            placeholder={'The message as JSON, for example {"id": 1}. A client stream takes a list.'}
                            onText={(t) => onEdit({ body: t === '' ? null : t })} />;
      }
      if (mcp) {
        return <MessageArea label="Tool arguments" value={mcpOf(req).arguments}
                            placeholder={'The tool arguments as JSON, for example {"city": "Jaipur"}'}
                            onText={(t) => onEdit({ mcp: { ...mcpOf(req), arguments: t } })} />;
      }
      return <BodyPanel req={req} onEdit={onEdit}
                        hooks={{ chooseUpload: () => ops.chooseUpload(), fetchSchema: () => void fetchSchema(),
                                 schemaStatus: status.schema, schema }} />;
    case 'service':
      return grpc ? <ServicePanel {...props} status={status.grpc} say={(grpc) => say({ grpc })} />
                  : <ToolsPanel {...props} status={status.mcp} say={(mcp) => say({ mcp })} />;
    case 'auth':
      return <AuthPanel req={req} onEdit={onEdit}
                        login={<OAuthLogin watch={JSON.stringify([req.auth, req.url])} actions={{
                          status: () => ops.oauthStatus(), start: () => ops.oauthLogin(),
                          cancel: () => ops.oauthCancel(), logout: () => ops.oauthLogout() }} />} />;
    case 'pre-request': return <ScriptPanel req={req} onEdit={onEdit} which="pre_request" />;
    case 'tests': return <ScriptPanel req={req} onEdit={onEdit} which="tests" />;
    case 'settings': return <SettingsPanel req={req} onEdit={onEdit} />;
    case 'globals':
      return <GlobalsPanel vars={props.vars} onVars={props.onVars} scripts={props.scripts}
                           onForget={props.onForget} />;
    default: { const never: never = shown; return never; }
  }
}

function MessageArea({ label, value, placeholder, onText }: {
  label: string; value: string; placeholder: string; onText: (text: string) => void;
}) {
  return (
    <div class="panel">
      <textarea class="code-area tall" aria-label={label} placeholder={placeholder} value={value}
                spellcheck={false} autocapitalize="off" autocorrect="off"
                onInput={(e) => onText((e.target as HTMLTextAreaElement).value)} />
    </div>
  );
}

type Say = (text: string) => void;

// Runs a panel's load with its status text: `busy` while it runs, cleared on success, the
// failure's text otherwise.
async function withStatus(say: Say, busy: string, load: () => Promise<void>) {
  say(busy);
  try {
    await load();
    say('');
  } catch (failure) {
    say(errorText(failure));
  }
}

function ServicePanel({ tab, onEdit, dir, ops, status, say }: EditorProps & { status: string; say: Say }) {
  const req = tab.req;
  const grpc = { method: '', proto: '', ...req.grpc };
  const methods = tab.methods;
  const choose = async () => {
    try {
      const proto = await ops.chooseProto();
      if (proto !== null) onEdit({ grpc: { ...grpc, proto } });
    } catch (failure) {
      say(errorText(failure));
    }
  };
  return (
    <div class="panel">
      <div class="panel-row">
        <input class="wide" aria-label="Proto file" spellcheck={false} autocapitalize="off"
               placeholder="Proto file inside the folder. Empty: ask the server (reflection)"
               value={grpc.proto}
               onInput={(e) => onEdit({ grpc: { ...grpc, proto: (e.target as HTMLInputElement).value } })} />
        <button disabled={dir === null} onClick={() => void choose()}>Choose…</button>
        <button disabled={grpc.proto.trim() === '' && req.url.trim() === ''}
                onClick={() => void withStatus(say, 'Loading…', () => ops.loadMethods())}>
          Load methods</button>
      </div>
      <p class="muted" role="status">{status}</p>
      <div class="choices">
        {methods.map((m) => (
          <button class={m.name === grpc.method ? 'choice active' : 'choice'}
                  title="Use this method and a sample message"
                  onClick={() => onEdit({ grpc: { ...grpc, method: m.name }, body: m.sample })}>
            <code>{m.name}</code><small>{m.kind}</small>
          </button>
        ))}
      </div>
    </div>
  );
}

function ToolsPanel({ tab, onEdit, ops, status, say }: EditorProps & { status: string; say: Say }) {
  const req = tab.req;
  const mcp = mcpOf(req);
  const tools = tab.tools;
  return (
    <div class="panel">
      <p class="muted hint">Enter a server address (http…) or the command that starts it, then load
        its tools.</p>
      <div class="panel-row">
        <button disabled={req.url.trim() === ''}
                onClick={() => void withStatus(say, 'Connecting…', () => ops.loadTools())}>
          Load tools</button>
        <span class="muted" role="status">{status}</span>
      </div>
      <div class="choices">
        {tools.map((t) => {
          const kind = t.kind === 'tool' ? '' : t.kind;
          const active = t.name === mcp.tool && t.kind === (mcp.kind || 'tool');
          return (
            <button class={active ? 'choice active' : 'choice'}
                    title={t.kind === 'resource' ? 'Read this resource' : 'Use this and its sample arguments'}
                    onClick={() => onEdit({ mcp: { kind, tool: t.name, arguments: t.sample } })}>
              <span><code>{t.name}</code>{kind && <span class="badge">{kind}</span>}</span>
              <small>{(t.description ?? "").slice(0, 160)}</small>
            </button>
          );
        })}
      </div>
    </div>
  );
}
