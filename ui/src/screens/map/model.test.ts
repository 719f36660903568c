import { describe, expect, it } from 'vitest';
import {
  asBaseMap,
  asGeoPositions,
  borderEntry,
  bucketOf,
  bucketShown,
  byBucket,
  lakeEntry,
  riverEntry,
  labelBox,
  labelCandidates,
  placeLabels,
  riverLabels,
  tilePath,
  type BaseMap,
  type BucketKind,
  type LabelCandidate,
} from './model';

function base(parts: Partial<Record<keyof BaseMap, unknown[]>>): BaseMap {
  const map = asBaseMap({ v: 1, ...parts });
  if (!map) throw new Error('not a base map');
  return map;
}

function label(name: string, kind: LabelCandidate['kind'], extra: Partial<LabelCandidate> = {}): LabelCandidate {
  return { name, kind, lon: 0, lat: 0, priority: 1, minZoom: 0, maxZoom: 99, ...extra };
}

// Every candidate in view, projected at its (lon, lat) taken as screen pixels.
const everywhere = () => true;
const asPixels = (c: LabelCandidate) => ({ x: c.lon, y: c.lat });
const names = (placed: LabelCandidate[]) => placed.map((c) => c.name);

describe('zoom buckets', () => {
  it('puts a layer in the bucket of its whole zoom, negative zooms in bucket 0', () => {
    expect([bucketOf(0), bucketOf(1.7), bucketOf(4.7), bucketOf(7.2), bucketOf(-0.5)]).toEqual([0, 1, 4, 7, 0]);
  });

  it('shows buckets 0 to 2 at zoom 2, and a lake of zoom 4.7 from zoom 4', () => {
    for (const kind of ['lakes', 'rivers', 'borders'] as BucketKind[]) {
      const shown = [0, 1, 2, 3, 4, 5].filter((b) => bucketShown(kind, b, false, 2));
      expect(shown, kind).toEqual([0, 1, 2]);
    }
    expect(bucketShown('lakes', bucketOf(4.7), false, 3)).toBe(false);
    expect(bucketShown('lakes', bucketOf(4.7), false, 4)).toBe(true);
  });

  it.each([
    // kind, zoom, shown without relief, shown with relief
    ['lakes', 5, true, false],
    ['lakes', 9, true, false],
    ['rivers', 6, true, false],
    ['rivers', 7, true, true],
    ['borders', 1, true, true],
    ['borders', 9, true, true],
  ] as [BucketKind, number, boolean, boolean][])('%s at zoom %d: %s without relief, %s with it', (kind, zoom, plain, relief) => {
    expect(bucketShown(kind, 0, false, zoom)).toBe(plain);
    expect(bucketShown(kind, 0, true, zoom)).toBe(relief);
  });
});

describe('bucket layers', () => {
  it('gathers features by bucket, buckets ascending, file order kept within each', () => {
    const borders = [
      [4.7, [1, 1, 2, 2]],
      [0.5, [3, 3, 4, 4]],
      [-1, [5, 5, 6, 6]],
      [4.2, [7, 7, 8, 8]],
      [1.7, [9, 9, 10, 10]],
    ];
    expect(byBucket(borders, borderEntry)).toEqual([
      [0, [[3, 3, 4, 4], [5, 5, 6, 6]]],
      [1, [[9, 9, 10, 10]]],
      [4, [[1, 1, 2, 2], [7, 7, 8, 8]]],
    ]);
  });

  it('reads each kind at its own places and leaves out what is not usable', () => {
    const rivers = [
      [2.5, 6, 'Seine', [2, 48, 3, 49]],
      [2.5, 6, 'Loire', [2, 'x']],
      ['2', 6, 'Rhône', [4, 45, 5, 46]],
      [3.1, 6, '', [1, 1, 2, 2]],
      'river',
    ];
    expect(byBucket(rivers, riverEntry)).toEqual([
      [2, [[2, 48, 3, 49]]],
      [3, [[1, 1, 2, 2]]],
    ]);
    const square = [0, 0, 1, 0, 1, 1, 0, 0];
    const lakes = [
      [4.7, [[square, [2, 'x', 3, 3]], [[5, 'y']]]],
      [4.1, [[[5, 'y']]]],
      [null, [[square]]],
      [0, [[square, [0.2, 0.2, 0.4, 0.2, 0.2, 0.2]]]],
    ];
    // A lake keeps its usable polygons and rings; a lake with none is left out.
    expect(byBucket(lakes, lakeEntry)).toEqual([
      [0, [[[square, [0.2, 0.2, 0.4, 0.2, 0.2, 0.2]]]]],
      [4, [[[square]]]],
    ]);
    expect(byBucket([[1, 'line'], [1, []]], borderEntry)).toEqual([]);
  });
});

describe('river labels', () => {
  const seg = (points: number, draw = 1, labelZoom = 3, name: unknown = 'Loire', start = 0) => [
    draw,
    labelZoom,
    name,
    Array.from({ length: points * 2 }, (_, i) => start + i),
  ];

  it('keeps the segment with strictly more points and labels it at its middle point', () => {
    // 3 points, then 5 (kept), then 5 again (not strictly more): point 2 of the 5-point segment at 100.
    const labels = riverLabels([seg(3), seg(5, 1, 3, 'Loire', 100), seg(5, 1, 3, 'Loire', 200)], 'fr');
    expect(labels).toEqual([{ name: 'Loire', lon: 104, lat: 105, minZoom: 3 }]);
  });

  it('takes the smallest label zoom among the segments kept in turn only', () => {
    const rivers = [
      seg(2, 1, 5), // kept first
      seg(1, 1, 1), // never kept: its zoom does not count
      seg(4, 1, 4.5), // replaces it
      seg(3, 1, 2), // not longer: not kept
      seg(6, 1, 6), // replaces it
    ];
    expect(riverLabels(rivers, 'fr')[0].minZoom).toBe(4.5);
  });

  it('groups by the name in the interface language and gives no label to an empty name', () => {
    const rivers = [seg(2, 1, 3, ['Rhin', 'Rhine']), seg(2, 1, 3, ''), seg(2, 1, 3, 'Rhin'), seg(2, 1, 3, ['', ''])];
    expect(riverLabels(rivers, 'fr').map((r) => r.name)).toEqual(['Rhin']);
    expect(riverLabels(rivers, 'en').map((r) => r.name)).toEqual(['Rhine', 'Rhin']);
  });

  it('takes point floor(n / 2) of a segment with an odd or even count', () => {
    expect(riverLabels([seg(1)], 'fr')[0]).toMatchObject({ lon: 0, lat: 1 });
    expect(riverLabels([seg(4)], 'fr')[0]).toMatchObject({ lon: 4, lat: 5 });
  });
});

describe('label candidates', () => {
  const map = base({
    cities: [
      ['Big', 1, 1, 2, 50, 0],
      ['Town', 2, 2, 3, 5, 0],
      ['Capital', 3, 3, 4, 1, 1],
    ],
    lakeLabels: [['Léman', 4, 4, 5]],
    rivers: [[1, 6, 'Seine', [5, 5, 6, 6]]],
    countries: [[['Allemagne', 'Germany'], 6, 6, 2, 5.2]],
    seas: [
      ['Mer du Nord', 7, 7, 3, false],
      [['Océan Atlantique', 'Atlantic Ocean'], 8, 8, 1, true],
    ],
  });

  it('orders by priority, then minimum zoom, and gives each kind its priority', () => {
    const list = labelCandidates(map, 'en');
    expect(list.map((c) => [c.name, c.kind, c.priority])).toEqual([
      ['Atlantic Ocean', 'ocean', 0],
      ['Germany', 'country', 1],
      ['Capital', 'city capital', 2],
      ['Mer du Nord', 'sea', 3],
      ['Town', 'city', 4.5],
      ['Léman', 'water', 6], // minimum zoom 5 before the Seine's 6
      ['Seine', 'water', 6],
      // A city of rank 50: priority 9, after every lake and river label.
      ['Big', 'city', 9],
    ]);
    expect(list.find((c) => c.kind === 'country')?.maxZoom).toBe(5.2);
    expect(list.find((c) => c.name === 'Seine')).toMatchObject({ minZoom: 6, maxZoom: 99 });
  });

  it('keeps file order among equals and sorts equal priorities by minimum zoom', () => {
    const list = labelCandidates(
      base({ lakeLabels: [['B', 0, 0, 4], ['A', 0, 0, 4], ['C', 0, 0, 2]], rivers: [[1, 4, 'R', [0, 0]]] }),
      'fr',
    );
    expect(names(list)).toEqual(['C', 'R', 'B', 'A']);
  });
});

describe('label placement', () => {
  it('lets the lower priority number win when boxes overlap: an ocean beats a country, a capital a city', () => {
    const map = base({
      countries: [['Pays', 0, 0, 0, 99]],
      seas: [['Océan', 5, 0, 0, true]],
      cities: [
        ['Ville', 300, 300, 0, 3, 0],
        ['Capitale', 305, 300, 0, 3, 1],
      ],
    });
    expect(names(placeLabels(labelCandidates(map, 'fr'), 3, everywhere, asPixels))).toEqual(['Océan', 'Capitale']);
  });

  it('drops a country past its maximum zoom and waits for a minimum zoom above zoom + 0.5', () => {
    const country = label('Pays', 'country', { minZoom: 2, maxZoom: 5.2 });
    const late = label('Tard', 'water', { minZoom: 3.6, lon: 500 });
    const soon = label('Bientôt', 'water', { minZoom: 3.5, lon: 900 });
    expect(names(placeLabels([country, late, soon], 3, everywhere, asPixels))).toEqual(['Pays', 'Bientôt']);
    expect(names(placeLabels([country], 5, everywhere, asPixels))).toEqual(['Pays']);
    expect(names(placeLabels([country], 6, everywhere, asPixels))).toEqual([]);
  });

  it('skips what is out of view without letting it block others', () => {
    const hidden = label('Caché', 'country', { priority: 0 });
    const shown = label('Vu', 'country');
    expect(names(placeLabels([hidden, shown], 3, (c) => c !== hidden, asPixels))).toEqual(['Vu']);
  });

  it('places at most 300 labels', () => {
    const many = Array.from({ length: 400 }, (_, i) => label(`L${i}`, 'water', { lon: (i % 20) * 100, lat: Math.floor(i / 20) * 50 }));
    const placed = placeLabels(many, 3, everywhere, asPixels);
    expect(placed).toHaveLength(300);
    expect(placed[299].name).toBe('L299');
  });

  it('estimates boxes by kind; a city box starts 4 px left of its point', () => {
    expect(labelBox(label('abcd', 'country'), 100, 50)).toEqual({ left: 81, top: 41, right: 119, bottom: 59 });
    expect(labelBox(label('abcd', 'ocean'), 100, 50)).toEqual({ left: 80, top: 41, right: 120, bottom: 59 });
    expect(labelBox(label('abcd', 'water'), 100, 50)).toEqual({ left: 83.6, top: 43, right: 116.4, bottom: 57 });
    expect(labelBox(label('abcd', 'city'), 100, 50)).toEqual({ left: 96, top: 43, right: 128.8, bottom: 57 });
    expect(labelBox(label('abcd', 'city capital'), 100, 50).left).toBe(96);
    // Characters, not UTF-16 units.
    expect(labelBox(label('𝔸𝔹', 'water'), 0, 0).right).toBeCloseTo((2 * 6.2 + 8) / 2);
  });

  it('lets boxes that only touch both stand, and a city to the right of a centred label', () => {
    // Two 4-character waters: 32.8 px wide, centred 32.8 px apart.
    const a = label('abcd', 'water', { lon: 0 });
    const b = label('efgh', 'water', { lon: 32.8 });
    expect(names(placeLabels([a, b], 3, everywhere, asPixels))).toEqual(['abcd', 'efgh']);
    const c = label('ijkl', 'water', { lon: 32.7 });
    expect(names(placeLabels([a, c], 3, everywhere, asPixels))).toEqual(['abcd']);
    // A city's box runs right of its point: one 20 px left of a centred label overlaps it, one 20 px
    // right of it on the far side does not reach back.
    const city = label('Ville', 'city', { lon: 300 });
    expect(names(placeLabels([city, label('x', 'water', { lon: 290 })], 3, everywhere, asPixels))).toEqual(['Ville']);
    expect(names(placeLabels([city, label('x', 'water', { lon: 270 })], 3, everywhere, asPixels))).toEqual(['Ville', 'x']);
  });
});

describe('answers of the core', () => {
  it('reads positions and leaves out points that are not places', () => {
    const read = asGeoPositions({
      points: [
        { lat: 48.85, lon: 2.35, m: '2023-05', p: '2023/05/a.jpg' },
        { lat: '1', lon: 2, p: 'b.jpg' },
        { lat: 91, lon: 0, p: 'c.jpg' },
        { lat: 1, lon: 2 },
        null,
      ],
      root: '/b',
      scanned: 7,
      scannedAt: '2024-01-01T10:00:00+01:00',
    });
    expect(read).toEqual({ points: [{ lat: 48.85, lon: 2.35, p: '2023/05/a.jpg' }], scanned: 7, stopped: false });
    expect(asGeoPositions({ points: [], scanned: 3, stopped: true })).toEqual({ points: [], scanned: 3, stopped: true });
    for (const v of [null, 'x', [], { points: 'x' }]) expect(asGeoPositions(v)).toBeNull();
  });

  it('reads a base map only in its version', () => {
    expect(asBaseMap({ v: 2, land: [] })).toBeNull();
    expect(asBaseMap([])).toBeNull();
    expect(asBaseMap({ v: 1, land: 'x' })?.land).toEqual([]);
  });

  it('joins a tile path with the folder’s own separator', () => {
    expect(tilePath('/home/u/.local/share/velmora/maps/relief', 5, 16, 11)).toBe(
      '/home/u/.local/share/velmora/maps/relief/5/16/11.jpg',
    );
    expect(tilePath('C:\\Users\\u\\maps\\relief', 0, 0, 0)).toBe('C:\\Users\\u\\maps\\relief\\0\\0\\0.jpg');
  });
});
