// What the import screens read from the core, made safe to draw: every reader accepts any value and
// answers a complete record (missing numbers are 0, missing texts empty).

import { isMissingCommand } from '../../parts/commands';
import type { HeroTone } from '../../parts/Hero';
import { obj, num, text } from '../../parts/payload';

export type ImportKind = 'takeout' | 'folder';

/** The part of the settings record that the import screens use. */
export interface ImportSettings {
  downloadDir: string;
  sourceDir: string;
  folderSources: string[];
  includeEdited: boolean;
  threads: number;
  lastBackupAt: string;
}

export interface ZipListing {
  path: string;
  name: string;
  size: number;
  imported: boolean;
}

export interface FolderState {
  path: string;
  exists: boolean;
  lastImport: string | null;
}

export interface HistoryEntry {
  importedAt: string;
  oldest: string | null;
  newest: string | null;
  copied: number;
  total: number;
  failed: number;
}

export interface ImportStatus {
  running: boolean;
  paused: boolean;
  dryRun: boolean;
  status: string;
  total: number;
  processed: number;
  copied: number;
  skipped: number;
  failed: number;
  bytes: number;
}

/** The payload of `takeout-done` / `folder-done`, as far as the view reads it. */
export interface ImportOutcome {
  dryRun: boolean;
  completed: boolean;
  report: string | null;
  total: number;
  toCopy: number;
  /** What the run really copied; for a core that does not tell, what it planned to copy. */
  copied: number;
  failed: number;
  /** Files of the run left without a thumbnail (0 from a core that does not tell). */
  thumbnailsMissing: number;
  alreadyPresent: number;
  duplicate: number;
  noDate: number;
  byFileDate: number;
  oldest: string | null;
  newest: string | null;
}

export interface ImportRequest {
  sources: string[];
  downloadDir: string;
  includeEdited: boolean;
  dryRun: boolean;
  threads: number;
}

function textOrNull(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export function asSettings(v: unknown): ImportSettings {
  const o = obj(v) ?? {};
  return {
    downloadDir: text(o.downloadDir),
    sourceDir: text(o.sourceDir),
    folderSources: list(o.folderSources).filter((p): p is string => typeof p === 'string'),
    includeEdited: o.includeEdited === true,
    threads: Math.floor(num(o.threads)),
    lastBackupAt: text(o.lastBackupAt),
  };
}

export function asZipListings(v: unknown): ZipListing[] {
  const out: ZipListing[] = [];
  for (const item of list(v)) {
    const o = obj(item);
    if (!o) continue;
    out.push({ path: text(o.path), name: text(o.name), size: num(o.size), imported: o.imported === true });
  }
  return out;
}

/** The folder states, or null when the answer is not a list (the screen then keeps what it had). */
export function asFolderStates(v: unknown): FolderState[] | null {
  if (!Array.isArray(v)) return null;
  const out: FolderState[] = [];
  for (const item of v) {
    const o = obj(item);
    if (!o || typeof o.path !== 'string') continue;
    out.push({ path: o.path, exists: o.exists === true, lastImport: textOrNull(o.lastImport) });
  }
  return out;
}

/** The history, or null when the answer is not a list (the screen then keeps what it had). */
export function asHistory(v: unknown): HistoryEntry[] | null {
  if (!Array.isArray(v)) return null;
  const out: HistoryEntry[] = [];
  for (const item of v) {
    const o = obj(item);
    if (!o) continue;
    out.push({
      importedAt: text(o.importedAt),
      oldest: textOrNull(o.oldest),
      newest: textOrNull(o.newest),
      copied: num(o.copied),
      total: num(o.total),
      failed: num(o.failed),
    });
  }
  return out;
}

export function asImportStatus(v: unknown): ImportStatus | null {
  const o = obj(v);
  if (!o) return null;
  return {
    running: o.running === true,
    paused: o.paused === true,
    dryRun: o.dryRun === true,
    status: text(o.status),
    total: num(o.total),
    processed: num(o.processed),
    copied: num(o.copied),
    skipped: num(o.skipped),
    failed: num(o.failed),
    bytes: num(o.bytes),
  };
}

export function asOutcome(v: unknown): ImportOutcome | null {
  const o = obj(v);
  if (!o) return null;
  const toCopy = num(o.toCopy);
  return {
    dryRun: o.dryRun === true,
    completed: o.completed === true,
    report: textOrNull(o.report),
    total: num(o.total),
    toCopy,
    copied: typeof o.copied === 'number' ? num(o.copied) : toCopy,
    failed: num(o.failed),
    thumbnailsMissing: num(o.thumbnailsMissing),
    alreadyPresent: num(o.alreadyPresent),
    duplicate: num(o.duplicate),
    noDate: num(o.noDate),
    byFileDate: num(o.byFileDate),
    oldest: textOrNull(o.oldest),
    newest: textOrNull(o.newest),
  };
}

/** The sources that an import of the kind reads. */
export function kindSources(kind: ImportKind, settings: ImportSettings): string[] {
  if (kind === 'folder') return settings.folderSources;
  return settings.sourceDir ? [settings.sourceDir] : [];
}

/**
 * The text of a run that ended in an error before any item (an unplugged backup folder, no source):
 * the job's last status, which the program writes as "Erreur : …" / "Error: …". Empty otherwise.
 */
export function failedRunText(status: ImportStatus | null, running: boolean, outcome: ImportOutcome | null): string {
  if (running || !status || !outcome || outcome.completed || status.total > 0) return '';
  return /^(Erreur :|Error:) /.test(status.status) ? status.status : '';
}

/** Whether a new run may start: nothing runs, a backup folder and sources are set. */
export function canStart(kind: ImportKind, settings: ImportSettings, status: ImportStatus | null): boolean {
  return !status?.running && settings.downloadDir !== '' && kindSources(kind, settings).length > 0;
}

export function buildRequest(kind: ImportKind, settings: ImportSettings, dryRun: boolean): ImportRequest {
  return {
    sources: kindSources(kind, settings),
    downloadDir: settings.downloadDir,
    includeEdited: settings.includeEdited,
    dryRun,
    threads: settings.threads,
  };
}

/** The most recent photo of the history: the largest `newest` (these are RFC 3339 texts). */
export function latestPhoto(history: HistoryEntry[]): string | null {
  let latest: string | null = null;
  for (const entry of history) if (entry.newest && (latest === null || entry.newest > latest)) latest = entry.newest;
  return latest;
}

export function newZipCount(zips: ZipListing[]): number {
  return zips.filter((z) => !z.imported).length;
}

/** The job that the chooser's banner follows. */
export interface RunningJob {
  view: 'takeout' | 'folder' | 'sync';
  status: string;
}

export type HeroRow =
  | { tone: Extract<HeroTone, 'busy'>; job: RunningJob }
  | { tone: Extract<HeroTone, 'todo'>; newZips: number }
  | { tone: Extract<HeroTone, 'idle'> }
  | { tone: Extract<HeroTone, 'ok'>; lastBackupAt: string }
  | { tone: 'unread'; error: string };

/**
 * The chooser's banner: a running job, then new zips, then the invitation to a first import (no backup
 * folder, or one that nothing was ever imported into), else up to date.
 */
export function heroRow(
  job: RunningJob | null,
  newZips: number,
  settings: ImportSettings | null,
  settingsError = '',
): HeroRow {
  if (job) return { tone: 'busy', job };
  if (newZips > 0) return { tone: 'todo', newZips };
  // Settings that could not be read say why, never that the imports are up to date.
  if (!settings && settingsError) return { tone: 'unread', error: settingsError };
  if (settings && (settings.downloadDir === '' || settings.lastBackupAt === '')) return { tone: 'idle' };
  return { tone: 'ok', lastBackupAt: settings?.lastBackupAt ?? '' };
}

/** The outcome of one status call: its answer or its failure. */
export type Answer = { ok: true; value: unknown } | { ok: false; error: unknown };

/**
 * The first of the Takeout import, the folder import and the sync that runs. Any failed call means no
 * job is known, except a core that has no sync yet: that runs no sync.
 */
export function runningJob(takeout: Answer, folder: Answer, sync: Answer): RunningJob | null {
  const noSync = !sync.ok && isMissingCommand(sync.error);
  const answers: [RunningJob['view'], Answer][] = [
    ['takeout', takeout],
    ['folder', folder],
    ['sync', noSync ? { ok: true, value: null } : sync],
  ];
  if (answers.some(([, a]) => !a.ok)) return null;
  for (const [view, a] of answers) {
    const o = a.ok ? obj(a.value) : null;
    if (o && o.running === true) return { view, status: text(o.status) };
  }
  return null;
}
