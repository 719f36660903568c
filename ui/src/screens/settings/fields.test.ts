import { describe, expect, it } from 'vitest';
import { reminderDaysValue, threadsValue } from './fields';

describe('settings number fields', () => {
  it.each([
    ['30', 30],
    ['400', 365],
    ['365', 365],
    ['', 0],
    ['  ', 0],
    ['abc', 0],
    ['12abc', 0],
    ['-5', 0],
    ['7.9', 7],
    ['0', 0],
  ])('reminder days %j sends %d', (text, value) => {
    expect(reminderDaysValue(text)).toBe(value);
  });

  it.each([
    ['8', 8],
    ['0', 4],
    ['20', 16],
    ['', 4],
    ['x', 4],
    ['-3', 1],
    ['1', 1],
    ['16', 16],
    ['2.5', 2],
    ['0.5', 4],
  ])('threads %j sends %d', (text, value) => {
    expect(threadsValue(text)).toBe(value);
  });
});
