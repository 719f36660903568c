// The Google setup guide: three one-time steps, the drop zone for the client file, the ready card and
// the common problems.

import { useEffect, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { language, t } from '../../i18n/t';
import { SettingsUnread, useBackupFolderRead } from '../../parts/BackupFolderChoice';
import { errorText, isMissingCommand, openUrl } from '../../parts/commands';
import { chooseFile } from '../../parts/dialogs';
import { TickIcon } from '../../parts/icons';
import { invoke, isDragOver, onDragState, onDrop } from '../../platform/bridge';
import { cloudConsole, siteGoogleGuide } from '../../platform/sites';
import { readGuideTicks, writeGuideTicks } from '../../platform/storage';
import {
  asClientInfo,
  clientReady,
  currentStep,
  firstJsonPath,
  flipTick,
  initialGuide,
  openStep,
  pressHead,
  progressHead,
  PROBLEMS,
  stepDone,
  STEPS,
  type GuideState,
} from './guide';
import { DownloadIcon } from './icons';

async function readClientInfo() {
  return asClientInfo(await invoke('sync_info'));
}

export function GuideView() {
  const frame = useFrame();
  const [state, setState] = useState<GuideState>(() => initialGuide(readGuideTicks()));
  const [dragOver, setDragOver] = useState(isDragOver);
  const [error, setError] = useState('');
  // Why the client file and the accounts could not be read: the guide then goes by the manual ticks,
  // and says so rather than look as if no client were loaded.
  const [infoError, setInfoError] = useState('');
  const infoFailed = (e: unknown) => setInfoError(isMissingCommand(e) ? '' : errorText(e));
  // Settings that cannot be read fail the accounts with their own text: the guide says which file and
  // what to do instead, once, and no reading error shows before the settings have answered.
  const { folder, unread } = useBackupFolderRead();

  useEffect(() => {
    let live = true;
    readClientInfo().then(
      (info) => {
        if (!live) return;
        setState((s) => ({ ...s, info }));
        setInfoError('');
      },
      (e) => live && infoFailed(e),
    );
    return () => {
      live = false;
    };
  }, []);

  const load = async (path: string) => {
    setError('');
    try {
      await invoke('sync_set_client', { path });
    } catch (e) {
      setError(errorText(e));
      return;
    }
    try {
      const info = await readClientInfo();
      setState((s) => ({ ...s, info }));
      setInfoError('');
      if (info.clientError) setError(info.clientError);
    } catch (e) {
      infoFailed(e); // the file was taken; the next visit reads it
    }
  };

  useEffect(() => onDragState(setDragOver), []);

  useEffect(
    () =>
      onDrop((paths) => {
        const json = firstJsonPath(paths);
        if (json) void load(json);
        else setError(t('Déposez le fichier .json téléchargé depuis Google (client_secret_….json).'));
      }),
    [],
  );

  const choose = async () => {
    const path = await chooseFile(t('Identifiant Google (JSON)'), ['json']).catch(() => null);
    if (path) await load(path);
  };

  const tick = (step: 0 | 1) => {
    const next = flipTick(state, step);
    writeGuideTicks(next.ticks);
    setState(next);
  };

  const ready = clientReady(state.info);
  const head = progressHead(state);
  const current = currentStep(state);
  const open = openStep(state);
  const lang = language();

  return (
    <div class="guide" data-testid="guide" data-done={head.currentStep === null ? 'all' : String(head.labelStep - 1)}>
      <div class="guide-progress" aria-label={t('Étape {n} sur 3', { n: head.labelStep })}>
        <p class="guide-progress-text">
          <strong>{head.currentStep === null ? t('Terminé') : t('Étape {n}/3', { n: head.currentStep })}</strong>{' '}
          <span class="hint">{t('Une seule fois, environ 10 minutes. Rien ne passe par nos serveurs.')}</span>
        </p>
        <div class="guide-bar">
          <div class="guide-bar-fill" style={{ width: `${(head.fraction * 100).toFixed(2)}%` }} />
        </div>
      </div>

      {unread !== '' && <SettingsUnread reason={unread} testId="guide-settings-error" />}
      {infoError && folder !== null && infoError !== unread && (
        <p class="error" data-testid="guide-info-error">
          {infoError}
        </p>
      )}

      <ol class="guide-steps">
        {STEPS.map((step, i) => {
          const done = stepDone(state, i);
          const isOpen = open === i;
          const cls = ['guide-step', done ? 'done' : '', i === current ? 'current' : '', current !== null && i > current ? 'later' : '', isOpen ? 'open' : '']
            .filter(Boolean)
            .join(' ');
          return (
            <li class={cls} key={i} data-step={i + 1}>
              <button
                type="button"
                class="guide-step-head"
                aria-expanded={isOpen}
                onClick={() => setState((s) => pressHead(s, i))}
              >
                <span class="guide-badge">{done ? <TickIcon /> : i + 1}</span>
                <span class="guide-step-titles">
                  <span class="guide-step-title">{t(step.title)}</span>
                  <span class="guide-step-reason">{t(step.reason)}</span>
                </span>
              </button>
              {isOpen && (
                <div class="guide-step-body">
                  {step.tasks.map((task, k) => (
                    <div class="guide-task" key={k}>
                      <p>{t(task.text)}</p>
                      {task.link && (
                        <button type="button" class="btn small" onClick={() => openUrl(cloudConsole(task.link!.path))}>
                          {t(task.link.label)}
                        </button>
                      )}
                    </div>
                  ))}
                  {i < 2 ? (
                    <div class="guide-step-end">
                      <button
                        type="button"
                        class={done ? 'btn' : 'btn primary'}
                        data-testid={`tick-${i + 1}`}
                        disabled={ready}
                        onClick={() => tick(i as 0 | 1)}
                      >
                        {done ? t('Pas encore fait') : t("C'est fait, étape suivante")}
                      </button>
                    </div>
                  ) : (
                    <>
                      <DropZone ready={ready} dragOver={dragOver} onChoose={() => void choose()} />
                      {error && <p class="error">{error}</p>}
                    </>
                  )}
                </div>
              )}
            </li>
          );
        })}
      </ol>

      {ready && (
        <section class="card guide-ready" data-testid="guide-ready">
          <div class="guide-ready-icon">
            <TickIcon />
          </div>
          <div class="guide-ready-body">
            <h2 class="card-title">{t('Google est prêt')}</h2>
            <p class="hint">
              {state.info.account
                ? t('Compte connecté : {account}.', { account: state.info.account })
                : t(
                    'Dernière chose : connecter votre compte. Sur la page Google, cochez « Afficher les photos et vidéos que vous sélectionnez ».',
                  )}
            </p>
          </div>
          <button type="button" class="btn primary large" onClick={() => frame.navigate('import', 'sync')}>
            {state.info.account ? t('Aller à la synchronisation') : t('Connecter mon compte Google')}
          </button>
        </section>
      )}

      <div class="guide-foot">
        <button type="button" class="btn" onClick={() => openUrl(siteGoogleGuide(lang))}>
          {t('Je suis bloqué ? Voir le guide illustré')}
        </button>
        <details class="guide-problems">
          <summary>{t('Problèmes courants')}</summary>
          <dl>
            {PROBLEMS.map((p) => (
              <div class="guide-problem" key={p.term}>
                <dt>{p.plain ? p.term : t(p.term)}</dt>
                <dd>{t(p.text)}</dd>
              </div>
            ))}
          </dl>
          <p class="hint">
            {t(
              'Le fichier JSON identifie votre application, pas votre compte. Vos jetons Google restent sur ce PC ; « Déconnecter » les révoque chez Google.',
            )}
          </p>
        </details>
      </div>
    </div>
  );
}

function DropZone(props: { ready: boolean; dragOver: boolean; onChoose: () => void }) {
  return (
    <div
      class={props.dragOver ? 'guide-drop over' : 'guide-drop'}
      data-testid="guide-drop"
      data-state={props.ready ? 'ready' : 'empty'}
      data-over={props.dragOver ? 'yes' : 'no'}
    >
      {props.ready ? (
        <>
          <span class="guide-drop-icon good">
            <TickIcon />
          </span>
          <strong>{t("Identifiant Google enregistré dans l'application.")}</strong>
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              props.onChoose();
            }}
          >
            {t('Choisir un autre fichier')}
          </a>
        </>
      ) : (
        <>
          <span class="guide-drop-icon">
            <DownloadIcon />
          </span>
          <strong>{t('Glissez ici le fichier client_secret_….json')}</strong>
          <button type="button" class="btn primary" onClick={props.onChoose}>
            {t('Choisir le fichier')}
          </button>
        </>
      )}
    </div>
  );
}
