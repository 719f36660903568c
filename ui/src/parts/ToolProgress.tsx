// The progress block of one maintenance tool, with pause and stop while it runs.

import { formatNumber, formatSize } from '../i18n/format';
import { t } from '../i18n/t';
import { invoke } from '../platform/bridge';
import type { JobStatus } from './commands';
import { ProgressBar } from './ProgressBar';

/** The status line of a tool: its text, then done / total once a total is known. */
export function toolStatusLine(status: JobStatus): string {
  if (!(status.total > 0)) return status.status;
  const f = status.name === 'ffmpeg_install' ? formatSize : formatNumber;
  return `${status.status} ${f(status.done)} / ${f(status.total)}`;
}

/** Whether the block of a tool shows: the status names it and it runs or has a total. */
export function showsToolProgress(status: JobStatus | null, name: string): status is JobStatus {
  return !!status && status.name === name && (status.running || status.total > 0);
}

export function ToolProgress(props: { status: JobStatus | null; name: string }) {
  const { status, name } = props;
  if (!showsToolProgress(status, name)) return null;
  return (
    <div class="tool-progress">
      <ProgressBar done={status.done} total={status.total} paused={status.paused} status={toolStatusLine(status)} />
      {status.running && (
        <div class="row small-gap">
          <button
            type="button"
            class="btn small"
            onClick={() => void invoke('tool_pause', { paused: !status.paused }).catch(() => undefined)}
          >
            {status.paused ? t('Reprendre') : t('Pause')}
          </button>
          <button type="button" class="btn small" onClick={() => void invoke('tool_stop').catch(() => undefined)}>
            {t('Arrêter')}
          </button>
        </div>
      )}
    </div>
  );
}

