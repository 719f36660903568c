import { describe, expect, it } from 'vitest';
import {
  asClientInfo,
  clientReady,
  currentStep,
  doneCount,
  firstJsonPath,
  flipTick,
  initialGuide,
  openStep,
  pressHead,
  progressHead,
  stepDone,
  type ClientInfo,
} from './guide';

const none: ClientInfo = { clientSecretPath: '', clientError: '', account: '' };
const loaded: ClientInfo = { clientSecretPath: '/data/client_secret.json', clientError: '', account: '' };
const broken: ClientInfo = { clientSecretPath: '/data/client_secret.json', clientError: 'not a desktop client', account: '' };

describe('guide state', () => {
  it.each([
    // ticks, client, steps done, current (1-based or null), label step, bold step, bar
    [[false, false], none, [false, false, false], 1, 1, 1, 0],
    [[true, false], none, [true, false, false], 2, 2, 2, 1 / 3],
    [[false, true], none, [false, true, false], 1, 2, 1, 1 / 3],
    [[true, true], none, [true, true, false], 3, 3, 3, 2 / 3],
    [[false, false], loaded, [true, true, true], null, 3, null, 1],
    [[true, true], broken, [true, true, false], 3, 3, 3, 2 / 3],
    [[false, false], broken, [false, false, false], 1, 1, 1, 0],
  ] as const)('ticks %j with client %j', (ticks, info, done, current, label, bold, bar) => {
    const state = initialGuide([ticks[0], ticks[1]], info);
    expect([0, 1, 2].map((i) => stepDone(state, i))).toEqual(done);
    expect(currentStep(state)).toBe(current === null ? null : current - 1);
    expect(openStep(state)).toBe(current === null ? null : current - 1);
    expect(doneCount(state)).toBe(done.filter(Boolean).length);
    expect(progressHead(state)).toEqual({ labelStep: label, currentStep: bold, fraction: bar });
  });

  it('a ready client needs a path and no error', () => {
    expect([none, loaded, broken].map(clientReady)).toEqual([false, true, false]);
  });

  it('reads sync_info answers of any shape', () => {
    expect(asClientInfo(null)).toEqual(none);
    expect(asClientInfo({ clientSecretPath: '/c.json', clientError: null, account: 'a@b' })).toEqual({
      clientSecretPath: '/c.json',
      clientError: '',
      account: 'a@b',
    });
    expect(asClientInfo({ clientSecretPath: 3, clientError: 'bad', accounts: [] })).toEqual({
      clientSecretPath: '',
      clientError: 'bad',
      account: '',
    });
  });
});

describe('opening and ticking steps', () => {
  it('closing the open step leaves all closed until a tick', () => {
    let state = initialGuide([true, false]);
    expect(openStep(state)).toBe(1);
    state = pressHead(state, 1);
    expect(openStep(state)).toBeNull();
    expect(currentStep(state)).toBe(1);
    state = pressHead(state, 0);
    expect(openStep(state)).toBe(0);
    state = pressHead(state, 2);
    expect(openStep(state)).toBe(2);
    state = pressHead(state, 2);
    expect(openStep(state)).toBeNull();
    state = flipTick(state, 1);
    expect(state.ticks).toEqual([true, true]);
    expect(openStep(state)).toBe(2);
  });

  it.each([
    [[false, false], 0, [true, false], 1],
    [[true, false], 1, [true, true], 2],
    [[true, true], 0, [false, true], 0],
    [[true, true], 1, [true, false], 1],
  ] as const)('ticks %j, flipping step %i gives %j and opens step %i', (ticks, step, after, open) => {
    const state = flipTick(pressHead(initialGuide([ticks[0], ticks[1]]), 2), step);
    expect(state.ticks).toEqual(after);
    expect(openStep(state)).toBe(open);
  });
});

describe('dropped files', () => {
  it.each([
    [['/home/u/client_secret_1.json'], '/home/u/client_secret_1.json'],
    [['/a/photo.jpg', '/a/CLIENT.JSON', '/a/b.json'], '/a/CLIENT.JSON'],
    [['/a/photo.jpg', '/a/json'], null],
    [['/a/x.json.txt'], null],
    [[], null],
  ])('%j gives %j', (paths, first) => {
    expect(firstJsonPath(paths)).toBe(first);
  });
});
