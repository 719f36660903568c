import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  VIDEO_NO_FRAME_MS,
  VIDEO_NO_PICTURE_MS,
  VIDEO_START_HELD_MS,
  VIDEO_START_PLAYED_S,
  VIDEO_START_POLL_MS,
  VIDEO_START_STILL_MS,
  firstFrameVerdict,
  knowsNoPicture,
  watchFirstFrame,
  watchVideoStart,
  wholeVideoBuffered,
  type WatchedVideo,
} from './videoStart';

/** A stand-in for the player's element: its state is set by the test, its events fired by hand. */
function fakeVideo(state: { readyState: number; paused: boolean; duration: number; ranges: [number, number][] }) {
  const listeners = new Map<string, Set<() => void>>();
  const fire = (type: string) => [...(listeners.get(type) ?? [])].forEach((l) => l());
  const video = {
    get readyState() {
      return state.readyState;
    },
    get paused() {
      return state.paused;
    },
    get duration() {
      return state.duration;
    },
    currentTime: 0,
    get buffered() {
      return {
        length: state.ranges.length,
        start: (i: number) => state.ranges[i][0],
        end: (i: number) => state.ranges[i][1],
      };
    },
    play: vi.fn(() => {
      state.paused = false;
      return Promise.resolve();
    }),
    // As the web view's: paused again, without a "pause" event.
    load: vi.fn(() => {
      state.paused = true;
    }),
    addEventListener: (type: string, l: () => void) => {
      if (!listeners.has(type)) listeners.set(type, new Set());
      listeners.get(type)!.add(l);
    },
    removeEventListener: (type: string, l: () => void) => listeners.get(type)?.delete(l),
  } satisfies WatchedVideo;
  return { video, fire, listeners };
}

const HELD = { readyState: 2, paused: true, duration: 1.6, ranges: [[0, 1.6]] as [number, number][] };

describe('wholeVideoBuffered', () => {
  it.each([
    ['the whole clip', 1.6, [[0, 1.6]], true],
    ['within the slack at both ends', 1.6, [[0.05, 1.55]], true],
    ['two ranges from start to end', 10, [[0, 4], [6, 10]], true],
    ['the end missing', 1.6, [[0, 1.2]], false],
    ['the start missing', 10, [[2, 10]], false],
    ['nothing', 1.6, [], false],
    ['no duration yet', Number.NaN, [[0, 1]], false],
    ['a stream without end', Number.POSITIVE_INFINITY, [[0, 5]], false],
  ] as [string, number, [number, number][], boolean][])('%s', (_name, duration, ranges, expected) => {
    const { video } = fakeVideo({ readyState: 2, paused: true, duration, ranges });
    expect(wholeVideoBuffered(video)).toBe(expected);
  });
});

describe('watchVideoStart', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('plays a paused video held at current data with every byte in, once the state has lasted', async () => {
    const { video } = fakeVideo({ ...HELD });
    watchVideoStart(video);
    await vi.advanceTimersByTimeAsync(VIDEO_START_HELD_MS - VIDEO_START_POLL_MS);
    expect(video.play).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(VIDEO_START_HELD_MS + VIDEO_START_POLL_MS);
    expect(video.play).toHaveBeenCalledTimes(1);
    expect(video.load).not.toHaveBeenCalled();
  });

  it('makes a video that is playing but held back anew and plays it, as long as it stays held', async () => {
    const { video, fire } = fakeVideo({ ...HELD, paused: false });
    watchVideoStart(video);
    await vi.advanceTimersByTimeAsync(VIDEO_START_HELD_MS + 2 * VIDEO_START_POLL_MS);
    expect(video.load).toHaveBeenCalledTimes(1);
    expect(video.play).toHaveBeenCalledTimes(1);
    expect(video.load.mock.invocationCallOrder[0]).toBeLessThan(video.play.mock.invocationCallOrder[0]);
    // "playing" and a frame or two are no start: held back again, it is made anew again.
    fire('playing');
    video.currentTime = 0.02;
    fire('timeupdate');
    await vi.advanceTimersByTimeAsync(VIDEO_START_HELD_MS + 2 * VIDEO_START_POLL_MS);
    expect(video.load).toHaveBeenCalledTimes(2);
    expect(video.play).toHaveBeenCalledTimes(2);
  });

  it('makes anew a video that says it plays with data to go on while its time stands still', async () => {
    const { video } = fakeVideo({ ...HELD, readyState: 4, paused: false });
    video.currentTime = 0.04;
    watchVideoStart(video);
    await vi.advanceTimersByTimeAsync(VIDEO_START_STILL_MS);
    expect(video.load).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(3 * VIDEO_START_POLL_MS);
    expect(video.load).toHaveBeenCalledTimes(1);
    expect(video.play).toHaveBeenCalledTimes(1);
  });

  it('leaves alone a video whose time goes on, however slowly', async () => {
    const { video } = fakeVideo({ ...HELD, readyState: 4, paused: false });
    for (let i = 0; i < (4 * VIDEO_START_STILL_MS) / VIDEO_START_POLL_MS; i++) {
      if (i === 0) watchVideoStart(video);
      video.currentTime += 0.001;
      await vi.advanceTimersByTimeAsync(VIDEO_START_POLL_MS);
    }
    expect(video.load).not.toHaveBeenCalled();
    expect(video.play).not.toHaveBeenCalled();
  });

  it.each([
    ['still loading (the end not in)', { ...HELD, ranges: [[0, 1.0]] }],
    ['enough data (autoplay will start it)', { ...HELD, readyState: 4 }],
    ['metadata only', { ...HELD, readyState: 1 }],
  ] as [string, typeof HELD][])('leaves alone a video %s', async (_name, state) => {
    const { video } = fakeVideo({ ...state });
    watchVideoStart(video);
    await vi.advanceTimersByTimeAsync(10 * VIDEO_START_HELD_MS);
    expect(video.play).not.toHaveBeenCalled();
    expect(video.load).not.toHaveBeenCalled();
  });

  it.each(['played a moment', 'pause', 'seeking', 'ended', 'stop'])(
    'ends once the video has %s, or when the viewer lets it go',
    async (end) => {
      const { video, fire, listeners } = fakeVideo({ ...HELD, paused: end === 'played a moment' });
      const stop = watchVideoStart(video);
      if (end === 'stop') stop();
      else if (end === 'played a moment') {
        video.currentTime = VIDEO_START_PLAYED_S;
        fire('timeupdate');
        // Then held back at a later frame: no longer the watch's business.
        video.currentTime = 1;
      } else fire(end);
      await vi.advanceTimersByTimeAsync(10 * VIDEO_START_HELD_MS);
      expect(video.play, end).not.toHaveBeenCalled();
      expect(video.load, end).not.toHaveBeenCalled();
      expect([...listeners.values()].every((set) => set.size === 0), end).toBe(true);
    },
  );

  it('swallows a refused play', async () => {
    const { video } = fakeVideo({ ...HELD });
    video.play.mockImplementation(() => Promise.reject(new Error('NotAllowedError')));
    watchVideoStart(video);
    await vi.advanceTimersByTimeAsync(VIDEO_START_HELD_MS + 2 * VIDEO_START_POLL_MS);
    expect(video.play).toHaveBeenCalled();
  });
});

describe('watchFirstFrame', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  /** The player of a video it cannot decode: the file read (here 1.6 s of it), no picture, no error. */
  const undecodable = (readyState = 1) => {
    const fake = fakeVideo({ readyState, paused: true, duration: 1.6, ranges: [[0, 1.6]] });
    return { ...fake, video: Object.assign(fake.video, { videoWidth: 0, videoHeight: 0 }) };
  };

  // Without the data to play, the player cannot tell whether a picture will come: the long wait.
  it.each([
    ['stays on its poster with its metadata alone', 1],
    ['stays on its poster with its first data alone', 2],
  ])('gives up on a video that %s while nothing more comes in, once the wait is over', async (_name, readyState) => {
    const { video, listeners } = undecodable(readyState);
    const stuck = vi.fn();
    watchFirstFrame(video, stuck);
    await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS - VIDEO_START_POLL_MS);
    expect(stuck).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2 * VIDEO_START_POLL_MS);
    expect(stuck).toHaveBeenCalledTimes(1);
    expect(stuck).toHaveBeenCalledWith('silent');
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(stuck).toHaveBeenCalledTimes(1);
    expect([...listeners.values()].every((set) => set.size === 0)).toBe(true);
  });

  it.each([
    ['"progress" events', 'event'],
    ['buffered ranges that grow', 'ranges'],
  ])('waits as long as a slow video keeps coming in, told by %s', async (_name, how) => {
    const state = { readyState: 0, paused: true, duration: Number.NaN, ranges: [] as [number, number][] };
    const { video: fake, fire } = fakeVideo(state);
    const video = Object.assign(fake, { videoWidth: 0, videoHeight: 0 });
    const stuck = vi.fn();
    watchFirstFrame(video, stuck);
    // A trickle every few seconds for five times the wait.
    for (let t = 0; t < 5 * VIDEO_NO_FRAME_MS; t += VIDEO_NO_FRAME_MS / 2) {
      await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS / 2);
      if (how === 'event') fire('progress');
      else state.ranges = [[0, (state.ranges[0]?.[1] ?? 0) + 0.1]];
    }
    expect(stuck).not.toHaveBeenCalled();
    // Then it stops coming, still without a picture.
    await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS + VIDEO_START_POLL_MS);
    expect(stuck).toHaveBeenCalledTimes(1);
  });

  it('waits out a disk that wakes after a long silence, then a video that plays', async () => {
    const state = { readyState: 0, paused: true, duration: Number.NaN, ranges: [] as [number, number][] };
    const { video: fake, fire } = fakeVideo(state);
    const video = Object.assign(fake, { videoWidth: 0, videoHeight: 0 });
    const stuck = vi.fn();
    watchFirstFrame(video, stuck);
    // Nothing at all for 15 s: the disk spins up.
    await vi.advanceTimersByTimeAsync(15000);
    fire('progress');
    state.readyState = 4;
    video.videoWidth = 1920;
    video.videoHeight = 1080;
    fire('playing');
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(stuck).not.toHaveBeenCalled();
  });

  it.each([
    ['shows its first picture', 'picture'],
    ['is let go by the viewer', 'stop'],
    ['has a picture presented (frame callback)', 'frame'],
  ])('ends without a word when the video %s', async (_name, how) => {
    const { video, listeners } = undecodable();
    let presented: (() => void) | undefined;
    const cancel = vi.fn();
    const watched = Object.assign(video, {
      requestVideoFrameCallback: (callback: () => void) => {
        presented = callback;
        return 7;
      },
      cancelVideoFrameCallback: cancel,
    });
    const stuck = vi.fn();
    const stop = watchFirstFrame(watched, stuck);
    await vi.advanceTimersByTimeAsync(VIDEO_START_POLL_MS);
    if (how === 'stop') stop();
    else if (how === 'frame') presented!();
    else {
      Object.defineProperty(video, 'readyState', { get: () => 2 });
      video.videoWidth = 320;
      video.videoHeight = 180;
    }
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(stuck).not.toHaveBeenCalled();
    expect([...listeners.values()].every((set) => set.size === 0)).toBe(true);
    expect(cancel).toHaveBeenCalledTimes(how === 'frame' ? 0 : 1);
  });

  // A long clip whose picture no decoder reads, or a real one whose first picture comes seconds after
  // its sound: its metadata in, it plays its sound, or could, and has no picture size. The viewer is
  // told after a moment, neither at its end nor after the long wait, and the clip goes on: only its
  // end or an error gives it up, and a picture that comes takes the word back.
  it.each([
    ['plays its sound', 4, 'playing'],
    ['could play but stays on its poster', 3, 'canplay'],
    ['played a moment, then stood still at its first data', 2, 'playing'],
  ])('says soon that a long video that %s has no picture, and goes on watching it', async (_name, readyState, event) => {
    for (const then of ['picture', 'frame', 'ended', 'error', 'nothing more']) {
      const { video, fire, listeners } = undecodable(readyState);
      Object.defineProperty(video, 'duration', { get: () => 1800 });
      let presented: (() => void) | undefined;
      Object.assign(video, {
        requestVideoFrameCallback: (callback: () => void) => {
          presented = callback;
          return 3;
        },
        cancelVideoFrameCallback: () => {},
      });
      const stuck = vi.fn();
      const bare = vi.fn();
      const stop = watchFirstFrame(video, stuck, bare);
      fire(event);
      await vi.advanceTimersByTimeAsync(VIDEO_NO_PICTURE_MS - VIDEO_START_POLL_MS);
      expect(bare, then).not.toHaveBeenCalled();
      await vi.advanceTimersByTimeAsync(2 * VIDEO_START_POLL_MS);
      expect(bare, then).toHaveBeenCalledTimes(1);
      expect(bare, then).toHaveBeenCalledWith(true);
      // Playing its sound from the file read long ago: neither given up nor told again.
      await vi.advanceTimersByTimeAsync(2 * VIDEO_NO_FRAME_MS);
      expect(stuck, then).not.toHaveBeenCalled();
      expect(bare, then).toHaveBeenCalledTimes(1);
      if (then === 'picture') {
        Object.defineProperty(video, 'readyState', { get: () => 4 });
        video.videoWidth = 1280;
        video.videoHeight = 720;
        fire('resize');
      } else if (then === 'frame') presented!();
      else if (then !== 'nothing more') fire(then);
      await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
      if (then === 'picture' || then === 'frame') {
        expect(bare.mock.calls, then).toEqual([[true], [false]]);
        expect(stuck, then).not.toHaveBeenCalled();
      } else if (then === 'nothing more') {
        expect(bare.mock.calls, then).toEqual([[true]]);
        expect(stuck, then).not.toHaveBeenCalled();
        stop();
      } else {
        expect(bare.mock.calls, then).toEqual([[true]]);
        expect(stuck.mock.calls, then).toEqual([[then === 'ended' ? 'ended-without-picture' : 'error']]);
      }
      expect([...listeners.values()].every((set) => set.size === 0), then).toBe(true);
    }

    // A real video whose player tells its size a moment after it could play: never said bare.
    const late = undecodable(readyState);
    const kept = vi.fn();
    const lateBare = vi.fn();
    const stop = watchFirstFrame(late.video, kept, lateBare);
    late.fire(event);
    await vi.advanceTimersByTimeAsync(VIDEO_NO_PICTURE_MS / 2);
    late.video.videoWidth = 1280;
    late.video.videoHeight = 720;
    late.fire('resize');
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(kept).not.toHaveBeenCalled();
    expect(lateBare).not.toHaveBeenCalled();
    stop();
  });

  // The player of an undecodable video plays its sound, or nothing, to the end, or fails: the viewer
  // gives way at once, not after the long wait.
  it.each([
    ['ends without a picture (sound alone, or a video track it cannot decode)', 'ended', 'ended-without-picture'],
    ['fails', 'error', 'error'],
  ])('gives up at once on a video that %s', async (_name, event, why) => {
    const { video, fire, listeners } = undecodable(4);
    const stuck = vi.fn();
    watchFirstFrame(video, stuck);
    await vi.advanceTimersByTimeAsync(VIDEO_START_POLL_MS);
    fire(event);
    expect(stuck).toHaveBeenCalledTimes(1);
    expect(stuck).toHaveBeenCalledWith(why);
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(stuck).toHaveBeenCalledTimes(1);
    expect([...listeners.values()].every((set) => set.size === 0)).toBe(true);
  });
});

describe('firstFrameVerdict', () => {
  it.each([
    // event, readyState, width, height, how long it has known it has no picture, verdict
    ['ended', 4, 0, 0, 0, 'ended-without-picture'], // sound alone, or an undecodable picture track
    ['ended', 1, 0, 0, 0, 'ended-without-picture'],
    ['ended', 4, 640, 0, 0, 'ended-without-picture'], // a size of nothing is no picture
    ['ended', 4, 0, 480, 0, 'ended-without-picture'],
    ['ended', 1, 640, 480, 0, 'picture'], // a short clip played to its end: its last picture stays
    ['error', 4, 640, 480, 0, 'error'],
    ['error', 0, 0, 0, 0, 'error'],
    ['loadeddata', 2, 640, 480, 0, 'picture'],
    ['playing', 4, 1920, 1080, 0, 'picture'],
    ['playing', 4, 1920, 1080, VIDEO_NO_PICTURE_MS, 'picture'],
    ['playing', 4, 0, 0, 0, undefined], // no size yet: a moment to tell it
    ['look', 4, 0, 0, VIDEO_NO_PICTURE_MS - 1, undefined],
    ['look', 4, 0, 0, VIDEO_NO_PICTURE_MS, 'no-picture'], // playing its sound alone: no picture to come
    ['timeupdate', 3, 0, 0, 5 * VIDEO_NO_PICTURE_MS, 'no-picture'],
    ['timeupdate', 3, 0, 0, 0, undefined],
    ['loadeddata', 1, 640, 480, 0, undefined], // size known, no data to show yet
    ['look', 0, 0, 0, 0, undefined],
  ] as const)('%s at readyState %i, %ix%i, no picture for %i ms: %s', (event, readyState, videoWidth, videoHeight, ms, verdict) => {
    expect(firstFrameVerdict(event, { readyState, videoWidth, videoHeight }, ms)).toBe(verdict);
  });
});

describe('knowsNoPicture', () => {
  it.each([
    // readyState, width, height, could play, knows
    [0, 0, 0, true, false], // no metadata yet (a disk waking): it cannot tell
    [1, 0, 0, false, false], // metadata alone, never able to play
    [2, 0, 0, false, false],
    [1, 0, 0, true, true], // played, then without data again
    [2, 0, 0, true, true],
    [3, 0, 0, false, true], // can play, no size
    [4, 0, 0, false, true],
    [4, 640, 0, false, true], // a size of nothing
    [4, 640, 480, true, false], // a picture
    [1, 640, 480, true, false],
  ] as const)('readyState %i, %ix%i, could play %s: %s', (readyState, videoWidth, videoHeight, couldPlay, knows) => {
    expect(knowsNoPicture({ readyState, videoWidth, videoHeight }, couldPlay)).toBe(knows);
  });
});
