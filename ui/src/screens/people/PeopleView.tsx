// The People view: the face analysis (start, follow, pause, stop), the people it found as round face
// pictures, and the user's corrections: names, hidden people, merges, and faces taken out of a person.

import { useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatNumber } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { ChooseBackupFolder, FOLDER_UNREAD, SettingsUnread, useBackupFolderRead } from '../../parts/BackupFolderChoice';
import { confirmBox, errorText, useEvent } from '../../parts/commands';
import { useJobFollower } from '../../parts/jobFollower';
import { useLive, useRounds } from '../../parts/live';
import { num } from '../../parts/payload';
import { ProgressBar } from '../../parts/ProgressBar';
import { PauseLabel, StopButton } from '../../parts/StopButton';
import { invoke } from '../../platform/bridge';
import { KEY_FACES_FAST, readFacesFast, writeKey } from '../../platform/storage';
import {
  asFacesStatus,
  asPeopleData,
  isPersonNotFound,
  mergeIds,
  mergeKeeper,
  mergeQuestion,
  nextSpeedRef,
  photoCount,
  timeLeft,
  type FacesStatus,
  type PeopleData,
  type PersonSummary,
  type SpeedRef,
} from './model';
import { FaceCircle } from './FaceCircle';
import { NameField } from './NameField';
import { PersonFaces } from './PersonFaces';
import './people.css';

function AnalysisCard(props: {
  status: FacesStatus | null;
  /** The photos analysed: null until the first status answer or the people say it. */
  analyzed: number | null;
  /** The photos analysed without a thumbnail to read (no face was looked for in them). */
  noThumbnail: number;
  /** The backup folder: '' when none is chosen, null while not known. */
  folder: string | null;
  speed: SpeedRef | null;
  loading: boolean;
  /** A command on the people runs: the start waits for it. */
  busy: boolean;
  fast: boolean;
  /** The last detection ended with the faces index full. */
  full: boolean;
  /** The last detection was stopped while it listed the photos: it knows nothing of what is left. */
  listingStopped: boolean;
  /** The running detection was asked to stop and has not ended yet (the save of its index). */
  stopping: boolean;
  error: string;
  /** The settings could not be read: the core's text ('' until it is known); null when they were read. */
  settingsError: string | null;
  onFast: (on: boolean) => void;
  onStart: () => void;
  onPause: (paused: boolean) => void;
  onStop: () => void;
  onShowFound: () => void;
}) {
  const s = props.status;
  const analyzed = props.analyzed ?? 0;
  // The start button's label: the stop warnings name it as it reads. None until it is known whether
  // photos were analysed already; the button keeps the width of its longer label meanwhile.
  const firstLabel = t('Lancer la détection des visages');
  const againLabel = t('Analyser les nouvelles photos');
  const startLabel = props.analyzed === null ? '' : analyzed > 0 ? againLabel : firstLabel;
  let body;
  if (s?.running) {
    const left = timeLeft(props.speed, s, Date.now());
    const line =
      s.total > 0
        ? tn('{done} / {total} photo', '{done} / {total} photos', s.total, {
            done: formatNumber(s.done),
            total: formatNumber(s.total),
          })
        : s.status;
    body = (
      <div data-testid="faces-running">
        <p>
          <strong data-testid="faces-state">
            {props.stopping
              ? t('Arrêt en cours…')
              : s.paused
                ? t('Détection en pause')
                : t('Détection des visages en cours')}
          </strong>
        </p>
        <p class="hint">{t("Vous pouvez continuer à utiliser l'application.")}</p>
        <div class="row field-row">
          {/* Until the stopped detection has saved what it found and ended, neither button acts. */}
          <button
            type="button"
            class="btn"
            data-testid="faces-pause"
            disabled={props.stopping}
            onClick={() => props.onPause(!s.paused)}
          >
            <PauseLabel paused={s.paused} />
          </button>
          <StopButton testId="faces-stop" disabled={props.stopping} onStop={props.onStop}>
            {t('Arrêter')}
          </StopButton>
          <button
            type="button"
            class="btn"
            data-testid="faces-show-found"
            disabled={props.loading}
            onClick={props.onShowFound}
          >
            {props.loading ? t('Calcul…') : t('Voir les personnes déjà trouvées')}
          </button>
        </div>
        {/* Below the buttons: its status line, empty at first and then a line, never moves them. */}
        <div class="field-row">
          <ProgressBar done={s.done} total={s.total} paused={s.paused} status={left ? `${line} · ${left}` : line} />
        </div>
      </div>
    );
  } else {
    // The last scan of this run of the program ended with photos it set out to analyse left over: it was
    // stopped (or failed), and the photos analysed are not all of them.
    const cut = s && s.name === 'faces' && s.total > s.done && !props.full && !props.listingStopped ? s : null;
    body = (
      <div data-testid="faces-idle">
        {props.full && (
          // Relaunching would not go further: the card says why and what frees room.
          <p class="warn" data-testid="faces-full">
            {t(
              "L'index des visages est plein : la détection s'est arrêtée et n'analysera pas d'autres photos tant que de la place n'aura pas été libérée. Les visages déjà trouvés restent ci-dessous. Les photos qui ont quitté le dossier de sauvegarde (doublons mis de côté, fichiers supprimés) libèrent leur place à la prochaine détection, pourvu que le dossier se lise en entier et garde au moins la moitié des photos analysées. Sinon, effacez les données des visages (plus bas, « Données des visages ») puis relancez la détection : toutes les photos seront analysées de nouveau, et les noms donnés seront perdus.",
            )}
          </p>
        )}
        {props.listingStopped && !props.full && (
          // Stopped before the photos were all listed: how many are left is not known.
          <p class="warn" data-testid="faces-stopped">
            {t(
              "Détection arrêtée pendant la liste des photos. Cliquez « {button} » pour analyser les photos qui restent ; la détection reprend là où elle s'était arrêtée.",
              { button: startLabel },
            )}
          </p>
        )}
        {cut && (
          <p class="warn" data-testid="faces-stopped">
            {/* The photos analysed are counted once, in the line below (the whole index): this line
                counts those this run left to analyse. */}
            {tn(
              "Détection arrêtée avant la fin : {n} photo reste à analyser. Cliquez « {button} » pour l'analyser ; la détection reprend là où elle s'était arrêtée.",
              "Détection arrêtée avant la fin : {n} photos restent à analyser. Cliquez « {button} » pour les analyser ; la détection reprend là où elle s'était arrêtée.",
              cut.total - cut.done,
              { button: startLabel },
            )}
          </p>
        )}
        <p class="people-intro" data-testid="faces-intro">
          {props.analyzed === null
            ? null
            : analyzed > 0
            ? tn(
                '{n} photo analysée. Les nouvelles photos sont analysées quand vous relancez la détection.',
                '{n} photos analysées. Les nouvelles photos sont analysées quand vous relancez la détection.',
                analyzed,
              )
            : t(
                "Velmora cherche les visages dans vos photos et regroupe ceux d'une même personne. L'analyse tourne en arrière-plan ; vous pouvez la mettre en pause ou l'arrêter, elle reprend là où elle s'était arrêtée.",
              )}
        </p>
        {analyzed > 0 && props.noThumbnail > 0 && (
          // The analysis reads thumbnails: where there was none, no face was looked for.
          <p class="warn" data-testid="faces-no-thumbnail">
            {tn(
              "{n} photo analysée n'avait pas de vignette à lire : aucun visage n'y a été cherché. Créez les vignettes manquantes dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »), puis cliquez « {button} ».",
              "{n} photos analysées n'avaient pas de vignette à lire : aucun visage n'y a été cherché. Créez les vignettes manquantes dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »), puis cliquez « {button} ».",
              props.noThumbnail,
              { button: startLabel },
            )}
          </p>
        )}
        {props.folder === '' ? (
          // A detection would only be refused: the folder is chosen first.
          <div class="field-row">
            <ChooseBackupFolder />
          </div>
        ) : (
          <div class="row field-row">
            <button
              type="button"
              class="btn primary btn-steady"
              data-testid="faces-start"
              data-other-label={startLabel === againLabel ? firstLabel : againLabel}
              disabled={props.busy || props.folder === null || props.analyzed === null}
              onClick={props.onStart}
            >
              <span>{startLabel}</span>
            </button>
          </div>
        )}
        <label class="check">
          <input
            type="checkbox"
            data-testid="faces-fast"
            checked={props.fast}
            onChange={(e) => props.onFast((e.currentTarget as HTMLInputElement).checked)}
          />
          <span>{t('Rapide (utilise la moitié du processeur)')}</span>
        </label>
        {!props.fast && (
          <p class="hint small">
            {t("Par défaut, un seul cœur du processeur est utilisé : le PC reste fluide, l'analyse prend plus de temps.")}
          </p>
        )}
      </div>
    );
  }
  return (
    <section class="card" data-testid="faces-card">
      {props.settingsError !== null && (
        // Said as soon as the view is shown: every detection and every change of the people would only
        // be refused until Velmora starts again on readable settings.
        <SettingsUnread reason={props.settingsError} testId="people-settings-error" class="people-unread" />
      )}
      {body}
      {props.error && (
        <p class="error" data-testid="people-error">
          {props.error}
        </p>
      )}
    </section>
  );
}

/**
 * What became of a people file that could not be read for its content: before the next change, the file,
 * why, and that the change starts from no people keeping the file aside; after it, where the file went.
 */
function PeopleFileNote(props: { data: PeopleData }) {
  const { damagedFile, setAside } = props.data;
  if (!damagedFile && !setAside) return null;
  return (
    <section class="card people-file" data-testid="people-file">
      {damagedFile && (
        <div data-testid="people-file-damaged">
          <p class="warn">
            {t("Le fichier des personnes est endommagé et n'a pas pu être lu : {path}", { path: damagedFile.path })}
          </p>
          {damagedFile.reason !== '' && (
            <p class="secondary small" data-testid="people-file-reason">
              {damagedFile.reason}
            </p>
          )}
          <p class="hint">
            {t(
              "Les noms et les corrections qu'il contenait ne sont pas montrés. Votre prochaine modification repartira sans aucune personne enregistrée ; l'ancien fichier sera gardé à part, sous un autre nom, sans être effacé.",
            )}
          </p>
        </div>
      )}
      {setAside && (
        <p class="hint" data-testid="people-file-set-aside">
          {t("L'ancien fichier des personnes, endommagé, a été gardé à part sous le nom {path}.", { path: setAside })}
        </p>
      )}
    </section>
  );
}

function PersonCard(props: {
  person: PersonSummary;
  merging: boolean;
  selected: boolean;
  /** In merge mode, for a selected person with a name: whether the merge keeps that name. */
  keepsName: boolean | null;
  editing: boolean;
  /** A command on the people runs: the person's own actions wait for it. */
  busy: boolean;
  onFace: () => void;
  onEdit: () => void;
  onEditEnd: (typed: string | null) => void;
  onFix: () => void;
  onHide: () => void;
  onKeepName: () => void;
}) {
  const p = props.person;
  const classes = ['person-card'];
  if (p.hidden) classes.push('hidden-person');
  if (props.selected) classes.push('selected');
  return (
    <div class={classes.join(' ')} data-testid="person-card" data-id={p.id}>
      <button type="button" class="person-face" title={t('Voir ses photos')} onClick={props.onFace}>
        <FaceCircle face={p.cover} size={104} />
        {props.selected && <span class="person-badge">✓</span>}
      </button>
      <div class="person-name">
        {props.editing ? (
          <NameField name={p.name} onEnd={props.onEditEnd} />
        ) : (
          <a
            href="#"
            class={p.name ? 'person-name-link' : 'person-name-link secondary'}
            title={p.name || undefined}
            data-testid="person-name"
            aria-disabled={props.busy}
            onClick={(e) => {
              e.preventDefault();
              if (!props.busy) props.onEdit();
            }}
          >
            {p.name || t('Ajouter un nom')}
          </a>
        )}
      </div>
      <div class="person-count secondary">{photoCount(p.photos.length)}</div>
      {props.merging && props.keepsName !== null && (
        <div class="person-keep">
          {props.keepsName ? (
            <span class="person-kept" data-testid="person-kept">
              {t('Nom gardé')}
            </span>
          ) : (
            <a
              href="#"
              data-testid="person-keep"
              onClick={(e) => {
                e.preventDefault();
                props.onKeepName();
              }}
            >
              {t('Garder ce nom')}
            </a>
          )}
        </div>
      )}
      {!props.merging && (
        <div class="person-links">
          <a
            href="#"
            data-testid="person-fix"
            aria-disabled={props.busy}
            onClick={(e) => {
              e.preventDefault();
              if (!props.busy) props.onFix();
            }}
          >
            {t('Corriger')}
          </a>
          <a
            href="#"
            data-testid="person-hide"
            aria-disabled={props.busy}
            onClick={(e) => {
              e.preventDefault();
              if (!props.busy) props.onHide();
            }}
          >
            {p.hidden ? t('Afficher') : t('Masquer')}
          </a>
        </div>
      )}
    </div>
  );
}

export function PeopleView() {
  const frame = useFrame();
  // The folder, and why the settings could not be read (the core's text) when they could not.
  const { folder, unread: settingsReason } = useBackupFolderRead();
  const [fast, setFast] = useState(readFacesFast);
  const [data, setData] = useState<PeopleData | null>(null);
  // The number of photos analysed as `faces_status` told it, until the people data says it.
  const [statusAnalyzed, setStatusAnalyzed] = useState<number | null>(null);
  // The photos of the index analysed without a thumbnail to read, as the status or the last run told it.
  const [noThumbnail, setNoThumbnail] = useState(0);
  const [loading, setLoading] = useState(false);
  const [error, setError] = useState('');
  const [full, setFull] = useState(false);
  const [listingStopped, setListingStopped] = useState(false);
  // Set by the stop button until the run's done event: the core says so too from its next status.
  const [stopAsked, setStopAsked] = useState(false);
  const [speed, setSpeed] = useState<SpeedRef | null>(null);
  const [merging, setMerging] = useState(false);
  const [selected, setSelected] = useState<string[]>([]);
  // The selected person whose name the merge keeps, when the user chose one.
  const [keeperChoice, setKeeperChoice] = useState<string | null>(null);
  const [showHidden, setShowHidden] = useState(false);
  const [editing, setEditing] = useState<string | null>(null);
  const [fixing, setFixing] = useState<PersonSummary | null>(null);
  // A command of the wrapper below runs (until the people are loaded again): a second one would act on
  // ids that the first may have changed. The ref turns a second click away before the page redraws.
  const [busy, setBusy] = useState(false);
  const acting = useRef(false);
  const live = useLive();
  // Only the latest load of the people may set them.
  const newRound = useRounds(live);

  const loadPeople = async () => {
    const current = newRound();
    setLoading(true);
    try {
      const next = asPeopleData(await invoke('faces_people'));
      if (current()) {
        setData(next);
        // What the new list no longer holds can be neither selected nor edited.
        const ids = new Set(next.people.map((p) => p.id));
        setSelected((list) => list.filter((id) => ids.has(id)));
        setEditing((id) => (id !== null && ids.has(id) ? id : null));
      }
    } catch (e) {
      if (current()) setError(errorText(e));
    } finally {
      if (current()) setLoading(false);
    }
  };

  const job = useJobFollower<FacesStatus>({
    statusCommand: 'faces_status',
    progressEvent: 'faces-progress',
    doneEvent: 'faces-done',
    readStatus: (v) => {
      const status = asFacesStatus(v);
      if (status && status.full !== null && live.current) setFull(status.full);
      if (status && status.listingStopped !== null && live.current) setListingStopped(status.listingStopped);
      if (status && status.noThumbnail !== null && live.current) setNoThumbnail(status.noThumbnail);
      // The command's answer, read when the view is shown: load the people when an analysis exists
      // and none runs.
      if (status && status.analyzed !== null && live.current) {
        setStatusAnalyzed(status.analyzed);
        if (status.analyzed > 0 && !status.running) void loadPeople();
      }
      return status;
    },
    // A status that could not be read is said; the start stays usable under its first-run label (the core
    // analyses only what is new either way).
    onStatusError: (e) => {
      if (!live.current) return;
      setError(errorText(e));
      setStatusAnalyzed((known) => known ?? 0);
    },
    logLimit: 0,
    pauseCommand: 'faces_pause',
    stopCommand: 'faces_stop',
    onDone: (payload) => {
      setSpeed(null);
      setStopAsked(false);
      const done = payload as {
        analyzed?: unknown;
        error?: unknown;
        full?: unknown;
        listingStopped?: unknown;
        noThumbnail?: unknown;
      } | null;
      setListingStopped(done?.listingStopped === true);
      // A run that ended says how many photos of the index it left without a thumbnail to read.
      if (done && typeof done.analyzed === 'number') setNoThumbnail(num(done.noThumbnail));
      // An index that is full is the card's own text, not an error beside it.
      setFull(done?.full === true);
      const message = done?.error;
      if (done?.full !== true && typeof message === 'string' && message !== '') setError(message);
      void loadPeople();
    },
  });

  useEvent<unknown>('faces-progress', (payload) => {
    const status = Array.isArray(payload) ? asFacesStatus(payload[0]) : null;
    if (status) setSpeed((ref) => nextSpeedRef(ref, status, Date.now()));
  });

  /**
   * The one wrapper of the actions on people: the error cleared, the command, the people again. One at
   * a time. True when the command was sent and done; false when another one still ran or the command
   * failed (its error shown).
   */
  const change = async (command: () => Promise<unknown>): Promise<boolean> => {
    if (acting.current) return false;
    acting.current = true;
    setBusy(true);
    setError('');
    try {
      try {
        await command();
      } catch (e) {
        if (!live.current) return false;
        setError(errorText(e));
        // The grouping changed under the page: what it shows is out of date.
        if (isPersonNotFound(e)) void loadPeople();
        return false;
      }
      if (live.current) await loadPeople();
      return true;
    } finally {
      acting.current = false;
      if (live.current) setBusy(false);
    }
  };

  const steer = (step: Promise<void>) =>
    step.catch((e) => {
      if (live.current) setError(errorText(e));
    });

  const start = () =>
    change(async () => {
      setSpeed(null);
      setStopAsked(false);
      await invoke('faces_start', { fast });
      await job.refresh();
    });

  const switchFast = (on: boolean) => {
    setFast(on);
    writeKey(KEY_FACES_FAST, on ? '1' : '0');
  };

  const clearFaces = async () => {
    if (!confirmBox(t('Effacer toutes les données des visages (empreintes et noms) ?'))) return;
    setError('');
    try {
      await invoke('faces_clear');
    } catch (e) {
      if (live.current) setError(errorText(e));
      return;
    }
    if (!live.current) return;
    newRound(); // a load in flight would bring the erased people back
    setLoading(false);
    setData(null);
    setStatusAnalyzed(0);
    setNoThumbnail(0);
    setFull(false);
    setListingStopped(false);
    leaveMerge();
    setEditing(null);
  };

  const leaveMerge = () => {
    setMerging(false);
    setSelected([]);
    setKeeperChoice(null);
  };

  const merge = async () => {
    const all = data?.people ?? [];
    const ids = mergeIds(selected, all, mergeKeeper(selected, all, keeperChoice));
    const chosen = ids.map((id) => all.find((p) => p.id === id)).filter((p): p is PersonSummary => !!p);
    const question = mergeQuestion(chosen);
    if (question !== null && !confirmBox(question)) return;
    // A refused merge keeps the choice on screen, so the user can mend it and try again.
    if (!(await change(() => invoke('faces_merge', { ids }))) || !live.current) return;
    leaveMerge();
  };

  const endEdit = (person: PersonSummary, typed: string | null) => {
    setEditing(null);
    if (typed !== null) void change(() => invoke('faces_rename', { id: person.id, name: typed }));
  };

  if (fixing) {
    return (
      <div class="people-view" data-testid="people-view">
        <PersonFaces
          id={fixing.id}
          name={fixing.name}
          onBack={() => {
            setFixing(null);
            void loadPeople();
          }}
          onShowPhotos={(paths) => frame.showGalleryPaths(paths, fixing.name)}
        />
      </div>
    );
  }

  const people = data?.people ?? [];
  const analyzedKnown = data ? data.analyzed : statusAnalyzed;
  const analyzed = analyzedKnown ?? 0;
  const running = job.running;
  // The stop takes a while to end (the save of a large index): asked here, or told by the core when the
  // view is shown again meanwhile.
  const stopping = running && (stopAsked || job.status?.stopping === true);
  const hiddenIds = new Set(people.filter((p) => p.hidden).map((p) => p.id));
  const hiddenCount = hiddenIds.size;
  const shown = people.filter((p) => showHidden || !p.hidden);
  const keeper = merging ? mergeKeeper(selected, people, keeperChoice) : null;

  return (
    <div class="people-view" data-testid="people-view">
      <h1 class="page-title">{t('Personnes')}</h1>
      <p class="hint people-privacy">{t("Les visages sont reconnus sur ce PC. Aucune photo ni aucun visage n'est envoyé.")}</p>
      <AnalysisCard
        status={job.status}
        analyzed={analyzedKnown}
        noThumbnail={noThumbnail}
        folder={folder}
        speed={speed}
        loading={loading}
        busy={busy}
        fast={fast}
        full={full}
        listingStopped={listingStopped}
        stopping={stopping}
        error={error}
        settingsError={folder === FOLDER_UNREAD ? settingsReason : null}
        onFast={switchFast}
        onStart={() => void start()}
        onPause={(paused) => void steer(job.pause(paused))}
        onStop={() => {
          setStopAsked(true);
          void job.stop().catch((e) => {
            if (!live.current) return;
            setStopAsked(false);
            setError(errorText(e));
          });
        }}
        onShowFound={() => void loadPeople()}
      />
      {data && <PeopleFileNote data={data} />}
      {people.length > 0 && (
        <div class="row people-bar">
          {merging ? (
            <>
              <button
                type="button"
                class="btn primary"
                data-testid="merge-confirm"
                disabled={selected.length < 2 || busy}
                onClick={() => void merge()}
              >
                {t('Fusionner ({n})', { n: selected.length })}
              </button>
              <button
                type="button"
                class="btn"
                data-testid="merge-cancel"
                onClick={leaveMerge}
              >
                {t('Annuler')}
              </button>
              <span class="secondary" data-testid="merge-hint">
                {keeper
                  ? t('Le nom « {name} » sera gardé.', { name: keeper.name })
                  : t('Choisissez les groupes qui sont la même personne.')}
              </span>
            </>
          ) : (
            shown.length > 0 && (
              <button type="button" class="btn" data-testid="merge-start" onClick={() => setMerging(true)}>
                {t('Fusionner des personnes')}
              </button>
            )
          )}
          {hiddenCount > 0 && (
            <label class="check people-show-hidden">
              <input
                type="checkbox"
                data-testid="show-hidden"
                checked={showHidden}
                onChange={(e) => {
                  const on = (e.currentTarget as HTMLInputElement).checked;
                  setShowHidden(on);
                  // The hidden people leave the screen, and the merge choice with them.
                  if (!on) setSelected((list) => list.filter((id) => !hiddenIds.has(id)));
                }}
              />
              <span>{t('Afficher les personnes masquées ({n})', { n: hiddenCount })}</span>
            </label>
          )}
        </div>
      )}
      {data && people.length === 0 && analyzed > 0 && noThumbnail < analyzed && !running && (
        <p class="secondary" data-testid="people-none">
          {t("Aucune personne trouvée pour l'instant : il faut au moins 3 photos nettes d'un même visage.")}
        </p>
      )}
      {people.length > 0 && shown.length === 0 && (
        <p class="secondary" data-testid="people-all-hidden">
          {t('Toutes les personnes sont masquées. Cochez « Afficher les personnes masquées » pour les voir.')}
        </p>
      )}
      {shown.length > 0 && (
        <div class="people-grid" data-testid="people-grid">
          {shown.map((p) => (
            <PersonCard
              key={p.id}
              person={p}
              merging={merging}
              selected={merging && selected.includes(p.id)}
              keepsName={merging && selected.includes(p.id) && p.name !== '' ? keeper?.id === p.id : null}
              editing={editing === p.id}
              busy={busy}
              onFace={() => {
                if (!merging) frame.showGalleryPaths(p.photos, p.name);
                else setSelected((list) => (list.includes(p.id) ? list.filter((id) => id !== p.id) : [...list, p.id]));
              }}
              onEdit={() => setEditing(p.id)}
              onEditEnd={(typed) => endEdit(p, typed)}
              onFix={() => setFixing(p)}
              onHide={() => void change(() => invoke('faces_hide', { id: p.id, hidden: !p.hidden }))}
              onKeepName={() => setKeeperChoice(p.id)}
            />
          ))}
        </div>
      )}
      {analyzed > 0 && !running && (
        <details class="card people-data" data-testid="faces-data">
          <summary>{t('Données des visages')}</summary>
          <p class="hint">
            {t(
              "Les empreintes des visages et les noms sont enregistrés sur ce PC seulement, dans le dossier de l'application. Les effacer ne touche à aucune photo.",
            )}
          </p>
          <div class="row field-row">
            <button type="button" class="btn" data-testid="faces-clear" onClick={() => void clearFaces()}>
              {t('Effacer les données des visages')}
            </button>
          </div>
        </details>
      )}
    </div>
  );
}
