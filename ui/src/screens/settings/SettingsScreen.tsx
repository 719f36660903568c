// Settings: language, background behaviour, parallel work, updates and the start-up assistant.

import type { JSX, TargetedEvent } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatDateTime } from '../../i18n/format';
import { storedChoice } from '../../i18n/lang';
import { language, t } from '../../i18n/t';
import { errorText, isMissingCommand, knownMissingCommand, noteMissingCommand, openUrl } from '../../parts/commands';
import { UpdateAction, type UpdateOffer } from '../../parts/UpdateAction';
import { invoke } from '../../platform/bridge';
import { readSettings, updateSettings } from '../../parts/settings';
import { SettingsFileUnread } from '../../parts/SettingsFileUnread';
import { SITE_HOST, siteHome } from '../../platform/sites';
import { KEY_LANG, readKey, removeKey, reopenAfterReload, writeKey } from '../../platform/storage';
import { reminderDaysValue, threadsValue } from './fields';

interface Settings {
  takeoutAuto: boolean;
  integrityMonthly: boolean;
  reminderDays: number;
  threads: number;
  lastBackupAt: string;
  lastIntegrityAt: string;
  [key: string]: unknown;
}

/** Stores the language choice ("auto" removes it) and reloads the page in that language, back on this screen. */
export function chooseLanguage(choice: string, reload: () => void = () => window.location.reload()): void {
  if (choice === 'fr' || choice === 'en') writeKey(KEY_LANG, choice);
  else removeKey(KEY_LANG);
  reopenAfterReload('settings');
  reload();
}

function Card(props: { title: string; children: JSX.Element | (JSX.Element | false | null)[] }) {
  return (
    <section class="card">
      <h2 class="card-title">{props.title}</h2>
      {props.children}
    </section>
  );
}

function LanguageCard() {
  return (
    <Card title={t('Langue')}>
      <select
        class="select"
        value={storedChoice(readKey(KEY_LANG))}
        onChange={(e) => chooseLanguage(e.currentTarget.value)}
        aria-label={t('Langue')}
      >
        <option value="auto">{t('Automatique (langue du système)')}</option>
        <option value="fr">Français</option>
        <option value="en">English</option>
      </select>
      <p class="hint">{t('Changer de langue recharge la fenêtre. Les travaux en cours continuent.')}</p>
    </Card>
  );
}

export function SettingsScreen() {
  const frame = useFrame();
  const [settings, setSettings] = useState<Settings | null>(null);
  const [loadError, setLoadError] = useState('');
  const [autostart, setAutostart] = useState(false);
  const [error, setError] = useState('');
  const [checking, setChecking] = useState(false);
  const [checkFailed, setCheckFailed] = useState(false);
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  const [checkMissing, setCheckMissing] = useState(() => knownMissingCommand('check_update'));

  useEffect(() => {
    let live = true;
    (async () => {
      try {
        const s = await readSettings<Settings>();
        if (live) setSettings(s);
      } catch (e) {
        if (live) setLoadError(errorText(e));
      }
      try {
        const on = await invoke<boolean>('autostart_get');
        if (live) setAutostart(on === true);
      } catch {
        // unknown state: the box stays unticked
      }
    })();
    return () => {
      live = false;
    };
  }, []);

  const check = async () => {
    setError('');
    setCheckFailed(false);
    setOffer(null);
    setChecking(true);
    try {
      setOffer((await invoke<UpdateOffer>('check_update')) ?? {});
    } catch (e) {
      if (isMissingCommand(e)) {
        noteMissingCommand('check_update');
        setCheckMissing(true);
      } else setCheckFailed(true);
    }
    setChecking(false);
  };

  const updatesCard = (showWizard: (() => void) | null) => (
    <Card title={t('Mises à jour et aide')}>
      <div class="row">
        {!checkMissing && (
          <button type="button" class="btn primary" onClick={() => void check()} disabled={checking}>
            {checking ? t('Vérification…') : t('Vérifier les mises à jour')}
          </button>
        )}
        {showWizard && (
          <button type="button" class="btn" onClick={showWizard}>
            {t("Revoir l'assistant de démarrage")}
          </button>
        )}
      </div>
      {checkFailed && (
        <p class="hint">
          {t('Impossible de vérifier depuis votre connexion. La dernière version se télécharge sur')}{' '}
          <a
            href="#"
            onClick={(e) => {
              e.preventDefault();
              openUrl(siteHome(language()));
            }}
          >
            {SITE_HOST}
          </a>
          .
        </p>
      )}
      {offer && <CheckAnswer offer={offer} />}
    </Card>
  );

  if (!settings) {
    if (!loadError) return null;
    // The page keeps its title and says which file could not be read and what to do. None of the file's
    // values is shown or offered, nor the assistant, which saves them: every change would be refused.
    // The language lives in the page and the update check asks the core alone, so both stay.
    return (
      <div class="settings">
        <h1 class="page-title" data-testid="settings-title">
          {t('Réglages')}
        </h1>
        <SettingsFileUnread why={loadError} testId="settings-unread" />
        <LanguageCard />
        {updatesCard(null)}
      </div>
    );
  }

  const update = async (patch: Partial<Settings>): Promise<Settings | null> => {
    setError('');
    try {
      const next = await updateSettings<Settings>(patch);
      setSettings(next);
      return next;
    } catch {
      return null; // refused: the screen keeps the previous record
    }
  };

  const toggle = (key: 'takeoutAuto' | 'integrityMonthly') => (e: TargetedEvent<HTMLInputElement>) => {
    const box = e.currentTarget;
    const wanted = box.checked;
    box.checked = settings[key];
    void update({ [key]: wanted }).then((next) => {
      box.checked = next ? next[key] : settings[key];
    });
  };

  const changeAutostart = (e: TargetedEvent<HTMLInputElement>) => {
    const box = e.currentTarget;
    const wanted = box.checked;
    box.checked = autostart;
    setError('');
    invoke('autostart_set', { enabled: wanted }).then(
      () => {
        setAutostart(wanted);
        box.checked = wanted;
      },
      (err) => setError(errorText(err)),
    );
  };

  // A number field that writes its clamped value through and shows what was saved.
  const numberInput = (
    key: 'reminderDays' | 'threads',
    value: (text: string) => number,
    min: number,
    max: number,
  ) => (
    <input
      type="number"
      name={key}
      class="number"
      style={{ width: '76px' }}
      min={min}
      max={max}
      value={settings[key]}
      onChange={(e: TargetedEvent<HTMLInputElement>) => {
        const field = e.currentTarget;
        void update({ [key]: value(field.value) }).then((next) => {
          field.value = String((next ?? settings)[key]);
        });
      }}
    />
  );

  const lastBackup = settings.lastBackupAt
    ? t('Dernière sauvegarde : {d}', { d: formatDateTime(settings.lastBackupAt) })
    : t('Aucune sauvegarde enregistrée.');
  const lastCheck = settings.lastIntegrityAt
    ? ' ' + t('Dernière vérification : {d}.', { d: formatDateTime(settings.lastIntegrityAt) })
    : '';

  return (
    <div class="settings">
      <h1 class="page-title" data-testid="settings-title">
        {t('Réglages')}
      </h1>
      {error && <p class="error">{error}</p>}

      <LanguageCard />

      <Card title={t('Surveillance')}>
        <p class="hint">
          {t(
            "La surveillance vit dans l'application : rappels, import automatique, miroir et vérification ne fonctionnent que lorsqu'elle tourne. Lancée au démarrage de Windows, elle reste réduite en arrière-plan.",
          )}
        </p>
        <label class="check">
          <input type="checkbox" name="autostart" checked={autostart} onChange={changeAutostart} />
          <span>{t('Lancer Velmora au démarrage de Windows (réduit)')}</span>
        </label>
        <label class="check">
          <input type="checkbox" name="takeoutAuto" checked={settings.takeoutAuto} onChange={toggle('takeoutAuto')} />
          <span>{t('Importer automatiquement les nouveaux zips Takeout au démarrage')}</span>
        </label>
        <label class="check">
          <input
            type="checkbox"
            name="integrityMonthly"
            checked={settings.integrityMonthly}
            onChange={toggle('integrityMonthly')}
          />
          <span>{t("Vérifier la sauvegarde une fois par mois (notification s'il y a des fichiers abîmés)")}</span>
        </label>
        <label class="row field-row">
          <span>{t('Rappel si aucune sauvegarde depuis')}</span>
          {numberInput('reminderDays', reminderDaysValue, 0, 365)}
          <span>{t('jours (0 = jamais)')}</span>
        </label>
        <p class="hint">
          {lastBackup}
          {lastCheck}
        </p>
      </Card>

      <Card title={t('Performances')}>
        <label class="row field-row">
          <span>{t('Copies et téléchargements en parallèle')}</span>
          {numberInput('threads', threadsValue, 1, 16)}
        </label>
      </Card>

      {updatesCard(frame.showWizard)}
    </div>
  );
}

function CheckAnswer({ offer }: { offer: UpdateOffer }) {
  if (offer.dev === true) return <p class="hint">{t('Version de développement : pas de vérification.')}</p>;
  if (offer.restart === true)
    return <p class="good">{t("La mise à jour est installée : redémarrez Velmora pour l'utiliser.")}</p>;
  if (offer.available === true) {
    return (
      <p class="update-line">
        <span class="good">{t('Version {v} disponible.', { v: offer.version ?? '' })}</span>{' '}
        <UpdateAction offer={offer} />
      </p>
    );
  }
  return <p class="good">{t('Velmora est à jour.')}</p>;
}
