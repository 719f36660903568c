// The update notice: the frame asks the core for a new version 8 s after it shows and every 12 hours
// after that, and offers a newer one in a banner above the section until the user puts it off.

import { useEffect, useState } from 'preact/hooks';
import { t } from '../i18n/t';
import { UpdateAction, type UpdateOffer } from '../parts/UpdateAction';
import { invoke } from '../platform/bridge';
import { KEY_UPDATE_LATER, readKey, writeKey } from '../platform/storage';

export const FIRST_CHECK_MS = 8_000;
export const CHECK_EVERY_MS = 43_200_000;

/** The last offer of `check_update`; a failed check keeps the previous one. The timers stop with the page. */
export function useUpdateOffer(): UpdateOffer | null {
  const [offer, setOffer] = useState<UpdateOffer | null>(null);
  useEffect(() => {
    let live = true;
    let every: ReturnType<typeof setInterval> | undefined;
    const check = () => {
      invoke<UpdateOffer>('check_update')
        .then((answer) => {
          if (live && answer && typeof answer === 'object') setOffer(answer);
        })
        .catch(() => undefined);
    };
    const first = setTimeout(() => {
      check();
      every = setInterval(check, CHECK_EVERY_MS);
    }, FIRST_CHECK_MS);
    return () => {
      live = false;
      clearTimeout(first);
      if (every !== undefined) clearInterval(every);
    };
  }, []);
  return offer;
}

/**
 * Whether the banner shows: a newer version with a name, not put off for this page nor for that version;
 * or an installed update that waits for a restart, not put off for this page.
 */
export function noticeShown(offer: UpdateOffer | null, dismissed: boolean, laterVersion: string | null): boolean {
  if (offer?.restart === true) return !dismissed;
  if (!offer || offer.available !== true || !offer.version) return false;
  return !dismissed && laterVersion !== offer.version;
}

export function UpdateNotice(props: {
  offer: UpdateOffer | null;
  flush: boolean;
  dismissed: boolean;
  onDismiss: () => void;
}) {
  const { offer } = props;
  if (!offer || !noticeShown(offer, props.dismissed, readKey(KEY_UPDATE_LATER))) return null;
  if (offer.restart === true) {
    return (
      <div class={props.flush ? 'update-notice flush' : 'update-notice'} data-testid="update-notice" role="status">
        <div class="update-notice-text">
          <strong>{t('La mise à jour est installée.')}</strong>
          <span class="muted">{t('Redémarrez Velmora pour utiliser la nouvelle version.')}</span>
        </div>
        <span class="update-action">
          <button type="button" class="btn small" onClick={props.onDismiss}>
            {t('Plus tard')}
          </button>
        </span>
      </div>
    );
  }
  const later = () => {
    writeKey(KEY_UPDATE_LATER, offer.version ?? '');
    props.onDismiss();
  };
  return (
    <div class={props.flush ? 'update-notice flush' : 'update-notice'} data-testid="update-notice" role="status">
      <div class="update-notice-text">
        <strong>{t('Velmora {v} est disponible.', { v: offer.version ?? '' })}</strong>
        <span class="muted">
          {offer.portable
            ? t("Version portable : téléchargez le nouveau zip et remplacez l'ancien.")
            : t('Vos photos et vos réglages sont conservés.')}
        </span>
      </div>
      <UpdateAction offer={offer} onLater={later} />
    </div>
  );
}
