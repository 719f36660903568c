// The sidebar's note about a running face analysis.

import { useEffect, useRef, useState } from 'preact/hooks';
import { percent } from '../i18n/format';
import { t } from '../i18n/t';
import { invoke } from '../platform/bridge';
import { asJobStatus, useEvent, type JobStatus } from './commands';

/** The status of the analysis, with whether a stop of it is under way (its end takes a while). */
type FacesJob = JobStatus & { stopping: boolean };

function asFacesJob(v: unknown): FacesJob | null {
  const status = asJobStatus(v);
  return status ? { ...status, stopping: (v as { stopping?: unknown }).stopping === true } : null;
}

/** The link text of the indicator for a running analysis. */
export function facesLabel(status: JobStatus & { stopping?: boolean }): string {
  if (status.stopping) return t('Visages : arrêt en cours…');
  if (status.paused) return t('Visages : en pause');
  return t('Visages : {n} %', { n: Math.floor(percent(status.done, status.total)) });
}

export function FacesIndicator(props: { onOpen: () => void }) {
  const [status, setStatus] = useState<FacesJob | null>(null);
  // Set by the first progress event: the status answer, read before it, is then older than it.
  const heard = useRef(false);

  useEffect(() => {
    let live = true;
    invoke<{ progress?: unknown }>('faces_status').then(
      (answer) => {
        const next = asFacesJob(answer?.progress);
        if (live && next && !heard.current) setStatus(next);
      },
      () => undefined, // no face analysis in this core yet, or it failed: nothing runs as far as we know
    );
    return () => {
      live = false;
    };
  }, []);

  useEvent<unknown>('faces-progress', (payload) => {
    heard.current = true;
    const next = Array.isArray(payload) ? asFacesJob(payload[0]) : null;
    if (next) setStatus(next);
  });

  if (!status || !status.running) return null;
  return (
    <div class="faces-indicator">
      <div class="faces-links">
        <a
          href="#"
          class="faces-open"
          onClick={(e) => {
            e.preventDefault();
            props.onOpen();
          }}
        >
          {facesLabel(status)}
        </a>
        {!status.stopping && (
          <a
            href="#"
            class="faces-pause"
            onClick={(e) => {
              e.preventDefault();
              void invoke('faces_pause', { paused: !status.paused }).catch(() => undefined);
            }}
          >
            {status.paused ? t('Reprendre') : t('Pause')}
          </a>
        )}
      </div>
      <div class="faces-bar">
        <div
          class={status.paused ? 'faces-bar-fill paused' : 'faces-bar-fill'}
          style={{ width: `${percent(status.done, status.total)}%` }}
        />
      </div>
    </div>
  );
}
