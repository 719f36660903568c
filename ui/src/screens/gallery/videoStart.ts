// Starts a viewer's video that the web view's player holds back although it has every byte.
//
// With a short clip whose index sits at the end of the file, the player reads the whole file and
// asks for the index by a range request at about the same moment; when the download ends first,
// the range request's buffering report is the last one it sees, so it stays "buffering" at
// HAVE_CURRENT_DATA for good. Paused (autoplay, which waits for HAVE_ENOUGH_DATA, never fired), a
// play() from the page plays it at once. Already playing, neither a pause and a play nor a seek
// wakes it: the player is made anew with load(), and the page plays it again. On a busy machine it
// can also start, show a frame and stand still for good while it says it plays: made anew as well.
//
// The watch does that, and nothing else: only until the video has played a moment, only when every
// byte of it is in, and never once the user paused or moved it.

/** The parts of a video element the watch reads and drives (an HTMLVideoElement has them all). */
export interface WatchedVideo {
  readonly readyState: number;
  readonly paused: boolean;
  readonly duration: number;
  readonly currentTime: number;
  readonly buffered: { readonly length: number; start(index: number): number; end(index: number): number };
  play(): Promise<void> | void;
  load(): void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

const HAVE_METADATA = 1;
const HAVE_CURRENT_DATA = 2;
const HAVE_FUTURE_DATA = 3;
/** How often the watch looks, and how long a held-back state must last before it acts. */
export const VIDEO_START_POLL_MS = 250;
export const VIDEO_START_HELD_MS = 500;
export const VIDEO_START_STILL_MS = 2000;
/**
 * How far the video must have played for the watch to end: the player can fire "playing", show a
 * frame or two and be held back again.
 */
export const VIDEO_START_PLAYED_S = 0.25;

/** Whether the buffered ranges hold the whole video, from its start to its end. */
export function wholeVideoBuffered(video: WatchedVideo): boolean {
  const { duration, buffered } = video;
  if (!Number.isFinite(duration) || duration <= 0 || buffered.length === 0) return false;
  // A tenth of a second of slack: the last frame's end and the duration need not agree exactly.
  return buffered.start(0) <= 0.1 && buffered.end(buffered.length - 1) >= duration - 0.1;
}

/**
 * How long the player must have held the video back, although it has all of it, before the watch
 * acts; undefined when it does not hold it back. At current data, it waits for more that will not
 * come; playing with data to go on, its time stands still (`still`: the same time as at the last
 * look), which a busy machine can cause for a moment too, hence the longer wait.
 */
function heldBack(video: WatchedVideo, still: boolean): number | undefined {
  if (video.readyState < HAVE_CURRENT_DATA || !wholeVideoBuffered(video)) return undefined;
  if (video.readyState < HAVE_FUTURE_DATA) return VIDEO_START_HELD_MS;
  return !video.paused && still ? VIDEO_START_STILL_MS : undefined;
}

/**
 * Watches a video that should start by itself; returns the function that ends the watch. It ends by
 * itself once the video has played a moment or reached its end, and when the user pauses or seeks it.
 */
export function watchVideoStart(video: WatchedVideo): () => void {
  let heldSince: number | undefined;
  let lastTime = Number.NaN;
  let ended = false;
  let timer: ReturnType<typeof setInterval> | undefined;

  // The watch never pauses nor seeks: a pause or a seek is the user's, and from then on the video is
  // theirs. The end of the video pauses it too.
  const userEvents = ['pause', 'seeking', 'ended'];
  const stop = () => {
    if (ended) return;
    ended = true;
    if (timer !== undefined) clearInterval(timer);
    for (const type of userEvents) video.removeEventListener(type, stop);
    video.removeEventListener('timeupdate', onTime);
  };
  function onTime() {
    if (video.currentTime >= VIDEO_START_PLAYED_S) stop();
  }
  const look = () => {
    if (ended) return;
    const time = video.currentTime;
    const still = time === lastTime;
    lastTime = time;
    const hold = heldBack(video, still);
    if (hold === undefined) {
      heldSince = undefined;
      return;
    }
    const now = Date.now();
    if (heldSince === undefined) heldSince = now;
    if (now - heldSince < hold) return;
    heldSince = undefined;
    // Playing already but held back: the player is made anew (load() leaves it paused, without a
    // "pause" event), then played like a paused one.
    if (!video.paused) video.load();
    const started = video.play();
    if (started && typeof started.catch === 'function') started.catch(() => {});
  };

  for (const type of userEvents) video.addEventListener(type, stop);
  video.addEventListener('timeupdate', onTime);
  timer = setInterval(look, VIDEO_START_POLL_MS);
  return stop;
}

// A video the system cannot decode (a codec without its decoder) gives no error: the player reads the
// file, then plays its sound alone behind the poster, or plays nothing, to its end, or stays on the
// poster with its spinner for good. The second watch tells such a video from one that plays. Once its
// metadata is in, the player knows the picture's size: one that plays, or could, without a size has no
// picture to show for now, and is said so after a moment, whatever its length; it goes on playing,
// though, since a real clip whose picture starts after its sound (a screen recording, an edited clip)
// is told the same way until playback reaches its first picture. One that ends or fails without a
// picture is given up at once. One that neither shows a picture nor receives anything for a long while
// is given up too, the wait being longer than a sleeping disk takes to wake, so that a slow but real
// video is never cut off.

/** How long a video may show no picture while nothing of it comes in, before it counts as unplayable. */
export const VIDEO_NO_FRAME_MS = 30000;
/**
 * How long a video may play, or be ready to, without a picture size before the viewer says it has no
 * picture: the size normally comes with the metadata; the moment covers a player that tells it a
 * little later.
 */
export const VIDEO_NO_PICTURE_MS = 2000;

/**
 * Why the viewer gave up on a video (its fallback carries it): the element reported an error, the
 * video ended without a single picture, or it showed none and received nothing for VIDEO_NO_FRAME_MS.
 */
export type VideoFailure = 'error' | 'ended-without-picture' | 'silent';

/** The parts of a video element the first-frame watch reads (an HTMLVideoElement has them all). */
export interface FrameWatchedVideo {
  readonly readyState: number;
  /** 0 until the player knows the picture's size, and for good when it decodes no picture. */
  readonly videoWidth: number;
  readonly videoHeight: number;
  readonly buffered: { readonly length: number; start(index: number): number; end(index: number): number };
  /** Called back when a picture is presented; not every web view has it. */
  requestVideoFrameCallback?: (callback: () => void) => number;
  cancelVideoFrameCallback?: (handle: number) => void;
  addEventListener(type: string, listener: () => void): void;
  removeEventListener(type: string, listener: () => void): void;
}

/** Whether the element has a picture to show: data for the current position and a picture's size. */
export function showsPicture(video: Pick<FrameWatchedVideo, 'readyState' | 'videoWidth' | 'videoHeight'>): boolean {
  return video.readyState >= HAVE_CURRENT_DATA && video.videoWidth > 0 && video.videoHeight > 0;
}

/**
 * Whether the video knows that it has no picture: its metadata is in, it can play (or could, or
 * played: `couldPlay`, told by its "canplay" and "playing" events) and the player gives it no picture
 * size. Before its metadata (a disk waking) it cannot tell.
 */
export function knowsNoPicture(
  video: Pick<FrameWatchedVideo, 'readyState' | 'videoWidth' | 'videoHeight'>,
  couldPlay: boolean,
): boolean {
  if (video.readyState < HAVE_METADATA || (video.videoWidth > 0 && video.videoHeight > 0)) return false;
  return couldPlay || video.readyState >= HAVE_FUTURE_DATA;
}

/**
 * What an event of the video means for a video that has shown no picture before it: a picture now
 * (`picture`), a failure, no picture for now (`no-picture`), or nothing yet. At its end, a size is
 * enough: the last picture stays shown. `noPictureMs` is how long the video has known that it has no
 * picture (knowsNoPicture), 0 while it does not: from VIDEO_NO_PICTURE_MS on, it has none to show.
 */
export function firstFrameVerdict(
  event: string,
  video: Pick<FrameWatchedVideo, 'readyState' | 'videoWidth' | 'videoHeight'>,
  noPictureMs = 0,
): 'picture' | 'no-picture' | VideoFailure | undefined {
  if (event === 'ended')
    return video.videoWidth > 0 && video.videoHeight > 0 ? 'picture' : 'ended-without-picture';
  if (event === 'error') return 'error';
  if (showsPicture(video)) return 'picture';
  return noPictureMs >= VIDEO_NO_PICTURE_MS ? 'no-picture' : undefined;
}

/** How much of the video has come in, as the sum of its buffered ranges in seconds. */
function bufferedSeconds(video: FrameWatchedVideo): number {
  const { buffered } = video;
  let sum = 0;
  for (let i = 0; i < buffered.length; i++) sum += buffered.end(i) - buffered.start(i);
  return Number.isFinite(sum) ? sum : 0;
}

/**
 * Watches a video until it shows its first picture. Calls `onFailed` once with the reason if, before
 * that, it ends, fails, or nothing of it comes in (no "progress" event, no new buffered range, no
 * metadata) for VIDEO_NO_FRAME_MS. Calls `onBare(true)` once it has played, or could play, without a
 * picture size for VIDEO_NO_PICTURE_MS: the video goes on, and from then on only its end or an error
 * is a failure; `onBare(false)` when a picture comes after that. Ends at the first picture, at the
 * first failure and with the function it returns (which calls neither).
 */
export function watchFirstFrame(
  video: FrameWatchedVideo,
  onFailed: (why: VideoFailure) => void,
  onBare: (bare: boolean) => void = () => {},
): () => void {
  let lastSign = Date.now();
  let lastBuffered = bufferedSeconds(video);
  // Whether the video could play at some point, since when it has known that it has no picture, and
  // whether the viewer was told so.
  let couldPlay = false;
  let noPictureSince: number | undefined;
  let bare = false;
  let ended = false;
  let frameHandle: number | undefined;
  const sign = () => {
    lastSign = Date.now();
  };
  const signs = ['progress', 'loadedmetadata', 'durationchange', 'loadstart'];
  const checks = ['loadedmetadata', 'loadeddata', 'canplay', 'playing', 'timeupdate', 'resize', 'ended', 'error'];
  const stop = () => {
    if (ended) return;
    ended = true;
    clearInterval(timer);
    for (const type of signs) video.removeEventListener(type, sign);
    for (const [type, listener] of checkers) video.removeEventListener(type, listener);
    if (frameHandle !== undefined) video.cancelVideoFrameCallback?.(frameHandle);
  };
  const pictureCame = () => {
    stop();
    if (bare) onBare(false);
  };
  const judge = (event: string) => {
    if (ended) return;
    if (event === 'canplay' || event === 'playing') couldPlay = true;
    const now = Date.now();
    if (!knowsNoPicture(video, couldPlay)) noPictureSince = undefined;
    else if (noPictureSince === undefined) noPictureSince = now;
    const verdict = firstFrameVerdict(event, video, noPictureSince === undefined ? 0 : now - noPictureSince);
    if (verdict === undefined) return;
    if (verdict === 'no-picture') {
      if (!bare) {
        bare = true;
        onBare(true);
      }
      return;
    }
    if (verdict === 'picture') return pictureCame();
    stop();
    onFailed(verdict);
  };
  const checkers = checks.map((type) => [type, () => judge(type)] as const);
  const look = () => {
    if (ended) return;
    judge('look');
    // A video said to have no picture plays, or could: it is no longer waited for.
    if (ended || bare) return;
    const buffered = bufferedSeconds(video);
    if (buffered !== lastBuffered) {
      lastBuffered = buffered;
      sign();
    }
    if (Date.now() - lastSign < VIDEO_NO_FRAME_MS) return;
    stop();
    onFailed('silent');
  };
  for (const type of signs) video.addEventListener(type, sign);
  for (const [type, listener] of checkers) video.addEventListener(type, listener);
  // A picture presented is the surest sign, where the web view says so.
  if (typeof video.requestVideoFrameCallback === 'function')
    frameHandle = video.requestVideoFrameCallback(() => {
      frameHandle = undefined;
      pictureCame();
    });
  const timer = setInterval(look, VIDEO_START_POLL_MS);
  return stop;
}
