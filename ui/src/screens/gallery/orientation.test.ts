import { describe, expect, it } from 'vitest';
import { swapsSides, turnToApply, turnTransform } from './orientation';

describe('turnToApply', () => {
  it.each([
    ['a long or signed entry the web view leaves aside', { orientation: 6, standard: false }, 6],
    ['a mirrored one', { orientation: 5, standard: false }, 5],
    ['the standard form, which the web view applies itself', { orientation: 6, standard: true }, 1],
    ['no entry', { orientation: 1, standard: true }, 1],
    ['a value out of range', { orientation: 9, standard: false }, 1],
    ['not a whole number', { orientation: 6.5, standard: false }, 1],
    ['no answer', null, 1],
    ['a text', 'x', 1],
    ['the form not said', { orientation: 6 }, 1],
  ])('%s', (_name, answer, turn) => {
    expect(turnToApply(answer)).toBe(turn);
  });
});

describe('turnTransform', () => {
  // Where the stored picture's top-left corner (-1, -1) and top-right corner (1, -1) land once the
  // transform is applied (y down), for each orientation as EXIF defines it.
  const apply = (transform: string | undefined, [x, y]: [number, number]): [number, number] => {
    let p: [number, number] = [x, y];
    // The functions of a transform apply from the last to the first.
    const parts = (transform ?? '').split(' ').filter(Boolean).reverse();
    for (const part of parts) {
      if (part === 'scaleX(-1)') p = [-p[0], p[1]];
      else if (part === 'scaleY(-1)') p = [p[0], -p[1]];
      else if (part === 'rotate(180deg)') p = [-p[0], -p[1]];
      else if (part === 'rotate(90deg)') p = [-p[1], p[0]];
      else if (part === 'rotate(-90deg)') p = [p[1], -p[0]];
      else throw new Error(part);
    }
    return [p[0] + 0, p[1] + 0];
  };
  it.each([
    // orientation, where the stored top-left lands, where the stored top-right lands
    [1, [-1, -1], [1, -1]],
    [2, [1, -1], [-1, -1]], // mirrored left to right
    [3, [1, 1], [-1, 1]], // upside down
    [4, [-1, 1], [1, 1]], // mirrored top to bottom
    [5, [-1, -1], [-1, 1]], // stored rows are the columns from the left
    [6, [1, -1], [1, 1]], // a quarter turn clockwise: the top row becomes the right column
    [7, [1, 1], [1, -1]],
    [8, [-1, 1], [-1, -1]], // a quarter turn anticlockwise
  ] as const)('orientation %i', (orientation, topLeft, topRight) => {
    const transform = turnTransform(orientation);
    expect(transform === undefined).toBe(orientation === 1);
    expect(apply(transform, [-1, -1])).toEqual(topLeft);
    expect(apply(transform, [1, -1])).toEqual(topRight);
    expect(swapsSides(orientation)).toBe(orientation >= 5);
  });

  it.each([0, 9, -6])('leaves %i alone', (orientation) => {
    expect(turnTransform(orientation)).toBeUndefined();
    expect(swapsSides(orientation)).toBe(false);
  });
});
