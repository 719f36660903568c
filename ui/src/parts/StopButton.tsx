// The controls that steer a running job, shared by every screen that shows one.
//
// A job's block is drawn again with each progress event (every few hundred milliseconds): its status
// text grows or loses a line, the pause button becomes "Reprendre". A button that moves between the
// press and the release gets no click, and a click aimed at it lands beside it. So the stop goes out
// on the press itself, and the labels beside a stop button keep their width.

import type { ComponentChildren } from 'preact';
import { t } from '../i18n/t';

/**
 * A button that stops a job: `onStop` runs when the main mouse button is pressed on it, and on a
 * click without a press (Enter or Space). A press sends it once, whatever happens before its release.
 */
export function StopButton(props: {
  onStop: () => void;
  class?: string;
  testId?: string;
  disabled?: boolean;
  children: ComponentChildren;
}) {
  return (
    <button
      type="button"
      class={props.class ?? 'btn'}
      data-testid={props.testId}
      disabled={props.disabled}
      onMouseDown={(e) => {
        if (e.button === 0) props.onStop();
      }}
      onClick={(e) => {
        // A click of the mouse follows its own press, which already stopped the job.
        if (e.detail === 0) props.onStop();
      }}
    >
      {props.children}
    </button>
  );
}

/**
 * A button label that takes the width of the wider of its two texts, shown or not: a pause button
 * that becomes "Reprendre" does not push the stop button beside it.
 */
export function SteadyLabel(props: { text: string; other: string }) {
  return (
    <span class="steady-label" data-other={props.other}>
      {props.text}
    </span>
  );
}

/** The label of a pause button: "Pause", or "Reprendre" while paused, in the width of the wider. */
export function PauseLabel(props: { paused: boolean }) {
  const [now, other] = props.paused ? [t('Reprendre'), t('Pause')] : [t('Pause'), t('Reprendre')];
  return <SteadyLabel text={now} other={other} />;
}
