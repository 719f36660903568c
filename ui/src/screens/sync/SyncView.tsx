// The Google Photos view: one large button for the next step (load the client file, sign in, pick
// photos on the Google page, download them), the sentence that says where the user stands, the
// download's progress and steering, tips, the advanced settings with the client file's drop zone,
// and the log.

import { useEffect, useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatNumber, formatSize } from '../../i18n/format';
import { language, t, tn } from '../../i18n/t';
import { SettingsUnread, useBackupFolderRead } from '../../parts/BackupFolderChoice';
import { errorText, isMissingCommand, openUrl } from '../../parts/commands';
import { chooseFile } from '../../parts/dialogs';
import { useJobFollower } from '../../parts/jobFollower';
import { JobLogPanel } from '../../parts/LogPanel';
import { ProgressBar } from '../../parts/ProgressBar';
import { updateSettings } from '../../parts/settings';
import { PauseLabel, StopButton } from '../../parts/StopButton';
import { ThumbnailsLeft } from '../../parts/ThumbnailsLeft';
import { invoke, isDragOver, onDragState, onDrop } from '../../platform/bridge';
import { siteGoogleGuide } from '../../platform/sites';
import {
  asSelection,
  asSyncInfo,
  asSyncStatus,
  clientReady,
  firstJsonPath,
  handled,
  isRunning,
  mainButton,
  pickerAddress,
  sentence,
  showsOtherAccountHint,
  showsProgress,
  stageOf,
  startSyncSelection,
  type Selection,
  type SyncInfo,
  type SyncStatus,
  type SyncViewState,
} from './model';
import './sync.css';

/** The view keeps the newest log lines only. */
export const SYNC_LOG_LIMIT = 2000;

/** A button drawn as a link. */
function LinkButton(props: { label: string; disabled?: boolean; testid: string; onClick: () => void }) {
  return (
    <button
      type="button"
      class="link-btn"
      disabled={props.disabled}
      data-testid={props.testid}
      onClick={props.onClick}
    >
      {props.label}
    </button>
  );
}

function AccountSelect(props: { info: SyncInfo; disabled: boolean; testid: string; onSwitch: (a: string) => void }) {
  const { info } = props;
  return (
    <select
      class="select account-select"
      data-testid={props.testid}
      disabled={props.disabled}
      value={info.account}
      onChange={(e) => {
        const box = e.currentTarget;
        const wanted = box.value;
        box.value = info.account; // the list follows the information read back
        if (wanted !== info.account) props.onSwitch(wanted);
      }}
    >
      {info.accounts.map((a) => (
        <option key={a} value={a}>
          {a}
        </option>
      ))}
    </select>
  );
}

function progressLine(status: SyncStatus): string {
  const parts = [
    `${formatNumber(handled(status))} / ${formatNumber(status.total)}`,
    tn('{n} téléchargée', '{n} téléchargées', status.downloaded),
    t('{n} déjà là', { n: formatNumber(status.skipped) }),
  ];
  if (status.failed > 0) parts.push(tn('{n} échec', '{n} échecs', status.failed));
  parts.push(formatSize(status.bytes));
  return parts.join(' · ');
}

function TipsPanel() {
  return (
    <details class="card sync-panel" data-testid="sync-tips">
      <summary>{t('Astuces pour choisir vite dans la page Google')}</summary>
      <ul class="sync-tips">
        <li>{t("Survolez la date d'une journée : une coche apparaît, un clic sélectionne toute la journée.")}</li>
        <li>{t('Cliquez la première photo puis Maj + clic sur la dernière : toute la plage est sélectionnée.')}</li>
        <li>
          {t("La recherche accepte une année, un mois (« juillet 2023 »), un lieu, le titre d'un album ou « vidéos ».")}
        </li>
        <li>
          {t("Une année à la fois : Maj + clic du début à la fin, « Terminé », puis l'année suivante au bloc suivant.")}
        </li>
      </ul>
    </details>
  );
}

interface Actions {
  connect: () => void;
  cancelConnect: () => void;
  switchAccount: (account: string) => void;
  disconnect: () => void;
  chooseClient: () => void;
  setChain: (on: boolean) => Promise<void>;
}

function AdvancedPanel(props: { state: SyncViewState; dragOver: boolean; actions: Actions }) {
  const { state, dragOver, actions } = props;
  const { info, busy, connecting } = state;
  const running = isRunning(state);
  const ready = clientReady(info);
  const zoneClass = ['drop-zone', ready ? 'ready' : '', dragOver ? 'over' : ''].filter(Boolean).join(' ');
  return (
    <details class="card sync-panel" data-testid="sync-advanced">
      <summary>{t('Paramètres avancés')}</summary>
      <p class="hint first">
        {t('Identifiant Google (fichier JSON créé dans Google Cloud).')}{' '}
        <a
          href="#"
          data-testid="sync-guide-link"
          onClick={(e) => {
            e.preventDefault();
            openUrl(siteGoogleGuide(language()));
          }}
        >
          {t('Guide pas à pas')}
        </a>
      </p>
      <div class={zoneClass} data-testid="sync-drop-zone">
        {ready ? (
          <p>
            <b>{t("Identifiant Google enregistré dans l'application.")}</b>{' '}
            {t('Pour le remplacer, glissez un autre fichier ici.')}
          </p>
        ) : (
          <p>
            <b>{t('Glissez ici le fichier client_secret_….json')}</b>
          </p>
        )}
        {ready ? (
          <LinkButton
            label={t('Choisir un autre fichier')}
            disabled={busy || running}
            testid="sync-choose-client"
            onClick={actions.chooseClient}
          />
        ) : (
          <button
            type="button"
            class="btn primary"
            disabled={busy || running}
            data-testid="sync-choose-client"
            onClick={actions.chooseClient}
          >
            {t('Choisir le fichier')}
          </button>
        )}
      </div>
      {info.clientError && (
        <p class="error" data-testid="sync-client-error">
          {info.clientError}
        </p>
      )}
      <div class="row field-row" data-testid="sync-accounts-row">
        {info.accounts.length > 0 ? (
          <AccountSelect info={info} disabled={running} testid="sync-accounts-select" onSwitch={actions.switchAccount} />
        ) : (
          <span class="hint inline">{t('Aucun compte Google connecté.')}</span>
        )}
        {connecting ? (
          <button type="button" class="btn" data-testid="sync-cancel-connect-advanced" onClick={actions.cancelConnect}>
            {t('Annuler la connexion')}
          </button>
        ) : (
          <button
            type="button"
            class="btn"
            disabled={!ready || running}
            data-testid="sync-connect-advanced"
            onClick={actions.connect}
          >
            {info.accounts.length > 0 ? t('Ajouter un compte') : t('Connecter un compte')}
          </button>
        )}
        {info.account && !connecting && (
          <button
            type="button"
            class="btn"
            disabled={running || busy}
            data-testid="sync-disconnect"
            onClick={actions.disconnect}
          >
            {t('Déconnecter')}
          </button>
        )}
      </div>
      <label class="check">
        <input
          type="checkbox"
          data-testid="sync-chain"
          checked={info.chainSessions}
          disabled={running}
          onChange={(e) => {
            const box = e.currentTarget;
            const wanted = box.checked;
            box.checked = info.chainSessions;
            void actions.setChain(wanted);
          }}
        />
        <span>{t('Après chaque bloc de 2 000, proposer automatiquement la sélection suivante')}</span>
      </label>
    </details>
  );
}

export function SyncView() {
  const frame = useFrame();
  const [info, setInfo] = useState<SyncInfo | null>(null);
  const [selection, setSelection] = useState<Selection | null>(null);
  const [error, setError] = useState('');
  // Why the first reading of the sync information failed (the accounts could not be read ...).
  const [infoError, setInfoError] = useState('');
  const { folder: settingsFolder, unread } = useBackupFolderRead();
  const [busy, setBusy] = useState(false);
  const [connecting, setConnecting] = useState(false);
  const [dragOver, setDragOver] = useState(() => isDragOver());
  const live = useRef(true);
  const infoRef = useRef<SyncInfo | null>(null);

  const keepInfo = (next: SyncInfo) => {
    infoRef.current = next;
    setInfo(next);
  };

  /**
   * Reads the selection when a client and an account are there. A failure (network, server, token)
   * says nothing about the stored selection, which the core keeps: its text is shown, and picking
   * asks for the selection again before anything new is opened (startSyncSelection).
   */
  const loadSelection = async () => {
    const i = infoRef.current;
    if (!i || !i.account || !clientReady(i)) {
      setSelection(null);
      return;
    }
    let next: Selection | null = null;
    try {
      next = asSelection(await invoke('sync_restore'));
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
    if (live.current) setSelection(next);
  };

  /** Reads the sync information again; throws the command's error text. */
  const loadInfo = async () => {
    const next = asSyncInfo(await invoke('sync_info'));
    if (live.current && next) keepInfo(next);
  };

  const job = useJobFollower<SyncStatus>({
    statusCommand: 'sync_status',
    progressEvent: 'sync-progress',
    doneEvent: 'sync-done',
    readStatus: asSyncStatus,
    logLimit: SYNC_LOG_LIMIT,
    pauseCommand: 'sync_pause',
    stopCommand: 'sync_stop',
    onDone: () => void loadSelection(),
  });

  useEffect(() => {
    live.current = true;
    (async () => {
      try {
        await loadInfo();
      } catch (e) {
        // Nothing else is shown without the sync information: never "no account connected".
        if (live.current && !isMissingCommand(e)) setInfoError(errorText(e));
        return;
      }
      await loadSelection();
    })();
    const offDrag = onDragState((over) => setDragOver(over));
    const offDrop = onDrop((paths) => {
      setDragOver(false);
      const path = firstJsonPath(paths);
      if (path) void loadClient(path);
      else setError(t('Déposez le fichier .json téléchargé depuis Google (client_secret_….json).'));
    });
    return () => {
      live.current = false;
      offDrag();
      offDrop();
    };
  }, []);

  /** The one wrapper of the view's actions: the error is cleared, busy is set, a failure is shown. */
  const run = async (action: () => Promise<void>) => {
    setError('');
    setBusy(true);
    try {
      await action();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setBusy(false);
    }
  };

  const loadClient = (path: string) =>
    run(async () => {
      await invoke('sync_set_client', { path });
      await loadInfo();
    });

  const chooseClient = async () => {
    const path = await chooseFile(t('Identifiant Google (JSON)'), ['json']).catch(() => null);
    if (path) await loadClient(path);
  };

  const connect = async () => {
    setError('');
    setConnecting(true);
    try {
      await invoke('sync_connect');
      await loadInfo();
      if (infoRef.current?.account) await loadSelection();
    } catch (e) {
      if (live.current) setError(errorText(e));
    } finally {
      if (live.current) setConnecting(false);
    }
  };

  const cancelConnect = () => void invoke('sync_cancel_connect').catch(() => undefined);

  const pick = () =>
    run(async () => {
      await startSyncSelection(invoke, openUrl);
      await loadSelection();
    });

  const newSelection = () =>
    run(async () => {
      await invoke('sync_new_session');
      await invoke('sync_start');
      await loadSelection();
    });

  const download = () => run(async () => void (await invoke('sync_start')));
  const retry = () => run(async () => void (await invoke('sync_retry_failed')));

  const switchAccount = (account: string) =>
    run(async () => {
      try {
        await updateSettings({ account, lastSessionId: '', lastPageToken: '' });
      } catch {
        return; // refused: the view keeps what it shows
      }
      await loadInfo();
      if (live.current) setSelection(null);
    });

  const disconnect = () =>
    run(async () => {
      await invoke('sync_disconnect', { email: infoRef.current?.account ?? '' });
      await loadInfo();
      if (live.current) setSelection(null);
    });

  const setChain = async (on: boolean) => {
    setError('');
    try {
      await updateSettings({ chainSessions: on });
    } catch {
      return; // refused: the box shows the information read before
    }
    // Saved but not read again: the box may still show the choice read before, and the error line says why.
    await loadInfo().catch((e) => {
      if (live.current) setError(errorText(e));
    });
  };

  const steer = (step: Promise<void>) =>
    step.catch((e) => {
      if (live.current) setError(errorText(e));
    });

  if (!info) {
    // Settings that cannot be read fail the sync information with their own text: the view says which
    // file and what to do instead, once, and no reading error shows before the settings have answered.
    const infoSaid = infoError !== '' && infoError !== unread && settingsFolder !== null;
    return unread !== '' || infoSaid ? (
      <div class="sync-view" data-testid="sync-view">
        {unread !== '' && <SettingsUnread reason={unread} testId="sync-settings-error" />}
        {infoSaid && (
          <p class="error" data-testid="sync-info-error">
            {infoError}
          </p>
        )}
      </div>
    ) : null;
  }

  const state: SyncViewState = { info, selection, status: job.status, busy, connecting };
  const stage = stageOf(state);
  const button = mainButton(state);
  const running = isRunning(state);
  const status = job.status;
  const withAccount = clientReady(info) && info.account !== '';

  const onMain = () => {
    switch (button.action) {
      case 'reopen':
        openUrl(pickerAddress(state));
        return;
      case 'download':
        void download();
        return;
      case 'pick':
        void pick();
        return;
      case 'connect':
        void connect();
        return;
      case 'guide':
        frame.navigate('help', 'guide');
        return;
    }
  };

  const actions: Actions = {
    connect: () => void connect(),
    cancelConnect,
    switchAccount: (a) => void switchAccount(a),
    disconnect: () => void disconnect(),
    chooseClient: () => void chooseClient(),
    setChain,
  };

  return (
    <div class="sync-view" data-testid="sync-view" data-stage={stage}>
      {info.scopeMissing && (
        <p class="error" data-testid="sync-scope-missing">
          {t(
            "Le compte {a} est connecté sans l'autorisation de voir les photos sélectionnées. Dans « Paramètres avancés » : Déconnecter, puis reconnectez-le en cochant la case sur la page Google.",
            { a: info.account },
          )}
        </p>
      )}

      <section class="card sync-main" data-testid="sync-main">
        <button
          type="button"
          class="btn primary sync-main-button"
          disabled={button.disabled}
          data-testid="sync-main-button"
          data-action={button.action}
          onClick={onMain}
        >
          {button.label}
        </button>
        {running && status && (
          // Under the main button, whose label stays while the run goes on: the status sentence and
          // the progress below it change their height as the run goes on, never the buttons' place.
          <div class="row sync-steer">
            <button
              type="button"
              class="btn"
              data-testid="sync-pause"
              onClick={() => void steer(job.pause(!status.paused))}
            >
              <PauseLabel paused={status.paused} />
            </button>
            <StopButton testId="sync-stop" onStop={() => void steer(job.stop())}>
              {t('Arrêter')}
            </StopButton>
          </div>
        )}
        <p class="sync-sentence" data-testid="sync-sentence">
          {sentence(state, Date.now())}
        </p>

        {withAccount && (
          <div class="sync-account" data-testid="sync-account-line">
            <span>{t('Compte Google :')}</span>
            {info.accounts.length > 1 ? (
              <AccountSelect
                info={info}
                disabled={running || busy}
                testid="sync-account-select"
                onSwitch={actions.switchAccount}
              />
            ) : (
              <b data-testid="sync-account">{info.account}</b>
            )}
            {connecting ? (
              <LinkButton label={t('Annuler la connexion')} testid="sync-cancel-connect" onClick={cancelConnect} />
            ) : (
              <LinkButton
                label={t('Ajouter un compte')}
                disabled={running || busy}
                testid="sync-add-account"
                onClick={actions.connect}
              />
            )}
          </div>
        )}

        {withAccount && showsOtherAccountHint(state) && (
          <p class="hint sync-hint" data-testid="sync-other-account-hint">
            {t(
              "La page Google affiche « Impossible d'ouvrir Google Photos » ? Votre navigateur est connecté à un autre compte : passez sur {a} (avatar en haut à droite), puis rouvrez la page.",
              { a: info.account },
            )}
            {!running && (
              <>
                {' '}
                <LinkButton
                  label={t('Recommencer une nouvelle sélection')}
                  disabled={busy}
                  testid="sync-new-selection"
                  onClick={() => void newSelection()}
                />
              </>
            )}
          </p>
        )}

        {showsProgress(state) && status && (
          <div class="sync-progress" data-testid="sync-progress">
            <ProgressBar done={handled(status)} total={status.total} paused={status.paused} />
            <div class="progress-status" data-testid="sync-progress-line">
              {progressLine(status)}
            </div>
          </div>
        )}

        {!running && status && status.failedItems > 0 && (
          <div class="row sync-steer">
            <button type="button" class="btn" disabled={busy} data-testid="sync-retry" onClick={() => void retry()}>
              {t('Réessayer les échecs ({n})', { n: formatNumber(status.failedItems) })}
            </button>
          </div>
        )}

        {!running && status && <ThumbnailsLeft count={status.thumbnailsMissing} testId="sync-thumbnails-left" />}

        {!running && status && status.status && !selection && (
          <p class="sync-last-status" data-testid="sync-last-status">
            {status.status}
          </p>
        )}

        {error && (
          <p class="error" data-testid="sync-error">
            {error}
          </p>
        )}
      </section>

      <TipsPanel />
      <AdvancedPanel state={state} dragOver={dragOver} actions={actions} />
      <JobLogPanel testId="sync-log" title={t('Voir les journaux')} lines={job.log} />
    </div>
  );
}
