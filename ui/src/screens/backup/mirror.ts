// The second-drive view's pure parts: the status answer, the percentage rule and the derived flags.

import { locale, t } from '../../i18n/t';
import { obj } from '../../parts/payload';

/** The answer of `mirror_status`. */
export interface MirrorStatus {
  connected: boolean;
  files: number;
  bytes: number;
  upToDate: number;
  upToDateBytes: number;
  missing: number;
  changed: number;
  todoBytes: number;
  onlyOnMirror: number;
  free: number | null;
  capacity: number | null;
}

function count(o: Record<string, unknown>, key: string): number {
  const v = o[key];
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0;
}

function maybe(o: Record<string, unknown>, key: string): number | null {
  const v = o[key];
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : null;
}

/** Reads a `mirror_status` answer, or null when it is not an object. */
export function asMirrorStatus(v: unknown): MirrorStatus | null {
  const o = obj(v);
  if (!o) return null;
  return {
    connected: o.connected === true,
    files: count(o, 'files'),
    bytes: count(o, 'bytes'),
    upToDate: count(o, 'upToDate'),
    upToDateBytes: count(o, 'upToDateBytes'),
    missing: count(o, 'missing'),
    changed: count(o, 'changed'),
    todoBytes: count(o, 'todoBytes'),
    onlyOnMirror: count(o, 'onlyOnMirror'),
    free: maybe(o, 'free'),
    capacity: maybe(o, 'capacity'),
  };
}

/** Files still to copy: the missing ones and the changed ones. */
export function toCopy(s: MirrorStatus): number {
  return s.missing + s.changed;
}

/** Too little space: the free space is known and below what is left to copy. */
export function tooLittleSpace(s: MirrorStatus): boolean {
  return s.free !== null && s.todoBytes > s.free;
}

/**
 * The share of the backup that is up to date on the mirror, truncated to one decimal: 100 for an empty
 * backup, and never above 99.9 while a file is not up to date.
 */
export function upToDatePercent(upToDate: number, files: number): number {
  if (!(files > 0)) return 100;
  if (upToDate >= files) return 100;
  const tenths = Math.floor((upToDate * 1000) / files);
  return Math.min(999, Math.max(0, tenths)) / 10;
}

/** The percentage with at most one decimal in the interface's locale and "%" as the language writes it. */
export function percentText(value: number): string {
  const text = new Intl.NumberFormat(locale(), { maximumFractionDigits: 1 }).format(value);
  return t('{n} %', { n: text });
}

/** The result of a mirror run as the view shows it. */
export interface MirrorResult {
  copied: number;
  bytes: number;
  skipped: number;
  failed: number;
  stopped: boolean;
}

export function asMirrorResult(v: unknown): MirrorResult | null {
  const o = obj(v);
  if (!o) return null;
  return {
    copied: count(o, 'copied'),
    bytes: count(o, 'bytes'),
    skipped: count(o, 'skipped'),
    failed: count(o, 'failed'),
    stopped: o.stopped === true,
  };
}
