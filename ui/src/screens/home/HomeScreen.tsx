// The first screen: how safe the backup is in one sentence, one round button for the most useful
// backup action, the running job, and three cards that lead to the gallery, the Google account and
// the Backup section.

import { useCallback, useEffect, useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatDateTime, formatNumber, formatSize, monthLabel, percent } from '../../i18n/format';
import { t, tk, tn } from '../../i18n/t';
import { errorText, isMissingCommand, openUrl, useEvent } from '../../parts/commands';
import { asCoverage, monthsWithoutPhotos, sortedMonthKeys, type Coverage } from '../../parts/coverage';
import { ExclamationIcon, PictureIcon, SyncIcon, TickIcon } from '../../parts/icons';
import { invoke } from '../../platform/bridge';
import { chooseBackupFolder, readSettings } from '../../parts/settings';
import { SettingsFileUnread } from '../../parts/SettingsFileUnread';
import { asZipListings, newZipCount } from '../import/model';
import { CloudIcon, DiskIcon } from './icons';
import {
  asHomeSettings,
  asSyncInfo,
  backupFolderMissing,
  buttonAction,
  folderTail,
  hintRow,
  importJob,
  photosCard,
  pillRow,
  startSyncSelection,
  syncJob,
  syncReady,
  takeoutRequest,
  type Hint,
  type HomeSettings,
  type Pill,
  type RunningJob,
  type SyncInfo,
} from './model';
import './home.css';

function pillView(pill: Pill): { tone: string; icon: preact.JSX.Element; text: string } {
  switch (pill.row) {
    case 'running':
      return {
        tone: 'accent',
        icon: <SyncIcon />,
        text: pill.paused ? t('Sauvegarde en pause') : t('Sauvegarde en cours…'),
      };
    case 'missing-folder':
      return { tone: 'todo', icon: <ExclamationIcon />, text: t('Dossier de sauvegarde introuvable') };
    case 'not-home':
      return { tone: 'idle', icon: <ExclamationIcon />, text: t('Vos photos ne sont pas encore chez vous') };
    case 'new-zips':
      return {
        tone: 'todo',
        icon: <ExclamationIcon />,
        text:
          pill.n > 1
            ? t('{n} nouveaux zips Takeout à importer', { n: formatNumber(pill.n) })
            : t('1 nouveau zip Takeout à importer'),
      };
    case 'reminder':
      return {
        tone: 'todo',
        icon: <ExclamationIcon />,
        text:
          pill.days === null
            ? t('Aucune sauvegarde enregistrée')
            : tn('Dernière sauvegarde il y a {n} jour', 'Dernière sauvegarde il y a {n} jours', pill.days),
      };
    case 'unread':
      return { tone: 'todo', icon: <ExclamationIcon />, text: pill.error };
    case 'safe':
      return {
        tone: 'good',
        icon: <TickIcon />,
        text:
          pill.files === null
            ? t('Vos souvenirs sont en sécurité')
            : tn(
                'Vos souvenirs sont en sécurité — {n} photo ou vidéo sauvegardée',
                'Vos souvenirs sont en sécurité — {n} photos et vidéos sauvegardées',
                pill.files,
              ),
      };
  }
}

const HINTS: Record<Exclude<Hint, 'job' | 'missing-folder'>, string> = {
  'new-zips': tk('Un clic : les nouveaux zips sont importés et rangés par mois.'),
  sync: tk('Un clic : choisissez vos photos récentes sur Google, elles arrivent toutes seules.'),
  import: tk('Un clic : importez vos photos depuis Google Takeout, un disque ou une clé USB.'),
  choose: tk('Choisissez comment récupérer vos photos.'),
};

function period(c: Coverage): string | null {
  const keys = sortedMonthKeys(c);
  if (keys.length === 0) return null;
  return `${monthLabel(keys[0], true)} – ${monthLabel(keys[keys.length - 1])}`;
}

/**
 * Home while the settings file cannot be read: the page's title, and in place of the status the card that
 * says which file could not be read and what to do. It offers nothing else: every action would work on
 * settings that are not the user's.
 */
function SettingsUnreadPage(props: { why: string }) {
  return (
    <>
      <h1 class="page-title home-title" data-testid="home-title">
        {t('Accueil')}
      </h1>
      <SettingsFileUnread why={props.why} testId="home-settings" class="home-unread" />
    </>
  );
}

export function HomeScreen() {
  const frame = useFrame();
  const [settings, setSettings] = useState<HomeSettings | null>(null);
  const [newZips, setNewZips] = useState(0);
  const [coverage, setCoverage] = useState<Coverage | null>(null);
  const [sync, setSync] = useState<SyncInfo | null>(null);
  const [job, setJob] = useState<RunningJob | null>(null);
  const [error, setError] = useState('');
  // Why the settings could not be read: said in place of the screen, which would otherwise ask for a
  // backup folder the user may well have chosen.
  const [settingsError, setSettingsError] = useState('');
  // Why the coverage or the sync information could not be read: said on their cards, never "no
  // files", "not connected" or "safe". A core without the command has nothing to say.
  const [coverageError, setCoverageError] = useState('');
  const [syncError, setSyncError] = useState('');
  const live = useRef(true);
  useEffect(
    () => () => {
      live.current = false;
    },
    [],
  );

  const load = useCallback(async () => {
    let s: HomeSettings;
    try {
      s = asHomeSettings(await readSettings());
    } catch (e) {
      if (live.current && !isMissingCommand(e)) setSettingsError(errorText(e));
      return;
    }
    if (!live.current) return;
    setSettingsError('');
    setSettings(s);
    const zips = s.sourceDir
      ? invoke('import_list_zips', { dir: s.sourceDir }).then(
          (v) => newZipCount(asZipListings(v)),
          () => 0,
        )
      : Promise.resolve(0);
    const why = (e: unknown) => (isMissingCommand(e) ? '' : errorText(e));
    const cov = invoke('coverage_scan').then(
      (v) => ({ value: asCoverage(v), error: '' }),
      (e) => ({ value: null, error: why(e) }),
    );
    // No sync in this core: not configured.
    const info = invoke('sync_info').then(
      (v) => ({ value: asSyncInfo(v), error: '' }),
      (e) => ({ value: null, error: why(e) }),
    );
    const [n, c, i] = await Promise.all([zips, cov, info]);
    if (!live.current) return;
    setNewZips(n);
    setCoverage(c.value);
    setCoverageError(c.error);
    setSync(i.value);
    setSyncError(i.error);
  }, []);

  // Counts the jobs' events: statuses read before one of them are older than what it told (a job that
  // ended meanwhile, the start-up import for one, would look running again), so they are dropped.
  const events = useRef(0);

  useEffect(() => {
    void load();
    // The running job: the first of the two imports and the sync that says it runs.
    void (async () => {
      const seen = events.current;
      const [takeout, folder, syncStatus] = await Promise.all([
        invoke('import_status', { kind: 'takeout' }).catch(() => null),
        invoke('import_status', { kind: 'folder' }).catch(() => null),
        invoke('sync_status').catch(() => null),
      ]);
      if (!live.current || events.current !== seen) return;
      setJob(importJob('takeout', takeout) ?? importJob('folder', folder) ?? syncJob(syncStatus));
    })();
  }, [load]);

  const onImportProgress = (kind: 'takeout' | 'folder') => (payload: unknown) => {
    events.current++;
    const status = Array.isArray(payload) ? payload[0] : null;
    if (!status || typeof status !== 'object') return;
    setJob(importJob(kind, status));
  };
  useEvent<unknown>('takeout-progress', onImportProgress('takeout'));
  useEvent<unknown>('folder-progress', onImportProgress('folder'));
  useEvent<unknown>('sync-progress', (payload) => {
    events.current++;
    const status = Array.isArray(payload) ? payload[0] : null;
    if (!status || typeof status !== 'object') return;
    setJob(syncJob(status));
  });
  const onDone = () => {
    events.current++;
    void load();
  };
  useEvent<unknown>('takeout-done', onDone);
  useEvent<unknown>('folder-done', onDone);
  useEvent<unknown>('sync-done', onDone);

  if (!settings)
    return (
      <div class="home">
        {settingsError && <SettingsUnreadPage why={settingsError} />}
      </div>
    );

  const ready = syncReady(sync);
  const missing = backupFolderMissing(settings, coverage);
  const pill = pillView(pillRow(settings, coverage, newZips, job, new Date(), coverageError));
  const hint = hintRow(settings, newZips, job, ready, missing);
  const recentGaps = coverage ? monthsWithoutPhotos(coverage, 24) : 0;
  const photos = photosCard(coverage);
  const periodText = coverage ? period(coverage) : null;
  const separator = frame.system === 'Windows' ? '\\' : '/';

  const press = async () => {
    setError('');
    const what = buttonAction(settings, newZips, job, ready, missing);
    try {
      if (what.action === 'navigate') frame.navigate('import', what.sub);
      else if (what.action === 'choose-folder') {
        if (await chooseBackupFolder(settings.downloadDir)) await load();
      }
      else if (what.action === 'import-zips')
        await invoke('import_start', { kind: 'takeout', request: takeoutRequest(settings) });
      else await startSyncSelection(invoke, openUrl);
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };

  return (
    <div class="home">
      <div class={`home-pill tone-${pill.tone}`} role="status" data-testid="home-pill">
        {pill.icon}
        <span>{pill.text}</span>
      </div>

      <div class="home-center">
        <div class={job ? 'home-button-wrap running' : 'home-button-wrap'}>
          <button type="button" class="home-button" data-testid="home-button" onClick={() => void press()}>
            {job ? t('En cours') : missing ? t('Choisir le dossier') : t('Sauvegarder')}
          </button>
        </div>
        <p class="home-hint" data-testid="home-hint">
          {hint === 'job'
            ? job?.status
            : hint === 'missing-folder'
              ? t('Branchez le disque qui contient {path}, ou choisissez un autre dossier de sauvegarde.', {
                  path: settings.downloadDir,
                })
              : t(HINTS[hint])}
        </p>
        {hint === 'missing-folder' && (
          <button type="button" class="btn small" data-testid="home-recheck" onClick={() => void load()}>
            {t('Le disque est branché : actualiser')}
          </button>
        )}
        {job && (
          <div class="home-progress">
            <div class="progress-track" role="progressbar" aria-valuemin={0} aria-valuemax={100}>
              <div
                class={job.paused ? 'progress-fill paused' : 'progress-fill'}
                style={{ width: `${percent(job.done, job.total)}%` }}
              />
            </div>
            {job.total > 0 && (
              <div class="progress-status">
                {formatNumber(job.done)} / {formatNumber(job.total)}
              </div>
            )}
          </div>
        )}
        {error && <p class="error home-error">{error}</p>}
      </div>

      <div class="home-cards">
        <button type="button" class="home-card" data-testid="home-card-photos" onClick={() => frame.navigate('gallery')}>
          <span class="home-card-icon">
            <PictureIcon />
          </span>
          <span class="home-card-title">
            {photos.card === 'loaded'
              ? tn('{n} fichier', '{n} fichiers', photos.files)
              : photos.card === 'missing-folder'
                ? t('Dossier de sauvegarde introuvable')
                : coverageError
                  ? t('Photos')
                  : '…'}
          </span>
          <span
            class={photos.card === 'reading' && coverageError ? 'home-card-line wraps error' : 'home-card-line wraps'}
            data-testid="home-card-photos-line"
          >
            {photos.card === 'loaded'
              ? formatSize(photos.bytes) + (periodText ? ` · ${periodText}` : '')
              : photos.card === 'missing-folder'
                ? t('Branchez le disque qui le contient.')
                : coverageError || t('Lecture du dossier…')}
          </span>
        </button>
        <button
          type="button"
          class="home-card"
          data-testid="home-card-google"
          onClick={() => frame.navigate('import', 'sync')}
        >
          <span class="home-card-icon">
            <CloudIcon />
          </span>
          <span class="home-card-title">{t('Compte Google')}</span>
          {syncError ? (
            <span class="home-card-line wraps error" data-testid="home-card-google-error">
              {syncError}
            </span>
          ) : (
            <>
              <span class="home-card-line">{sync?.account ? sync.account : t('Non connecté')}</span>
              <span class={ready ? 'home-card-state good' : 'home-card-state idle'}>
                {'● '}
                {ready ? t('Connecté') : t('À configurer')}
              </span>
            </>
          )}
        </button>
        <button
          type="button"
          class={missing ? 'home-card missing' : 'home-card'}
          data-testid="home-card-backup"
          onClick={() => frame.navigate('backup')}
        >
          <span class="home-card-icon">
            <DiskIcon />
          </span>
          <span class="home-card-title">{t('Dossier de sauvegarde')}</span>
          <span class="home-card-line wraps" title={settings.downloadDir || undefined}>
            {settings.downloadDir ? folderTail(settings.downloadDir, separator) : t('Pas encore choisi')}
          </span>
          {missing && (
            <span class="home-card-state todo">
              {'● '}
              {t('Introuvable (disque débranché ?)')}
            </span>
          )}
          {!missing && recentGaps > 0 && (
            <span class="home-card-state todo">
              {'● '}
              {recentGaps > 1
                ? t('{n} mois récents sans photo', { n: formatNumber(recentGaps) })
                : t('1 mois récent sans photo')}
            </span>
          )}
        </button>
      </div>

      <p class="home-foot">
        {settings.lastBackupAt
          ? t('Dernière sauvegarde : {d}', { d: formatDateTime(settings.lastBackupAt) })
          : t("Aucune sauvegarde pour l'instant")}
        {settings.mirrorDir && settings.mirrorAuto ? ` · ${t('copie sur le second disque')}` : ''}
      </p>
    </div>
  );
}
