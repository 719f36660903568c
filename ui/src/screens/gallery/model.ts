// The gallery list and the pure parts of the photos view: paths, filters, the justified layout in
// typed arrays and the search for the tiles to draw.

import { systemSeparator } from '../../i18n/t';

/**
 * One photo or video as `gallery_load` answers it. `p` is the key shown (a name that is not UTF-8
 * shows U+FFFD); `k`, only for such names, is the path's own bytes percent-encoded, which the
 * addresses of the file and of its thumbnail are made from.
 */
export interface GalleryItem {
  p: string;
  m: string;
  r: number | null;
  v: boolean;
  t: boolean;
  k?: string;
}

export interface Gallery {
  root: string;
  items: GalleryItem[];
}

export type TypeFilter = 'all' | 'photo' | 'video';

export const GAP = 6;
export const HEADER_HEIGHT = 46;
export const MONTH_GAP = 10;
export const LAST_ROW_STRETCH = 1.5;
export const MIN_TILE_HEIGHT = 80;
export const MAX_TILE_HEIGHT = 360;
export const DEFAULT_TILE_HEIGHT = 180;

/** Reads the answer of `gallery_load`; items of another shape are left out. */
export function asGallery(value: unknown): Gallery | null {
  if (!value || typeof value !== 'object') return null;
  const o = value as Record<string, unknown>;
  if (typeof o.root !== 'string' || !Array.isArray(o.items)) return null;
  const items: GalleryItem[] = [];
  for (const raw of o.items) {
    if (!raw || typeof raw !== 'object') continue;
    const i = raw as Record<string, unknown>;
    if (typeof i.p !== 'string') continue;
    const item: GalleryItem = {
      p: i.p,
      m: typeof i.m === 'string' ? i.m : '',
      r: typeof i.r === 'number' ? i.r : null,
      v: i.v === true,
      t: i.t === true,
    };
    if (typeof i.k === 'string' && i.k !== '') item.k = i.k;
    items.push(item);
  }
  return { root: o.root, items };
}

/** The part after the last "/". */
export function fileName(key: string): string {
  return key.slice(key.lastIndexOf('/') + 1);
}

/** The part after the last ".", lower-cased ("" without one). */
export function extension(key: string): string {
  const name = fileName(key);
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

/** The thumbnail's key under `vignettes` for a backup key. */
export function thumbKey(key: string): string {
  const name = fileName(key);
  const dot = name.lastIndexOf('.');
  const stem = dot > 0 ? name.slice(0, dot) : name;
  const thumb = `${stem}.jpg`;
  const parts = key.split('/');
  if (parts.length >= 3 && /^\d{4}$/.test(parts[0]) && /^\d{2}$/.test(parts[1]))
    return `vignettes/${parts[0]}/${parts[1]}/${thumb}`;
  const slash = key.lastIndexOf('/');
  if (slash > 0) return `vignettes/${key.slice(0, slash)}/${thumb}`;
  return `vignettes/unknown/${thumb}`;
}

/** The bytes of a percent-encoded text read as UTF-8, U+FFFD standing for what is not. */
function decodeLossy(encoded: string): string {
  const bytes: number[] = [];
  for (let i = 0; i < encoded.length; i++) {
    const hex = encoded.slice(i + 1, i + 3);
    if (encoded[i] === '%' && /^[0-9A-Fa-f]{2}$/.test(hex)) {
      bytes.push(parseInt(hex, 16));
      i += 2;
    } else {
      bytes.push(encoded.charCodeAt(i) & 0xff);
    }
  }
  return new TextDecoder('utf-8').decode(new Uint8Array(bytes));
}

/**
 * The thumbnail's key under `vignettes` for an item's percent-encoded path `k`, percent-encoded too:
 * its folders keep their bytes, and its name is the file's name read as UTF-8 (U+FFFD for what is
 * not), as the core names thumbnails.
 */
export function encodedThumbKey(k: string): string {
  const parts = k.split('/');
  const shown = decodeLossy(parts[parts.length - 1]);
  const dot = shown.lastIndexOf('.');
  const stem = dot > 0 ? shown.slice(0, dot) : shown;
  const thumb = encodeURIComponent(`${stem}.jpg`).replace(
    /[!'()*]/g,
    (c) => '%' + c.charCodeAt(0).toString(16).toUpperCase(),
  );
  if (parts.length >= 3 && /^\d{4}$/.test(parts[0]) && /^\d{2}$/.test(parts[1]))
    return `vignettes/${parts[0]}/${parts[1]}/${thumb}`;
  if (parts.length >= 2) return `vignettes/${parts.slice(0, -1).join('/')}/${thumb}`;
  return `vignettes/unknown/${thumb}`;
}

/**
 * The absolute path of a key ("2023/07/a.jpg") under the root, joined with the system's separator:
 * on Linux a "\\" is an ordinary character of a folder name, on Windows "/" and "\\" both end a name.
 */
export function absolutePath(root: string, key: string, separator = systemSeparator()): string {
  if (separator === '/') return root.replace(/\/+$/, '') + '/' + key;
  return root.replace(/[\\/]+$/, '') + separator + key.split('/').join(separator);
}

export const PHOTO_FORMATS = new Set(['jpg', 'jpeg', 'png', 'gif', 'webp', 'bmp', 'avif']);
export const VIDEO_FORMATS = new Set(['mp4', 'm4v', 'mov', 'webm']);

/** The indexes of the items that pass the type filter, the search text and the path filter. */
export function filterItems(
  items: GalleryItem[],
  type: TypeFilter,
  search: string,
  paths: ReadonlySet<string> | null,
): Int32Array {
  const needle = search.trim().toLowerCase();
  const out = new Int32Array(items.length);
  let n = 0;
  for (let i = 0; i < items.length; i++) {
    const item = items[i];
    if (type === 'video' && !item.v) continue;
    if (type === 'photo' && item.v) continue;
    if (needle !== '' && !fileName(item.p).toLowerCase().includes(needle)) continue;
    if (paths !== null && !paths.has(item.p.toLowerCase())) continue;
    out[n++] = i;
  }
  return out.slice(0, n);
}

export interface MonthHeader {
  month: string;
  y: number;
  count: number;
  videos: number;
}

export interface Layout {
  /** Per shown item (same order as the filtered indexes). */
  x: Float32Array;
  y: Float32Array;
  w: Float32Array;
  h: Float32Array;
  headers: MonthHeader[];
  height: number;
}

function ratioOf(item: GalleryItem): number {
  const r = item.r;
  return typeof r === 'number' && Number.isFinite(r) ? Math.max(0.05, r) : 1;
}

/** Justified rows, month by month, for the usable width W and the target row height H. */
export function layoutItems(items: GalleryItem[], shown: Int32Array, width: number, target: number): Layout {
  const n = shown.length;
  const x = new Float32Array(n);
  const y = new Float32Array(n);
  const w = new Float32Array(n);
  const h = new Float32Array(n);
  const headers: MonthHeader[] = [];
  const W = Math.max(1, width);
  let top = 0;
  let start = 0;
  while (start < n) {
    const month = items[shown[start]].m;
    let end = start;
    let videos = 0;
    while (end < n && items[shown[end]].m === month) {
      if (items[shown[end]].v) videos++;
      end++;
    }
    headers.push({ month, y: top, count: end - start, videos });
    top += HEADER_HEIGHT;
    let rowStart = start;
    let sum = 0;
    for (let k = start; k < end; k++) {
      sum += ratioOf(items[shown[k]]);
      const count = k - rowStart + 1;
      let rowHeight = (W - (count - 1) * GAP) / sum;
      const last = k === end - 1;
      if (rowHeight > target && !last) continue;
      let stretched = true;
      if (last && rowHeight > LAST_ROW_STRETCH * target) {
        rowHeight = target;
        stretched = false;
      }
      rowHeight = Math.round(rowHeight);
      let left = 0;
      for (let j = rowStart; j <= k; j++) {
        const width =
          stretched && j === k ? W - left : Math.round(ratioOf(items[shown[j]]) * rowHeight);
        x[j] = left;
        y[j] = top;
        w[j] = width;
        h[j] = rowHeight;
        left += width + GAP;
      }
      top += rowHeight + GAP;
      rowStart = k + 1;
      sum = 0;
    }
    top += MONTH_GAP;
    start = end;
  }
  return { x, y, w, h, headers, height: top };
}

/** The first shown item whose bottom reaches `top` (items are in y order); n when none. */
export function firstItemReaching(layout: Layout, top: number): number {
  let lo = 0;
  let hi = layout.y.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (layout.y[mid] + layout.h[mid] < top) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

/** The shown items and headers to draw for a scroll position and a visible height. */
export function visibleRange(
  layout: Layout,
  scrollTop: number,
  viewHeight: number,
): { first: number; end: number; headers: MonthHeader[] } {
  const bandTop = scrollTop - viewHeight;
  const bandBottom = scrollTop + 2 * viewHeight;
  const first = firstItemReaching(layout, bandTop);
  let end = first;
  while (end < layout.y.length && layout.y[end] <= bandBottom) end++;
  const headers = layout.headers.filter((hd) => hd.y + HEADER_HEIGHT >= bandTop && hd.y <= bandBottom);
  return { first, end, headers };
}
