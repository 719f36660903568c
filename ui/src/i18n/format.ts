// Numbers, sizes and dates in the interface's locale.

import { language, locale, t } from './t';

export function formatNumber(n: number): string {
  return new Intl.NumberFormat(locale()).format(n);
}

const UNITS = {
  fr: ['Ko', 'Mo', 'Go', 'To'],
  en: ['KB', 'MB', 'GB', 'TB'],
};

export function formatSize(bytes: number): string {
  const lang = language();
  if (!Number.isFinite(bytes)) bytes = 0;
  if (Math.abs(bytes) < 1024) return `${bytes} ${lang === 'fr' ? 'o' : 'B'}`;
  const units = UNITS[lang];
  let value = bytes / 1024;
  let unit = 0;
  while (Math.abs(value) >= 1024 && unit < units.length - 1) {
    value /= 1024;
    unit++;
  }
  const text = new Intl.NumberFormat(locale(), { maximumFractionDigits: 1 }).format(value);
  return `${text} ${units[unit]}`;
}

function parse(stamp: string): Date | null {
  if (!stamp) return null;
  const d = new Date(stamp);
  return Number.isNaN(d.getTime()) ? null : d;
}

/** The locale's short style, with the year written in full: the short style of some locales (en-US
 *  among them) cuts it to two digits, which reads ambiguously for photos decades apart. */
function fullYear(options: Intl.DateTimeFormatOptions, d: Date): string {
  return new Intl.DateTimeFormat(locale(), options)
    .formatToParts(d)
    .map((part) => (part.type === 'year' ? String(d.getFullYear()) : part.value))
    .join('');
}

/** The locale's short numeric date of a time stamp, four-digit year; "-" when there is none. */
export function formatDate(stamp: string | null | undefined): string {
  const d = parse(stamp ?? '');
  if (!d) return '-';
  return fullYear({ dateStyle: 'short' }, d);
}

/** The locale's short date (four-digit year) and short time of a time stamp; "-" when there is none. */
export function formatDateTime(stamp: string | null | undefined): string {
  const d = parse(stamp ?? '');
  if (!d) return '-';
  return fullYear({ dateStyle: 'short', timeStyle: 'short' }, d);
}

function monthDate(month: number): Date {
  return new Date(2000, month - 1, 15);
}

function parseMonthKey(key: string): { year: string; month: number } | null {
  const m = /^(\d{4})-(\d{2})$/.exec(key);
  if (!m) return null;
  const month = Number(m[2]);
  if (month < 1 || month > 12) return null;
  return { year: m[1], month };
}

/** "juillet 2023" / "July 2023" for 2023-07; "Date inconnue" for an empty or unreadable key. */
export function monthLabel(key: string, capitalised = false): string {
  const parsed = parseMonthKey(key);
  if (!parsed) return t('Date inconnue');
  const name = new Intl.DateTimeFormat(locale(), { month: 'long' }).format(monthDate(parsed.month));
  const label = `${name} ${parsed.year}`;
  return capitalised ? label.charAt(0).toLocaleUpperCase(locale()) + label.slice(1) : label;
}

/** The abbreviated name of a month from 1 to 12 ("janv.", "Jan"). */
export function shortMonthName(month: number): string {
  return new Intl.DateTimeFormat(locale(), { month: 'short' }).format(monthDate(month));
}

/** Progress in percent: capped at 100, 0 when the total is 0. */
export function percent(done: number, total: number): number {
  if (!(total > 0) || !Number.isFinite(done)) return 0;
  return Math.max(0, Math.min(100, (done / total) * 100));
}
