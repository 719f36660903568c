// The second drive: how much of the backup its mirror folder holds up to date, the choice of that
// folder, the copy with its progress and result, and the automatic copy after each backup.

import type { ComponentChildren } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { formatDateTime, formatNumber, formatSize } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { ChooseBackupFolder } from '../../parts/BackupFolderChoice';
import { errorText, revealPath } from '../../parts/commands';
import { chooseFolder } from '../../parts/dialogs';
import { useLive, useRounds } from '../../parts/live';
import { LogPanel } from '../../parts/LogPanel';
import { useLongWait } from '../../parts/longWait';
import { ProgressBar } from '../../parts/ProgressBar';
import { onBackupFolderChange, readSettings, updateSettings } from '../../parts/settings';
import { StopButton } from '../../parts/StopButton';
import { showsToolProgress, toolStatusLine } from '../../parts/ToolProgress';
import { useToolFollower } from '../../parts/toolFollower';
import { invoke } from '../../platform/bridge';
import {
  asMirrorResult,
  asMirrorStatus,
  percentText,
  toCopy,
  tooLittleSpace,
  upToDatePercent,
  type MirrorResult,
  type MirrorStatus,
} from './mirror';

interface MirrorSettings {
  downloadDir: string;
  mirrorDir: string;
  mirrorAuto: boolean;
  lastMirrorAt: string;
  lastMirrorCopied: number;
  lastMirrorFailed: number;
}

function asSettings(s: Record<string, unknown>): MirrorSettings {
  const text = (k: string) => (typeof s[k] === 'string' ? (s[k] as string) : '');
  const n = (k: string) => (typeof s[k] === 'number' ? (s[k] as number) : 0);
  return {
    downloadDir: text('downloadDir'),
    mirrorDir: text('mirrorDir'),
    mirrorAuto: s.mirrorAuto === true,
    lastMirrorAt: text('lastMirrorAt'),
    lastMirrorCopied: n('lastMirrorCopied'),
    lastMirrorFailed: n('lastMirrorFailed'),
  };
}

function resultValues(r: MirrorResult) {
  return {
    copied: tn('{n} copié', '{n} copiés', r.copied),
    size: formatSize(r.bytes),
    skipped: formatNumber(r.skipped),
    failed: tn('{n} échec', '{n} échecs', r.failed),
  };
}

/** `steady`: a fact whose text a copy changes keeps two lines, so that the card does not change height
 * (and the buttons below it do not move) when the status read after a copy comes. */
function Fact(props: { label: string; children: ComponentChildren; tone?: string; id: string; steady?: boolean }) {
  return (
    <div class={props.steady ? 'mirror-fact steady' : 'mirror-fact'} data-testid={`mirror-fact-${props.id}`}>
      <dt>{props.label}</dt>
      <dd class={props.tone}>{props.children}</dd>
    </div>
  );
}

function LastCopy(props: { settings: MirrorSettings; steady?: boolean }) {
  const { settings } = props;
  return (
    <Fact id="last" label={t('Dernière copie complète')} steady={props.steady}>
      {settings.lastMirrorAt
        ? t('{d} : {copied}, {failed}', {
            d: formatDateTime(settings.lastMirrorAt),
            copied: tn('{n} fichier copié', '{n} fichiers copiés', settings.lastMirrorCopied),
            failed: tn('{n} échec', '{n} échecs', settings.lastMirrorFailed),
          })
        : t('Aucune enregistrée')}
    </Fact>
  );
}

function ConnectedStatus(props: { status: MirrorStatus; settings: MirrorSettings }) {
  const { status: s, settings } = props;
  const todo = toCopy(s);
  const pct = upToDatePercent(s.upToDate, s.files);
  const short = tooLittleSpace(s);
  return (
    <div class="mirror-status">
      <p class="mirror-headline">
        <span class={`mirror-percent ${todo > 0 ? 'todo' : 'good'}`} data-testid="mirror-percent">
          {percentText(pct)}
        </span>{' '}
        <span data-testid="mirror-headline">
          {todo > 0 ? t('de la sauvegarde est copiée sur le second disque') : t('Tout est copié sur le second disque.')}
        </span>
      </p>
      <ProgressBar done={pct} total={100} />
      <dl class="mirror-facts">
        {/* The mirror copies the thumbnails too: its counts are not the photos and videos of the other
            screens, and the text says so. */}
        <Fact id="uptodate" label={t('À jour sur le miroir')} steady>
          {tn(
            '{n} fichier sur {total}, vignettes comprises ({size} sur {totalSize})',
            '{n} fichiers sur {total}, vignettes comprises ({size} sur {totalSize})',
            s.upToDate,
            {
              total: formatNumber(s.files),
              size: formatSize(s.upToDateBytes),
              totalSize: formatSize(s.bytes),
            },
          )}
        </Fact>
        <Fact id="todo" label={t('Reste à copier')} tone={todo > 0 ? 'warn' : undefined} steady>
          {todo > 0
            ? t('{files} ({size}) : {missing}, {changed}', {
                files: tn('{n} fichier', '{n} fichiers', todo),
                size: formatSize(s.todoBytes),
                missing: tn('{n} absent du miroir', '{n} absents du miroir', s.missing),
                changed: tn('{n} modifié depuis la dernière copie', '{n} modifiés depuis la dernière copie', s.changed),
              })
            : t('Rien')}
        </Fact>
        <LastCopy settings={settings} steady />
        <Fact id="auto" label={t('Copie automatique')}>
          {settings.mirrorAuto ? t('Après chaque sauvegarde réussie') : t('Désactivée')}
        </Fact>
        {s.free !== null && (
          <Fact id="free" label={t('Place libre sur ce disque')} tone={short ? 'warn' : undefined}>
            {s.capacity !== null
              ? t('{free} sur {cap}', { free: formatSize(s.free), cap: formatSize(s.capacity) })
              : formatSize(s.free)}
          </Fact>
        )}
        {s.onlyOnMirror > 0 && (
          <Fact id="only" label={t('Seulement sur le miroir')}>
            {tn(
              "{n} fichier qui n'est plus dans la sauvegarde (rien n'est jamais supprimé du miroir)",
              "{n} fichiers qui ne sont plus dans la sauvegarde (rien n'est jamais supprimé du miroir)",
              s.onlyOnMirror,
            )}
          </Fact>
        )}
      </dl>
      {short && (
        <p class="warn" data-testid="mirror-space">
          {t('Pas assez de place sur le second disque pour tout copier.')}
        </p>
      )}
    </div>
  );
}

/**
 * `folderMissing`: the section's last coverage found the backup folder unreadable (an unplugged drive);
 * `folderKnown` false: that coverage has not answered yet.
 * `onRefresh`: called with each refresh after the first, so the section's banner is read again with the
 * card (the section reads it when the view is shown).
 */
export function MirrorView(props: {
  folderMissing?: boolean;
  folderKnown?: boolean;
  onRefresh?: () => void;
  settingsUnread?: string | null;
}) {
  const tools = useToolFollower();
  const [settings, setSettings] = useState<MirrorSettings | null>(null);
  const [status, setStatus] = useState<MirrorStatus | null>(null);
  const [loading, setLoading] = useState(false);
  const [statusError, setStatusError] = useState('');
  const [viewError, setError] = useState('');
  const live = useLive();
  // Only the latest refresh may set the status.
  const newRound = useRounds(live);

  const refresh = async (withBanner = true) => {
    if (withBanner) props.onRefresh?.();
    const current = newRound();
    let s: MirrorSettings;
    try {
      s = asSettings(await readSettings());
    } catch (e) {
      // Said in the view's error line; what was read before stays below it.
      if (current()) setError(errorText(e));
      return;
    }
    if (!current()) return;
    setError('');
    setSettings(s);
    if (!s.mirrorDir || !s.downloadDir) {
      setStatus(null);
      return;
    }
    setLoading(true);
    setStatusError('');
    try {
      const answer = asMirrorStatus(await invoke('mirror_status'));
      if (current()) setStatus(answer);
    } catch (e) {
      if (current()) {
        setStatusError(errorText(e));
        setStatus(null);
      }
    } finally {
      if (current()) setLoading(false);
    }
  };

  // Shown, and once at the end of every copy (the automatic ones included); a start, which forgets the
  // last outcome, reads nothing.
  const done = tools.results.mirror;
  useEffect(() => {
    void refresh(false);
    // A backup folder chosen on the page (the prompt of the status card): its state is compared.
    return onBackupFolderChange(() => void refresh(false));
  }, []);
  useEffect(() => {
    if (done) void refresh();
  }, [done]);

  const choose = async () => {
    const dir = await chooseFolder(settings?.mirrorDir).catch(() => null);
    if (!dir) return;
    try {
      setSettings(asSettings(await updateSettings({ mirrorDir: dir })));
    } catch {
      return; // the previous folder stays on screen
    }
    void refresh();
  };

  const switchAuto = async (on: boolean) => {
    try {
      setSettings(asSettings(await updateSettings({ mirrorAuto: on })));
    } catch {
      // the previous value stays on screen
    }
  };

  // A start forgets the last copy's outcome, and the page, scrolled to its end, would pull the card's
  // buttons down by its height: the outcome's place keeps that height until the new outcome comes.
  const outcomeBox = useRef<HTMLDivElement>(null);
  const [heldHeight, setHeldHeight] = useState<number | null>(null);
  useEffect(() => {
    if (done) setHeldHeight(null);
  }, [done]);
  const copyNow = () => {
    setError('');
    setHeldHeight(outcomeBox.current?.offsetHeight ?? null);
    tools.start('mirror').catch((e) => {
      setHeldHeight(null);
      setError(errorText(e));
    });
  };

  // The first comparison, or the section's coverage, still on its way: a copy waits for it, and a wait
  // that lasts (a network share gone stale answers nothing) is said beside the copy's button.
  const comparing = status === null && statusError === '' && loading;
  const bothSet = settings !== null && settings.mirrorDir !== '' && settings.downloadDir !== '';
  const longRead = useLongWait(
    bothSet && props.folderMissing !== true && (props.folderKnown === false || comparing),
  );

  // Unread settings are said once, by the section's banner (an error waits until it knows).
  const error = props.settingsUnread === null || viewError === props.settingsUnread ? '' : viewError;
  if (!settings)
    return error ? (
      <div class="mirror-view" data-testid="mirror-view">
        <p class="error" data-testid="mirror-error">
          {error}
        </p>
      </div>
    ) : null;
  const both = settings.mirrorDir !== '' && settings.downloadDir !== '';
  const mirrorRuns = tools.running && tools.status?.name === 'mirror';
  // Unplugged, the drive can take no copy, and the last run's outcome no longer tells its state: only
  // the date of the last complete copy is shown.
  const unplugged = status !== null && !status.connected;
  // Without a status (the backup folder cannot be read: the status is refused, or the coverage found
  // it missing) nothing can be copied either, and a past run's bar would read as a copy under way.
  const noBackup = status === null && (statusError !== '' || props.folderMissing === true);
  // Until the first comparison and the section's coverage tell whether both folders read, a copy waits.
  const unknown = props.folderKnown === false || comparing;
  const cannotCopy = unplugged || noBackup;
  const result = done && !done.error && !cannotCopy ? asMirrorResult(done.result) : null;

  let card;
  if (!settings.mirrorDir)
    card = (
      <p data-testid="mirror-state">
        {t('Aucun dossier miroir choisi. Choisissez ci-dessous un dossier sur un disque externe ou un NAS.')}
      </p>
    );
  else if (!settings.downloadDir)
    card = (
      <div data-testid="mirror-state">
        <ChooseBackupFolder />
      </div>
    );
  else if (loading && !status)
    card = <p data-testid="mirror-state">{t('Comparaison de la sauvegarde et du miroir…')}</p>;
  else if (statusError)
    card = (
      <p class="error" data-testid="mirror-state">
        {statusError}
      </p>
    );
  else if (status && !status.connected)
    card = (
      <div class="mirror-unplugged" data-testid="mirror-unplugged">
        <strong>{t('Disque non branché')}</strong>
        <p>
          {t(
            'Le dossier {dir} est introuvable. Branchez le disque (ou connectez le NAS) pour voir son état et le mettre à jour.',
            { dir: settings.mirrorDir },
          )}
        </p>
        <dl class="mirror-facts">
          <LastCopy settings={settings} />
        </dl>
      </div>
    );
  else if (status) card = <ConnectedStatus status={status} settings={settings} />;

  return (
    <div class="mirror-view" data-testid="mirror-view">
      {error && (
        <p class="error" data-testid="mirror-error">
          {error}
        </p>
      )}
      <section class="card" data-testid="card-mirror-status">
        <h2 class="card-title">{t('État du second disque')}</h2>
        {card}
        {both && (
          <div class="row field-row">
            {/* As wide under either label, so that nothing beside it moves while the status is read. */}
            <button
              type="button"
              class="btn btn-steady"
              data-testid="mirror-refresh"
              data-other-label={loading ? t('Actualiser') : t('Calcul…')}
              disabled={loading || tools.running}
              onClick={() => void refresh()}
            >
              <span>{loading ? t('Calcul…') : t('Actualiser')}</span>
            </button>
            {status?.connected && (
              <button
                type="button"
                class="btn"
                data-testid="mirror-open"
                onClick={() => revealPath(settings.mirrorDir)}
              >
                {t('Ouvrir le dossier miroir')}
              </button>
            )}
          </div>
        )}
      </section>
      <section class="card" data-testid="card-mirror">
        <h2 class="card-title">{t('Second disque (miroir)')}</h2>
        <p class="hint">
          {t(
            "Copie du dossier de sauvegarde sur un disque externe ou un NAS. Un fichier n'est recopié que s'il manque ou a changé ; rien n'est supprimé côté miroir. Les vignettes sont copiées, « _doublons » et « _corrompus » non.",
          )}
        </p>
        <div class="row field-row">
          <input
            type="text"
            class="path-field mirror-dir"
            data-testid="mirror-dir"
            readOnly
            value={settings.mirrorDir}
            placeholder={t('Aucun dossier miroir')}
          />
          <button
            type="button"
            class="btn"
            data-testid="mirror-choose"
            disabled={tools.running}
            onClick={() => void choose()}
          >
            {t('Choisir…')}
          </button>
          <button
            type="button"
            class="btn primary"
            data-testid="mirror-copy"
            disabled={tools.running || !both || cannotCopy || unknown}
            onClick={copyNow}
          >
            {t('Copier maintenant')}
          </button>
        </div>
        {longRead && (
          <p class="hint read-wait" data-testid="mirror-read-wait">
            {comparing
              ? t('Sauvegarde et miroir toujours en cours de lecture…')
              : t('Dossier de sauvegarde toujours en cours de lecture…')}
          </p>
        )}
        <label class="check">
          <input
            type="checkbox"
            data-testid="mirror-auto"
            checked={settings.mirrorAuto}
            onChange={(e) => void switchAuto((e.currentTarget as HTMLInputElement).checked)}
          />
          <span>{t('Recopier sur le miroir après chaque sauvegarde réussie')}</span>
        </label>
        {/* The stop stands at the block's left, never beside "Copier maintenant", which it would push
            aside under the pointer; once the copy ends its place stays, empty, so that the bar and its
            line do not move either. */}
        {showsToolProgress(tools.status, 'mirror') && (mirrorRuns || !cannotCopy) && (
          <div class="tool-progress" data-testid="mirror-progress">
            <div class={mirrorRuns ? 'row small-gap tool-steer' : 'row small-gap tool-steer mirror-steer-idle'}>
              {mirrorRuns ? (
                <StopButton class="btn small" testId="mirror-stop" onStop={() => void invoke('tool_stop').catch(() => undefined)}>
                  {t('Arrêter')}
                </StopButton>
              ) : (
                <button
                  type="button"
                  class="btn small"
                  data-testid="mirror-stop-place"
                  disabled
                  tabIndex={-1}
                  aria-hidden="true"
                >
                  {t('Arrêter')}
                </button>
              )}
            </div>
            <ProgressBar
              done={tools.status.done}
              total={tools.status.total}
              paused={tools.status.paused}
              status={toolStatusLine(tools.status)}
            />
          </div>
        )}
        <div
          class="mirror-outcome"
          ref={outcomeBox}
          style={heldHeight !== null ? { minHeight: `${heldHeight}px` } : undefined}
        >
          {result && (
            <p class={result.stopped ? 'warn' : 'good'} data-testid="mirror-result">
              {result.stopped
                ? t(
                    "Copie arrêtée : {copied} ({size}), {skipped} déjà à jour, {failed}. Le miroir n'est pas à jour.",
                    resultValues(result),
                  )
                : t('Miroir à jour : {copied} ({size}), {skipped} déjà à jour, {failed}.', resultValues(result))}
            </p>
          )}
          {done?.error && (
            <p class="error" data-testid="mirror-result-error">
              {done.error}
            </p>
          )}
        </div>
      </section>
      {tools.log.length > 0 && <LogPanel lines={tools.log} />}
    </div>
  );
}
