// Starts a viewer's video that the web view's player holds back although it has every byte.
//
// With a short clip whose index sits at the end of the file, the player reads the whole file and
// asks for the index by a range request at about the same moment; when the download ends first,
// the range request's buffering report is the last one it sees, so it stays "buffering" at
// HAVE_CURRENT_DATA for good: autoplay, which waits for HAVE_ENOUGH_DATA, never fires. A play()
// from the page then plays it at once. The watch below does that, and nothing else: only until
// the video first plays, only when every byte of it is in, and never after the user paused it.

/** The parts of a video element the watch reads and drives (an HTMLVideoElement has them all). */
export interface WatchedVideo {
  readonly readyState: number;
  readonly paused: boolean;
  readonly duration: number;
  readonly currentTime: number;
  readonly buffered: { readonly length: number; start(index: number): number; end(index: number): number };
  play(): Promise<void> | void;
  pause(): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

const HAVE_CURRENT_DATA = 2;
const HAVE_FUTURE_DATA = 3;
/** How often the watch looks, and how long a held-back state must last before it acts. */
export const VIDEO_START_POLL_MS = 250;
export const VIDEO_START_HELD_MS = 500;

/** Whether the buffered ranges hold the whole video, from its start to its end. */
export function wholeVideoBuffered(video: WatchedVideo): boolean {
  const { duration, buffered } = video;
  if (!Number.isFinite(duration) || duration <= 0 || buffered.length === 0) return false;
  // A tenth of a second of slack: the last frame's end and the duration need not agree exactly.
  return buffered.start(0) <= 0.1 && buffered.end(buffered.length - 1) >= duration - 0.1;
}

/** Whether the player holds the video back although it has all of it. */
function heldBack(video: WatchedVideo): boolean {
  return video.readyState >= HAVE_CURRENT_DATA && video.readyState < HAVE_FUTURE_DATA && wholeVideoBuffered(video);
}

/**
 * Watches a video that should start by itself; returns the function that ends the watch. It ends by
 * itself once the video plays, or when the user pauses it.
 */
export function watchVideoStart(video: WatchedVideo): () => void {
  let heldSince: number | undefined;
  let ended = false;
  let ownPauses = 0;
  let timer: ReturnType<typeof setInterval> | undefined;

  const stop = () => {
    if (ended) return;
    ended = true;
    if (timer !== undefined) clearInterval(timer);
    video.removeEventListener('playing', stop);
    video.removeEventListener('pause', onPause);
  };
  // A pause the watch did not ask for is the user's: from then on the video is theirs.
  function onPause() {
    if (ownPauses > 0) ownPauses -= 1;
    else stop();
  }
  const look = () => {
    if (ended) return;
    if (!heldBack(video)) {
      heldSince = undefined;
      return;
    }
    const now = Date.now();
    if (heldSince === undefined) heldSince = now;
    if (now - heldSince < VIDEO_START_HELD_MS) return;
    heldSince = undefined;
    // Playing already but held back: a pause and a play ask the player to start again.
    if (!video.paused) {
      ownPauses += 1;
      video.pause();
    }
    const started = video.play();
    if (started && typeof started.catch === 'function') started.catch(() => {});
  };

  video.addEventListener('playing', stop);
  video.addEventListener('pause', onPause);
  timer = setInterval(look, VIDEO_START_POLL_MS);
  return stop;
}
