import { describe, expect, it } from 'vitest';
import { currentSystemName, setSystemName } from '../../i18n/t';
import {
  absolutePath,
  asGallery,
  encodedThumbKey,
  filterItems,
  layoutItems,
  thumbKey,
  visibleRange,
  type GalleryItem,
  type TypeFilter,
} from './model';

const item = (p: string, m: string, r: number | null = 1, v = false): GalleryItem => ({ p, m, r, v, t: true });
const all = (items: GalleryItem[]) => Int32Array.from(items.keys());

function rows(items: GalleryItem[], width: number, target: number) {
  const layout = layoutItems(items, all(items), width, target);
  return {
    tiles: items.map((_, i) => [layout.x[i], layout.y[i], layout.w[i], layout.h[i]]),
    headers: layout.headers,
    height: layout.height,
  };
}

describe('justified layout', () => {
  it.each([
    // [case, ratios of one month, width, target, tiles [x, y, w, h]]
    ['one panorama is stretched to the full width', [4], 1000, 180, [[0, 46, 1000, 250]]],
    ['one portrait keeps the target height, at the left', [0.5], 1000, 180, [[0, 46, 90, 180]]],
    ['a ratio of 0 counts as 0.05', [0], 1000, 180, [[0, 46, 9, 180]]],
    [
      'a row breaks as soon as its height is at most the target',
      [1.5, 1.5, 1.5, 1.5, 1],
      1000,
      180,
      // 4 × 1.5 = 6 → (1000 − 18) / 6 = 163.67 ≤ 180: the row closes at 164 px; the last item is
      // alone (1000 px high > 270): target height, not stretched.
      [
        [0, 46, 246, 164],
        [252, 46, 246, 164],
        [504, 46, 246, 164],
        [756, 46, 244, 164],
        [0, 216, 180, 180],
      ],
    ],
    [
      'a last row within 1.5 × target is stretched, its last tile ending at the width',
      [2, 2, 2, 3, 1.8],
      1000,
      180,
      // (1000 − 12) / 6 = 164.67 → 165; then (1000 − 6) / 4.8 = 207.08 ≤ 270 → 207, stretched.
      [
        [0, 46, 330, 165],
        [336, 46, 330, 165],
        [672, 46, 328, 165],
        [0, 217, 621, 207],
        [627, 217, 373, 207],
      ],
    ],
  ])('%s', (_, ratios, width, target, expected) => {
    const items = (ratios as number[]).map((r, i) => item(`2024/01/${i}.jpg`, '2024-01', r));
    const got = rows(items, width as number, target as number).tiles;
    expect(got).toEqual(expected);
  });

  it('every stretched row ends exactly at the width', () => {
    const ratios = [0.7, 1.33, 1.5, 0.75, 1, 2.6, 0.45, 1.77, 1.2, 0.9, 1.1, 1.6, 0.8];
    const items = ratios.map((r, i) => item(`2024/01/${i}.jpg`, '2024-01', r));
    const layout = layoutItems(items, all(items), 997, 150);
    const rowEnds = new Map<number, number>();
    for (let i = 0; i < items.length; i++) rowEnds.set(layout.y[i], layout.x[i] + layout.w[i]);
    const ends = [...rowEnds.values()];
    for (const end of ends.slice(0, -1)) expect(end).toBe(997);
  });

  it('months get headers with counts, a gap after each, and the total height', () => {
    const items = [
      item('2024/02/a.jpg', '2024-02', 4),
      item('2024/02/b.mp4', '2024-02', 4, true),
      item('2024/01/c.jpg', '2024-01', 4),
      item('x.jpg', '', 4),
    ];
    const { headers, tiles, height } = rows(items, 1000, 180);
    expect(headers).toEqual([
      { month: '2024-02', y: 0, count: 2, videos: 1 },
      // two items of ratio 4 in a row: (1000 − 6) / 8 = 124.25 → 124; 46 + 124 + 6 + 10 = 186
      { month: '2024-01', y: 186, count: 1, videos: 0 },
      { month: '', y: 186 + 46 + 250 + 6 + 10, count: 1, videos: 0 },
    ]);
    expect(tiles[0]).toEqual([0, 46, 496, 124]);
    expect(tiles[1]).toEqual([502, 46, 498, 124]);
    expect(height).toBe(498 + 46 + 250 + 6 + 10);
  });

  it('is empty without items', () => {
    expect(rows([], 1000, 180)).toEqual({ tiles: [], headers: [], height: 0 });
  });
});

describe('filters', () => {
  const items = [
    item('2024/01/IMG_1234.JPG', '2024-01'),
    item('2024/01/clip.mp4', '2024-01', 1, true),
    item('IMG_12/other.png', ''),
    item('2023/05/Beach.heic', '2023-05'),
  ];
  it.each([
    ['all', '', null, [0, 1, 2, 3]],
    ['photo', '', null, [0, 2, 3]],
    ['video', '', null, [1]],
    ['all', '  img_12 ', null, [0]], // the folder alone does not count
    ['photo', 'clip', null, []],
    ['all', '', ['2023/05/beach.heic', '2024/01/clip.mp4'], [1, 3]], // keys compared in lower case
    ['video', '', ['2023/05/beach.heic'], []],
  ])('type %s, search %j, paths %j', (type, search, paths, expected) => {
    const set = paths === null ? null : new Set(paths as string[]);
    expect([...filterItems(items, type as TypeFilter, search as string, set)]).toEqual(expected);
  });
});

describe('paths', () => {
  it.each([
    ['2023/07/a.jpg', 'vignettes/2023/07/a.jpg'],
    ['2023/07/deeper/a.b.png', 'vignettes/2023/07/a.b.jpg'],
    ['unknown/Album/x.heic', 'vignettes/unknown/Album/x.jpg'],
    ['x.jpg', 'vignettes/unknown/x.jpg'],
    ['Album/.hidden', 'vignettes/Album/.hidden.jpg'],
    ['2023/7/a.jpg', 'vignettes/2023/7/a.jpg'],
  ])('thumbnail of %s', (key, thumb) => expect(thumbKey(key)).toBe(thumb));

  it.each([
    ['2023/07/caf%E9.jpg', 'vignettes/2023/07/caf%EF%BF%BD.jpg'],
    ['2023/07/deeper/a%FF%FE.b.png', 'vignettes/2023/07/a%EF%BF%BD%EF%BF%BD.b.jpg'],
    ['Album%E9/x.heic', 'vignettes/Album%E9/x.jpg'],
    ['%E9.jpg', 'vignettes/unknown/%EF%BF%BD.jpg'],
    ['A/%C3%A9t%C3.mp4', 'vignettes/A/%C3%A9t%EF%BF%BD.jpg'], // a cut UTF-8 sequence is one U+FFFD
    ["A/it's%FF.jpg", 'vignettes/A/it%27s%EF%BF%BD.jpg'],
  ])('thumbnail of the encoded path %s', (k, thumb) => expect(encodedThumbKey(k)).toBe(thumb));

  it('keeps the encoded path only when there is one', () => {
    const g = asGallery({
      root: '/b',
      items: [
        { p: 'a.jpg', m: '', r: 1, v: false, t: true },
        { p: 'b\uFFFD.jpg', m: '', r: 1, v: false, t: true, k: 'b%FF.jpg' },
        { p: 'c.jpg', m: '', r: 1, v: false, t: true, k: 5 },
      ],
    });
    expect(g?.items.map((i) => i.k)).toEqual([undefined, 'b%FF.jpg', undefined]);
    expect(g?.items[0]).toEqual({ p: 'a.jpg', m: '', r: 1, v: false, t: true });
  });

  it.each([
    ['/home/u/Photos', '2023/07/a.jpg', '/home/u/Photos/2023/07/a.jpg'],
    ['/home/u/Photos//', 'a.jpg', '/home/u/Photos/a.jpg'],
  ])('absolute path under %s', (root, key, path) => expect(absolutePath(root, key)).toBe(path));

  // The separator is the system's, never guessed from the folder's name.
  it.each([
    ['Linux', '/home/u/a\\b', '2023/07/a.jpg', '/home/u/a\\b/2023/07/a.jpg'],
    ['Linux', '/home/u/ends\\', 'a.jpg', '/home/u/ends\\/a.jpg'],
    ['Windows', 'D:\\Photos\\', '2023/07/a.jpg', 'D:\\Photos\\2023\\07\\a.jpg'],
    ['Windows', 'D:/Photos/', '2023/07/a.jpg', 'D:/Photos\\2023\\07\\a.jpg'],
  ])('on %s, %s', (system, root, key, path) => {
    const before = currentSystemName();
    setSystemName(system);
    try {
      expect(absolutePath(root, key)).toBe(path);
    } finally {
      setSystemName(before);
    }
  });
});

describe('drawing band', () => {
  it('draws from one screen above to two below, found by binary search', () => {
    const items = Array.from({ length: 1000 }, (_, i) => item(`2024/01/${String(i).padStart(4, '0')}.jpg`, '2024-01', 1));
    // 10 square items of 94 px per row on 994 px: rows of 100 px (94 + 6).
    const layout = layoutItems(items, all(items), 994, 94);
    expect(layout.h[0]).toBe(94);
    const { first, end, headers } = visibleRange(layout, 5000, 500);
    // The band is 4500 to 6000: rows whose bottom reaches 4500 start at y = 46 + 44 × 100.
    expect(layout.y[first]).toBe(4446);
    expect(layout.y[first - 1] + layout.h[first - 1]).toBeLessThan(4500);
    expect(layout.y[end - 1]).toBeLessThanOrEqual(6000);
    expect(end === items.length || layout.y[end] > 6000).toBe(true);
    expect(headers).toEqual([]);
    expect(visibleRange(layout, 0, 500).headers.map((h) => h.month)).toEqual(['2024-01']);
  });
});
