// Translation of the interface's French texts. Texts that name the desktop platform name the system
// the program runs on.

import { english } from './en';
import type { Lang } from './lang';

let current: Lang = 'fr';
let currentLocale = 'fr-FR';
let systemName = guessSystem();

function guessSystem(): string {
  const ua = typeof navigator !== 'undefined' ? navigator.userAgent : '';
  if (/Windows/.test(ua)) return 'Windows';
  if (/Mac OS X/.test(ua)) return 'macOS';
  return 'Linux';
}

export function setLanguage(lang: Lang, locale: string): void {
  current = lang;
  currentLocale = locale;
}

export function language(): Lang {
  return current;
}

export function locale(): string {
  return currentLocale;
}

/** The system's display name from the `os` text of `app_info` ("linux x86_64" gives Linux). */
export function systemNameFromOs(os: string): string {
  const family = os.trim().split(/\s+/)[0]?.toLowerCase() ?? '';
  if (family === 'linux' || family === '') return 'Linux';
  if (family === 'windows') return 'Windows';
  if (family === 'macos' || family === 'darwin') return 'macOS';
  return family.charAt(0).toUpperCase() + family.slice(1);
}

export function setSystemName(name: string): void {
  systemName = name;
}

export function currentSystemName(): string {
  return systemName;
}

/** The running system's path separator: "\\" on Windows, "/" elsewhere. */
export function systemSeparator(): string {
  return systemName === 'Windows' ? '\\' : '/';
}

export type Values = Record<string, string | number>;

/** Replaces each {name} that has a value; other placeholders stay as written. */
export function fill(text: string, values?: Values): string {
  if (!values) return text;
  return text.replace(/\{([A-Za-z0-9_]+)\}/g, (whole, name: string) =>
    Object.prototype.hasOwnProperty.call(values, name) ? String(values[name]) : whole,
  );
}

/** The text to show for a French text, in the interface language, with its placeholders filled. */
export function t(text: string, values?: Values): string {
  let shown = current === 'en' && Object.prototype.hasOwnProperty.call(english, text) ? english[text] : text;
  if (systemName !== 'Windows') shown = shown.replace(/\bWindows\b/g, systemName);
  return fill(shown, values);
}

/**
 * The text of a count in the form the interface language gives it: French takes the singular for 0 and
 * 1, English for 1 only. Both French forms are keys of the English table. `{n}` is the count written in
 * the locale unless the values give it.
 */
export function tn(one: string, other: string, count: number, values?: Values): string {
  const rule = new Intl.PluralRules(current === 'en' ? 'en' : 'fr');
  const text = rule.select(count) === 'one' ? one : other;
  return t(text, { n: new Intl.NumberFormat(currentLocale).format(count), ...values });
}

/** Marks a French text that is translated later with `t`, so the table check finds it. */
export function tk(text: string): string {
  return text;
}
