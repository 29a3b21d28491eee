// The request column of the workbench: the tab strip and environment bar, the window's error,
// the request header and editor, the splitter, the notes and the response section, with the
// actions that belong to the active tab (its code, saving its response as the example).

import { errorText } from '../bridge';
import { RequestEditor } from '../editor/editor';
import { scriptRows } from '../editor/ops';
import { exampleFrom, kExampleAdded, kExampleTooLarge } from '../response/display';
import { ResponseSection, type ResponseView } from '../response/view';
import type { Services } from '../services';
import type { AppState, AppStore, Dialog } from '../state';
import { activeTab, update, type Tab } from '../tabs/tabs';
import { EnvBar, RequestHeader, TabStrip, type CommentsToggle } from '../tabs/views';
import type { Workspace } from '../workspace';
import { Notes, Splitter } from './frame';

export function RequestColumn({ state, tab, store, work, services, comments, view, setView, open }: {
  state: AppState; tab: Tab; store: AppStore; work: Workspace; services: Services;
  comments: CommentsToggle | null; view: ResponseView; setView: (view: ResponseView) => void;
  open: (dialog: Dialog) => void;
}) {
  const { sender, editorOps } = services;
  const env = work.env();
  const saveExample = () => {
    const { strip } = store.get();
    const current = activeTab(strip);
    if (current.res === null) return;
    const example = exampleFrom(current.res);
    if (example === null) return store.set({ notes: [kExampleTooLarge] });
    store.set({ strip: update(strip, current.id, (t) => ({ ...t, req: { ...t.req, example }, dirty: true })),
                notes: [kExampleAdded] });
  };
  const openCode = async () => {
    try {
      open({ kind: 'curl-out', request: (await work.context()).request });
    } catch (failure) {
      const { strip } = store.get();
      store.set({ strip: update(strip, strip.active, (t) => ({ ...t, error: errorText(failure) })) });
    }
  };
  return (
    <section class="region column">
      <div class="topbar">
        <TabStrip strip={state.strip} onActivate={(id) => work.activate(id)}
                  onClose={(id) => void work.closeTab(id)} onNew={() => work.newTab()} />
        <EnvBar dir={state.dir} environments={state.environments} chosen={env}
                onChoose={(name) => work.chooseEnv(name)}
                onEdit={() => open({ kind: 'env', name: env })} />
      </div>
      {state.error && <div class="banner" role="alert">{state.error}</div>}
      <RequestHeader tab={tab} presence={tab.path ? state.presence[tab.path] ?? [] : []}
                     comments={comments} onEdit={(fields) => work.editActive(fields)}
                     onSave={() => void work.save()} onSend={() => void sender.send()}
                     onDisconnect={() => sender.disconnect()} onCode={() => void openCode()} />
      <div class="editor" style={{ maxHeight: `${state.split}px`, height: `${state.split}px` }}>
        <RequestEditor tab={tab} onEdit={(fields) => work.editActive(fields)} dir={state.dir}
                       vars={state.vars} onVars={(vars) => store.set({ vars })}
                       scripts={scriptRows(work.changes())} onForget={() => work.forgetChanges()}
                       ops={editorOps} onStream={() => void sender.connect()} />
      </div>
      <Splitter split={state.split} onSplit={(split) => store.set({ split })} />
      <Notes notes={state.notes} onDismiss={() => store.set({ notes: [] })} />
      <ResponseSection tab={tab} actions={{
        view, setView, onSaveExample: saveExample,
        onSendMessage: (encoding) => void sender.sendMessage(encoding),
        onDraft: (body) => work.editActive({ body }) }} />
    </section>
  );
}
