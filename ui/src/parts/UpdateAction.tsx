// The install or download button for an offered version, with the download's progress.

import { useState } from 'preact/hooks';
import { percent } from '../i18n/format';
import { language, t } from '../i18n/t';
import { invoke } from '../platform/bridge';
import { siteHome } from '../platform/sites';
import { asJobStatus, errorText, openUrl, useEvent, type JobStatus } from './commands';
import { StopButton } from './StopButton';

/** The answer of `check_update`, as far as the interface reads it. */
export interface UpdateOffer {
  available?: boolean;
  version?: string;
  url?: string;
  installable?: boolean;
  portable?: boolean;
  dev?: boolean;
  /** This copy is the one an update replaced: the update is installed and waits for a restart. */
  restart?: boolean;
}

interface Outcome {
  ok: boolean;
  quit?: boolean;
  error?: string;
  /** The user's cancel ended the run without installing: no failure to show. */
  cancelled?: boolean;
}

// The core says whether the cancel ended the run: one that came too late to act leaves the run's own
// outcome, a failure included, to be shown as it is.
function asOutcome(v: unknown): Outcome | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const ok = o.ok === true;
  if (!ok && o.cancelled === true) return { ok, cancelled: true };
  return { ok, quit: o.quit === true, error: typeof o.error === 'string' ? o.error : undefined };
}

export function UpdateAction(props: { offer: UpdateOffer; onLater?: () => void }) {
  const [status, setStatus] = useState<JobStatus | null>(null);
  const [outcome, setOutcome] = useState<Outcome | null>(null);

  useEvent<unknown>('update-progress', (payload) => {
    const next = asJobStatus(payload);
    if (next) setStatus(next);
  });
  useEvent<unknown>('update-done', (payload) => {
    setOutcome(asOutcome(payload));
    setStatus(null);
  });

  if (status?.running) {
    // The counters count the download's bytes; the steps after it (unpacking, the new version's
    // self-check) have no counters and are told by the core's own text.
    const downloading = status.total > 0 || !status.status;
    const n = Math.floor(percent(status.done, status.total));
    return (
      // The button first: the bar and the text beside it change with every event.
      <span class="update-action">
        <StopButton
          class="btn small"
          onStop={() => void invoke('update_cancel').catch(() => undefined)}
        >
          {t('Annuler')}
        </StopButton>
        {downloading && (
          <span class="update-bar">
            <span class="update-bar-fill" style={{ width: `${n}%` }} />
          </span>
        )}
        <span>{downloading ? t('Téléchargement… {n} %', { n }) : status.status}</span>
      </span>
    );
  }
  if (outcome?.ok) {
    return <span class="update-action">{t("L'installation démarre, Velmora va se fermer.")}</span>;
  }

  const press = () => {
    setOutcome(null);
    if (!props.offer.installable) {
      openUrl(props.offer.url || siteHome(language()));
      return;
    }
    invoke('update_install').catch((e) => setOutcome({ ok: false, error: errorText(e) }));
  };

  return (
    <span class="update-action">
      <button type="button" class="btn primary small" onClick={press}>
        {props.offer.installable ? t('Installer maintenant') : t('Télécharger')}
      </button>
      {props.onLater && (
        <button type="button" class="btn small" onClick={props.onLater}>
          {t('Plus tard')}
        </button>
      )}
      {outcome?.error && <span class="error">{outcome.error}</span>}
      {outcome?.cancelled && <span class="secondary">{t('Mise à jour annulée.')}</span>}
    </span>
  );
}
