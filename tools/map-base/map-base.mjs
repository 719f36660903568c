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
import { frenchMarineName, frenchName } from './french-names.mjs';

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

// A name with its runs of spaces made one ("Caribbean  Sea"); '' for what is not a text.
const oneSpaced = (value) => (typeof value === 'string' ? value.replace(/\s+/g, ' ').trim() : '');

const numberOr = (value, fallback) => (typeof value === 'number' && Number.isFinite(value) ? value : fallback);

// Country codes of the label layer that the name tables know under another code.
const ISO_CODE = { SDS: 'SSD', ALD: 'ALA', KOS: 'XK' };

// Common short names where the name tables only hold a long or ambiguous one: [English, French];
// an empty text keeps the tables' name in that language.
const SHORT_NAMES = {
  VAT: ['Vatican', 'Vatican'],
  SYR: ['Syria', ''],
  LAO: ['Laos', ''],
  BRN: ['Brunei', 'Brunei'],
  MDA: ['Moldova', ''],
  FSM: ['Micronesia', ''],
  VIR: ['U.S. Virgin Islands', ''],
  VGB: ['British Virgin Islands', ''],
  SXM: ['Sint Maarten', 'Sint Maarten'],
  MAF: ['Saint Martin', 'Saint-Martin'],
  COD: ['DR Congo', 'RD Congo'],
  COG: ['', 'Congo'],
  USA: ['', 'États-Unis'],
  TZA: ['', 'Tanzanie'],
  SWZ: ['', 'Eswatini'],
  CZE: ['', 'Tchéquie'],
  CAF: ['', 'Centrafrique'],
};

// Every name the tables give for a code in a language (official first, then its aliases).
const allNames = (code, lang) => {
  const names = countries.getName(code, lang, { select: 'all' });
  return Array.isArray(names) ? names : [];
};

const plain = (text) => text.normalize('NFD').replace(/[\u0300-\u036f]/g, '');

// The tables' alias holds the common name ("Russia" for "Russian Federation"); it is taken when it
// is shorter than the official name, is no abbreviation ("UK") nor a reversed form
// ("Korea, Republic of"), and names no other country ("Congo" is also the DR Congo's alias).
// Between two spellings that differ only by accents, the accented one.
function tableName(code, lang) {
  const [official, alias] = allNames(code, lang);
  if (!official || !alias) return official;
  if (plain(alias) === plain(official)) return alias === plain(alias) ? official : alias;
  const usable =
    alias.length < official.length &&
    !alias.includes(',') &&
    alias !== alias.toUpperCase() &&
    countries.getAlpha3Code(alias, lang) === code;
  return usable ? alias : official;
}

function countryName(code, fallback) {
  const iso = ISO_CODE[code] ?? code;
  const [shortEnglish, shortFrench] = SHORT_NAMES[code] ?? ['', ''];
  const english = shortEnglish || tableName(iso, 'en') || fallback;
  const french = shortFrench || tableName(iso, 'fr') || english;
  return bilingual(french, english);
}

// ---- Room around a label point: how far it stands from the nearest coast or land border ----

// The rings of a polygon geometry and the parts of a line geometry, as coordinate arrays.
function rings(geometry) {
  if (geometry?.type === 'Polygon') return geometry.coordinates;
  if (geometry?.type === 'MultiPolygon') return geometry.coordinates.flat();
  return [];
}
function parts(geometry) {
  if (geometry?.type === 'LineString') return [geometry.coordinates];
  if (geometry?.type === 'MultiLineString') return geometry.coordinates;
  return [];
}

const cellKey = (x, y) => (Math.floor(x) + 181) * 200 + Math.floor(y) + 91;

// Segments of the coasts (land outlines) and land borders in one-degree cells, and the coast
// segments by one-degree band of latitude (to tell land from sea).
function roomIndex(landFeatures, borderFeatures) {
  const cells = new Map();
  const bands = new Map();
  const add = (map, key, x0, y0, x1, y1) => {
    let list = map.get(key);
    if (!list) map.set(key, (list = []));
    list.push(x0, y0, x1, y1);
  };
  const addLine = (coords, coast) => {
    for (let i = 0; i + 1 < coords.length; i++) {
      const [x0, y0] = coords[i];
      const [x1, y1] = coords[i + 1];
      for (let cx = Math.floor(Math.min(x0, x1)); cx <= Math.floor(Math.max(x0, x1)); cx++)
        for (let cy = Math.floor(Math.min(y0, y1)); cy <= Math.floor(Math.max(y0, y1)); cy++)
          add(cells, cellKey(cx, cy), x0, y0, x1, y1);
      if (coast)
        for (let band = Math.floor(Math.min(y0, y1)); band <= Math.floor(Math.max(y0, y1)); band++)
          add(bands, band, x0, y0, x1, y1);
    }
  };
  for (const f of landFeatures) for (const ring of rings(f.geometry)) addLine(ring, true);
  for (const f of borderFeatures) for (const part of parts(f.geometry)) addLine(part, false);
  return { cells, bands };
}

// Whether (x, y) lies on land: an odd number of coast segments cross the ray going east from it.
function onLand(index, x, y) {
  const list = index.bands.get(Math.floor(y)) ?? [];
  let inside = false;
  for (let i = 0; i < list.length; i += 4) {
    const y0 = list[i + 1];
    const y1 = list[i + 3];
    if (y0 > y === y1 > y) continue;
    const x0 = list[i];
    const at = x0 + ((y - y0) / (y1 - y0)) * (list[i + 2] - x0);
    if (at > x) inside = !inside;
  }
  return inside;
}

const MAX_ROOM = 30;

// The distance, in degrees of latitude, from a point on land to the nearest coast or land border
// (longitudes shrunk by the cosine of the latitude); 0 for a point at sea.
function roomAt(index, x, y) {
  if (!onLand(index, x, y)) return 0;
  const k = Math.max(0.05, Math.cos((y * Math.PI) / 180));
  let best = Infinity;
  for (let ring = 0; ring <= MAX_ROOM / k + 1; ring++) {
    const cx0 = Math.floor(x);
    const cy0 = Math.floor(y);
    for (let cx = cx0 - ring; cx <= cx0 + ring; cx++) {
      for (let cy = cy0 - ring; cy <= cy0 + ring; cy++) {
        if (Math.max(Math.abs(cx - cx0), Math.abs(cy - cy0)) !== ring) continue;
        const list = index.cells.get(cellKey(cx, cy));
        if (!list) continue;
        for (let i = 0; i < list.length; i += 4) {
          const ax = (list[i] - x) * k;
          const ay = list[i + 1] - y;
          const dx = (list[i + 2] - x) * k - ax;
          const dy = list[i + 3] - y - ay;
          const len2 = dx * dx + dy * dy;
          const t = len2 === 0 ? 0 : Math.max(0, Math.min(1, -(ax * dx + ay * dy) / len2));
          const d = Math.hypot(ax + t * dx, ay + t * dy);
          if (d < best) best = d;
        }
      }
    }
    // Cells beyond this ring lie at least `ring` degrees away in longitude or latitude.
    if (best <= ring * k) break;
  }
  return Math.min(best, MAX_ROOM);
}

const RAYS = 16;

// The size of the land around a point on land, in degrees of latitude: the square root of the area
// reached from the point by straight lines before they meet a coast or land border (measured along
// 16 directions), so a long thin country counts by its length as well as its width. A line is cut
// at 12 times the point's room, for a point just outside a coarse outline (the Vatican's) whose
// lines would run on across the neighbour.
function reachSize(index, x, y, room) {
  const k = Math.max(0.05, Math.cos((y * Math.PI) / 180));
  const step = 0.25 * k; // at most a quarter of a cell in longitude and latitude
  let area = 0;
  for (let r = 0; r < RAYS; r++) {
    const angle = (2 * Math.PI * r) / RAYS;
    const ux = Math.cos(angle);
    const uy = Math.sin(angle);
    const visited = new Set();
    let best = Math.min(MAX_ROOM, 12 * room);
    for (let t = 0; t < best; t += step) {
      const sx = Math.floor(x + (ux * t) / k);
      const sy = Math.floor(y + uy * t);
      for (let cx = sx - 1; cx <= sx + 1; cx++) {
        for (let cy = sy - 1; cy <= sy + 1; cy++) {
          const key = cellKey(cx, cy);
          if (visited.has(key)) continue;
          visited.add(key);
          const list = index.cells.get(key);
          if (!list) continue;
          for (let i = 0; i < list.length; i += 4) {
            const ax = (list[i] - x) * k;
            const ay = list[i + 1] - y;
            const bx = (list[i + 2] - x) * k - ax;
            const by = list[i + 3] - y - ay;
            const denom = ux * by - uy * bx;
            if (denom === 0) continue;
            const hit = (ax * by - ay * bx) / denom; // distance along the ray
            const s = (ax * uy - ay * ux) / denom; // place along the segment
            if (hit >= 0 && s >= 0 && s <= 1 && hit < best) best = hit;
          }
        }
      }
    }
    area += (best * best * Math.PI) / RAYS;
  }
  return Math.sqrt(area);
}

// The zoom from which a country label shows: from 1.7 for a country of 4 degrees (about 450 km)
// across or more, later as it gets smaller, up to 6 for the smallest (and for one whose label point
// lies off the land).
const countryMinZoom = (size) => (size <= 0 ? 6 : Math.min(6, Math.max(1.7, 1.7 + 0.75 * Math.log2(4 / size))));

function buildCountries(features, index) {
  // One label per country: among its points of the lowest scale rank (one per piece of land), the
  // one with the most room around it, which stands for its main body (mainland France, not
  // Corsica); its own subunit first on a tie.
  const chosen = new Map();
  for (const feature of features) {
    const p = feature.properties ?? {};
    if (p.featurecla !== 'Admin-0 scale ranks' || feature.geometry?.type !== 'Point') continue;
    const code = p.sr_adm0_a3;
    const rank = numberOr(p.scalerank, 100);
    if (!code || rank >= 10) continue;
    const kept = chosen.get(code);
    if (kept && rank > kept.rank) continue;
    const own = p.sr_su_a3 === code;
    const [lon, lat] = feature.geometry.coordinates;
    const room = roomAt(index, lon, lat);
    if (!kept || rank < kept.rank || room > kept.room || (room === kept.room && own && !kept.own))
      chosen.set(code, { feature, rank, own, room });
  }
  const result = [];
  for (const [code, { feature, rank, room }] of chosen) {
    const p = feature.properties;
    const name = countryName(code, p.sr_subunit ?? p.sr_br_name);
    if (!name) continue;
    const [lon, lat] = feature.geometry.coordinates;
    const byRank = 1.7 + Math.min(rank, 6) * 0.5 + (rank > 0 ? 0.5 : 0);
    const size = room > 0 ? reachSize(index, lon, lat, room) : 0;
    const minZoom = zoom(Math.max(byRank, countryMinZoom(size)));
    const maxZoom = zoom(Math.min(9, minZoom + 4.5));
    result.push({ size, label: [name, round(lon, 2), round(lat, 2), minZoom, maxZoom] });
  }
  // Bigger countries first: where two labels of the same zoom overlap, the view keeps the first.
  return result.sort((a, b) => b.size - a.size).map((entry) => entry.label);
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
  const countryLabels = buildCountries(
    layers.ne_10m_admin_0_label_points,
    roomIndex(layers.ne_10m_land, layers.ne_10m_admin_0_boundary_lines_land),
  );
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
    const english = oneSpaced(p.name);
    if (english && at)
      lakeLabels.push([bilingual(frenchName(english), english), round(at[0], 3), round(at[1], 3), zoom(numberOr(p.min_label, 9))]);
  }
  const rivers = layers.ne_10m_rivers_lake_centerlines.flatMap((f) => {
    const p = f.properties ?? {};
    const english = oneSpaced(p.name_en || p.name);
    const name = english ? bilingual(frenchName(english), english) : '';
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
    const english = oneSpaced(p.name);
    const name = bilingual(frenchMarineName(p.name_fr, english), english);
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
