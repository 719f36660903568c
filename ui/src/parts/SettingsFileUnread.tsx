// The card that a page shows in place of its content when the settings file cannot be read: which file,
// what to do, that nothing will be written over it, then the core's reason.

import { useEffect, useState } from 'preact/hooks';
import { useFrame } from '../frame/context';
import { t } from '../i18n/t';
import { invoke } from '../platform/bridge';

/** The settings file inside the configuration folder `dir`, with the system's separator. */
export function settingsFilePath(dir: string, separator: string): string {
  if (dir === '') return '';
  return dir.endsWith(separator) ? `${dir}settings.json` : `${dir}${separator}settings.json`;
}

/**
 * Settings that could not be read, said in a card of their own, named `${testId}-card`; its lines are
 * `${testId}-what`, `${testId}-todo` and `${testId}-error` (the core's reason, last).
 */
export function SettingsFileUnread(props: { why: string; testId: string; class?: string }) {
  const frame = useFrame();
  // The configuration folder, which holds the settings file; unknown when the core does not say it.
  const [folder, setFolder] = useState('');
  useEffect(() => {
    let live = true;
    invoke('app_info').then(
      (info) => {
        const dir = info && typeof info === 'object' ? (info as { appDir?: unknown }).appDir : undefined;
        if (live && typeof dir === 'string' && dir !== '') setFolder(dir);
      },
      () => undefined,
    );
    return () => {
      live = false;
    };
  }, []);
  const file = settingsFilePath(folder, frame.system === 'Windows' ? '\\' : '/');
  const id = props.testId;
  return (
    <div class={`card settings-unread${props.class ? ` ${props.class}` : ''}`} role="alert" data-testid={`${id}-card`}>
      <h2 class="card-title">{t('Impossible de lire vos réglages')}</h2>
      <p class="settings-unread-line" data-testid={`${id}-what`}>
        {file === ''
          ? t("Velmora n'a pas pu lire son fichier de réglages.")
          : t("Velmora n'a pas pu lire son fichier de réglages : {path}", { path: file })}
      </p>
      <p class="settings-unread-line" data-testid={`${id}-todo`}>
        {t("Vérifiez le disque qui le contient, puis redémarrez Velmora. Rien ne sera enregistré par-dessus d'ici là.")}
      </p>
      <p class="error" data-testid={`${id}-error`}>
        {props.why}
      </p>
    </div>
  );
}
