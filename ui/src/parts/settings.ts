// The one owner of the settings record in the page: every screen reads it and changes it here, and
// takes from the record only the keys it shows.

import { invoke } from '../platform/bridge';
import { chooseFolder } from './dialogs';
import { obj, type Obj } from './payload';

/** The answer of a settings command that is not a record: the screen treats it as a failed read. */
export const NOT_A_RECORD = 'settings: the answer is not a record';

function record(answer: unknown): Obj {
  const o = obj(answer);
  if (!o) throw NOT_A_RECORD;
  return o;
}

/** Reads the whole settings record (typed as the caller's view of it); rejects with the core's error text. */
export async function readSettings<T = Obj>(): Promise<T> {
  return record(await invoke('settings_get')) as T;
}

/**
 * Replaces the keys of `patch` and answers the whole new record; rejects with the core's error text,
 * in which case nothing changed.
 */
export async function updateSettings<T = Obj>(patch: Record<string, unknown>): Promise<T> {
  const answer = record(await invoke('settings_update', { patch })) as T;
  if ('downloadDir' in patch) for (const cb of [...folderListeners]) cb();
  return answer;
}

/**
 * Asks for the backup folder (the dialog opens at `current`) and saves the choice. Answers the new
 * record, or null when the user cancelled; rejects with the core's error text, nothing changed.
 */
export async function chooseBackupFolder<T = Obj>(current: string): Promise<T | null> {
  const dir = await chooseFolder(current);
  if (!dir) return null;
  return updateSettings<T>({ downloadDir: dir });
}

const folderListeners = new Set<() => void>();

/** Calls `cb` after each saved change of the backup folder, until the returned function is called. */
export function onBackupFolderChange(cb: () => void): () => void {
  folderListeners.add(cb);
  return () => {
    folderListeners.delete(cb);
  };
}
