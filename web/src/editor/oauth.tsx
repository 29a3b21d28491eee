// The browser-login control of the Authorization tab: asks whether a token is held a moment
// after the auth, the address or the login state settle, and offers log in, cancel and log out.

import { useEffect, useState } from 'preact/hooks';
import { errorText } from '../bridge';

// Quick edits of the auth fields ask once, this long after the last of them.
export const kStatusDelayMs = 400;

export interface LoginActions {
  status: () => Promise<boolean>;
  start: () => Promise<void>;
  cancel: () => Promise<void>;
  logout: () => Promise<void>;
}

export function OAuthLogin({ actions, watch }: { actions: LoginActions; watch: string }) {
  const [loggedIn, setLoggedIn] = useState(false);
  const [busy, setBusy] = useState(false);
  const [message, setMessage] = useState('');

  useEffect(() => {
    let gone = false;
    const timer = setTimeout(() => {
      actions.status().then((held) => { if (!gone) setLoggedIn(held); },
                            () => { if (!gone) setLoggedIn(false); });
    }, kStatusDelayMs);
    return () => { gone = true; clearTimeout(timer); };
  }, [watch, busy]);

  const run = async (action: () => Promise<void>) => {
    setMessage('');
    try {
      await action();
      return true;
    } catch (failure) {
      setMessage(errorText(failure));
      return false;
    }
  };
  const login = async () => {
    setBusy(true);
    await run(actions.start);
    setBusy(false);
  };
  const logout = async () => {
    if (await run(actions.logout)) setLoggedIn(false);
  };

  const status = busy ? 'Finish logging in in your browser…'
    : message || (loggedIn ? 'Logged in' : 'Not logged in');
  return (
    <div class="panel-row oauth">
      {busy
        ? <button onClick={() => void run(actions.cancel)}>Cancel login</button>
        : <button class="solid" onClick={() => void login()}>{loggedIn ? 'Log in again' : 'Log in'}</button>}
      {loggedIn && !busy && <button onClick={() => void logout()}>Log out</button>}
      <span class="muted" role="status">{status}</span>
    </div>
  );
}
