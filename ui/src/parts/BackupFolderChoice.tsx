// Where a view works on the backup and no backup folder is chosen yet: the reason, and the way to
// choose one right there, instead of an action that the core can only refuse.

import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/t';
import { errorText, isMissingCommand } from './commands';
import { useLive, useRounds } from './live';
import { chooseBackupFolder, onBackupFolderChange, readSettings } from './settings';

/**
 * What useBackupFolder answers when the settings cannot be read: a folder of unknown path. The view
 * offers what it offers with a folder, and the core's refusal, if any, says why it cannot act.
 */
export const FOLDER_UNREAD = '\u0000unread';

/**
 * The backup folder while the view is shown, read again after every change of it made in the page:
 * '' when none is chosen, null while it is not read yet (what works on it waits), FOLDER_UNREAD when
 * the settings cannot be read.
 */
export function useBackupFolder(): string | null {
  return useBackupFolderRead().folder;
}

/**
 * useBackupFolder's folder, and why the settings could not be read at the last read (the core's text,
 * '' when they were read or are not read yet), for a view that says it as soon as it is shown rather
 * than when the core refuses an action.
 */
export function useBackupFolderRead(): { folder: string | null; unread: string } {
  const [folder, setFolder] = useState<string | null>(null);
  const [unread, setUnread] = useState('');
  const live = useLive();
  const newRound = useRounds(live);
  useEffect(() => {
    const read = () => {
      const current = newRound();
      readSettings().then(
        (s) => {
          if (!current()) return;
          setFolder(typeof s.downloadDir === 'string' ? s.downloadDir : '');
          setUnread('');
        },
        (e) => {
          if (!current()) return;
          setFolder((known) => (known === null ? FOLDER_UNREAD : known));
          // A core without the command says nothing about the settings.
          setUnread(isMissingCommand(e) ? '' : errorText(e));
        },
      );
    };
    read();
    return onBackupFolderChange(read);
  }, []);
  return { folder, unread };
}

/**
 * Settings the core could not read, said where a view would otherwise only be refused: which file, what
 * to do, then the core's reason on a line of its own.
 */
export function SettingsUnread(props: { reason: string; testId: string; class?: string }) {
  return (
    <p class={props.class === undefined ? 'error' : `error ${props.class}`} data-testid={props.testId}>
      {t(
        'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
      )}
      {props.reason && (
        <>
          <br />
          <span class="small">{props.reason}</span>
        </>
      )}
    </p>
  );
}

/** "Choose a backup folder first." and the button that chooses it; a refused choice is shown with them. */
export function ChooseBackupFolder() {
  const [error, setError] = useState('');
  const live = useLive();
  const choose = async () => {
    setError('');
    try {
      // The views that show this follow the new folder through useBackupFolder.
      await chooseBackupFolder('');
    } catch (e) {
      if (live.current) setError(errorText(e));
    }
  };
  return (
    <div class="row no-backup-folder" data-testid="no-backup-folder">
      <span>{t("Choisissez d'abord un dossier de sauvegarde.")}</span>
      <button type="button" class="btn primary" data-testid="choose-backup-folder" onClick={() => void choose()}>
        {t('Choisir le dossier')}
      </button>
      {error && <span class="error">{error}</span>}
    </div>
  );
}
