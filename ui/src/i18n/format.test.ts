import { afterEach, describe, expect, it } from 'vitest';
import { formatDate, formatDateTime, formatNumber, formatSize, monthLabel, percent, shortMonthName } from './format';
import { setLanguage } from './t';

// Intl writes French group separators as narrow no-break spaces.
const plain = (s: string) => s.replace(/[\u202f\u00a0]/g, ' ');

afterEach(() => setLanguage('fr', 'fr-FR'));

describe('formats', () => {
  it.each([
    [0, '0 o', '0 B'],
    [1023, '1023 o', '1023 B'],
    [1024, '1 Ko', '1 KB'],
    [1536, '1,5 Ko', '1.5 KB'],
    [1048576, '1 Mo', '1 MB'],
    [1.5 * 1024 ** 3, '1,5 Go', '1.5 GB'],
    [1024 ** 4 * 2048, '2 048 To', '2,048 TB'],
  ])('size %d', (bytes, fr, en) => {
    setLanguage('fr', 'fr-FR');
    expect(plain(formatSize(bytes))).toBe(fr);
    setLanguage('en', 'en-US');
    expect(formatSize(bytes)).toBe(en);
  });

  it('groups digits by locale', () => {
    setLanguage('fr', 'fr-FR');
    expect(plain(formatNumber(12345))).toBe('12 345');
    setLanguage('en', 'en-US');
    expect(formatNumber(12345)).toBe('12,345');
  });

  it('writes month labels and short month names', () => {
    setLanguage('fr', 'fr-FR');
    expect(monthLabel('2024-01')).toBe('janvier 2024');
    expect(monthLabel('2024-01', true)).toBe('Janvier 2024');
    expect(monthLabel('2023-07')).toBe('juillet 2023');
    expect(monthLabel('')).toBe('Date inconnue');
    expect(monthLabel('2023-13')).toBe('Date inconnue');
    expect(shortMonthName(1)).toBe('janv.');
    setLanguage('en', 'en-US');
    expect(monthLabel('2024-01')).toBe('January 2024');
    expect(monthLabel('2023-07', true)).toBe('July 2023');
    expect(monthLabel('')).toBe('Unknown date');
    expect(shortMonthName(1)).toBe('Jan');
  });

  it('writes "-" for an empty or unreadable date', () => {
    expect(formatDate('')).toBe('-');
    expect(formatDate('not a date')).toBe('-');
    setLanguage('fr', 'fr-FR');
    expect(formatDate('2024-03-05T10:00:00+01:00')).toBe('05/03/2024');
  });

  // Local times, so the table does not depend on the machine's time zone.
  it.each([
    ['fr', 'fr-FR', '2003-11-23T14:05:00', '23/11/2003', '23/11/2003 14:05'],
    ['fr', 'fr-FR', '2026-12-15T09:07:00', '15/12/2026', '15/12/2026 09:07'],
    ['en', 'en-US', '2003-11-23T14:05:00', '11/23/2003', '11/23/2003, 2:05 PM'],
    ['en', 'en-US', '2026-12-15T09:07:00', '12/15/2026', '12/15/2026, 9:07 AM'],
    ['en', 'en-GB', '2003-11-23T14:05:00', '23/11/2003', '23/11/2003, 14:05'],
  ] as const)('writes dates with a four-digit year (%s, %s, %s)', (lang, loc, stamp, date, dateTime) => {
    setLanguage(lang, loc);
    const spaces = (s: string) => s.replace(/[\u202f\u00a0]/g, ' ');
    expect(spaces(formatDate(stamp))).toBe(date);
    expect(spaces(formatDateTime(stamp))).toBe(dateTime);
  });

  it('caps percentages and treats a zero total as 0', () => {
    expect(percent(5, 0)).toBe(0);
    expect(percent(50, 200)).toBe(25);
    expect(percent(300, 200)).toBe(100);
  });
});
