// What the map view computes without the map widget: the world base map's records, the zoom buckets,
// the river labels, the label candidates and their placement, the photo positions and the tile paths.

import type { Lang } from '../../i18n/lang';

/** A name the same in both languages, or [French, English]. */
export type Name = string | [string, string];

/** A flat lon, lat, lon, lat, … array. */
export type Line = number[];
/** Rings of a polygon: the outline first, then its holes. */
export type Polygon = Line[];

/** The world base map (`/map-base.json`). Entries are read defensively where they are used. */
export interface BaseMap {
  land: unknown[];
  countries: unknown[];
  borders: unknown[];
  lakes: unknown[];
  lakeLabels: unknown[];
  rivers: unknown[];
  seas: unknown[];
  cities: unknown[];
}

const BASE_KEYS = ['land', 'countries', 'borders', 'lakes', 'lakeLabels', 'rivers', 'seas', 'cities'] as const;

/** Reads a parsed base map file; null when it is not one (then only the background shows). */
export function asBaseMap(v: unknown): BaseMap | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (o.v !== 1) return null;
  const out: Record<string, unknown[]> = {};
  for (const key of BASE_KEYS) out[key] = Array.isArray(o[key]) ? (o[key] as unknown[]) : [];
  return out as unknown as BaseMap;
}

function isNum(v: unknown): v is number {
  return typeof v === 'number' && Number.isFinite(v);
}

/** A flat coordinate array with at least one point, or null. */
export function asLine(v: unknown): Line | null {
  if (!Array.isArray(v) || v.length < 2) return null;
  for (let i = 0; i < v.length; i++) if (!isNum(v[i])) return null;
  return v as Line;
}

/** A polygon's usable rings (a damaged ring is left out), or null when its outline is not usable. */
export function asPolygon(v: unknown): Polygon | null {
  if (!Array.isArray(v) || v.length === 0) return null;
  const outline = asLine(v[0]);
  if (!outline) return null;
  const rings: Polygon = [outline];
  for (let i = 1; i < v.length; i++) {
    const ring = asLine(v[i]);
    if (ring) rings.push(ring);
  }
  return rings;
}

/** The text of a name in the interface language; "" for anything that is not a name. */
export function nameIn(name: unknown, lang: Lang): string {
  if (typeof name === 'string') return name;
  if (Array.isArray(name) && typeof name[0] === 'string' && typeof name[1] === 'string')
    return lang === 'en' ? name[1] : name[0];
  return '';
}

// Zoom buckets ---------------------------------------------------------------------------------------

/** The bucket of a layer drawn from zoom `z0`. */
export function bucketOf(z0: number): number {
  return Math.floor(Math.max(0, z0));
}

export type BucketKind = 'lakes' | 'rivers' | 'borders';

/** Whether the buckets of a kind may show at all at this zoom (lakes and rivers give way to the relief). */
export function bucketsEnabled(kind: BucketKind, relief: boolean, zoom: number): boolean {
  if (kind === 'lakes') return !relief;
  if (kind === 'rivers') return !relief || zoom > 6;
  return true;
}

/** Whether bucket `bucket` of a kind shows at map zoom `zoom`. */
export function bucketShown(kind: BucketKind, bucket: number, relief: boolean, zoom: number): boolean {
  return bucketsEnabled(kind, relief, zoom) && bucket <= zoom;
}

/**
 * Features of one kind gathered by zoom bucket, buckets ascending and file order kept within each, so
 * that a bucket can be drawn as one layer. `read` gives an entry's zoom and geometry, or null when the
 * entry is not usable.
 */
export function byBucket<T>(entries: readonly unknown[], read: (e: unknown) => [number, T] | null): [number, T[]][] {
  const buckets = new Map<number, T[]>();
  for (const e of entries) {
    const r = read(e);
    if (!r) continue;
    const bucket = bucketOf(r[0]);
    let items = buckets.get(bucket);
    if (!items) buckets.set(bucket, (items = []));
    items.push(r[1]);
  }
  return [...buckets.entries()].sort((a, b) => a[0] - b[0]);
}

/** A lake of the base map: its zoom and its usable polygons; null when it has none. */
export function lakeEntry(e: unknown): [number, Polygon[]] | null {
  if (!Array.isArray(e) || !isNum(e[0]) || !Array.isArray(e[1])) return null;
  const polygons = (e[1] as unknown[]).map(asPolygon).filter((p): p is Polygon => p !== null);
  return polygons.length > 0 ? [e[0], polygons] : null;
}

/** A river segment of the base map: the zoom it is drawn from and its line. */
export function riverEntry(e: unknown): [number, Line] | null {
  if (!Array.isArray(e) || !isNum(e[0])) return null;
  const line = asLine(e[3]);
  return line ? [e[0], line] : null;
}

/** A border of the base map: the zoom it is drawn from and its line. */
export function borderEntry(e: unknown): [number, Line] | null {
  if (!Array.isArray(e) || !isNum(e[0])) return null;
  const line = asLine(e[1]);
  return line ? [e[0], line] : null;
}

// Labels ---------------------------------------------------------------------------------------------

export type LabelKind = 'ocean' | 'sea' | 'country' | 'city capital' | 'city' | 'water';

export interface LabelCandidate {
  name: string;
  lon: number;
  lat: number;
  kind: LabelKind;
  priority: number;
  minZoom: number;
  maxZoom: number;
}

export interface RiverLabel {
  name: string;
  lon: number;
  lat: number;
  minZoom: number;
}

/**
 * One label per river name: the segment with the most points (the first of equals, in file order)
 * carries it at its middle point; the threshold is the smallest label zoom among the segments that
 * were kept in turn.
 */
export function riverLabels(rivers: readonly unknown[], lang: Lang): RiverLabel[] {
  const kept = new Map<string, { line: Line; minZoom: number }>();
  for (const r of rivers) {
    if (!Array.isArray(r)) continue;
    const labelZoom = r[1];
    const name = nameIn(r[2], lang);
    const line = asLine(r[3]);
    if (name === '' || !isNum(labelZoom) || !line) continue;
    const current = kept.get(name);
    if (!current) kept.set(name, { line, minZoom: labelZoom });
    else if (line.length >> 1 > current.line.length >> 1) {
      current.line = line;
      current.minZoom = Math.min(current.minZoom, labelZoom);
    }
  }
  const out: RiverLabel[] = [];
  for (const [name, { line, minZoom }] of kept) {
    const middle = Math.floor((line.length >> 1) / 2);
    out.push({ name, lon: line[2 * middle], lat: line[2 * middle + 1], minZoom });
  }
  return out;
}

/** Every label of the base map, sorted by priority, then by minimum zoom, in file order among equals. */
export function labelCandidates(base: BaseMap, lang: Lang): LabelCandidate[] {
  const out: LabelCandidate[] = [];
  const add = (name: string, lon: unknown, lat: unknown, kind: LabelKind, priority: number, min: unknown, max: unknown) => {
    if (name === '' || !isNum(lon) || !isNum(lat) || !isNum(min) || !isNum(max) || !Number.isFinite(priority)) return;
    out.push({ name, lon, lat, kind, priority, minZoom: min, maxZoom: max });
  };
  for (const s of base.seas) {
    if (!Array.isArray(s)) continue;
    const ocean = s[4] === true;
    add(nameIn(s[0], lang), s[1], s[2], ocean ? 'ocean' : 'sea', ocean ? 0 : 3, s[3], 99);
  }
  for (const c of base.countries) {
    if (Array.isArray(c)) add(nameIn(c[0], lang), c[1], c[2], 'country', 1, c[3], c[4]);
  }
  for (const c of base.cities) {
    if (!Array.isArray(c)) continue;
    if (c[5] === 1) add(nameIn(c[0], lang), c[1], c[2], 'city capital', 2, c[3], 99);
    else if (isNum(c[4])) add(nameIn(c[0], lang), c[1], c[2], 'city', 4 + c[4] / 10, c[3], 99);
  }
  for (const r of riverLabels(base.rivers, lang)) add(r.name, r.lon, r.lat, 'water', 6, r.minZoom, 99);
  for (const l of base.lakeLabels) {
    if (Array.isArray(l)) add(nameIn(l[0], lang), l[1], l[2], 'water', 6, l[3], 99);
  }
  // Array.prototype.sort is stable: equals keep the order above.
  return out.sort((a, b) => a.priority - b.priority || a.minZoom - b.minZoom);
}

export interface Box {
  left: number;
  top: number;
  right: number;
  bottom: number;
}

/** The estimated screen box of a label whose point is at (x, y). */
export function labelBox(c: LabelCandidate, x: number, y: number): Box {
  const perChar = c.kind === 'country' ? 7.5 : c.kind === 'ocean' ? 8 : 6.2;
  const width = [...c.name].length * perChar + 8;
  const height = c.kind === 'country' || c.kind === 'ocean' ? 18 : 14;
  const city = c.kind === 'city' || c.kind === 'city capital';
  const left = city ? x - 4 : x - width / 2;
  return { left, top: y - height / 2, right: city ? x - 4 + width : x + width / 2, bottom: y + height / 2 };
}

function overlaps(a: Box, b: Box): boolean {
  return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

export const LABEL_LIMIT = 300;

/**
 * The labels to show at zoom `zoom`, in candidate order: those whose zoom range holds the zoom, whose
 * point `inView` accepts, and whose box (from `project`) overlaps no label placed before; at most `limit`.
 */
export function placeLabels(
  candidates: readonly LabelCandidate[],
  zoom: number,
  inView: (c: LabelCandidate) => boolean,
  project: (c: LabelCandidate) => { x: number; y: number },
  limit = LABEL_LIMIT,
): LabelCandidate[] {
  const placed: LabelCandidate[] = [];
  const boxes: Box[] = [];
  for (const c of candidates) {
    if (placed.length >= limit) break;
    if (c.minZoom > zoom + 0.5 || c.maxZoom < zoom || !inView(c)) continue;
    const p = project(c);
    const box = labelBox(c, p.x, p.y);
    if (boxes.some((b) => overlaps(b, box))) continue;
    placed.push(c);
    boxes.push(box);
  }
  return placed;
}

// Photo positions ------------------------------------------------------------------------------------

export interface GeoPoint {
  lat: number;
  lon: number;
  /** The photo's backup key. */
  p: string;
}

export interface GeoPositions {
  points: GeoPoint[];
  /** The photos read: all those of the backup, unless the scan was stopped. */
  scanned: number;
  /** The scan was stopped before it read every photo. */
  stopped: boolean;
}

/** Reads an answer of `geo_cached` or a `geo_scan` result; null when it holds no positions. */
export function asGeoPositions(v: unknown): GeoPositions | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  if (!Array.isArray(o.points)) return null;
  const points: GeoPoint[] = [];
  for (const raw of o.points) {
    if (!raw || typeof raw !== 'object') continue;
    const q = raw as Record<string, unknown>;
    if (!isNum(q.lat) || !isNum(q.lon) || typeof q.p !== 'string') continue;
    if (Math.abs(q.lat) > 90 || Math.abs(q.lon) > 180) continue;
    points.push({ lat: q.lat, lon: q.lon, p: q.p });
  }
  return {
    points,
    scanned: isNum(o.scanned) && o.scanned >= 0 ? o.scanned : points.length,
    stopped: o.stopped === true,
  };
}

// Relief ---------------------------------------------------------------------------------------------

/** The answer of `map_relief`: the tiles folder, or null when the relief is not installed. */
export function asReliefFolder(v: unknown): string | null {
  return typeof v === 'string' && v !== '' ? v : null;
}

/** The path of one relief tile, joined with the folder's own separator. */
export function tilePath(folder: string, z: number, x: number, y: number): string {
  const sep = folder.includes('\\') ? '\\' : '/';
  const base = folder.endsWith(sep) ? folder.slice(0, -1) : folder;
  return [base, String(z), String(x), `${y}.jpg`].join(sep);
}

/** Whether the relief install is downloading (its counters are byte sizes) rather than unpacking. */
export function downloadingStatus(status: string): boolean {
  return status.startsWith('Téléchargement') || status.startsWith('Downloading');
}
