// The live session of the open folder: starts a run whenever the folder, its live address, the
// restart counter or the account session changes, hands each "live" event of the current run
// to the state rules, and carries the user's actions to the native side under the run's id.

import type { Bridge, Commands } from '../bridge';
import { errorText } from '../bridge';
import { Shared } from '../watched';
import type { Store } from '../storage';
import { apply, initialLive, liveAddresses, setLiveAddress, type LiveState } from './live';

export interface LiveHost {
  dir(): string | null;
  changed(paths: string[], by: string | null): void;
  note(text: string): void;
}

interface Run { id: string; cancelled: boolean; started: Promise<void>; drop?: () => void }

export class LiveSession extends Shared<LiveState> {
  private run: Run | null = null;
  private key = '';
  private restarts = 0;
  private account = 0;

  constructor(private bridge: Bridge, private native: Commands, private storage: Store,
              private host: LiveHost) {
    super(initialLive);
  }

  // The open folder's live address, or the empty text.
  url(): string {
    const dir = this.host.dir();
    return dir === null ? '' : liveAddresses(this.storage)[dir] ?? '';
  }

  // Called when the folder or the account session may have changed: restarts when an input did.
  refresh(accountSession = this.account) {
    this.account = accountSession;
    const key = JSON.stringify([this.host.dir(), this.url(), this.restarts, this.account]);
    if (key === this.key) return;
    this.key = key;
    this.restart();
  }

  async connect(address: string, token: string) {
    const dir = this.host.dir();
    if (dir === null) throw 'Open a folder first.';
    const accepted = await this.native.liveSetToken(address, dir, token);
    setLiveAddress(this.storage, dir, accepted);
    this.restarts += 1;
    this.refresh();
  }

  async disconnect() {
    const dir = this.host.dir();
    if (dir === null) return;
    try {
      await this.native.liveForget(this.url(), dir);
    } catch (failure) {
      this.host.note(`Live: ${errorText(failure)}`);
    }
    setLiveAddress(this.storage, dir, null);
    this.refresh();
  }

  open(path: string | null) { this.act((id) => this.native.liveOpen(id, path)); }
  history() { this.act((id) => this.native.liveHistory(id, null)); }
  restore(rev: number) {
    this.act(async (id) => {
      await this.native.liveRestore(id, rev);
      await this.native.liveHistory(id, null);
    });
  }
  comment(path: string, text: string) { this.act((id) => this.native.liveComment(id, path, text)); }
  uncomment(comment: number) { this.act((id) => this.native.liveUncomment(id, comment)); }

  private act(body: (id: string) => Promise<unknown>) {
    const id = this.run?.id;
    if (id === undefined) return;
    body(id).catch((failure) => this.host.note(`Live: ${errorText(failure)}`));
  }

  private restart() {
    const previous = this.run;
    this.run = null;
    if (previous) {
      previous.cancelled = true;
      void previous.started.finally(() => {
        previous.drop?.();
        this.native.liveStop(previous.id).catch(() => {});
      });
    }
    this.put(initialLive);
    const dir = this.host.dir();
    const url = this.url();
    if (dir === null || url === '') return;
    const run: Run = { id: crypto.randomUUID(), cancelled: false, started: Promise.resolve() };
    this.run = run;
    this.put({ ...initialLive, status: 'connecting' });
    run.started = (async () => {
      try {
        run.drop = await this.bridge.listen('live', (payload) => this.receive(run, payload));
        if (run.cancelled) return;
        await this.native.liveStart(run.id, url, dir);
      } catch (failure) {
        if (!run.cancelled) this.put({ ...initialLive, reason: errorText(failure) });
      }
    })();
  }

  private receive(run: Run, payload: unknown) {
    if (run !== this.run) return;
    const { state, effect } = apply(this.get(), run.id, payload);
    if (state !== this.get()) this.put(state);
    if (effect === null) return;
    if ('note' in effect) this.host.note(effect.note);
    else this.host.changed(effect.changed.paths, effect.changed.by);
  }
}
