// A progress bar with its status line.

import { percent } from '../i18n/format';

export function ProgressBar(props: { done: number; total: number; paused?: boolean; status?: string }) {
  const pct = percent(props.done, props.total);
  return (
    <div class="progress">
      <div
        class="progress-track"
        role="progressbar"
        aria-valuemin={0}
        aria-valuemax={100}
        aria-valuenow={Math.floor(pct)}
      >
        <div class={props.paused ? 'progress-fill paused' : 'progress-fill'} style={{ width: `${pct}%` }} />
      </div>
      {props.status !== undefined && <div class="progress-status">{props.status}</div>}
    </div>
  );
}
