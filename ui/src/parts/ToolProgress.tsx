// The progress block of one maintenance tool, with pause and stop while it runs.

import { formatNumber, formatSize } from '../i18n/format';
import { t } from '../i18n/t';
import { invoke } from '../platform/bridge';
import type { JobStatus } from './commands';
import { ProgressBar } from './ProgressBar';
import { PauseLabel, StopButton } from './StopButton';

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

// The buttons stand first, at the block's top left, and the bar beside them: the status line below the
// bar, empty at the start and then one line or more, and the block's width never move them.
/** `onStop`: what the stop button does, when the screen follows the stop itself (else `tool_stop` alone). */
export function ToolProgress(props: { status: JobStatus | null; name: string; onStop?: () => void }) {
  const { status, name } = props;
  if (!showsToolProgress(status, name)) return null;
  return (
    <div class="tool-progress">
      {status.running && (
        <div class="row small-gap tool-steer">
          <button
            type="button"
            class="btn small"
            data-testid="tool-pause"
            onClick={() => void invoke('tool_pause', { paused: !status.paused }).catch(() => undefined)}
          >
            <PauseLabel paused={status.paused} />
          </button>
          <StopButton
            class="btn small"
            testId="tool-stop"
            onStop={props.onStop ?? (() => void invoke('tool_stop').catch(() => undefined))}
          >
            {t('Arrêter')}
          </StopButton>
        </div>
      )}
      <ProgressBar done={status.done} total={status.total} paused={status.paused} status={toolStatusLine(status)} />
    </div>
  );
}
