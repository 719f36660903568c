// Whether FFmpeg is there, as `ffmpeg_available` tells: true or false, or null while the core still
// looks for it (a probe under way elsewhere, slow on a loaded machine): then it is asked again a
// moment later, until it knows.
import { invoke } from '../platform/bridge';

/** How long a view waits before it asks again about an FFmpeg still being looked for. */
export const FFMPEG_ASK_AGAIN_MS = 1000;

/**
 * Asks whether FFmpeg is there and calls `onAnswer` with each answer: null (still looking), then
 * true or false. A failed call answers nothing more, or `onFailure` when given. Returns the function
 * that stops asking.
 */
export function followFfmpeg(onAnswer: (available: boolean | null) => void, onFailure?: () => void): () => void {
  let live = true;
  let timer: ReturnType<typeof setTimeout> | undefined;
  const ask = () => {
    invoke('ffmpeg_available').then(
      (answer) => {
        if (!live) return;
        if (answer === true || answer === false) {
          onAnswer(answer);
          return;
        }
        onAnswer(null);
        timer = setTimeout(ask, FFMPEG_ASK_AGAIN_MS);
      },
      () => {
        if (live) onFailure?.();
      },
    );
  };
  ask();
  return () => {
    live = false;
    if (timer !== undefined) clearTimeout(timer);
  };
}
