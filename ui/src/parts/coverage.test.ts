import { describe, expect, it } from 'vitest';
import { asCoverage, monthsWithoutPhotos, type Coverage } from './coverage';

function cov(months: Record<string, number>, marks: Record<string, string> = {}): Coverage {
  const m: Record<string, unknown> = {};
  for (const [k, n] of Object.entries(months)) m[k] = { photos: n, videos: 0, bytes: n };
  return asCoverage({ months: m, unknownCount: 0, unknownBytes: 0, marks })!;
}

describe('recent months without photos', () => {
  const now = new Date(2024, 4, 31, 12); // 31 May 2024, local time

  it('is 0 without months', () => {
    expect(monthsWithoutPhotos(cov({}), 24, now)).toBe(0);
  });

  it('walks from the first month to the current one', () => {
    // March has files, April has an empty entry, May has none.
    expect(monthsWithoutPhotos(cov({ '2024-03': 4, '2024-04': 0 }), 24, now)).toBe(2);
  });

  it('starts 23 months before the current month, also on the 31st', () => {
    expect(monthsWithoutPhotos(cov({ '2010-01': 1 }), 24, now)).toBe(24);
    expect(monthsWithoutPhotos(cov({ '2010-01': 1 }), null, now)).toBe(14 * 12 + 4);
  });

  it('leaves out marked months', () => {
    expect(monthsWithoutPhotos(cov({ '2024-03': 4 }, { '2024-04': 'nothing', '2024-05': 'complete' }), 24, now)).toBe(0);
  });

  it('drops what is not a month or a mark', () => {
    const c = asCoverage({ months: { '2024-13': { photos: 1 }, x: 1 }, marks: { '2024-01': 'done' } })!;
    expect(c.months).toEqual({});
    expect(c.marks).toEqual({});
  });
});
