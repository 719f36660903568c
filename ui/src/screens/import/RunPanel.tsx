// The run side of an import view: starting, pausing and stopping the job (step 3), its progress and
// outcome, the history of finished imports and the log.

import { formatDate, formatDateTime, formatNumber, formatSize } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { revealPath } from '../../parts/commands';
import { ProgressBar } from '../../parts/ProgressBar';
import { PauseLabel, StopButton } from '../../parts/StopButton';
import { ThumbnailsLeft } from '../../parts/ThumbnailsLeft';
import { latestPhoto, type HistoryEntry, type ImportKind, type ImportOutcome, type ImportStatus } from './model';
import { StepCard } from './SourcePanels';

function Figure(props: { id: string; label: string; value: string }) {
  return (
    <div class="figure" data-testid={`import-figure-${props.id}`}>
      <div class="figure-value">{props.value}</div>
      <div class="figure-label">{props.label}</div>
    </div>
  );
}

/** The progress block; `summed` leaves out the status line once the outcome sentence says it all. */
function Progress(props: { status: ImportStatus; stopping: boolean; summed: boolean }) {
  const { status } = props;
  const prefix = props.stopping ? t('Arrêt en cours…') + ' ' : status.paused ? t('En pause.') + ' ' : '';
  return (
    <div class="import-progress" data-testid="import-progress">
      <ProgressBar done={status.processed} total={status.total} paused={status.paused} />
      {!props.summed && (
        <div class="progress-status" data-testid="import-status">
          {prefix + status.status}
        </div>
      )}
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
  const values = {
    media: tn('{n} média', '{n} médias', o.total),
    present: tn('{n} déjà présent', '{n} déjà présents', o.alreadyPresent + o.duplicate),
  };
  const head = o.dryRun
    ? t('Analyse terminée : {media}, {c} à copier, {present}', { ...values, c: formatNumber(o.toCopy) })
    : t('Import terminé : {media}, {copied}, {present}', { ...values, copied: tn('{n} copié', '{n} copiés', o.copied) });
  return (
    <p class="good import-outcome" data-testid="import-outcome">
      {head}
      {failedPart(o.failed, 'import-outcome-failed')}
      {o.noDate > 0 && tn(', {n} sans date (rangé dans unknown)', ', {n} sans date (rangés dans unknown)', o.noDate)}
      {o.byFileDate > 0 &&
        tn(', {n} daté par la date du fichier', ', {n} datés par la date du fichier', o.byFileDate)}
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

/** The past imports, or, when the core could not read them, why (`error`) in place of the list. */
export function History(props: { kind: ImportKind; history: HistoryEntry[]; error?: string }) {
  const { kind, history, error } = props;
  const latest = error ? null : latestPhoto(history);
  return (
    <section class="card" data-testid="import-history">
      <h2 class="card-title">{t('Historique')}</h2>
      {latest && <LatestPhotoLine kind={kind} date={latest} />}
      {error ? (
        <p class="error" data-testid="import-history-error">
          {error}
        </p>
      ) : history.length === 0 ? (
        <p class="hint">{t("Aucun import terminé pour l'instant.")}</p>
      ) : (
        <ul class="history-list">
          {history.map((entry, i) => (
            <li class="history-row" data-testid="import-history-row" key={i}>
              <span class="history-when">{formatDateTime(entry.importedAt)}</span>
              <span>
                {tn('{n} copié sur {total}', '{n} copiés sur {total}', entry.copied, { total: formatNumber(entry.total) })}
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


export interface RunPanelProps {
  /** Whether FFmpeg is there (its absence is warned about). */
  ffmpeg: boolean;
  startable: boolean;
  running: boolean;
  status: ImportStatus | null;
  /** A stop was asked and the job still runs. */
  stoppingNow: boolean;
  error: string;
  /** The error that ended the last run before any item, in the error colour. */
  runError: string;
  outcome: ImportOutcome | null;
  onStart: (dryRun: boolean) => void;
  onPause: (paused: boolean) => void;
  onStop: () => void;
}

/** Step 3: the buttons that start and steer the job, its progress and outcome. */
export function RunPanel(props: RunPanelProps) {
  const { ffmpeg, startable, running, status, stoppingNow, error, outcome } = props;
  return (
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
          onClick={() => props.onStart(false)}
        >
          {t('Importer')}
        </button>
        <button
          type="button"
          class="btn"
          disabled={!startable}
          data-testid="import-analyse"
          onClick={() => props.onStart(true)}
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
              onClick={() => props.onPause(!status!.paused)}
            >
              <PauseLabel paused={status!.paused} />
            </button>
            <StopButton testId="import-stop" disabled={stoppingNow} onStop={() => props.onStop()}>
              {stoppingNow ? t('Arrêt en cours…') : t('Arrêter')}
            </StopButton>
          </>
        )}
      </div>
      {error && (
        <p class="error" data-testid="import-start-error">
          {error}
        </p>
      )}
      {status && (status.running || status.total > 0) && (
        // A finished run's status repeats the outcome's numbers in the log's words: the outcome alone
        // speaks for it.
        <Progress status={status} stopping={stoppingNow} summed={!status.running && !!outcome?.completed} />
      )}
      {props.runError && (
        <p class="error" data-testid="import-run-error">
          {props.runError}
        </p>
      )}
      {outcome && <Outcome outcome={outcome} />}
      {/* A stopped run says it too: the files it copied are in the backup without them. */}
      {outcome && !running && <ThumbnailsLeft count={outcome.thumbnailsMissing} testId="import-thumbnails-left" />}
    </StepCard>
  );
}
