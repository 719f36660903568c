// @vitest-environment happy-dom
import { afterEach, describe, expect, it, vi } from 'vitest';
import { readFacesFast, readGuideTicks, readKey, removeKey, writeKey } from './storage';

afterEach(() => {
  vi.restoreAllMocks();
  localStorage.clear();
});

describe('interface storage', () => {
  it.each([
    [null, [false, false]],
    ['[true,false]', [true, false]],
    ['[false,true,true]', [false, true]],
    ['[1,"yes"]', [false, false]],
    ['{"0":true}', [false, false]],
    ['not json', [false, false]],
  ])('guide ticks from %j', (text, ticks) => {
    if (text !== null) localStorage.setItem('vlm2.guide.done', text);
    expect(readGuideTicks()).toEqual(ticks);
  });

  it('reads fast mode only from "1"', () => {
    expect(readFacesFast()).toBe(false);
    localStorage.setItem('vlm2.faces.fast', '1');
    expect(readFacesFast()).toBe(true);
    localStorage.setItem('vlm2.faces.fast', 'true');
    expect(readFacesFast()).toBe(false);
  });

  it('treats a failing storage as empty and ignores failed writes', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('denied');
    });
    vi.spyOn(Storage.prototype, 'removeItem').mockImplementation(() => {
      throw new Error('denied');
    });
    expect(readKey('vlm-lang')).toBeNull();
    expect(() => writeKey('vlm-lang', 'en')).not.toThrow();
    expect(() => removeKey('vlm-lang')).not.toThrow();
    expect(readGuideTicks()).toEqual([false, false]);
  });
});
