// The Google Photos view as a state machine: what the sync information, the current selection and the
// sync status say, the main button and the sentence under it. Pure functions; the view draws them.

import { t } from '../../i18n/t';
import { type Obj, num, obj, text } from '../../parts/payload';

/** What `sync_info` says about the client file and the accounts. */
export interface SyncInfo {
  clientSecretPath: string;
  clientError: string;
  accounts: string[];
  account: string;
  chainSessions: boolean;
  scopeMissing: boolean;
}

/** The Picker session kept between runs (`sync_restore`). */
export interface Selection {
  pickerUri: string;
  mediaItemsSet: boolean;
  expireTime: string;
}

/** The sync job's status (`sync_status`, first element of `sync-progress`). */
export interface SyncStatus {
  running: boolean;
  paused: boolean;
  status: string;
  pickerUri: string;
  total: number;
  downloaded: number;
  skipped: number;
  failed: number;
  bytes: number;
  failedItems: number;
  /** Files of the run left without a thumbnail (0 from a core that does not tell). */
  thumbnailsMissing: number;
  /** The run waits for the user's picking on the Google page: the core polls a session not yet picked. */
  waiting: boolean;
}

export function asSyncInfo(v: unknown): SyncInfo | null {
  const o = obj(v);
  if (!o) return null;
  const accounts = Array.isArray(o.accounts) ? o.accounts.filter((a): a is string => typeof a === 'string' && a !== '') : [];
  return {
    clientSecretPath: text(o.clientSecretPath),
    clientError: text(o.clientError),
    accounts,
    account: text(o.account),
    chainSessions: o.chainSessions === true,
    scopeMissing: o.scopeMissing === true,
  };
}

/** The answer of `sync_restore`: null (no session kept) or the session's state. */
export function asSelection(v: unknown): Selection | null {
  const o = obj(v);
  if (!o) return null;
  return { pickerUri: text(o.pickerUri), mediaItemsSet: o.mediaItemsSet === true, expireTime: text(o.expireTime) };
}

export function asSyncStatus(v: unknown): SyncStatus | null {
  const o = obj(v);
  if (!o) return null;
  return {
    running: o.running === true,
    paused: o.paused === true,
    status: text(o.status),
    pickerUri: text(o.pickerUri),
    total: num(o.total),
    downloaded: num(o.downloaded),
    skipped: num(o.skipped),
    failed: num(o.failed),
    bytes: num(o.bytes),
    failedItems: num(o.failedItems),
    thumbnailsMissing: num(o.thumbnailsMissing),
    waiting: o.waiting === true,
  };
}

const DAY_MS = 24 * 60 * 60 * 1000;

/** Whole days from `now` to the expiry, rounded up, at least 0; null without a readable expiry. */
export function daysLeft(expireTime: string, now: number): number | null {
  if (!expireTime) return null;
  const at = Date.parse(expireTime);
  if (Number.isNaN(at)) return null;
  return Math.max(0, Math.ceil((at - now) / DAY_MS));
}

/** "expire aujourd'hui", "expire dans 1 jour", "expire dans {n} jours", or '' without an expiry. */
export function expiryText(days: number | null): string {
  if (days === null) return '';
  if (days === 0) return t("expire aujourd'hui");
  if (days === 1) return t('expire dans 1 jour');
  return t('expire dans {n} jours', { n: String(days) });
}

/** Everything the view's rows are chosen from. */
export interface SyncViewState {
  info: SyncInfo;
  selection: Selection | null;
  status: SyncStatus | null;
  busy: boolean;
  connecting: boolean;
}

/** Where the user stands: one value per row of the main button and sentence. */
export type Stage =
  | 'no-client' // no usable client file
  | 'no-account' // a client file, no account signed in
  | 'waiting' // a run waits for the user's picking on the Google page
  | 'running' // a run downloads
  | 'set' // a selection is picked and waits to be downloaded
  | 'unset' // a selection was opened and is not picked yet
  | 'pick'; // nothing under way: pick photos

/** A client file is loaded and the core found nothing wrong with it. */
export function clientReady(info: Pick<SyncInfo, 'clientSecretPath' | 'clientError'>): boolean {
  return info.clientSecretPath !== '' && info.clientError === '';
}

export function isRunning(s: SyncViewState): boolean {
  return s.status?.running === true;
}

/** Items of the run handled so far: downloaded, already there or failed. */
export function handled(status: SyncStatus): number {
  return status.downloaded + status.skipped + status.failed;
}

/**
 * A run waits for the user's picking on the Google page: the core says so while it asks Google whether
 * the selection is done, and never while it lists or downloads (between two pages of a block
 * included), whatever the view saw before it was opened.
 */
export function waitingForSelection(s: SyncViewState): boolean {
  return isRunning(s) && s.status!.waiting;
}

/** The status's picker address, else the selection's, else ''. */
export function pickerAddress(s: SyncViewState): string {
  return s.status?.pickerUri || s.selection?.pickerUri || '';
}

export function stageOf(s: SyncViewState): Stage {
  if (!clientReady(s.info)) return 'no-client';
  if (!s.info.account) return 'no-account';
  if (waitingForSelection(s)) return 'waiting';
  if (isRunning(s)) return 'running';
  if (s.selection?.mediaItemsSet) return 'set';
  if (s.selection) return 'unset';
  return 'pick';
}

export type MainAction = 'reopen' | 'download' | 'pick' | 'connect' | 'guide';

export interface MainButton {
  label: string;
  action: MainAction;
  disabled: boolean;
}

export function mainButton(s: SyncViewState): MainButton {
  switch (stageOf(s)) {
    case 'waiting':
      return { label: t('Rouvrir la page Google'), action: 'reopen', disabled: pickerAddress(s) === '' };
    case 'set':
      return { label: t('Télécharger ma sélection'), action: 'download', disabled: s.busy };
    case 'unset':
      return { label: t('Reprendre ma sélection'), action: 'pick', disabled: s.busy };
    case 'running':
    case 'pick':
      return { label: t('Choisir mes photos sur Google'), action: 'pick', disabled: s.busy || isRunning(s) };
    case 'no-account':
      return {
        label: s.connecting ? t('Validez dans votre navigateur…') : t('Connecter mon compte Google'),
        action: 'connect',
        disabled: s.connecting,
      };
    case 'no-client':
      return { label: t('Préparer Google (10 min, une seule fois)'), action: 'guide', disabled: false };
  }
}

/** The sentence under the main button; `now` dates the expiry of the selection. */
export function sentence(s: SyncViewState, now: number): string {
  const exp = expiryText(daysLeft(s.selection?.expireTime ?? '', now));
  switch (stageOf(s)) {
    case 'waiting':
      return t('Choisissez vos photos dans la page Google, puis cliquez « Terminé » : le téléchargement démarre tout seul.');
    case 'running':
      return (s.status!.paused ? t('En pause.') + ' ' : '') + s.status!.status;
    case 'set':
      return exp
        ? t("Sélection prête ({exp}) : il ne reste qu'à la télécharger.", { exp })
        : t("Sélection prête : il ne reste qu'à la télécharger.");
    case 'unset':
      return t('Sélection en cours : {exp}.', { exp: exp || t('à terminer dans la page Google') });
    case 'pick':
      return t("Choisissez vos photos récentes sur Google (jusqu'à 2 000 à la fois). Compte : {a}.", {
        a: s.info.account,
      });
    case 'no-account':
      return t('Sur la page Google, cochez « Afficher les photos et vidéos que vous sélectionnez », puis Continuer.');
    case 'no-client':
      return t('Google demande un identifiant gratuit, créé par vous. Le tutoriel vous guide en 3 étapes.');
  }
}

/** The hint about a browser signed in to another account: while waiting, or a selection not picked and idle. */
export function showsOtherAccountHint(s: SyncViewState): boolean {
  const stage = stageOf(s);
  return stage === 'waiting' || stage === 'unset';
}

/** The progress bar and counts: while a run downloads (a total above 0). */
export function showsProgress(s: SyncViewState): boolean {
  return isRunning(s) && s.status!.total > 0;
}


/** The first dropped path that names a JSON file (extension compared in lower case), or null. */
export function firstJsonPath(paths: string[]): string | null {
  return paths.find((p) => p.toLowerCase().endsWith('.json')) ?? null;
}

type Invoke = (cmd: string, args?: Record<string, unknown>) => Promise<unknown>;

/**
 * Starts the download of a Google Photos selection (the sync view's "pick photos" and the home screen), so a
 * selection picked but not downloaded yet is never thrown away: a stored selection that is not set
 * yet reopens its Google page; only when the core answers that no selection is stored is a new one
 * opened; then the run starts. A failure rejects with its text; a failed `sync_restore` (network,
 * server, token) says nothing about the stored selection, so it stops everything: opening a new
 * selection would delete the stored one at Google.
 */
export async function startSyncSelection(invoke: Invoke, openUrl: (url: string) => void): Promise<void> {
  const selection: Obj | null = obj(await invoke('sync_restore'));
  const set = selection?.mediaItemsSet === true;
  const pickerUri = text(selection?.pickerUri);
  if (selection && !set && pickerUri !== '') openUrl(pickerUri);
  else if (!set) await invoke('sync_new_session');
  await invoke('sync_start');
}
