import { describe, expect, it } from 'vitest';
import { byDay, entryTitle } from './history';

const at = (y: number, m: number, d: number, h = 12) => new Date(y, m, d, h).getTime();
const entry = (time: number, status: number | null = 200) =>
  ({ at: time, status, request: { name: '', method: 'GET', url: `u${time}` } });

describe('history by day', () => {
  it('groups by local calendar day in stored order', () => {
    const list = [entry(at(2026, 4, 2, 23)), entry(at(2026, 4, 2, 0)), entry(at(2026, 4, 1)),
                  entry(at(2025, 4, 2))];
    const days = byDay(list, 'en-US');
    expect(days.map((d) => d.heading)).toEqual(['May 2, 2026', 'May 1, 2026', 'May 2, 2025']);
    expect(days[0]!.entries).toHaveLength(2);
  });

  it('titles an entry with its status, or failed, and the time of day', () => {
    expect(entryTitle(entry(at(2026, 0, 1, 9)), 'en-US')).toMatch(/^200 · 9:00:00/);
    expect(entryTitle(entry(at(2026, 0, 1, 9), null), 'en-US')).toMatch(/^failed · /);
  });
});
