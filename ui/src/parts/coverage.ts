import { obj, num } from './payload';
// The coverage of the backup as `coverage_scan` answers it, and the month arithmetic that the Home
// screen and the Backup section share.

export interface MonthCounts {
  photos: number;
  videos: number;
  bytes: number;
}

export type Mark = 'complete' | 'nothing';

export interface Coverage {
  months: Record<string, MonthCounts>;
  unknownCount: number;
  unknownBytes: number;
  marks: Record<string, Mark>;
  /** The backup folder is named but cannot be read (missing, unplugged). */
  folderMissing: boolean;
}

const MONTH_KEY = /^(\d{4})-(0[1-9]|1[0-2])$/;

export function isMonthKey(key: string): boolean {
  return MONTH_KEY.test(key);
}

/** The marks of an answer: month text to `complete` or `nothing`; anything else is dropped. */
export function asMarks(v: unknown): Record<string, Mark> {
  const out: Record<string, Mark> = {};
  for (const [month, mark] of Object.entries(obj(v) ?? {})) if (mark === 'complete' || mark === 'nothing') out[month] = mark;
  return out;
}

/** The coverage of an answer, or null when it is not one. Months that are not month keys are dropped. */
export function asCoverage(v: unknown): Coverage | null {
  const o = obj(v);
  if (!o) return null;
  const months: Record<string, MonthCounts> = {};
  for (const [key, value] of Object.entries(obj(o.months) ?? {})) {
    const m = obj(value);
    if (!m || !isMonthKey(key)) continue;
    months[key] = { photos: num(m.photos), videos: num(m.videos), bytes: num(m.bytes) };
  }
  return {
    months,
    unknownCount: num(o.unknownCount),
    unknownBytes: num(o.unknownBytes),
    marks: asMarks(o.marks),
    folderMissing: o.folderMissing === true,
  };
}

/** A month as a count of months since year 0 (January 2023 is 2023 × 12). */
export function monthIndex(key: string): number {
  const m = MONTH_KEY.exec(key);
  return m ? Number(m[1]) * 12 + Number(m[2]) - 1 : NaN;
}

export function monthKeyOf(index: number): string {
  const year = Math.floor(index / 12);
  const month = index - year * 12 + 1;
  return `${String(year).padStart(4, '0')}-${String(month).padStart(2, '0')}`;
}

/** The current month (local time) as a month key. */
export function currentMonthKey(now: Date = new Date()): string {
  return monthKeyOf(now.getFullYear() * 12 + now.getMonth());
}

export function monthFiles(c: Coverage, key: string): number {
  const m = c.months[key];
  return m ? m.photos + m.videos : 0;
}

export function sortedMonthKeys(c: Coverage): string[] {
  return Object.keys(c.months).sort();
}

/** Every file of the backup: the months' photos and videos and the undated files. */
export function totalFiles(c: Coverage): number {
  let n = c.unknownCount;
  for (const m of Object.values(c.months)) n += m.photos + m.videos;
  return n;
}

export function totalBytes(c: Coverage): number {
  let n = c.unknownBytes;
  for (const m of Object.values(c.months)) n += m.bytes;
  return n;
}

/**
 * The months without photos or videos and without a mark, from the first month of the backup (or
 * `window` − 1 months before the current one, when that is later) to the current month, both included.
 * Without a window the walk starts at the first month of the backup.
 */
export function monthsWithoutPhotos(c: Coverage, window: number | null, now: Date = new Date()): number {
  const keys = sortedMonthKeys(c);
  if (keys.length === 0) return 0;
  const current = monthIndex(currentMonthKey(now));
  let start = monthIndex(keys[0]);
  if (window !== null) start = Math.max(start, current - (window - 1));
  let count = 0;
  for (let i = start; i <= current; i++) {
    const key = monthKeyOf(i);
    if (monthFiles(c, key) === 0 && !c.marks[key]) count++;
  }
  return count;
}
