// The approval prompt, asked before a request starts a local program or sends a file from
// outside the open folder. "Cancel" holds the focus, so a stray Enter refuses; "Allow" answers
// yes only when it is pressed with a pointer. A click from the keyboard (Tab to it, then Enter
// or Space) or from a script carries no click count and does nothing, so no keystroke meant
// for something else can start a program or send a file.

import { useEffect, useRef } from 'preact/hooks';
import { DialogFrame } from '../shell/frame';
import type { Prompt } from '../state';
import { launchCommand, launchVariables } from './rules';

export function ApprovalPrompt({ prompt }: { prompt: Prompt }) {
  const cancel = useRef<HTMLButtonElement>(null);
  useEffect(() => { cancel.current?.focus(); }, [prompt]);
  const title = prompt.kind === 'launch' ? 'Start a program on your computer?'
                                         : 'Send a file from your computer?';
  const onAllow = (event: MouseEvent) => {
    if (event.detail > 0) prompt.answer(true);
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
          <button type="button" class="solid" onClick={onAllow}>Allow</button>
        </div>
      </DialogFrame>
    </div>
  );
}
