// The load test dialog without its view: the statistics as the lines the dialog shows, and the
// start and stop actions. The native test answers once, when its time is up or it was
// stopped; until then the dialog shows how long it has been running.

import { errorText, type Commands } from '../bridge';
import type { LoadSummary } from '../records';
import { approvalsFor, kNotStarted, type ApprovalNative, type RunHost } from './host';

// The answer of a load test, as the dialog shows it.
export type Statistics = LoadSummary;

export const kMaxUsers = 200;
// A stop that reaches the native side before the test has set itself up is lost there, so it
// is sent again, this often, until the test answers.
export const kStopRetryMs = 250;
export const kStopTries = 40;
export const kMaxSeconds = 600;

export const loadHint = (url: string) =>
  `Sends ${url} again and again. Scripts do not run. Only test servers you are allowed to load.`;

export interface StatisticsLines {
  requests: string;
  failed: string;
  failedBad: boolean;
  rate: string;
  times: string;
  statuses: string[];
  errors: string[];
}

export function statisticsLines(s: Statistics): StatisticsLines {
  const codes = Object.entries(s.statuses).sort(([a], [b]) => Number(a) - Number(b));
  return {
    requests: `${s.requests} requests`,
    failed: `${s.failed} failed`,
    failedBad: s.failed > 0,
    rate: `${s.per_second.toFixed(1)} per second`,
    times: `Response time (ms): average ${s.average_ms}, p50 ${s.p50_ms}, p90 ${s.p90_ms}, ` +
      `p95 ${s.p95_ms}, p99 ${s.p99_ms}, min ${s.min_ms}, max ${s.max_ms}`,
    statuses: codes.map(([code, count]) => `Status ${code}: ${count}`),
    errors: Object.entries(s.errors).map(([text, count]) => `${count} × ${text}`),
  };
}

// The fields as sent: plain numbers, an empty field as 0; the native side judges the bounds.
export const fieldNumber = (text: string) => Number(text.trim());

export const elapsedText = (seconds: number) => `${seconds} s`;

export type LoadNative = Pick<Commands, 'loadStart' | 'loadStop'> & ApprovalNative;

export interface LoadView {
  users: string;
  seconds: string;
  running: boolean;
  // Whole seconds since the start, while running.
  elapsed: number;
  statistics: Statistics | null;
  error: string;
}

export class LoadDialog {
  view: LoadView = { users: '10', seconds: '30', running: false, elapsed: 0, statistics: null, error: '' };
  private started = 0;
  private stopping = false;
  // load_start has been sent and not answered yet.
  private sent = false;

  constructor(private native: LoadNative, private host: RunHost,
              private onChange: (view: LoadView) => void = () => {},
              private now: () => number = () => Date.now(),
              private wait: (ms: number) => Promise<void> =
                (ms) => new Promise((resolve) => setTimeout(resolve, ms))) {}

  set(part: Partial<LoadView>) {
    this.view = { ...this.view, ...part };
    this.onChange(this.view);
  }

  // Called by the view's clock while running.
  tick() {
    if (!this.view.running) return;
    const elapsed = Math.floor((this.now() - this.started) / 1000);
    if (elapsed !== this.view.elapsed) this.set({ elapsed });
  }

  async start() {
    if (this.view.running) return;
    this.started = this.now();
    this.stopping = false;
    this.set({ running: true, elapsed: 0, error: '', statistics: null });
    try {
      const context = await this.host.context();
      const approved = await approvalsFor(this.native, this.host, context);
      // Stopped (or closed) while the approvals were settled: the test never starts.
      if (approved === null || this.stopping) throw kNotStarted;
      this.sent = true;
      const answer = await this.native.loadStart({
        ...context, approved, users: fieldNumber(this.view.users), seconds: fieldNumber(this.view.seconds),
      });
      this.set({ statistics: answer });
    } catch (failure) {
      this.set({ error: errorText(failure) });
    }
    this.sent = false;
    this.set({ running: false });
  }

  // Resolves once the first stop was sent; while the test has not answered, the stop is sent
  // again a bounded number of times.
  async stop() {
    this.stopping = true;
    await this.native.loadStop().catch(() => {});
    void this.keepStopping();
  }

  private async keepStopping() {
    for (let i = 0; i < kStopTries && this.sent; i++) {
      await this.wait(kStopRetryMs);
      if (!this.sent) return;
      await this.native.loadStop().catch(() => {});
    }
  }
}
