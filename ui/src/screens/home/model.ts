// The Home screen's rules: the status pill, the big button, the hint and the summary cards, as pure
// functions of what the screen loaded.

import { totalBytes, totalFiles, type Coverage } from '../../parts/coverage';
import { obj, num, text } from '../../parts/payload';

export interface HomeSettings {
  downloadDir: string;
  sourceDir: string;
  includeEdited: boolean;
  threads: number;
  lastBackupAt: string;
  reminderDays: number;
  mirrorDir: string;
  mirrorAuto: boolean;
}

export interface SyncInfo {
  account: string;
  clientSecretPath: string;
  clientError: string;
}

export type JobKind = 'takeout' | 'folder' | 'sync';

export interface RunningJob {
  kind: JobKind;
  status: string;
  done: number;
  total: number;
  paused: boolean;
}

export function asHomeSettings(v: unknown): HomeSettings {
  const o = obj(v) ?? {};
  return {
    downloadDir: text(o.downloadDir),
    sourceDir: text(o.sourceDir),
    includeEdited: o.includeEdited === true,
    threads: Math.floor(num(o.threads)),
    lastBackupAt: text(o.lastBackupAt),
    reminderDays: Math.floor(num(o.reminderDays)),
    mirrorDir: text(o.mirrorDir),
    mirrorAuto: o.mirrorAuto === true,
  };
}

export function asSyncInfo(v: unknown): SyncInfo | null {
  const o = obj(v);
  if (!o) return null;
  return { account: text(o.account), clientSecretPath: text(o.clientSecretPath), clientError: text(o.clientError) };
}

/** The job an import status describes, or null when it does not run. */
export function importJob(kind: 'takeout' | 'folder', v: unknown): RunningJob | null {
  const o = obj(v);
  if (!o || o.running !== true) return null;
  return { kind, status: text(o.status), done: num(o.processed), total: num(o.total), paused: o.paused === true };
}

/** The job a sync status describes, or null when it does not run. */
export function syncJob(v: unknown): RunningJob | null {
  const o = obj(v);
  if (!o || o.running !== true) return null;
  return {
    kind: 'sync',
    status: text(o.status),
    done: num(o.downloaded) + num(o.skipped) + num(o.failed),
    total: num(o.total),
    paused: o.paused === true,
  };
}

/** Client file loaded without error and an account signed in. */
export function syncReady(info: SyncInfo | null): boolean {
  return !!info && info.clientSecretPath !== '' && info.clientError === '' && info.account !== '';
}

/** Whole days since the last backup, rounded down; null without one. */
export function daysSinceBackup(lastBackupAt: string, now: Date): number | null {
  if (!lastBackupAt) return null;
  const then = new Date(lastBackupAt).getTime();
  if (Number.isNaN(then)) return null;
  return Math.floor((now.getTime() - then) / 86_400_000);
}

export function reminderDue(settings: HomeSettings, now: Date): boolean {
  if (settings.reminderDays <= 0) return false;
  const days = daysSinceBackup(settings.lastBackupAt, now);
  return days === null || days >= settings.reminderDays;
}

export type Pill =
  | { row: 'running'; paused: boolean }
  | { row: 'missing-folder' }
  | { row: 'not-home' }
  | { row: 'new-zips'; n: number }
  | { row: 'reminder'; days: number | null }
  | { row: 'unread'; error: string }
  | { row: 'safe'; files: number | null };

/**
 * The status pill: the first row that holds. `coverageError` is why the coverage could not be read:
 * nothing then says the photos are safe.
 */
export function pillRow(
  settings: HomeSettings,
  coverage: Coverage | null,
  newZips: number,
  job: RunningJob | null,
  now: Date,
  coverageError = '',
): Pill {
  if (job) return { row: 'running', paused: job.paused };
  if (backupFolderMissing(settings, coverage)) return { row: 'missing-folder' };
  if (settings.downloadDir === '' || (coverage && totalFiles(coverage) === 0)) return { row: 'not-home' };
  if (newZips > 0) return { row: 'new-zips', n: newZips };
  if (reminderDue(settings, now)) return { row: 'reminder', days: daysSinceBackup(settings.lastBackupAt, now) };
  if (!coverage && coverageError) return { row: 'unread', error: coverageError };
  return { row: 'safe', files: coverage ? totalFiles(coverage) : null };
}

export type PhotosCard =
  | { card: 'reading' }
  | { card: 'missing-folder' }
  | { card: 'loaded'; files: number; bytes: number };

/** What the Photos card says. A coverage of a backup folder that cannot be read counted nothing: it
 * is not loaded, and the card says why instead of showing 0 files. */
export function photosCard(coverage: Coverage | null): PhotosCard {
  if (!coverage) return { card: 'reading' };
  if (coverage.folderMissing) return { card: 'missing-folder' };
  return { card: 'loaded', files: totalFiles(coverage), bytes: totalBytes(coverage) };
}

/** The backup folder is set but the last coverage could not read it (an unplugged drive). */
export function backupFolderMissing(settings: HomeSettings, coverage: Coverage | null): boolean {
  return settings.downloadDir !== '' && coverage?.folderMissing === true;
}

export type ButtonAction =
  | { action: 'navigate'; sub?: JobKind }
  | { action: 'choose-folder' }
  | { action: 'import-zips' }
  | { action: 'sync-selection' };

/** What the big round button does, first matching rule. */
export function buttonAction(
  settings: HomeSettings,
  newZips: number,
  job: RunningJob | null,
  ready: boolean,
  folderMissing = false,
): ButtonAction {
  if (job) return { action: 'navigate', sub: job.kind };
  // Nothing can be backed up into a folder that cannot be read: the button chooses the folder.
  if (folderMissing) return { action: 'choose-folder' };
  if (settings.downloadDir === '') return { action: 'navigate' };
  if (newZips > 0) return { action: 'import-zips' };
  if (ready) return { action: 'sync-selection' };
  return { action: 'navigate' };
}

export type Hint = 'job' | 'missing-folder' | 'new-zips' | 'sync' | 'import' | 'choose';

export function hintRow(
  settings: HomeSettings,
  newZips: number,
  job: RunningJob | null,
  ready: boolean,
  folderMissing = false,
): Hint {
  if (job) return 'job';
  if (folderMissing) return 'missing-folder';
  if (settings.downloadDir === '') return 'choose';
  if (newZips > 0) return 'new-zips';
  if (ready) return 'sync';
  return 'import';
}

/** The request of the Takeout import that the button starts. */
export function takeoutRequest(settings: HomeSettings) {
  return {
    sources: [settings.sourceDir],
    downloadDir: settings.downloadDir,
    includeEdited: settings.includeEdited,
    dryRun: false,
    threads: settings.threads,
  };
}

export { startSyncSelection } from '../sync/model';

/** The last two non-empty components of a folder path ("\" read as "/"), joined by `separator`. */
export function folderTail(path: string, separator: string): string {
  const parts = path.replace(/\\/g, '/').split('/').filter((p) => p !== '');
  return parts.slice(-2).join(separator);
}
