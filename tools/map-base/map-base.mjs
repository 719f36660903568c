// The world base map of the map view, built from the Natural Earth 1:10m layers.
//
// Output: one JSON object, keys in the order v, land, countries, borders, lakes, lakeLabels, rivers,
// seas, cities; no white space; names written as they are (JSON.stringify escapes no accent).
// Coordinates are longitude then latitude, rounded to 2 decimals (land, countries, seas) or 3 (borders,
// lakes, lake labels, rivers, cities); zoom values to 1 decimal. A name is one text when French and
// English agree (or only one exists), else [French, English].
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { gunzipSync } from 'node:zlib';

// Loaded through require: JSON imports need a newer Node.js than Debian 12's.
const require = createRequire(import.meta.url);
const countries = require('i18n-iso-countries');
countries.registerLocale(require('i18n-iso-countries/langs/en.json'));
countries.registerLocale(require('i18n-iso-countries/langs/fr.json'));

export const LAYERS = [
  'ne_10m_land',
  'ne_10m_admin_0_boundary_lines_land',
  'ne_10m_admin_0_label_points',
  'ne_10m_lakes',
  'ne_10m_rivers_lake_centerlines',
  'ne_10m_geography_marine_polys',
  'ne_10m_populated_places',
];

// The features of every layer of the folder (FILE.geojson.gz each).
export function readLayers(dir) {
  const layers = {};
  for (const name of LAYERS) {
    layers[name] = JSON.parse(gunzipSync(readFileSync(join(dir, `${name}.geojson.gz`))).toString('utf8')).features;
  }
  return layers;
}

const round = (value, decimals) => {
  const scale = 10 ** decimals;
  const rounded = Math.round(value * scale) / scale;
  return rounded === 0 ? 0 : rounded; // never -0
};

const zoom = (value) => round(Number(value), 1);

// One name, or [French, English] when they differ.
export function bilingual(french, english) {
  const f = typeof french === 'string' && french.trim() ? french.trim() : '';
  const e = typeof english === 'string' && english.trim() ? english.trim() : '';
  if (!f || !e || f === e) return f || e;
  return [f, e];
}

// A flat [lon, lat, …] line with consecutive repeats (after rounding) removed.
function flatLine(coords, decimals) {
  const out = [];
  for (const [lon, lat] of coords) {
    const x = round(lon, decimals);
    const y = round(lat, decimals);
    const n = out.length;
    if (n >= 2 && out[n - 2] === x && out[n - 1] === y) continue;
    out.push(x, y);
  }
  return out;
}

// Douglas-Peucker on a flat [lon, lat, …] line: the points that stay within `tolerance` degrees of
// the simplified line are dropped; the ends are kept.
function simplify(flat, tolerance) {
  const n = flat.length / 2;
  if (n <= 2 || tolerance <= 0) return flat;
  const keep = new Uint8Array(n);
  keep[0] = 1;
  keep[n - 1] = 1;
  const stack = [[0, n - 1]];
  const t2 = tolerance * tolerance;
  while (stack.length > 0) {
    const [a, b] = stack.pop();
    const ax = flat[2 * a];
    const ay = flat[2 * a + 1];
    const dx = flat[2 * b] - ax;
    const dy = flat[2 * b + 1] - ay;
    const len2 = dx * dx + dy * dy;
    let worst = -1;
    let worstD = t2;
    for (let i = a + 1; i < b; i++) {
      const px = flat[2 * i] - ax;
      const py = flat[2 * i + 1] - ay;
      let d;
      if (len2 === 0) d = px * px + py * py;
      else {
        const t = Math.max(0, Math.min(1, (px * dx + py * dy) / len2));
        const ex = px - t * dx;
        const ey = py - t * dy;
        d = ex * ex + ey * ey;
      }
      if (d > worstD) {
        worstD = d;
        worst = i;
      }
    }
    if (worst >= 0) {
      keep[worst] = 1;
      stack.push([a, worst], [worst, b]);
    }
  }
  const out = [];
  for (let i = 0; i < n; i++) if (keep[i]) out.push(flat[2 * i], flat[2 * i + 1]);
  return out;
}

// Lines kept to 3 decimals (borders, lakes, rivers) are drawn from the closer zooms: they keep detail
// down to 0.004 degrees (about 400 m); land, to 2 decimals, down to one step of its grid.
const tolerance = (decimals) => (decimals >= 3 ? 0.004 : 0.01);

// A closed ring of at least 4 points (3 distinct), or null.
function flatRing(coords, decimals) {
  const out = simplify(flatLine(coords, decimals), tolerance(decimals));
  const n = out.length;
  if (n >= 2 && (out[0] !== out[n - 2] || out[1] !== out[n - 1])) out.push(out[0], out[1]);
  return out.length >= 8 ? out : null;
}

// The polygons of a geometry, each an array of rings; degenerate holes are dropped and a polygon
// whose outline is degenerate with them.
function polygons(geometry, decimals) {
  if (!geometry) return [];
  const parts =
    geometry.type === 'Polygon' ? [geometry.coordinates] : geometry.type === 'MultiPolygon' ? geometry.coordinates : [];
  const result = [];
  for (const part of parts) {
    const outline = flatRing(part[0] ?? [], decimals);
    if (!outline) continue;
    const rings = [outline];
    for (const hole of part.slice(1)) {
      const ring = flatRing(hole, decimals);
      if (ring) rings.push(ring);
    }
    result.push(rings);
  }
  return result;
}

function lines(geometry, decimals) {
  if (!geometry) return [];
  const parts =
    geometry.type === 'LineString'
      ? [geometry.coordinates]
      : geometry.type === 'MultiLineString'
        ? geometry.coordinates
        : [];
  return parts.map((part) => simplify(flatLine(part, decimals), tolerance(decimals))).filter((line) => line.length >= 4);
}

// Area-weighted centre of the largest outline of the geometry, as [lon, lat], or null.
function labelPoint(geometry) {
  let best = null;
  let bestArea = 0;
  const parts =
    geometry?.type === 'Polygon' ? [geometry.coordinates] : geometry?.type === 'MultiPolygon' ? geometry.coordinates : [];
  for (const part of parts) {
    const ring = part[0] ?? [];
    let area = 0;
    let cx = 0;
    let cy = 0;
    for (let i = 0; i + 1 < ring.length; i++) {
      const [x0, y0] = ring[i];
      const [x1, y1] = ring[i + 1];
      const cross = x0 * y1 - x1 * y0;
      area += cross;
      cx += (x0 + x1) * cross;
      cy += (y0 + y1) * cross;
    }
    if (Math.abs(area) > bestArea) {
      bestArea = Math.abs(area);
      best = [cx / (3 * area), cy / (3 * area)];
    }
  }
  return best;
}

const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

function buildCountries(features) {
  // One label per country: its point of the lowest scale rank, its own subunit first.
  const chosen = new Map();
  for (const feature of features) {
    const p = feature.properties ?? {};
    if (p.featurecla !== 'Admin-0 scale ranks' || feature.geometry?.type !== 'Point') continue;
    const code = p.sr_adm0_a3;
    const rank = numberOr(p.scalerank, 100);
    if (!code || rank >= 10) continue;
    const own = p.sr_su_a3 === code;
    const kept = chosen.get(code);
    if (!kept || rank < kept.rank || (rank === kept.rank && own && !kept.own)) chosen.set(code, { feature, rank, own });
  }
  const result = [];
  for (const [code, { feature, rank }] of chosen) {
    const p = feature.properties;
    const english = countries.getName(code, 'en') ?? p.sr_subunit ?? p.sr_br_name;
    const french = countries.getName(code, 'fr') ?? english;
    const name = bilingual(french, english);
    if (!name) continue;
    const [lon, lat] = feature.geometry.coordinates;
    const minZoom = zoom(1.7 + Math.min(rank, 6) * 0.5 + (rank > 0 ? 0.5 : 0));
    const maxZoom = zoom(Math.min(9, minZoom + 4.5));
    result.push([name, round(lon, 2), round(lat, 2), minZoom, maxZoom]);
  }
  return result;
}

function buildCities(features) {
  const result = [];
  for (const feature of features) {
    const p = feature.properties ?? {};
    if (feature.geometry?.type !== 'Point') continue;
    const english = p.NAME_EN || p.NAME;
    const name = bilingual(p.NAME_FR || english, english);
    if (!name) continue;
    const [lon, lat] = feature.geometry.coordinates;
    const rank = Math.min(9, Math.max(1, Math.round(numberOr(p.LABELRANK, 8)) + 1));
    result.push([name, round(lon, 3), round(lat, 3), zoom(numberOr(p.min_zoom, 9)), rank, p.ADM0CAP === 1 ? 1 : 0]);
  }
  // Stable: equal zooms keep the layer's order.
  return result.sort((a, b) => a[3] - b[3]);
}

// The whole map object from the layers' features (an object keyed by layer name, as readLayers gives).
export function buildMapBase(layers) {
  const land = layers.ne_10m_land.flatMap((f) => polygons(f.geometry, 2));
  const countryLabels = buildCountries(layers.ne_10m_admin_0_label_points);
  const borders = layers.ne_10m_admin_0_boundary_lines_land.flatMap((f) =>
    lines(f.geometry, 3).map((line) => [zoom(numberOr(f.properties?.min_zoom, 0)), line]),
  );
  const lakes = [];
  const lakeLabels = [];
  for (const f of layers.ne_10m_lakes) {
    const shape = polygons(f.geometry, 3);
    if (shape.length === 0) continue;
    const p = f.properties ?? {};
    lakes.push([zoom(numberOr(p.min_zoom, 0)), shape]);
    const at = labelPoint(f.geometry);
    if (p.name && at) lakeLabels.push([p.name.trim(), round(at[0], 3), round(at[1], 3), zoom(numberOr(p.min_label, 9))]);
  }
  const rivers = layers.ne_10m_rivers_lake_centerlines.flatMap((f) => {
    const p = f.properties ?? {};
    const name = (p.name_en || p.name || '').trim();
    return lines(f.geometry, 3).map((line) => [
      zoom(numberOr(p.min_zoom, 0)),
      zoom(numberOr(p.min_label, 9)),
      name,
      line,
    ]);
  });
  const seas = [];
  for (const f of layers.ne_10m_geography_marine_polys) {
    const p = f.properties ?? {};
    const name = bilingual(p.name_fr, p.name);
    const at = labelPoint(f.geometry);
    if (!name || !at) continue;
    seas.push([name, round(at[0], 2), round(at[1], 2), zoom(numberOr(p.min_label, 9)), p.featurecla === 'ocean']);
  }
  return {
    v: 1,
    land,
    countries: countryLabels,
    borders,
    lakes,
    lakeLabels,
    rivers,
    seas,
    cities: buildCities(layers.ne_10m_populated_places),
  };
}

// The file's text: compact, accents as they are.
export function mapBaseText(map) {
  return JSON.stringify(map);
}
