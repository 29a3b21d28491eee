// What the editor asks of the rest of the window: the schema fetch, loading gRPC methods and
// MCP tools into their tab, the OAuth login actions and the file choosers. Each takes the
// active tab when it starts and lands its answer on that tab by id, so a closed tab drops it.

import type { Commands, dialogs, PathContext } from '../bridge';
import type { Changes, GrpcMethod, McpTool, Request } from '../records';
import type { AppStore } from '../state';
import { addApproval } from '../storage';
import { activeTab, update } from '../tabs/tabs';
import type { Workspace } from '../workspace';
import { kIntrospection, schemaFields, type SchemaField } from './schema';

type Boxes = ReturnType<typeof dialogs>;

export const kNotStarted = 'Not started.';
export const kUploadTitle = 'Choose a file to upload';
export const kProtoTitle = 'Choose a .proto file';
export const kProtoOutside = 'The .proto file must be inside the open folder.';

// The approval keys to send with `context`, or null when the user refused.
export type Approve = (context: PathContext) => Promise<string[] | null>;

// The path to store for a chosen file: relative inside the open folder, else the full path.
export function chosenPath(dir: string | null, file: string): string {
  if (dir === null) return file;
  const root = dir.endsWith('/') ? dir : `${dir}/`;
  return file.startsWith(root) ? file.slice(root.length) : file;
}

// The script-set values to list, by name: an environment value shadows a global one; a
// removed (null) value is not shown and shadows nothing.
export function scriptRows(changes: Changes): [string, string][] {
  const merged: Record<string, string> = {};
  for (const layer of [changes.globals, changes.environment]) {
    for (const [name, value] of Object.entries(layer)) if (value !== null) merged[name] = value;
  }
  return Object.entries(merged);
}

export class EditorOps {
  constructor(private store: AppStore, private native: Commands, private work: Workspace,
              private boxes: Boxes, private approve: Approve) {}

  private get state() { return this.store.get(); }

  async fetchSchema(): Promise<SchemaField[]> {
    const tab = activeTab(this.state.strip);
    const variant: Request = { ...tab.req, graphql: { query: kIntrospection, variables: '' },
                               tests: null };
    const { outcome } = await this.native.send(this.work.sendContext(variant), []);
    if (outcome.error) throw outcome.error;
    if (!outcome.response) throw 'the server did not return a schema';
    return schemaFields(outcome.response.body);
  }

  async loadMethods(): Promise<void> {
    const id = this.state.strip.active;
    const methods: GrpcMethod[] = await this.native.grpcMethods(this.work.sendContext());
    this.store.set({ strip: update(this.state.strip, id, (t) => ({ ...t, methods })) });
  }

  async loadTools(): Promise<void> {
    const id = this.state.strip.active;
    const context = this.work.sendContext();
    const approved = await this.approve(context);
    if (approved === null) throw kNotStarted;
    const tools: McpTool[] = await this.native.mcpTools({ ...context, approved });
    this.store.set({ strip: update(this.state.strip, id, (t) => ({ ...t, tools })) });
  }

  async oauthStatus(): Promise<boolean> {
    return this.native.oauthStatus(this.work.sendContext());
  }

  async oauthLogin(): Promise<void> {
    await this.native.oauthLogin(this.work.sendContext());
  }

  async oauthLogout(): Promise<void> {
    await this.native.oauthLogout(this.work.sendContext());
  }

  async oauthCancel(): Promise<void> {
    await this.native.oauthCancel();
  }

  // The file to upload, as it should be stored; null when the chooser was cancelled.
  async chooseUpload(): Promise<string | null> {
    const { dir } = this.state;
    const file = await this.boxes.open({ title: kUploadTitle, ...(dir ? { defaultPath: dir } : {}) })
      .catch(() => null);
    return typeof file === 'string' ? chosenPath(dir, file) : null;
  }

  // The chosen .proto file's path inside the open folder; null when cancelled; throws the
  // refusal for a file outside it.
  async chooseProto(): Promise<string | null> {
    const { dir } = this.state;
    if (dir === null) return null;
    const file = await this.boxes.open({
      title: kProtoTitle, defaultPath: dir,
      filters: [{ name: 'Protocol Buffers', extensions: ['proto'] }],
    }).catch(() => null);
    if (typeof file !== 'string') return null;
    const relative = chosenPath(dir, file);
    if (relative === file) throw kProtoOutside;
    return relative;
  }
}

