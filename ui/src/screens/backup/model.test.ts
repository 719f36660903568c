import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { asCoverage } from '../../parts/coverage';
import { bannerRow, gapMonths, gapRangeText, gaps, scaleColour, summary, tableShape } from './model';

const now = new Date(2024, 1, 10); // February 2024

function cov(months: Record<string, [number, number]>, marks: Record<string, string> = {}, unknownCount = 0) {
  const m: Record<string, unknown> = {};
  for (const [k, [p, v]] of Object.entries(months)) m[k] = { photos: p, videos: v, bytes: p + v };
  return asCoverage({ months: m, unknownCount, unknownBytes: 0, marks })!;
}

describe('the coverage table', () => {
  beforeEach(() => setLanguage('fr', 'fr-FR'));

  it('runs to the current month and makes the months after the newest a gap', () => {
    const c = cov({ '2023-10': [5, 0], '2023-12': [0, 2] });
    const shape = tableShape(c, now)!;
    expect(shape).toEqual({ first: '2023-10', last: '2024-02', max: 5, years: [2024, 2023] });
    expect(gaps(c, shape)).toEqual([
      { from: '2023-11', to: '2023-11' },
      { from: '2024-01', to: '2024-02' },
    ]);
  });

  it('takes marked months out of gaps; removing a mark merges gaps again', () => {
    const marked = cov({ '2023-01': [1, 0], '2023-06': [1, 0] }, { '2023-03': 'nothing' });
    const shape = tableShape(marked, new Date(2023, 5, 1))!;
    expect(gaps(marked, shape)).toEqual([
      { from: '2023-02', to: '2023-02' },
      { from: '2023-04', to: '2023-05' },
    ]);
    const unmarked = cov({ '2023-01': [1, 0], '2023-06': [1, 0] });
    expect(gaps(unmarked, shape)).toEqual([{ from: '2023-02', to: '2023-05' }]);
  });

  it('counts a complete month without files as complete and as empty, in no gap', () => {
    const c = cov({ '2023-01': [3, 1], '2023-02': [0, 0], '2023-04': [2, 0] }, { '2023-02': 'complete', '2023-03': 'nothing' }, 7);
    const shape = tableShape(c, new Date(2023, 3, 1))!;
    expect(summary(c, shape)).toEqual({ files: 13, covered: 2, empty: 1, complete: 1 });
    expect(gaps(c, shape)).toEqual([]);
  });

  it('writes the range of a gap', () => {
    expect(gapRangeText({ from: '2023-07', to: '2023-07' })).toBe('juil. 2023');
    expect(gapRangeText({ from: '2023-03', to: '2023-05' })).toBe('mars – mai 2023');
    expect(gapRangeText({ from: '2023-11', to: '2024-02' })).toBe('nov. 2023 – févr. 2024');
    setLanguage('en', 'en-US');
    expect(gapRangeText({ from: '2023-11', to: '2024-02' })).toBe('Nov 2023 – Feb 2024');
    expect(gapMonths({ from: '2023-11', to: '2024-02' })).toEqual(['2023-11', '2023-12', '2024-01', '2024-02']);
  });

  it('colours counts from blue to red with a readable text colour', () => {
    expect(scaleColour(0)).toEqual({ background: 'rgb(74, 144, 226)', color: '#fff' });
    expect(scaleColour(0.5)).toEqual({ background: 'rgb(240, 196, 80)', color: '#1f2430' });
    expect(scaleColour(1)).toEqual({ background: 'rgb(209, 19, 15)', color: '#fff' });
    expect(scaleColour(0.25)).toEqual({ background: 'rgb(157, 170, 153)', color: '#1f2430' });
    expect(scaleColour(7)).toEqual(scaleColour(1));
  });
});

describe('the section banner', () => {
  it('follows the first matching row', () => {
    expect(bannerRow('', null, now)).toEqual({ row: 'no-folder' });
    expect(bannerRow(null, null, now)).toEqual({ row: 'reading' });
    // A reading that failed is said, over what an earlier one found; a section without a folder says that.
    expect(bannerRow(null, null, now, 'E')).toEqual({ row: 'unread', error: 'E' });
    expect(bannerRow('/b', cov({ '2023-06': [1, 0] }), now, 'E')).toEqual({ row: 'unread', error: 'E' });
    expect(bannerRow('', null, now, 'E')).toEqual({ row: 'no-folder' });
    expect(bannerRow('/b', cov({}), now)).toEqual({ row: 'empty' });
    expect(bannerRow('/b', asCoverage({ months: {}, folderMissing: true }), now)).toEqual({ row: 'folder-missing' });
    expect(bannerRow('/b', cov({ '2023-06': [1, 0] }), now)).toEqual({ row: 'recent-gaps', recent: 8 });
    const full: Record<string, [number, number]> = { '2019-01': [1, 0] };
    for (let y = 2022; y <= 2024; y++) for (let m = 1; m <= 12; m++) full[`${y}-${String(m).padStart(2, '0')}`] = [1, 0];
    expect(bannerRow('/b', cov(full), now)).toEqual({ row: 'ok', files: 37, from: '2019-01', to: '2024-12', older: 35 });
  });
});
