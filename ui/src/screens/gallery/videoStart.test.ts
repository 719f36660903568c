import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import {
  VIDEO_NO_FRAME_MS,
  VIDEO_START_HELD_MS,
  VIDEO_START_PLAYED_S,
  VIDEO_START_POLL_MS,
  VIDEO_START_STILL_MS,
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
    return { ...fake, video: Object.assign(fake.video, { videoWidth: 0 }) };
  };

  it.each([
    ['stays on its poster', 1],
    ['plays its sound alone', 4],
  ])('gives up on a video that %s while nothing more comes in, once the wait is over', async (_name, readyState) => {
    const { video, listeners } = undecodable(readyState);
    const stuck = vi.fn();
    watchFirstFrame(video, stuck);
    await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS - VIDEO_START_POLL_MS);
    expect(stuck).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(2 * VIDEO_START_POLL_MS);
    expect(stuck).toHaveBeenCalledTimes(1);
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
    const video = Object.assign(fake, { videoWidth: 0 });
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

  it.each([
    ['shows its first picture', 'picture'],
    ['fails (the element reports it)', 'error'],
    ['is let go by the viewer', 'stop'],
  ])('ends without a word when the video %s', async (_name, how) => {
    const { video, fire, listeners } = undecodable();
    const stuck = vi.fn();
    const stop = watchFirstFrame(video, stuck);
    await vi.advanceTimersByTimeAsync(VIDEO_START_POLL_MS);
    if (how === 'stop') stop();
    else if (how === 'picture') {
      Object.defineProperty(video, 'readyState', { get: () => 2 });
      video.videoWidth = 320;
    } else fire(how);
    await vi.advanceTimersByTimeAsync(10 * VIDEO_NO_FRAME_MS);
    expect(stuck).not.toHaveBeenCalled();
    expect([...listeners.values()].every((set) => set.size === 0)).toBe(true);
  });
});
