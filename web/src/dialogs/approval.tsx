// The approval prompt, asked before a request starts a local program or sends a file from
// outside the open folder. "Cancel" holds the focus, so a stray Enter refuses; "Allow" answers
// yes only when that button itself is pressed: a pointer click, or Enter or Space pressed
// while it has the focus. A keyboard press that began elsewhere (a held Enter repeating after
// focus moved, a script's click) does nothing.

import { useEffect, useRef } from 'preact/hooks';
import { DialogFrame } from '../shell/frame';
import type { Prompt } from '../state';
import { launchCommand, launchVariables } from './rules';

export function ApprovalPrompt({ prompt }: { prompt: Prompt }) {
  const cancel = useRef<HTMLButtonElement>(null);
  const armed = useRef(false);
  useEffect(() => { cancel.current?.focus(); }, [prompt]);
  const title = prompt.kind === 'launch' ? 'Start a program on your computer?'
                                         : 'Send a file from your computer?';
  const onAllowKey = (event: KeyboardEvent) => {
    if ((event.key === 'Enter' || event.key === ' ') && !event.repeat) armed.current = true;
  };
  const onAllow = (event: MouseEvent) => {
    const byPointer = event.detail > 0;
    const byKey = armed.current;
    armed.current = false;
    if (byPointer || byKey) prompt.answer(true);
  };
  return (
    <div class="prompt-layer">
      <DialogFrame title={title} onClose={() => prompt.answer(false)}>
        {prompt.kind === 'launch' ? <>
          <p>This request runs:</p>
          <pre class="prompt-block">{launchCommand(prompt.launch)}</pre>
          {prompt.launch.env.length > 0 && <>
            <p>With these variables:</p>
            <pre class="prompt-block">{launchVariables(prompt.launch).join('\n')}</pre>
          </>}
          <p class="muted">
            It can do anything you can. Allow only programs you trust, even in a shared folder.
          </p>
        </> : <>
          <p>This request sends a file from outside the open folder:</p>
          <pre class="prompt-block">
            {prompt.uploads.map((u) => `${u.path}\n  to ${u.server}`).join('\n')}
          </pre>
          <p class="muted">
            Allow only if you want that server to have the file. This is remembered for this
            file and server.
          </p>
        </>}
        <div class="dialog-buttons">
          <button type="button" ref={cancel} onClick={() => prompt.answer(false)}>Cancel</button>
          <button type="button" class="solid" onKeyDown={onAllowKey}
                  onBlur={() => { armed.current = false; }} onClick={onAllow}>Allow</button>
        </div>
      </DialogFrame>
    </div>
  );
}
