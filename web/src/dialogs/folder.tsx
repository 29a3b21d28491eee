// The folder settings dialog.

import { useEffect, useState } from 'preact/hooks';
import { errorText, type Commands } from '../bridge';
import { AuthPanel, HeadersPanel, ScriptPanel } from '../editor/panels';
import { OAuthLogin, type LoginActions } from '../editor/oauth';
import type { FolderSettings as Settings, Request } from '../records';
import { folderHint, settingsToSave, workingRequest } from './folder_settings';

const kFolderTabs = ['Authorization', 'Headers', 'Pre-request Script', 'Tests'] as const;
type FolderTab = typeof kFolderTabs[number];

export const kFolderLogin = 'Log in from a request in this folder.';

// A browser login belongs to a request (its address picks the stored token), so a folder holds
// none and cannot start one.
const kNoLogin: LoginActions = {
  status: async () => false,
  start: async () => { throw new Error(kFolderLogin); },
  cancel: async () => {},
  logout: async () => {},
};

// The settings every request of a folder inherits, edited with the request editor's own panels
// on a working request.
export function FolderSettings({ native, dir, folder, onClose }:
    { native: Pick<Commands, 'loadFolder' | 'saveFolder'>; dir: string; folder: string; onClose: () => void }) {
  const [request, setRequest] = useState<Request | null>(null);
  const [description, setDescription] = useState('');
  const [tab, setTab] = useState<FolderTab>('Authorization');
  const [error, setError] = useState('');
  useEffect(() => {
    native.loadFolder(dir, folder).then((settings: Settings) => {
      setDescription(settings.description ?? '');
      setRequest(workingRequest(settings));
    }, (failure) => setError(errorText(failure)));
  }, []);
  const save = async () => {
    if (request === null) return;
    try {
      await native.saveFolder(dir, folder, settingsToSave(description, request));
      onClose();
    } catch (failure) {
      setError(errorText(failure));
    }
  };
  const edit = (change: Partial<Request>) => setRequest((r) => (r === null ? r : { ...r, ...change }));
  return (
    <div class="folder">
      <p class="muted">{folderHint(folder)}</p>
      {error && <p class="bad wrap" role="alert">{error}</p>}
      {request !== null && (
        <div class="folder-editor">
          <textarea aria-label="Description" rows={2} value={description}
                    placeholder="What these requests are for (shown in the API catalog and documentation)"
                    onInput={(e) => setDescription((e.target as HTMLTextAreaElement).value)} />
          <div class="subtabs" role="tablist">
            {kFolderTabs.map((name) => (
              <button role="tab" aria-selected={tab === name} class={tab === name ? 'active' : ''}
                      onClick={() => setTab(name)}>{name}</button>
            ))}
          </div>
          {tab === 'Authorization' && (
            <AuthPanel req={request} onEdit={edit}
                       login={<OAuthLogin actions={kNoLogin} watch={JSON.stringify(request.auth)} />} />
          )}
          {tab === 'Headers' && <HeadersPanel req={request} onEdit={edit} />}
          {tab === 'Pre-request Script' && <ScriptPanel req={request} onEdit={edit} which="pre_request" />}
          {tab === 'Tests' && <ScriptPanel req={request} onEdit={edit} which="tests" />}
        </div>
      )}
      <div class="form">
        <button onClick={onClose}>Cancel</button>
        <button class="solid" disabled={request === null} onClick={() => void save()}>Save</button>
      </div>
    </div>
  );
}
