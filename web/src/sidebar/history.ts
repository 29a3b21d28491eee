// The history section: sent requests grouped by calendar day in local time, in stored order.

import type { HistoryEntry } from '../storage';

export interface Day { key: string; heading: string; entries: HistoryEntry[] }

const dayKey = (at: number) => {
  const d = new Date(at);
  return `${d.getFullYear()}-${d.getMonth()}-${d.getDate()}`;
};

export function byDay(history: HistoryEntry[], locale?: string): Day[] {
  const heading = new Intl.DateTimeFormat(locale, { dateStyle: 'medium' });
  const days: Day[] = [];
  const seen = new Map<string, Day>();
  for (const entry of history) {
    const key = dayKey(entry.at);
    let day = seen.get(key);
    if (!day) {
      day = { key, heading: heading.format(new Date(entry.at)), entries: [] };
      seen.set(key, day);
      days.push(day);
    }
    day.entries.push(entry);
  }
  return days;
}

export function entryTitle(entry: HistoryEntry, locale?: string): string {
  const time = new Date(entry.at).toLocaleTimeString(locale);
  return `${entry.status === null ? 'failed' : entry.status} · ${time}`;
}
