// The maintenance tools of the Backup section: the integrity check with its repairs, the duplicates,
// the missing thumbnails (with FFmpeg) and the fingerprint index. One tool runs at a time; every start button is
// disabled while one runs.

import { useEffect, useRef, useState } from 'preact/hooks';
import './tools.css';
import { formatNumber, formatSize } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { confirmBox, errorText, openPath, revealPath } from '../../parts/commands';
import { ChooseBackupFolder, useBackupFolder } from '../../parts/BackupFolderChoice';
import { LogPanel } from '../../parts/LogPanel';
import { followFfmpeg } from '../../parts/ffmpeg';
import { useLongWait } from '../../parts/longWait';
import { ToolProgress } from '../../parts/ToolProgress';
import { useToolFollower, type ToolDone, type ToolFollower } from '../../parts/toolFollower';
import { invoke } from '../../platform/bridge';
import { readSettings } from '../../parts/settings';
import {
  GROUP_LIMIT,
  PANEL_LIMIT,
  REPAIRS,
  absolutePath,
  asDuplicateGroups,
  asIntegrityReport,
  duplicateSummary,
  handledGroups,
  keptIndex,
  openGroups,
  resolveArgs,
  searchStopped,
  skipsByReason,
  stopPoint,
  type SkipReason,
  type IndexedGroup,
  asThumbCount,
  asThumbFailures,
  groupByKind,
  kindLabel,
  repairArgs,
  type IntegrityIssue,
  type ThumbCount,
} from './model';

function field(done: ToolDone | undefined, key: string): number {
  const r = done?.result;
  if (!r || typeof r !== 'object') return 0;
  const v = (r as Record<string, unknown>)[key];
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function text(done: ToolDone | undefined, key: string): string {
  const r = done?.result;
  if (!r || typeof r !== 'object') return '';
  const v = (r as Record<string, unknown>)[key];
  return typeof v === 'string' ? v : '';
}

/** The line that says how many files a repair left alone for one reason. */
function skipLine(reason: SkipReason, n: number): string {
  switch (reason) {
    case 'matches':
      return tn(
        '{n} fichier laissé tel quel : son extension correspond déjà à son contenu.',
        '{n} fichiers laissés tels quels : leur extension correspond déjà à leur contenu.',
        n,
      );
    case 'noFault':
      return tn(
        "{n} fichier laissé tel quel : relu, il n'a pas ce défaut.",
        "{n} fichiers laissés tels quels : relus, ils n'ont pas ce défaut.",
        n,
      );
    case 'unreadable':
      return tn(
        "{n} fichier laissé tel quel : il n'a pas pu être relu.",
        "{n} fichiers laissés tels quels : ils n'ont pas pu être relus.",
        n,
      );
    default:
      return tn(
        "{n} fichier laissé tel quel : ce n'est plus celui que la vérification a vu.",
        "{n} fichiers laissés tels quels : ce ne sont plus ceux que la vérification a vus.",
        n,
      );
  }
}

/** Reveals (or opens) a backup key, with the backup folder read afresh; rejects with the core's error
 * text when the settings cannot be read. */
async function revealKey(key: string, open = false): Promise<void> {
  const settings = await readSettings<{ downloadDir?: unknown }>();
  const dir = typeof settings?.downloadDir === 'string' ? settings.downloadDir : '';
  if (dir) (open ? openPath : revealPath)(absolutePath(dir, key));
}

/** Reveals (or opens) a backup key; a failure is shown in the view's error line. */
type Reveal = (key: string, open?: boolean) => void;

function IssuePanel(props: { kind: string; issues: IntegrityIssue[]; reveal: Reveal }) {
  const { kind, issues, reveal } = props;
  const shown = issues.slice(0, PANEL_LIMIT);
  return (
    <details class="issue-panel" data-testid="issue-panel" data-kind={kind}>
      <summary>{t('{kind} : {n}', { kind: t(kindLabel(kind)), n: formatNumber(issues.length) })}</summary>
      <ul class="issue-list">
        {shown.map((issue, i) => (
          <li key={`${i}:${issue.path}`} class="issue-row">
            <button type="button" class="link" title={issue.path} onClick={() => reveal(issue.path)}>
              {issue.path}
            </button>
            <span class="secondary">{issue.detail}</span>
          </li>
        ))}
        {issues.length > PANEL_LIMIT && (
          <li class="issue-row secondary">{tn('… et {n} autre', '… et {n} autres', issues.length - PANEL_LIMIT)}</li>
        )}
      </ul>
    </details>
  );
}

function IntegrityCard(props: {
  tools: ToolFollower;
  start: (name: string, args?: unknown) => void;
  blocked: boolean;
  /** The folder's first read has been slow to answer: said beside the first start, once for all. */
  longRead: boolean;
  reveal: Reveal;
}) {
  const { tools, start, blocked, longRead, reveal } = props;
  const check = tools.results.integrity_check;
  const report = check && !check.error ? asIntegrityReport(check.result) : null;
  const applied = tools.results.integrity_apply;
  const groups = report ? groupByKind(report.issues) : [];
  const present = new Set(groups.map((g) => g.kind));
  // A stopped check read only part of the backup: its issues are those found so far, never a clean bill.
  const stop = report ? stopPoint(check?.result) : null;
  const applyStop = applied && !applied.error ? stopPoint(applied.result) : null;
  return (
    <section class="card" data-testid="card-integrity">
      <h2 class="card-title">{t('Vérifier la sauvegarde')}</h2>
      <p class="hint">
        {t(
          'Fichiers tronqués, téléchargements interrompus, fichiers vides, extensions fausses, vignettes manquantes. Lit quelques octets par fichier : rapide même sur 100 000 fichiers.',
        )}
      </p>
      <div class="row field-row">
        <button
          type="button"
          class="btn primary"
          data-testid="integrity-check"
          disabled={tools.running || blocked}
          onClick={() => start('integrity_check')}
        >
          {t('Vérifier')}
        </button>
        {longRead && (
          <span class="read-wait" data-testid="tools-read-wait">
            {t('Dossier de sauvegarde toujours en cours de lecture…')}
          </span>
        )}
      </div>
      <ToolProgress status={tools.status} name="integrity_check" />
      {check?.error && <p class="error">{check.error}</p>}
      {report && (
        <div class="integrity-result">
          {stop ? (
            <p class="warn" data-testid="integrity-stopped">
              {stop.listingStopped
                ? t("Vérification arrêtée avant la fin, pendant la liste des fichiers : {read} sur {listed} avant l'arrêt.", {
                    read: tn('{n} fichier lu', '{n} fichiers lus', stop.reached),
                    listed: tn('{n} listé', '{n} listés', stop.total),
                  })
                : tn(
                    'Vérification arrêtée avant la fin : {n} fichier lu sur {total}.',
                    'Vérification arrêtée avant la fin : {n} fichiers lus sur {total}.',
                    stop.reached,
                    { total: formatNumber(stop.total) },
                  )}
              {report.issues.length > 0 && ` ${t('Les problèmes ci-dessous sont ceux des fichiers déjà lus.')}`}
              {` ${t('Relancez la vérification pour contrôler toute la sauvegarde.')}`}{' '}
              <button
                type="button"
                class="btn small"
                data-testid="integrity-check-again"
                disabled={tools.running || blocked}
                onClick={() => start('integrity_check')}
              >
                {t('Relancer la vérification')}
              </button>
            </p>
          ) : (
            <p data-testid="integrity-summary">
              {tn('{n} fichier contrôlé ({size}).', '{n} fichiers contrôlés ({size}).', report.filesChecked, {
                size: formatSize(report.bytes),
              })}
              {report.issues.length === 0 && ` ${t('Aucun problème.')}`}
            </p>
          )}
          {groups.map((g) => (
            <IssuePanel key={g.kind} kind={g.kind} issues={g.issues} reveal={reveal} />
          ))}
          {present.size > 0 && (
            <div class="row field-row">
              {REPAIRS.filter((r) => r.kinds.some((k) => present.has(k))).map((r) => (
                <button
                  type="button"
                  class="btn"
                  key={r.action}
                  data-testid={`repair-${r.action}`}
                  disabled={tools.running || blocked}
                  onClick={() => start('integrity_apply', repairArgs(r, report.issues))}
                >
                  {t(r.label)}
                </button>
              ))}
            </div>
          )}
        </div>
      )}
      <ToolProgress status={tools.status} name="integrity_apply" />
      {applied && !applied.error && (
        <p class={applyStop ? 'warn' : 'good'} data-testid="integrity-applied">
          {applyStop
            ? t("Réparation arrêtée avant la fin : {reached} sur {total}, {fixed}. Relancez « Vérifier » pour voir l'état à jour.", {
                reached: tn('{n} problème traité', '{n} problèmes traités', applyStop.reached),
                total: formatNumber(applyStop.total),
                fixed: tn('{n} fichier réparé', '{n} fichiers réparés', field(applied, 'fixed')),
              })
            : tn(
                "{n} fichier traité. Relancez « Vérifier » pour voir l'état à jour.",
                "{n} fichiers traités. Relancez « Vérifier » pour voir l'état à jour.",
                field(applied, 'fixed'),
              )}
          {skipsByReason(applied.result).map(({ reason, n }) => (
            <span key={reason} data-reason={reason}>{` ${skipLine(reason, n)}`}</span>
          ))}
        </p>
      )}
    </section>
  );
}

function DuplicateGroupRow(props: {
  g: IndexedGroup;
  kept: number;
  running: boolean;
  choose: (file: number) => void;
  resolve: () => void;
  reveal: Reveal;
}) {
  const { g, kept, running, choose, resolve, reveal } = props;
  const group = g.group;
  return (
    <li class="dup-group" data-testid="dup-group">
      <div>
        <strong>{group.name}</strong>{' '}
        <span class="secondary">
          {`${
            group.identical ? t('copies exactes') : group.uncompared ? t('comparaison non terminée') : t('versions différentes')
          } · ${formatSize(group.reclaimable)}`}
        </span>
      </div>
      {group.files.map((f, i) => (
        <div class="dup-file" key={`${i}:${f.path}`}>
          <label>
            <input
              type="radio"
              name={`dup-${g.index}`}
              data-testid="dup-choice"
              checked={i === kept}
              onChange={() => choose(i)}
            />{' '}
            <span class="dup-path" title={f.path}>
              {f.path}
            </span>{' '}
            <span class="secondary">
              {`${f.width ? `${f.width}×${f.height}` : t("vidéo")} · ${formatSize(f.size)}`}
            </span>
          </label>
          <button type="button" class="btn small" title={t('Ouvrir ce fichier')} onClick={() => reveal(f.path, true)}>
            {t('Voir')}
          </button>
          <button
            type="button"
            class="btn small"
            title={t('Ouvrir le dossier, fichier sélectionné')}
            onClick={() => reveal(f.path)}
          >
            {t('Dossier')}
          </button>
        </div>
      ))}
      <button type="button" class="btn small" data-testid="dup-resolve-one" disabled={running} onClick={resolve}>
        {t('Garder la copie cochée, écarter les autres')}
      </button>
    </li>
  );
}

function DuplicatesCard(props: {
  tools: ToolFollower;
  start: (name: string, args?: unknown) => void;
  blocked: boolean;
  reveal: Reveal;
}) {
  const { tools, start, blocked, reveal } = props;
  const [choices, setChoices] = useState<Map<number, number>>(new Map());
  // Groups already set aside stay out of the list until the next search; `sent` waits for the result.
  const [resolved, setResolved] = useState<Set<number>>(new Set());
  const [sent, setSent] = useState<number[]>([]);
  // The resolve result that was shown when the last groups were sent: only a newer one handles them.
  const [sentOver, setSentOver] = useState<ToolDone | undefined>(undefined);
  // The resolve result shown when the last search started: its line belongs to the list before it.
  const [findOver, setFindOver] = useState<ToolDone | undefined>(undefined);
  const found = tools.results.duplicates_find;
  const all = found && !found.error ? asDuplicateGroups(found.result) : null;
  // A stopped search holds the groups found so far: none found is no proof that there are none.
  const stopped = !!all && searchStopped(found?.result);
  const outcome = tools.results.duplicates_resolve;
  const resolveStop = outcome && !outcome.error ? stopPoint(outcome.result) : null;

  useEffect(() => {
    if (!outcome || outcome.error || sent.length === 0) return;
    setResolved((prev) => new Set([...prev, ...handledGroups(sent, outcome.result)]));
    setSent([]);
  }, [outcome]);

  // The result's own render already leaves out the groups it handled; the effect above keeps them out.
  // A stopped run handled only the first groups sent: the others stay offered.
  const answered = outcome && outcome !== sentOver && !outcome.error && sent.length > 0;
  const handled = answered ? new Set([...resolved, ...handledGroups(sent, outcome.result)]) : resolved;
  const groups = all ? openGroups(all, handled) : [];
  const summary = duplicateSummary(groups);
  const find = () => {
    setChoices(new Map());
    setResolved(new Set());
    setSent([]);
    setFindOver(outcome);
    start('duplicates_find');
  };
  const resolve = (chosen: IndexedGroup[]) => {
    setSent(chosen.map((g) => g.index));
    setSentOver(outcome);
    start('duplicates_resolve', resolveArgs(chosen, choices));
  };
  return (
    <section class="card" data-testid="card-duplicates">
      <h2 class="card-title">{t('Doublons')}</h2>
      <p class="hint">
        {t(
          "Une même photo présente plusieurs fois (album et « Photos de 2019 » de Takeout, copie recompressée, copie sans date). Même nom, mêmes proportions, même mois. Proposition : garder la plus grande, de préférence à l'emplacement daté.",
        )}
      </p>
      <div class="row field-row">
        <button type="button" class="btn primary" data-testid="dup-find" disabled={tools.running || blocked} onClick={find}>
          {t('Chercher les doublons')}
        </button>
      </div>
      <ToolProgress status={tools.status} name="duplicates_find" />
      {found?.error && <p class="error">{found.error}</p>}
      {all && stopped && (
        <p class="warn" data-testid="dup-stopped">
          {tn(
            'Recherche arrêtée avant la fin : {n} groupe trouvé jusque-là. Relancez la recherche pour comparer les autres fichiers.',
            'Recherche arrêtée avant la fin : {n} groupes trouvés jusque-là. Relancez la recherche pour comparer les autres fichiers.',
            all.length,
          )}{' '}
          <button
            type="button"
            class="btn small"
            data-testid="dup-find-again"
            disabled={tools.running || blocked}
            onClick={find}
          >
            {t('Relancer la recherche')}
          </button>
        </p>
      )}
      {all && groups.length === 0 && (all.length > 0 || !stopped) && (
        <p class="good" data-testid="dup-summary">
          {all.length > 0 ? t('Tous les groupes ont été traités.') : t('Aucun doublon trouvé.')}
        </p>
      )}
      {groups.length > 0 && (
        <div class="dup-result">
          <p data-testid="dup-summary">
            {t('{groups}, {size} récupérables, {exact}.', {
              groups: tn('{n} groupe', '{n} groupes', summary.n),
              size: formatSize(summary.size),
              exact: tn('dont {n} copie strictement identique', 'dont {n} copies strictement identiques', summary.exact),
            })}
          </p>
          <div class="row field-row">
            {summary.exact > 0 && (
              <button
                type="button"
                class="btn"
                data-testid="dup-resolve-exact"
                disabled={tools.running}
                onClick={() => resolve(groups.filter((g) => g.group.identical))}
              >
                {tn('Écarter {n} copie exacte', 'Écarter les {n} copies exactes', summary.exact)}
              </button>
            )}
            <button
              type="button"
              class="btn"
              data-testid="dup-resolve-all"
              disabled={tools.running}
              onClick={() => resolve(groups)}
            >
              {t('Écarter tous les doublons (garder les copies cochées)')}
            </button>
          </div>
          <p class="hint" data-testid="dup-legend">
            {t(
              "Rien n'est supprimé : pour chaque photo, la copie cochée reste à sa place, les autres sont déplacées dans le dossier « _doublons » de votre sauvegarde. Vous pourrez les vérifier, puis les effacer vous-même. « Copies exactes » : fichiers identiques octet pour octet, sans risque. « Versions différentes » : même photo mais fichiers différents (taille, format) ; utilisez « Voir » pour comparer avant de choisir.",
            )}
            {groups.some((g) => g.group.uncompared) &&
              ` ${t(
                "« Comparaison non terminée » : la recherche a été arrêtée avant d'avoir comparé ces fichiers en entier ; ils ne comptent pas parmi les copies exactes. Relancez la recherche pour les comparer.",
              )}`}
          </p>
          <ul class="dup-list">
            {groups.slice(0, GROUP_LIMIT).map((g) => (
              <DuplicateGroupRow
                key={g.index}
                g={g}
                kept={keptIndex(g, choices)}
                running={tools.running}
                choose={(file) => setChoices((prev) => new Map(prev).set(g.index, file))}
                resolve={() => resolve([g])}
                reveal={reveal}
              />
            ))}
            {groups.length > GROUP_LIMIT && (
              <li class="secondary">
                {tn(
                  '… et {n} autre groupe (rangé par « Écarter tous les doublons »).',
                  '… et {n} autres groupes (rangés par « Écarter tous les doublons »).',
                  groups.length - GROUP_LIMIT,
                )}
              </li>
            )}
          </ul>
        </div>
      )}
      <ToolProgress status={tools.status} name="duplicates_resolve" />
      {outcome && outcome !== findOver && !outcome.error && (
        <p class={resolveStop ? 'warn' : 'good'} data-testid="dup-resolved">
          {resolveStop &&
            `${t('Arrêté avant la fin : {reached} sur {total} ; les autres restent proposés.', {
              reached: tn('{n} groupe traité', '{n} groupes traités', resolveStop.reached),
              total: formatNumber(resolveStop.total),
            })} `}
          {tn('{n} copie déplacée dans _doublons ({size})', '{n} copies déplacées dans _doublons ({size})', field(outcome, 'moved'), {
            size: formatSize(field(outcome, 'bytes')),
          })}
          {field(outcome, 'relocated') > 0 &&
            tn(
              ', {n} copie gardée remise à sa place datée',
              ', {n} copies gardées remises à leur place datée',
              field(outcome, 'relocated'),
            )}
          {`. ${t("Relancez la recherche pour voir l'état à jour.")}`}
          {field(outcome, 'skipped') > 0 &&
            ` ${tn(
              "{n} fichier laissé tel quel : ce n'est plus celui que la recherche a vu.",
              "{n} fichiers laissés tels quels : ce ne sont plus ceux que la recherche a vus.",
              field(outcome, 'skipped'),
            )}`}
        </p>
      )}
    </section>
  );
}

function ThumbsCard(props: {
  tools: ToolFollower;
  start: (name: string, args?: unknown) => void;
  ffmpeg: boolean | null;
  count: ThumbCount | null;
  countError: string;
  blocked: boolean;
  /** No backup folder: there is nothing to count. */
  noFolder: boolean;
  /** The count failed because the settings cannot be read, which the section's banner says. */
  countUnread: boolean;
  reveal: Reveal;
}) {
  const { tools, start, ffmpeg, count, countError, blocked, noFolder, reveal } = props;
  const made = tools.results.thumbs_missing;
  const installed = tools.results.ffmpeg_install;
  // FFmpeg's installation refused or failed: said beside its button, which then tries again. One the
  // user cancelled is no failure: the card stays as before it, with a plain word that it was cancelled.
  const [installRefused, setInstallRefused] = useState('');
  const installCancelled = installed?.cancelled === true;
  const installFailure = installRefused || (installCancelled ? '' : installed?.error) || '';
  const installFfmpeg = () => {
    setInstallRefused('');
    tools.start('ffmpeg_install').catch((e) => setInstallRefused(errorText(e)));
  };
  const missing = count ? count.photos + count.videos : null;
  const failed = made && !made.error ? field(made, 'failed') : 0;
  const madeStop = made && !made.error ? stopPoint(made.result) : null;
  const failures = made && !made.error ? asThumbFailures(made.result) : [];
  return (
    <section class="card" data-testid="card-thumbs">
      <h2 class="card-title">{t('Vignettes')}</h2>
      <p class="hint" data-testid="thumbs-ffmpeg">
        {ffmpeg === true
          ? t('Crée les vignettes qui manquent, pour les photos et les vidéos (FFmpeg est installé).')
          : ffmpeg === null
            ? t('Crée les vignettes qui manquent, pour les photos et les vidéos. Recherche de FFmpeg…')
            : t("Crée les vignettes qui manquent pour les photos. Pour les vidéos, il faut FFmpeg, qui n'est pas installé.")}
      </p>
      {!noFolder && !props.countUnread && (
        <p data-testid="thumbs-count" class={countError ? 'error' : count && missing === 0 ? 'good' : undefined}>
          {countError
            ? countError
            : !count
            ? t('Comptage des vignettes manquantes…')
            : missing === 0
              ? tn('Toutes les vignettes sont là ({n} fichier).', 'Toutes les vignettes sont là ({n} fichiers).', count.files)
              : t('Vignettes manquantes : {photos} et {videos}, sur {files}.', {
                  photos: tn('{n} photo', '{n} photos', count.photos),
                  videos: tn('{n} vidéo', '{n} vidéos', count.videos),
                  files: tn('{n} fichier', '{n} fichiers', count.files),
                }) + (count.videos > 0 && ffmpeg === false ? ` ${t('Les vidéos attendront FFmpeg.')}` : '')}
        </p>
      )}
      <div class="row field-row">
        <button
          type="button"
          class="btn primary"
          data-testid="thumbs-create"
          disabled={tools.running || blocked || missing === 0}
          onClick={() => start('thumbs_missing')}
        >
          {t('Créer les vignettes manquantes')}
        </button>
        {ffmpeg === false && (
          <button
            type="button"
            class="btn"
            data-testid="ffmpeg-install"
            disabled={tools.running}
            onClick={installFfmpeg}
          >
            {installFailure ? t("Réessayer l'installation de FFmpeg") : t('Installer FFmpeg (vignettes vidéo)')}
          </button>
        )}
      </div>
      {installFailure && (
        <p class="error ffmpeg-error" data-testid="ffmpeg-error">
          {installFailure}
        </p>
      )}
      {installCancelled && !installFailure && (
        <p class="hint" data-testid="ffmpeg-cancelled">
          {t('Installation de FFmpeg annulée.')}
        </p>
      )}
      <ToolProgress status={tools.status} name="thumbs_missing" />
      {!installCancelled && <ToolProgress status={tools.status} name="ffmpeg_install" onStop={tools.stop} />}
      {made && !made.error && (
        <p class={failed > 0 || madeStop ? 'warn' : 'good'} data-testid="thumbs-made">
          {madeStop
            ? madeStop.listingStopped
              ? t('Création arrêtée avant la fin, pendant la liste des fichiers ({created}, {failed}).', {
                  created: tn('{n} vignette créée', '{n} vignettes créées', field(made, 'created')),
                  failed: tn('{n} échec', '{n} échecs', failed),
                })
              : t('Création arrêtée avant la fin : {reached} sur {total} ({created}, {failed}).', {
                  reached: tn('{n} vignette manquante traitée', '{n} vignettes manquantes traitées', madeStop.reached),
                  total: formatNumber(madeStop.total),
                  created: tn('{n} créée', '{n} créées', field(made, 'created')),
                  failed: tn('{n} échec', '{n} échecs', failed),
                })
            : t('{created} sur {files}, {failed}.', {
                created: tn('{n} vignette créée', '{n} vignettes créées', field(made, 'created')),
                files: tn('{n} fichier', '{n} fichiers', field(made, 'files')),
                failed: tn('{n} échec', '{n} échecs', failed),
              })}
        </p>
      )}
      {failed > 0 && (
        <div class="thumb-failures" data-testid="thumbs-failures">
          <p class="hint">
            {t('Ces fichiers sont peut-être abîmés : cliquez sur un nom pour le voir dans son dossier, ou lancez « Vérifier » plus haut.')}
          </p>
          <ul class="issue-list">
            {failures.map((f, i) => (
              <li key={`${i}:${f.path}`} class="issue-row">
                <button type="button" class="link" title={f.path} onClick={() => reveal(f.path)}>
                  {f.path}
                </button>
                <span class="secondary">{f.error}</span>
              </li>
            ))}
            {failed > failures.length && (
              <li class="issue-row secondary">
                {failures.length > 0
                  ? tn('… et {n} autre', '… et {n} autres', failed - failures.length)
                  : t('Les fichiers en échec sont nommés dans le journal, en bas de la page.')}
              </li>
            )}
          </ul>
        </div>
      )}
      {installed && !installed.error && (
        <p class="good">{t('FFmpeg installé ({path}).', { path: text(installed, 'path') })}</p>
      )}
    </section>
  );
}

function IndexCard(props: {
  tools: ToolFollower;
  start: (name: string, args?: unknown) => void;
  onError: (text: string) => void;
  blocked: boolean;
}) {
  const { tools, start, onError, blocked } = props;
  const [resetText, setResetText] = useState('');
  const added = tools.results.index_existing;
  const addStop = added && !added.error ? stopPoint(added.result) : null;

  const reset = async () => {
    if (
      !confirmBox(
        t(
          "Remettre l'index à zéro ? Les photos manquantes dans votre dossier seront de nouveau copiées au prochain import ou à la prochaine Synchronisation, qui sera longue.",
        ),
      )
    )
      return;
    let answer: unknown;
    try {
      answer = await invoke('reset_index');
    } catch (e) {
      onError(errorText(e));
      return;
    }
    setResetText(typeof answer === 'string' ? answer : '');
    start('index_existing');
  };

  return (
    <section class="card" data-testid="card-index">
      <h2 class="card-title">{t('Index des photos déjà sauvegardées')}</h2>
      <p class="hint">
        {t(
          "L'index est la liste de tout ce qui est déjà dans votre sauvegarde. Grâce à lui, la Synchronisation et les imports ne copient jamais deux fois la même photo, même si vous l'avez renommée ou déplacée. Il se tient à jour tout seul : les deux boutons ci-dessous ne servent que dans des cas particuliers.",
        )}
      </p>
      <p class="hint">
        <strong>{t('Vous avez copié des photos à la main dans le dossier ?')}</strong>{' '}
        {t(
          "L'application ne les connaît pas encore, et un import pourrait les recopier. « Ajouter les photos copiées à la main » les fait entrer dans l'index.",
        )}
      </p>
      <p class="hint">
        <strong>{t('Vous avez supprimé des photos de la sauvegarde et voulez les récupérer ?')}</strong>{' '}
        {t(
          "L'index se souvient qu'elles ont déjà été téléchargées et les ignore. « Remettre l'index à zéro » lui fait tout oublier, puis y ajoute aussitôt les photos encore présentes dans votre dossier : seules les photos manquantes seront de nouveau copiées. La Synchronisation suivante sera longue, car elle retélécharge chaque photo pour la comparer. L'ancien index est gardé en copie.",
        )}
      </p>
      <div class="row field-row">
        <button
          type="button"
          class="btn primary"
          data-testid="index-add"
          disabled={tools.running || blocked}
          onClick={() => start('index_existing')}
        >
          {t('Ajouter les photos copiées à la main')}
        </button>
        <button
          type="button"
          class="btn"
          data-testid="index-reset"
          disabled={tools.running || blocked}
          onClick={() => void reset()}
        >
          {t("Remettre l'index à zéro")}
        </button>
      </div>
      <ToolProgress status={tools.status} name="index_existing" />
      {added && !added.error && (
        <p class={addStop ? 'warn' : 'good'} data-testid="index-added">
          {addStop
            ? addStop.listingStopped
              ? t("Ajout arrêté avant la fin, pendant la liste des fichiers : {added} à l'index.", {
                  added: tn('{n} photo ajoutée', '{n} photos ajoutées', field(added, 'added')),
                })
              : t("Ajout arrêté avant la fin : {reached} sur {total}, {added} à l'index.", {
                  reached: tn('{n} fichier lu', '{n} fichiers lus', addStop.reached),
                  total: formatNumber(addStop.total),
                  added: tn('{n} photo ajoutée', '{n} photos ajoutées', field(added, 'added')),
                })
            : t("{added} à l'index, sur {files} ; les autres y étaient déjà.", {
                added: tn('{n} photo ajoutée', '{n} photos ajoutées', field(added, 'added')),
                files: tn('{n} fichier', '{n} fichiers', field(added, 'files')),
              })}
        </p>
      )}
      {resetText && <p class="good">{resetText}</p>}
    </section>
  );
}

/** `folderMissing`: the backup folder is set but cannot be read (an unplugged drive); the tools that work
 * on it cannot run and are disabled, FFmpeg's installation stays available. Without a backup folder the
 * same tools are disabled and the view offers to choose one. `folderKnown` false: whether the folder
 * reads is not known yet, and the same tools wait, disabled. `startOnShow`: a tool that another view
 * asked this one to start (the Backup banner's check); it is started once the view follows the tools'
 * events, so that its outcome is shown however fast it ends, and a refusal is shown like that of its button. */
export function ToolsView(props: {
  folderMissing?: boolean;
  folderKnown?: boolean;
  startOnShow?: string;
  onRefresh?: () => void;
  /** Why the settings could not be read, as the section's banner says it ('' when read, null until known). */
  settingsUnread?: string | null;
}) {
  const folder = useBackupFolder();
  const noFolder = folder === '';
  // Until the folder and whether it reads are known, a start could only be refused: the buttons wait,
  // and a wait that lasts (a network share gone stale) is said beside them.
  const reading = folder === null || props.folderKnown === false;
  const blocked = props.folderMissing === true || noFolder || reading;
  const longRead = useLongWait(reading && props.folderMissing !== true && !noFolder);
  // Declared before the start below: its listeners are in place when the start is sent.
  const tools = useToolFollower();
  const [error, setError] = useState('');
  const start = (name: string, args?: unknown) => {
    setError('');
    tools.start(name, args).catch((e) => setError(errorText(e)));
  };
  const reveal: Reveal = (key, open) => {
    setError('');
    revealKey(key, open).catch((e) => setError(errorText(e)));
  };
  // Once, when the view is built (every visit builds it anew).
  useEffect(() => {
    if (props.startOnShow) start(props.startOnShow);
  }, []);
  const [ffmpeg, setFfmpeg] = useState<boolean | null>(null);
  const [count, setCount] = useState<ThumbCount | null>(null);
  // The count's refusal (no backup folder, or an unplugged drive), shown in its place.
  const [countError, setCountError] = useState('');

  // FFmpeg is asked again whenever an installation's outcome appears or is forgotten.
  const installMark = tools.results.ffmpeg_install;
  useEffect(() => {
    setFfmpeg(null);
    return followFfmpeg(setFfmpeg, () => setFfmpeg(false));
  }, [installMark]);

  // The count is unknown until answered, and asked again when the thumbnail tool starts and ends, after
  // a repair or a set-aside (which may make thumbnails or move files out of the count), and when a
  // backup folder is chosen. Without one there is nothing to count.
  const thumbsMark = tools.results.thumbs_missing;
  const applyMark = tools.results.integrity_apply;
  const resolveMark = tools.results.duplicates_resolve;
  useEffect(() => {
    let live = true;
    setCount(null);
    setCountError('');
    if (noFolder) return;
    invoke('thumbs_missing_count').then(
      (answer) => live && setCount(asThumbCount(answer)),
      (e) => live && setCountError(errorText(e)),
    );
    return () => {
      live = false;
    };
  }, [thumbsMark, applyMark, resolveMark, noFolder]);

  // A tool that changed the backup (or dated its check) ends: the banner above reads its counts again.
  const onRefresh = useRef(props.onRefresh);
  onRefresh.current = props.onRefresh;
  const checkMark = tools.results.integrity_check;
  const refreshOn = (mark: ToolDone | undefined) => {
    if (mark) onRefresh.current?.();
  };
  useEffect(() => refreshOn(checkMark), [checkMark]);
  useEffect(() => refreshOn(applyMark), [applyMark]);
  useEffect(() => refreshOn(resolveMark), [resolveMark]);

  return (
    <div class="tools-view" data-testid="tools-view">
      {error && (
        <p class="error tools-error" data-testid="tools-error">
          {error}
        </p>
      )}
      {noFolder && (
        <section class="card">
          <ChooseBackupFolder />
        </section>
      )}
      <IntegrityCard tools={tools} start={start} blocked={blocked} longRead={longRead} reveal={reveal} />
      <DuplicatesCard tools={tools} start={start} blocked={blocked} reveal={reveal} />
      <ThumbsCard
        tools={tools}
        start={start}
        ffmpeg={ffmpeg}
        count={count}
        countError={props.settingsUnread === null ? '' : countError}
        blocked={blocked}
        noFolder={noFolder}
        countUnread={countError !== '' && countError === props.settingsUnread}
        reveal={reveal}
      />
      <IndexCard tools={tools} start={start} onError={setError} blocked={blocked} />
      {tools.log.length > 0 && <LogPanel lines={tools.log} />}
    </div>
  );
}
