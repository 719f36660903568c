// The Takeout import and the folder import: backup folder, sources, start and steering of the job,
// its progress, outcome, history and log.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDate, formatDateTime, formatNumber, formatSize } from '../../i18n/format';
import { t } from '../../i18n/t';
import { errorText, openUrl, revealPath, useEvent } from '../../parts/commands';
import { chooseFolder } from '../../parts/dialogs';
import { LogPanel } from '../../parts/LogPanel';
import { ProgressBar } from '../../parts/ProgressBar';
import { appendLog } from '../../parts/toolFollower';
import { invoke } from '../../platform/bridge';
import { TAKEOUT_HOST } from '../../platform/sites';
import {
  asFolderStates,
  asHistory,
  asImportStatus,
  asOutcome,
  asSettings,
  asZipListings,
  buildRequest,
  canStart,
  latestPhoto,
  newZipCount,
  type FolderState,
  type HistoryEntry,
  type ImportKind,
  type ImportOutcome,
  type ImportSettings,
  type ImportStatus,
  type ZipListing,
} from './model';

/** The view keeps the newest log lines only. */
export const IMPORT_LOG_LIMIT = 2000;


/** Hands out turns so that only the answer to the latest call of one kind is kept. */
function useTurns() {
  const seq = useRef(0);
  return () => {
    const mine = ++seq.current;
    return () => mine === seq.current;
  };
}

function StepCard(props: { step: number; title: string; children: ComponentChildren }) {
  return (
    <section class="card import-step">
      <h2 class="card-title">
        <span class="step-number">{props.step}</span>
        {props.title}
      </h2>
      {props.children}
    </section>
  );
}

/** A read-only folder field with its "Choisir…" button; extra buttons follow as children. */
function PathRow(props: {
  value: string;
  field: string;
  choose: string;
  disabled: boolean;
  onChoose: () => void;
  children?: ComponentChildren;
}) {
  return (
    <div class="row field-row">
      <input
        type="text"
        class="path-field"
        readOnly
        value={props.value}
        placeholder={t('Aucun dossier choisi')}
        data-testid={props.field}
      />
      <button type="button" class="btn" disabled={props.disabled} data-testid={props.choose} onClick={props.onChoose}>
        {t('Choisir…')}
      </button>
      {props.children}
    </div>
  );
}

function TakeoutHelp() {
  return (
    <details class="takeout-help card">
      <summary>{t('Comment obtenir vos zips Google Takeout')}</summary>
      <ol type="a">
        <li>
          {t(
            `Sur ${TAKEOUT_HOST}, connecté à votre compte : « Tout désélectionner », puis cochez seulement « Google Photos ».`,
          )}
        </li>
        <li>
          {t(
            "« Étape suivante » : envoi d'un lien par e-mail, exporter une fois, type .zip, taille 50 Go. « Créer une exportation ».",
          )}
        </li>
        <li>
          {t(
            "Google prépare l'export (de quelques minutes à plusieurs jours) et vous envoie un e-mail. Téléchargez tous les zips dans un même dossier, sans les décompresser.",
          )}
        </li>
        <li>
          {t(
            "Ci-dessous : choisissez ce dossier, puis « Importer ». Vous pouvez rejouer un import sans risque : rien n'est copié deux fois.",
          )}
        </li>
      </ol>
      <button type="button" class="btn" onClick={() => openUrl(`https://${TAKEOUT_HOST}/`)}>
        {t(`Ouvrir ${TAKEOUT_HOST}`)}
      </button>
    </details>
  );
}

function zipCountLine(zips: ZipListing[]): string {
  const fresh = newZipCount(zips);
  const count = zips.length > 1 ? t('{n} zips', { n: formatNumber(zips.length) }) : t('1 zip');
  const state =
    fresh === 0
      ? t('tous déjà importés')
      : fresh > 1
        ? t('{n} jamais importés', { n: formatNumber(fresh) })
        : t('1 jamais importé');
  return `${count}, ${state}`;
}

function ZipList(props: { zips: ZipListing[] }) {
  return (
    <>
      <p class="zip-count">{zipCountLine(props.zips)}</p>
      <ul class="source-list">
        {props.zips.map((zip) => (
          <li class="source-row" data-testid="import-zip" key={zip.path}>
            <span class="source-name" title={zip.path}>
              {zip.name}
            </span>
            <span class="source-size">{formatSize(zip.size)}</span>
            <span class={zip.imported ? 'badge good' : 'badge todo'} data-testid="import-zip-badge">
              {zip.imported ? t('Importé') : t('Nouveau')}
            </span>
          </li>
        ))}
      </ul>
    </>
  );
}

function FolderBadge(props: { folder: FolderState }) {
  const { folder } = props;
  if (!folder.exists) {
    return (
      <span class="badge warn" data-testid="import-folder-badge">
        {t('Introuvable')}
      </span>
    );
  }
  if (folder.lastImport) {
    return (
      <span class="badge good" data-testid="import-folder-badge">
        {t('Importé le {d}', { d: formatDate(folder.lastImport) })}
      </span>
    );
  }
  return (
    <span class="badge todo" data-testid="import-folder-badge">
      {t('Jamais importé')}
    </span>
  );
}

function Figure(props: { id: string; label: string; value: string }) {
  return (
    <div class="figure" data-testid={`import-figure-${props.id}`}>
      <div class="figure-value">{props.value}</div>
      <div class="figure-label">{props.label}</div>
    </div>
  );
}

function Progress(props: { status: ImportStatus; stopping: boolean }) {
  const { status } = props;
  const prefix = props.stopping ? t('Arrêt en cours…') + ' ' : status.paused ? t('En pause.') + ' ' : '';
  return (
    <div class="import-progress" data-testid="import-progress">
      <ProgressBar done={status.processed} total={status.total} paused={status.paused} />
      <div class="progress-status" data-testid="import-status">
        {prefix + status.status}
      </div>
      <div class="figures">
        <Figure
          id="media"
          label={t('Médias')}
          value={`${formatNumber(status.processed)} / ${formatNumber(status.total)}`}
        />
        <Figure id="copied" label={status.dryRun ? t('À copier') : t('Copiés')} value={formatNumber(status.copied)} />
        <Figure id="skipped" label={t('Déjà là')} value={formatNumber(status.skipped)} />
        <Figure id="failed" label={t('Erreurs')} value={formatNumber(status.failed)} />
        <Figure id="bytes" label={t('Volume')} value={formatSize(status.bytes)} />
      </div>
    </div>
  );
}

function failedPart(failed: number, testid?: string) {
  if (!(failed > 0)) return null;
  return (
    <span class="error" data-testid={testid}>
      {t(', {n} en échec', { n: formatNumber(failed) })}
    </span>
  );
}

function Outcome(props: { outcome: ImportOutcome }) {
  const o = props.outcome;
  if (!o.completed) return null;
  const values = { n: formatNumber(o.total), p: formatNumber(o.alreadyPresent + o.duplicate) };
  const head = o.dryRun
    ? t('Analyse terminée : {n} médias, {c} à copier, {p} déjà présents', { ...values, c: formatNumber(o.toCopy) })
    : t('Import terminé : {n} médias, {c} copiés, {p} déjà présents', { ...values, c: formatNumber(o.copied) });
  return (
    <p class="good import-outcome" data-testid="import-outcome">
      {head}
      {failedPart(o.failed, 'import-outcome-failed')}
      {o.noDate > 0 && t(', {n} sans date (rangés dans unknown)', { n: formatNumber(o.noDate) })}
      {o.byFileDate > 0 && t(', {n} datés par la date du fichier', { n: formatNumber(o.byFileDate) })}
      {'. '}
      {t('Photos du {from} au {to}.', { from: formatDate(o.oldest), to: formatDate(o.newest) })}
      {o.report && (
        <>
          {' '}
          <a
            href="#"
            data-testid="import-report-link"
            onClick={(e) => {
              e.preventDefault();
              revealPath(o.report!);
            }}
          >
            {t('Voir le rapport')}
          </a>
        </>
      )}
    </p>
  );
}

function LatestPhotoLine(props: { kind: ImportKind; date: string }) {
  const date = <b>{formatDate(props.date)}</b>;
  if (props.kind === 'takeout') {
    return (
      <p class="latest-photo">
        {t("Votre sauvegarde Takeout va jusqu'au")} {date}
        {'. '}
        {t('Pour les photos plus récentes, refaites un export Takeout à partir de cette date ou utilisez la Synchronisation.')}
      </p>
    );
  }
  return (
    <p class="latest-photo">
      {t('Photo la plus récente importée depuis vos dossiers :')} {date}.
    </p>
  );
}

function History(props: { kind: ImportKind; history: HistoryEntry[] }) {
  const { kind, history } = props;
  const latest = latestPhoto(history);
  return (
    <section class="card" data-testid="import-history">
      <h2 class="card-title">{t('Historique')}</h2>
      {latest && <LatestPhotoLine kind={kind} date={latest} />}
      {history.length === 0 ? (
        <p class="hint">{t("Aucun import terminé pour l'instant.")}</p>
      ) : (
        <ul class="history-list">
          {history.map((entry, i) => (
            <li class="history-row" data-testid="import-history-row" key={i}>
              <span class="history-when">{formatDateTime(entry.importedAt)}</span>
              <span>
                {t('{n} copiés sur {total}', { n: formatNumber(entry.copied), total: formatNumber(entry.total) })}
                {failedPart(entry.failed)}
              </span>
              <span class="history-period">
                {entry.oldest
                  ? t('photos du {from} au {to}', { from: formatDate(entry.oldest), to: formatDate(entry.newest) })
                  : t('photos sans date')}
              </span>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function ImportLog(props: { lines: string[] }) {
  const box = useRef<HTMLDivElement>(null);
  useEffect(() => {
    const pre = box.current?.querySelector('.log-lines');
    if (pre) pre.scrollTop = pre.scrollHeight;
  }, [props.lines]);
  return (
    <div ref={box} data-testid="import-log">
      <LogPanel lines={props.lines.length > 0 ? props.lines : [t("Rien pour l'instant.")]} />
    </div>
  );
}

export function ImportView(props: { kind: ImportKind }) {
  const { kind } = props;
  const [settings, setSettings] = useState<ImportSettings>(() => asSettings(null));
  const [zips, setZips] = useState<ZipListing[]>([]);
  const [zipError, setZipError] = useState('');
  const [folders, setFolders] = useState<FolderState[]>([]);
  const [history, setHistory] = useState<HistoryEntry[]>([]);
  const [status, setStatus] = useState<ImportStatus | null>(null);
  const [outcome, setOutcome] = useState<ImportOutcome | null>(null);
  const [log, setLog] = useState<string[]>([]);
  const [startError, setStartError] = useState('');
  const [ffmpeg, setFfmpeg] = useState(true);
  const [starting, setStarting] = useState(false);
  // A stop was asked while this run goes on: the job ends within about a second.
  const [stopping, setStopping] = useState(false);

  const live = useRef(true);
  const current = useRef(settings);
  const settingsTurn = useTurns();
  const sourcesTurn = useTurns();
  const historyTurn = useTurns();

  const keepSettings = (next: ImportSettings) => {
    current.current = next;
    setSettings(next);
  };

  const loadSources = async (s: ImportSettings) => {
    const mine = sourcesTurn();
    if (kind === 'folder') {
      try {
        const next = asFolderStates(await invoke('folder_states'));
        if (live.current && mine() && next) setFolders(next);
      } catch {
        // an unreadable answer keeps the folders shown
      }
      return;
    }
    if (!s.sourceDir) {
      setZips([]);
      setZipError('');
      return;
    }
    try {
      const next = asZipListings(await invoke('import_list_zips', { dir: s.sourceDir }));
      if (!live.current || !mine()) return;
      setZips(next);
      setZipError('');
    } catch (e) {
      if (!live.current || !mine()) return;
      setZips([]);
      setZipError(errorText(e));
    }
  };

  const loadSettingsAndSources = async () => {
    const mine = settingsTurn();
    try {
      const next = asSettings(await invoke('settings_get'));
      if (live.current && mine()) keepSettings(next);
    } catch {
      // unknown settings: the view keeps what it shows
    }
    if (live.current) await loadSources(current.current);
  };

  const loadHistory = async () => {
    const mine = historyTurn();
    try {
      const next = asHistory(await invoke('import_history', { kind }));
      if (live.current && mine() && next) setHistory(next);
    } catch {
      // an unreadable history keeps the lines shown
    }
  };

  useEffect(() => {
    live.current = true;
    void loadSettingsAndSources();
    invoke('import_status', { kind }).then(
      (answer) => {
        const next = asImportStatus(answer);
        if (live.current && next) setStatus(next);
      },
      () => undefined, // no status: nothing is shown running until an event says so
    );
    invoke('ffmpeg_available').then(
      (answer) => {
        if (live.current) setFfmpeg(answer !== false);
      },
      () => undefined,
    );
    void loadHistory();
    return () => {
      live.current = false;
    };
  }, [kind]);

  useEvent<unknown>(`${kind}-progress`, (payload) => {
    if (!Array.isArray(payload)) return;
    const next = asImportStatus(payload[0]);
    if (next) setStatus(next);
    setLog((lines) => appendLog(lines, payload[1], IMPORT_LOG_LIMIT));
  });

  useEvent<unknown>(`${kind}-done`, (payload) => {
    const next = asOutcome(payload);
    if (next) setOutcome(next);
    void loadHistory();
    void loadSettingsAndSources();
  });

  const running = status?.running === true;
  const stoppingNow = stopping && running;

  // A refused change shows nothing: the previous values stay.
  const change = async (patch: Partial<ImportSettings>) => {
    let answer: unknown;
    try {
      answer = await invoke('settings_update', { patch });
    } catch {
      return;
    }
    if (!live.current) return;
    if (answer && typeof answer === 'object' && !Array.isArray(answer)) {
      keepSettings(asSettings(answer));
      await loadSources(current.current);
    } else {
      await loadSettingsAndSources();
    }
  };

  const chooseInto = async (key: 'downloadDir' | 'sourceDir') => {
    const path = await chooseFolder(current.current[key]).catch(() => null);
    if (path) await change({ [key]: path });
  };

  const addFolder = async () => {
    const path = await chooseFolder().catch(() => null);
    if (!path) return;
    const list = current.current.folderSources;
    if (list.includes(path)) return;
    await change({ folderSources: [...list, path] });
  };

  const removeFolder = (path: string) =>
    change({ folderSources: current.current.folderSources.filter((p) => p !== path) });

  const start = async (dryRun: boolean) => {
    setStartError('');
    setStopping(false);
    setOutcome(null);
    setLog([]);
    setStarting(true);
    try {
      await invoke('import_start', { kind, request: buildRequest(kind, current.current, dryRun) });
    } catch (e) {
      if (live.current) setStartError(errorText(e));
    } finally {
      if (live.current) setStarting(false);
    }
  };

  const steer = (cmd: 'import_pause' | 'import_stop', args: Record<string, unknown>) => {
    setStartError('');
    if (cmd === 'import_stop') setStopping(true);
    invoke(cmd, { kind, ...args }).catch((e) => {
      if (live.current) setStartError(errorText(e));
    });
  };

  const startable = canStart(kind, settings, status) && !starting;

  return (
    <div class={`import-view import-${kind}`}>
      {kind === 'takeout' && <TakeoutHelp />}

      <StepCard step={1} title={t('Dossier de sauvegarde')}>
        <p class="hint first">{t('Là où vos photos sont rangées, par année et par mois.')}</p>
        <PathRow
          value={settings.downloadDir}
          field="import-backup-dir"
          choose="import-choose-backup"
          disabled={running}
          onChoose={() => void chooseInto('downloadDir')}
        />
      </StepCard>

      <StepCard step={2} title={kind === 'takeout' ? t('Vos zips Takeout') : t('Dossiers à importer')}>
        <p class="hint first">
          {kind === 'takeout'
            ? t("Le dossier où vous avez téléchargé les zips. Gardez-les après l'import : ils servent de copie de secours.")
            : t('Ajoutez un ou plusieurs dossiers. Sans date de prise de vue dans la photo, la date du fichier est utilisée.')}
        </p>
        {kind === 'takeout' ? (
          <>
            <PathRow
              value={settings.sourceDir}
              field="import-source-dir"
              choose="import-choose-source"
              disabled={running}
              onChoose={() => void chooseInto('sourceDir')}
            >
              <button
                type="button"
                class="btn"
                disabled={running || !settings.sourceDir}
                data-testid="import-refresh"
                onClick={() => void loadSources(current.current)}
              >
                {t('Actualiser')}
              </button>
            </PathRow>
            {zipError && (
              <p class="error" data-testid="import-zip-error">
                {zipError}
              </p>
            )}
            {zips.length > 0 && <ZipList zips={zips} />}
            {settings.sourceDir && zips.length === 0 && !zipError && (
              <p class="hint">
                {t("Aucun zip dans ce dossier. S'il contient un export déjà décompressé, il sera lu tel quel.")}
              </p>
            )}
            <label class="check">
              <input
                type="checkbox"
                name="includeEdited"
                checked={settings.includeEdited}
                disabled={running}
                onChange={(e) => {
                  const box = e.currentTarget;
                  const wanted = box.checked;
                  box.checked = current.current.includeEdited;
                  void change({ includeEdited: wanted }).then(() => {
                    box.checked = current.current.includeEdited;
                  });
                }}
              />
              <span>{t('Importer aussi les versions retouchées (-edited)')}</span>
            </label>
          </>
        ) : (
          <>
            <div class="row field-row">
              <button
                type="button"
                class="btn"
                disabled={running}
                data-testid="import-add-folder"
                onClick={() => void addFolder()}
              >
                {t('Ajouter un dossier…')}
              </button>
            </div>
            {folders.length === 0 ? (
              <p class="hint">
                {t('Aucun dossier. Cliquez « Ajouter un dossier » (disque dur, clé USB, dossier du PC).')}
              </p>
            ) : (
              <ul class="source-list">
                {folders.map((folder) => (
                  <li class="source-row" data-testid="import-folder" key={folder.path}>
                    <span class="source-name" title={folder.path}>
                      {folder.path}
                    </span>
                    <FolderBadge folder={folder} />
                    <button
                      type="button"
                      class="btn small"
                      disabled={running}
                      data-testid="import-folder-remove"
                      onClick={() => void removeFolder(folder.path)}
                    >
                      {t('Retirer')}
                    </button>
                  </li>
                ))}
              </ul>
            )}
          </>
        )}
      </StepCard>

      <StepCard step={3} title={t('Importer')}>
        <p class="hint first">
          {t(
            '« Analyser » compte ce qui serait copié, sans rien toucher. « Importer » copie les nouvelles photos ; celles déjà présentes sont reconnues et ignorées.',
          )}
        </p>
        {!ffmpeg && (
          <p class="warn">{t('FFmpeg est absent : les vignettes des vidéos et des photos HEIC ne seront pas créées.')}</p>
        )}
        <div class="row field-row">
          <button
            type="button"
            class="btn primary"
            disabled={!startable}
            data-testid="import-start"
            onClick={() => void start(false)}
          >
            {t('Importer')}
          </button>
          <button
            type="button"
            class="btn"
            disabled={!startable}
            data-testid="import-analyse"
            onClick={() => void start(true)}
          >
            {t('Analyser')}
          </button>
          {running && (
            <>
              <button
                type="button"
                class="btn"
                data-testid="import-pause"
                disabled={stoppingNow}
                onClick={() => steer('import_pause', { paused: !status!.paused })}
              >
                {status!.paused ? t('Reprendre') : t('Pause')}
              </button>
              <button
                type="button"
                class="btn"
                data-testid="import-stop"
                disabled={stoppingNow}
                onClick={() => steer('import_stop', {})}
              >
                {stoppingNow ? t('Arrêt en cours…') : t('Arrêter')}
              </button>
            </>
          )}
        </div>
        {startError && (
          <p class="error" data-testid="import-start-error">
            {startError}
          </p>
        )}
        {status && (status.running || status.total > 0) && <Progress status={status} stopping={stoppingNow} />}
        {outcome && <Outcome outcome={outcome} />}
      </StepCard>

      <History kind={kind} history={history} />
      <ImportLog lines={log} />
    </div>
  );
}
