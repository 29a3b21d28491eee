// Folder settings: the working request the editor panels edit, and the settings saved from it.

import type { FolderSettings, Header, Request } from '../records';

export const folderTitle = (folder: string) => (folder === '' ? 'Every request' : `Folder: ${folder}`);

export const folderHint = (folder: string) =>
  `Used by every request ${folder === '' ? 'here' : 'in this folder'}. A request's own settings come first.`;

// An empty request overlaid with the loaded settings, so the request editor's panels edit
// `auth`, `headers`, `pre_request` and `tests` in place.
export function workingRequest(settings: FolderSettings): Request {
  const { description: _, ...rest } = settings;
  return { name: '', method: 'GET', url: '', headers: [], ...rest };
}

export function settingsToSave(description: string, request: Request): FolderSettings {
  const out: FolderSettings = {
    description: description.trim(),
    headers: (request.headers ?? []).filter((h: Header) => h.key.trim() !== ''),
  };
  if (request.auth) out.auth = request.auth;
  if (request.pre_request != null) out.pre_request = request.pre_request;
  if (request.tests != null) out.tests = request.tests;
  return out;
}
