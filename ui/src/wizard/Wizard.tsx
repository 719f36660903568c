// The onboarding assistant: a modal over the whole window that picks the way of getting the photos,
// the backup folder, optionally the Google client file and the background options, then hands the
// chosen method to the frame.

import type { TargetedEvent } from 'preact';
import { useEffect, useRef, useState } from 'preact/hooks';
import { t } from '../i18n/t';
import { errorText, openUrl } from '../parts/commands';
import { chooseFile, chooseFolder } from '../parts/dialogs';
import { obj, text } from '../parts/payload';
import { readSettings, updateSettings } from '../parts/settings';
import { invoke } from '../platform/bridge';
import { cloudConsole, TAKEOUT_HOST, takeoutHome } from '../platform/sites';
import {
  back,
  canGoNext,
  chooseMethod,
  finish,
  isFirst,
  isLast,
  next,
  START,
  stepAt,
  STEPS,
  type Method,
  type WizardNav,
} from './model';
import './wizard.css';

type Flag = 'takeoutAuto' | 'mirrorAuto' | 'integrityMonthly';

interface Settings {
  downloadDir: string;
  clientSecretPath: string;
  takeoutAuto: boolean;
  mirrorAuto: boolean;
  integrityMonthly: boolean;
}

function asSettings(v: unknown): Settings {
  const o = obj(v) ?? {};
  return {
    downloadDir: text(o.downloadDir),
    clientSecretPath: text(o.clientSecretPath),
    takeoutAuto: o.takeoutAuto === true,
    mirrorAuto: o.mirrorAuto === true,
    integrityMonthly: o.integrityMonthly === true,
  };
}

export function Wizard(props: { onEnd: (method: Method) => void }) {
  const [settings, setSettings] = useState<Settings | null>(null);
  const [nav, setNav] = useState<WizardNav>(START);
  const [autostart, setAutostart] = useState(false);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const dialog = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let live = true;
    readSettings().then(
      (v) => live && setSettings(asSettings(v)),
      () => undefined, // nothing to show without the settings
    );
    return () => {
      live = false;
    };
  }, []);

  useEffect(() => {
    if (settings) dialog.current?.focus();
  }, [settings !== null]);

  if (!settings) return null;

  // One setting at a time; a refusal keeps the previous copy and shows nothing.
  const update = async (patch: Partial<Settings>): Promise<Settings | null> => {
    try {
      const answer = asSettings(await updateSettings(patch));
      setSettings(answer);
      return answer;
    } catch {
      return null;
    }
  };

  const end = async () => {
    setError('');
    setBusy(true);
    const refused = await finish(
      () => invoke('autostart_set', { enabled: true }),
      () => updateSettings({ onboardingDone: true }),
      autostart,
    );
    setBusy(false);
    if (refused !== null) setError(refused);
    else props.onEnd(nav.method);
  };

  const step = stepAt(nav);
  const steps = STEPS[nav.method];

  const body = () => {
    switch (step.id) {
      case 'method':
        return <MethodStep method={nav.method} onChoose={(m) => setNav((n) => chooseMethod(n, m))} />;
      case 'folder':
        return (
          <FolderStep
            dir={settings.downloadDir}
            onChoose={async () => {
              const dir = await chooseFolder(settings.downloadDir).catch(() => null);
              if (dir) await update({ downloadDir: dir });
            }}
          />
        );
      case 'client':
        return (
          <ClientStep
            path={settings.clientSecretPath}
            onLoad={async () => {
              const path = await chooseFile(t('Identifiant Google (JSON)'), ['json']).catch(() => null);
              if (!path) return;
              try {
                await invoke('sync_set_client', { path });
                setSettings(asSettings(await readSettings()));
                setError('');
              } catch (e) {
                setError(errorText(e));
              }
            }}
          />
        );
      case 'monitoring':
        return (
          <MonitoringStep
            settings={settings}
            autostart={autostart}
            onAutostart={setAutostart}
            onToggle={(key, e) => {
              const box = e.currentTarget;
              const wanted = box.checked;
              box.checked = settings[key];
              void update({ [key]: wanted }).then((answer) => {
                box.checked = (answer ?? settings)[key];
              });
            }}
          />
        );
      case 'firstImport':
        return <FirstImportStep />;
      case 'firstSelection':
        return <FirstSelectionStep />;
    }
  };

  return (
    <div class="wizard-backdrop">
      <div
        class="wizard"
        role="dialog"
        aria-modal="true"
        aria-label={t('Bienvenue dans Velmora')}
        tabIndex={-1}
        ref={dialog}
        data-method={nav.method}
        data-step={step.id}
      >
        <aside class="wizard-side">
          <div class="wizard-brand">
            <img src="/icon-128.png" alt="" width={36} height={36} />
            <span>{t('Bienvenue dans Velmora')}</span>
          </div>
          <ol class="wizard-steps">
            {steps.map((s, i) => (
              <li
                key={s.id}
                class={i === nav.index ? 'current' : i < nav.index ? 'past' : 'later'}
                aria-current={i === nav.index ? 'step' : undefined}
              >
                <span class="wizard-step-number">{i + 1}</span>
                {t(s.label)}
              </li>
            ))}
          </ol>
        </aside>
        <div class="wizard-main">
          <div class="wizard-body">{body()}</div>
          {error && <p class="error wizard-error">{error}</p>}
          <div class="wizard-nav">
            <button type="button" class="btn link" data-testid="wizard-skip" disabled={busy} onClick={() => void end()}>
              {t('Passer')}
            </button>
            <div class="wizard-nav-right">
              {!isFirst(nav) && (
                <button type="button" class="btn" data-testid="wizard-back" onClick={() => setNav(back)}>
                  {t('Précédent')}
                </button>
              )}
              {isLast(nav) ? (
                <button
                  type="button"
                  class="btn primary"
                  data-testid="wizard-finish"
                  disabled={busy}
                  onClick={() => void end()}
                >
                  {t('Terminer')}
                </button>
              ) : (
                <button
                  type="button"
                  class="btn primary"
                  data-testid="wizard-next"
                  disabled={!canGoNext(nav, settings.downloadDir)}
                  onClick={() => setNav((n) => next(n, settings.downloadDir))}
                >
                  {t('Suivant')}
                </button>
              )}
            </div>
          </div>
        </div>
      </div>
    </div>
  );
}

function MethodStep(props: { method: Method; onChoose: (m: Method) => void }) {
  const card = (method: Method, title: string, body: string) => (
    <button
      type="button"
      class={props.method === method ? 'method-card chosen' : 'method-card'}
      aria-pressed={props.method === method}
      data-method={method}
      onClick={() => props.onChoose(method)}
    >
      <span class="method-title">{title}</span>
      <span class="method-text">{body}</span>
    </button>
  );
  return (
    <>
      <h2 class="wizard-heading">{t('Comment voulez-vous récupérer vos photos ?')}</h2>
      <p class="hint">{t('Deux méthodes, que vous pouvez combiner. Si vous hésitez, commencez par la simple.')}</p>
      <div class="method-cards">
        {card(
          'simple',
          t('Import Takeout (simple)'),
          t(
            `Google vous envoie toute votre bibliothèque en zips (${TAKEOUT_HOST}). Vous les ajoutez ici, Velmora range tout. Aucun réglage technique.`,
          ),
        )}
        {card(
          'advanced',
          t('Synchronisation (avancé)'),
          t(
            'Vous choisissez les photos directement dans Google, par blocs de 2 000. Demande de créer une fois un identifiant Google Cloud (environ 10 minutes, tutoriel fourni). Pratique pour ajouter les photos récentes.',
          ),
        )}
      </div>
      <p class="hint">
        {t(
          "Des photos sur un disque dur, une clé USB ou ailleurs sur le PC ? Importer → « Disque dur ou clé USB » les range de la même façon, à tout moment.",
        )}
      </p>
    </>
  );
}

function FolderStep(props: { dir: string; onChoose: () => Promise<void> }) {
  return (
    <>
      <h2 class="wizard-heading">{t('Où ranger vos photos ?')}</h2>
      <p class="hint">
        {t(
          'Choisissez un dossier : vos photos et vidéos y seront copiées, classées par année puis par mois, avec des vignettes pour la Galerie.',
        )}
      </p>
      <div class="wizard-field">
        <input
          type="text"
          readOnly
          name="downloadDir"
          value={props.dir}
          placeholder={t('Aucun dossier choisi')}
          aria-label={t('Dossier de sauvegarde')}
        />
        <button type="button" class="btn" data-testid="choose-folder" onClick={() => void props.onChoose()}>
          {t('Choisir…')}
        </button>
      </div>
      <p class="hint">
        {t('Un disque externe convient très bien. Vous pourrez le dupliquer sur un second disque (Sauvegarde → Second disque).')}
      </p>
    </>
  );
}

function ClientStep(props: { path: string; onLoad: () => Promise<void> }) {
  return (
    <>
      <h2 class="wizard-heading">{t('Votre identifiant Google Cloud')}</h2>
      <p class="hint">
        {t(
          "Google exige que chaque application qui accède à vos photos soit déclarée par vous-même : personne d'autre que vous n'y accède, rien ne passe par nos serveurs. Gratuit, une seule fois, une dizaine de minutes (Aide → « Tutoriel Google »).",
        )}
      </p>
      <div class="wizard-field">
        <input
          type="text"
          readOnly
          name="clientSecretPath"
          value={props.path}
          placeholder={t('Aucun fichier chargé')}
          aria-label={t('Identifiant Google')}
        />
        <button type="button" class="btn" data-testid="load-client" onClick={() => void props.onLoad()}>
          {t('Charger le fichier…')}
        </button>
      </div>
      <div class="row">
        <button type="button" class="btn" onClick={() => openUrl(cloudConsole('apis/credentials'))}>
          {t('Console Google Cloud')}
        </button>
      </div>
      <p class="hint">{t("Vous pouvez passer cette étape : sans ce fichier, seul l'import Takeout fonctionne.")}</p>
    </>
  );
}

function MonitoringStep(props: {
  settings: Settings;
  autostart: boolean;
  onAutostart: (on: boolean) => void;
  onToggle: (key: Flag, e: TargetedEvent<HTMLInputElement>) => void;
}) {
  const box = (key: Flag, label: string) => (
    <label class="check">
      <input type="checkbox" name={key} checked={props.settings[key]} onChange={(e) => props.onToggle(key, e)} />
      <span>{label}</span>
    </label>
  );
  return (
    <>
      <h2 class="wizard-heading">{t('Surveillance')}</h2>
      <p class="hint">
        {t(
          "Google ne permet pas de télécharger vos nouvelles photos sans vous. Velmora peut veiller à votre place s'il tourne en arrière-plan :",
        )}
      </p>
      <label class="check">
        <input
          type="checkbox"
          name="autostart"
          checked={props.autostart}
          onChange={(e) => props.onAutostart(e.currentTarget.checked)}
        />
        <span>{t('Lancer Velmora au démarrage de Windows (réduit)')}</span>
      </label>
      {box('takeoutAuto', t('Importer automatiquement les nouveaux zips Takeout'))}
      {box('mirrorAuto', t('Recopier sur le second disque après chaque sauvegarde (si un miroir est choisi)'))}
      {box('integrityMonthly', t('Vérifier la sauvegarde une fois par mois'))}
      <p class="hint">
        {t('Modifiable à tout moment dans Réglages, sauf la recopie sur le second disque : Sauvegarde → Second disque.')}
      </p>
    </>
  );
}

function FirstImportStep() {
  return (
    <>
      <h2 class="wizard-heading">{t('Premier import')}</h2>
      <ol type="a" class="wizard-list">
        <li>{t(`Sur ${TAKEOUT_HOST} : « Tout désélectionner », cochez seulement « Google Photos ».`)}</li>
        <li>{t('Envoi par e-mail, export unique, fichiers .zip de 50 Go.')}</li>
        <li>{t('Téléchargez tous les zips dans un même dossier, sans les décompresser.')}</li>
        <li>{t('Importer → Google Takeout : choisissez ce dossier, puis « Importer ».')}</li>
      </ol>
      <div class="row">
        <button type="button" class="btn" onClick={() => openUrl(takeoutHome())}>
          {t(`Ouvrir ${TAKEOUT_HOST}`)}
        </button>
      </div>
      <p class="hint">
        {t(
          "Gardez vos zips ensuite : c'est votre archive complète. Importer → Google Takeout indique quels zips sont déjà importés et jusqu'à quelle date va votre sauvegarde.",
        )}
      </p>
    </>
  );
}

function FirstSelectionStep() {
  return (
    <>
      <h2 class="wizard-heading">{t('Première sélection')}</h2>
      <p class="hint">
        {t(
          "Ensuite, tout se passe dans Importer → « Google Photos (sélection) » : connectez votre compte Google, « Nouvelle sélection », choisissez vos photos dans la page Google, « Terminé », puis « Démarrer ».",
        )}
      </p>
      <p class="hint">{t("Vous avez un export Google Takeout ? Importer → Google Takeout le range de la même façon.")}</p>
    </>
  );
}
