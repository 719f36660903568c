// The Backup section's rules: the banner, the month table, the gaps and the summary, as pure
// functions of the coverage.

import { shortMonthName } from '../../i18n/format';
import {
  currentMonthKey,
  monthFiles,
  monthIndex,
  monthKeyOf,
  monthsWithoutPhotos,
  sortedMonthKeys,
  totalFiles,
  type Coverage,
} from '../../parts/coverage';

/**
 * Whether French writes "d'" instead of "de" before a month label: avril, août and octobre begin with a
 * vowel (« d'avril 2003 », « de mai 2003 »).
 */
export function elidesDe(label: string): boolean {
  return /^[aeiouyàâäéèêëîïôöùûüœæ]/i.test(label);
}

export interface TableShape {
  first: string;
  last: string;
  /** The largest files count of a month, at least 1. */
  max: number;
  /** Years from the newest down to the oldest. */
  years: number[];
}

/** The extent of the table: none when the coverage has no month. */
export function tableShape(c: Coverage, now: Date = new Date()): TableShape | null {
  const keys = sortedMonthKeys(c);
  if (keys.length === 0) return null;
  const first = keys[0];
  const current = currentMonthKey(now);
  const last = keys[keys.length - 1] > current ? keys[keys.length - 1] : current;
  let max = 1;
  for (const key of keys) max = Math.max(max, monthFiles(c, key));
  const years: number[] = [];
  for (let y = Number(last.slice(0, 4)); y >= Number(first.slice(0, 4)); y--) years.push(y);
  return { first, last, max, years };
}

export interface Gap {
  from: string;
  to: string;
}

/** Runs of consecutive months between first and last without files and without a mark. */
export function gaps(c: Coverage, shape: TableShape | null): Gap[] {
  if (!shape) return [];
  const out: Gap[] = [];
  let open: Gap | null = null;
  for (let i = monthIndex(shape.first); i <= monthIndex(shape.last); i++) {
    const key = monthKeyOf(i);
    if (monthFiles(c, key) === 0 && !c.marks[key]) {
      if (open) open.to = key;
      else open = { from: key, to: key };
    } else if (open) {
      out.push(open);
      open = null;
    }
  }
  if (open) out.push(open);
  return out;
}

export interface Summary {
  files: number;
  covered: number;
  empty: number;
  complete: number;
}

export function summary(c: Coverage, shape: TableShape | null): Summary {
  const s: Summary = { files: c.unknownCount, covered: 0, empty: 0, complete: 0 };
  if (!shape) return s;
  for (let i = monthIndex(shape.first); i <= monthIndex(shape.last); i++) {
    const key = monthKeyOf(i);
    const files = monthFiles(c, key);
    s.files += files;
    if (files > 0) s.covered++;
    else if (c.marks[key] !== 'nothing') s.empty++;
    if (c.marks[key] === 'complete') s.complete++;
  }
  return s;
}

/** The colour scale at t (0..1): blue, yellow, red; the text colour that reads on it. */
export function scaleColour(t: number): { background: string; color: string } {
  const v = Math.max(0, Math.min(1, Number.isFinite(t) ? t : 0));
  const stops: [number, number, number][] = [
    [74, 144, 226],
    [240, 196, 80],
    [209, 19, 15],
  ];
  const [a, b, f] = v <= 0.5 ? [stops[0], stops[1], v / 0.5] : [stops[1], stops[2], (v - 0.5) / 0.5];
  const rgb = a.map((x, i) => Math.round(x + (b[i] - x) * f));
  const luminance = (0.2126 * rgb[0] + 0.7152 * rgb[1] + 0.0722 * rgb[2]) / 255;
  return { background: `rgb(${rgb[0]}, ${rgb[1]}, ${rgb[2]})`, color: luminance < 0.55 ? '#fff' : '#1f2430' };
}

/** The position of a month's count on the colour scale. */
export function scaleValue(files: number, max: number): number {
  return Math.log(1 + files) / Math.log(1 + max);
}

/** "juil. 2023", "nov. – févr. 2024" style range text of a gap. */
export function gapRangeText(gap: Gap): string {
  const [fy, fm] = [gap.from.slice(0, 4), Number(gap.from.slice(5, 7))];
  const [ty, tm] = [gap.to.slice(0, 4), Number(gap.to.slice(5, 7))];
  if (gap.from === gap.to) return `${shortMonthName(fm)} ${fy}`;
  if (fy === ty) return `${shortMonthName(fm)} – ${shortMonthName(tm)} ${ty}`;
  return `${shortMonthName(fm)} ${fy} – ${shortMonthName(tm)} ${ty}`;
}

/** Every month of a gap, first to last. */
export function gapMonths(gap: Gap): string[] {
  const out: string[] = [];
  for (let i = monthIndex(gap.from); i <= monthIndex(gap.to); i++) out.push(monthKeyOf(i));
  return out;
}

export type BannerRow =
  | { row: 'no-folder' }
  | { row: 'folder-missing' }
  | { row: 'unread'; error: string }
  | { row: 'empty' }
  | { row: 'recent-gaps'; recent: number }
  | { row: 'ok'; files: number; from: string; to: string; older: number }
  | { row: 'reading' };

/**
 * The section's banner: the first row that holds. `error` is why the last reading of the backup failed:
 * said instead of what an earlier reading found, or of "reading" for ever.
 */
export function bannerRow(
  downloadDir: string | null,
  c: Coverage | null,
  now: Date = new Date(),
  error = '',
): BannerRow {
  if (downloadDir === '') return { row: 'no-folder' };
  if (error) return { row: 'unread', error };
  if (!c) return { row: 'reading' };
  if (c.folderMissing) return { row: 'folder-missing' };
  const files = totalFiles(c);
  if (files === 0) return { row: 'empty' };
  const recent = monthsWithoutPhotos(c, 24, now);
  if (recent > 0) return { row: 'recent-gaps', recent };
  const keys = sortedMonthKeys(c);
  const older = monthsWithoutPhotos(c, null, now) - recent;
  return { row: 'ok', files, from: keys[0] ?? '', to: keys[keys.length - 1] ?? '', older };
}
