// The base map's format, on a hand-made sample and on a sample of the real layers when present.
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { frenchMarineName, frenchName } from './french-names.mjs';
import { LAYERS, buildMapBase, mapBaseText, readLayers } from './map-base.mjs';

const KEYS = ['v', 'land', 'countries', 'borders', 'lakes', 'lakeLabels', 'rivers', 'seas', 'cities'];
const here = dirname(fileURLToPath(import.meta.url));
const layersDir = process.env.VELMORA_NATURAL_EARTH_DIR || resolve(here, '../../../shared/data/natural-earth');

const decimals = (x) => {
  const text = String(x);
  const dot = text.indexOf('.');
  return dot < 0 ? 0 : text.length - dot - 1;
};

// No white space outside strings, and no \u escape (accents and every other character as they are).
function assertCompactUnescaped(text) {
  let inString = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (inString) {
      if (c === '\\') {
        assert.notEqual(text[i + 1], 'u', `escape at ${i}`);
        i++;
      } else if (c === '"') inString = false;
    } else if (c === '"') inString = true;
    else assert.ok(!/\s/.test(c), `white space at ${i}`);
  }
}

const isName = (n) =>
  (typeof n === 'string' && n.length > 0) ||
  (Array.isArray(n) && n.length === 2 && n.every((s) => typeof s === 'string' && s) && n[0] !== n[1]);

function assertPoints(flat, most, closed) {
  assert.ok(Array.isArray(flat) && flat.length % 2 === 0 && flat.length >= (closed ? 8 : 4));
  for (const x of flat) assert.ok(Number.isFinite(x) && decimals(x) <= most, `${x}`);
  if (closed) assert.deepEqual(flat.slice(-2), flat.slice(0, 2));
}

const assertPolygon = (rings, most) => {
  assert.ok(rings.length >= 1);
  for (const ring of rings) assertPoints(ring, most, true);
};

const isZoom = (z) => typeof z === 'number' && decimals(z) <= 1;

function assertFormat(text) {
  assertCompactUnescaped(text);
  const map = JSON.parse(text);
  assert.deepEqual(Object.keys(map), KEYS);
  assert.equal(map.v, 1);
  for (const polygon of map.land) assertPolygon(polygon, 2);
  for (const c of map.countries) {
    assert.equal(c.length, 5);
    assert.ok(isName(c[0]));
    assert.ok(decimals(c[1]) <= 2 && decimals(c[2]) <= 2 && isZoom(c[3]) && isZoom(c[4]) && c[3] <= c[4]);
  }
  for (const [z, line] of map.borders) {
    assert.ok(isZoom(z));
    assertPoints(line, 3, false);
  }
  for (const [z, shape] of map.lakes) {
    assert.ok(isZoom(z));
    for (const polygon of shape) assertPolygon(polygon, 3);
  }
  for (const l of map.lakeLabels) {
    assert.equal(l.length, 4);
    assert.ok(isName(l[0]) && decimals(l[1]) <= 3 && decimals(l[2]) <= 3 && isZoom(l[3]));
  }
  for (const r of map.rivers) {
    assert.equal(r.length, 4);
    assert.ok(isZoom(r[0]) && isZoom(r[1]) && (r[2] === '' || isName(r[2])));
    assertPoints(r[3], 3, false);
  }
  for (const s of map.seas) {
    assert.equal(s.length, 5);
    assert.ok(isName(s[0]) && decimals(s[1]) <= 2 && decimals(s[2]) <= 2 && isZoom(s[3]) && typeof s[4] === 'boolean');
  }
  let previous = -Infinity;
  for (const c of map.cities) {
    assert.equal(c.length, 6);
    assert.ok(isName(c[0]) && decimals(c[1]) <= 3 && decimals(c[2]) <= 3 && isZoom(c[3]));
    assert.ok(Number.isInteger(c[4]) && c[4] >= 1 && c[4] <= 9);
    assert.ok(c[5] === 0 || c[5] === 1);
    assert.ok(c[3] >= previous, 'cities sorted by zoom');
    previous = c[3];
  }
  return map;
}

const feature = (geometry, properties) => ({ type: 'Feature', geometry, properties });
const square = (x, y, d) => [
  [x, y],
  [x + d, y],
  [x + d, y + d],
  [x, y + d],
  [x, y],
];

const SAMPLE = {
  ne_10m_land: [
    feature({ type: 'Polygon', coordinates: [square(2.123456, 48.00001, 1), square(2.4, 48.3, 0.2)] }, {}),
    // Collapses to a point once rounded: dropped.
    feature({ type: 'Polygon', coordinates: [square(10, 10, 0.001)] }, {}),
  ],
  ne_10m_admin_0_boundary_lines_land: [
    feature({ type: 'MultiLineString', coordinates: [[[1.00049, 2], [1.0005, 2], [3, 4]], [[5, 6], [7, 8]]] }, { min_zoom: 2 }),
  ],
  ne_10m_admin_0_label_points: [
    feature({ type: 'Point', coordinates: [30.1234, 26.5678] }, { featurecla: 'Admin-0 scale ranks', sr_adm0_a3: 'EGY', sr_su_a3: 'EGY', scalerank: 3 }),
    feature({ type: 'Point', coordinates: [31, 27] }, { featurecla: 'Admin-0 scale ranks', sr_adm0_a3: 'EGY', sr_su_a3: 'EGY', scalerank: 0 }),
    feature({ type: 'Point', coordinates: [-0.000001, 5] }, { featurecla: 'Admin-0 scale ranks', sr_adm0_a3: 'XQZ', sr_su_a3: 'XQZ', sr_subunit: 'Nowhere Land', scalerank: 5 }),
    feature({ type: 'Point', coordinates: [1, 1] }, { featurecla: 'Admin-0 claim area', sr_adm0_a3: 'FRA', scalerank: 0 }),
  ],
  ne_10m_lakes: [
    feature({ type: 'Polygon', coordinates: [square(6.5, 46.2, 0.5)] }, { name: 'Lake Geneva', min_zoom: 4.72, min_label: 5.7 }),
  ],
  ne_10m_rivers_lake_centerlines: [
    feature({ type: 'LineString', coordinates: [[4.8, 45.7], [4.85, 44], [4.6, 43.4]] }, { name: 'Rhône', min_zoom: 3, min_label: 4 }),
    feature({ type: 'LineString', coordinates: [[1, 1], [2, 2]] }, { name: null, min_zoom: 7.2, min_label: 8.2 }),
    feature({ type: 'LineString', coordinates: [[31, 30], [31.2, 29]] }, { name: 'Nile', name_en: 'Nile', min_zoom: 2, min_label: 3 }),
    feature(null, { name: 'Ghost' }),
  ],
  ne_10m_geography_marine_polys: [
    feature({ type: 'Polygon', coordinates: [square(-40, 20, 10)] }, { featurecla: 'ocean', name: 'NORTH ATLANTIC OCEAN', name_fr: 'OCEAN ATLANTIQUE NORD', min_label: 1 }),
    feature({ type: 'Polygon', coordinates: [square(3, 54, 1)] }, { featurecla: 'sea', name: 'North Sea', name_fr: null, min_label: 3.5 }),
  ],
  ne_10m_populated_places: [
    feature({ type: 'Point', coordinates: [13.4, 52.52] }, { NAME: 'Berlin', NAME_EN: 'Berlin', NAME_FR: 'Berlin', min_zoom: 1.7, LABELRANK: 1, ADM0CAP: 1 }),
    feature({ type: 'Point', coordinates: [8.54, 47.3769] }, { NAME: 'Zürich', NAME_EN: 'Zurich', NAME_FR: 'Zurich', min_zoom: 4, LABELRANK: 3, ADM0CAP: 0 }),
    feature({ type: 'Point', coordinates: [-0.1275, 51.50722] }, { NAME: 'London', NAME_EN: 'London', NAME_FR: 'Londres', min_zoom: 1.7, LABELRANK: 0, ADM0CAP: 1 }),
    feature({ type: 'Point', coordinates: [2.9, 42.7] }, { NAME: 'Perpignan', min_zoom: 2.7, LABELRANK: 8, ADM0CAP: 0 }),
  ],
};

test('a hand-made sample gives the exact file', () => {
  const text = mapBaseText(buildMapBase(SAMPLE));
  assertFormat(text);
  assert.equal(
    text,
    '{"v":1,' +
      '"land":[[[2.12,48,3.12,48,3.12,49,2.12,49,2.12,48],[2.4,48.3,2.6,48.3,2.6,48.5,2.4,48.5,2.4,48.3]]],' +
      '"countries":[[["Égypte","Egypt"],31,27,6,9],["Nowhere Land",0,5,6,9]],' +
      '"borders":[[2,[1,2,3,4]],[2,[5,6,7,8]]],' +
      '"lakes":[[4.7,[[[6.5,46.2,7,46.2,7,46.7,6.5,46.7,6.5,46.2]]]]],' +
      '"lakeLabels":[[["Lac Léman","Lake Geneva"],6.75,46.45,5.7]],' +
      '"rivers":[[3,4,"Rhône",[4.8,45.7,4.85,44,4.6,43.4]],[7.2,8.2,"",[1,1,2,2]],[2,3,["Nil","Nile"],[31,30,31.2,29]]],' +
      '"seas":[[["OCÉAN ATLANTIQUE NORD","NORTH ATLANTIC OCEAN"],-35,25,1,true],[["Mer du Nord","North Sea"],3.5,54.5,3.5,false]],' +
      '"cities":[["Berlin",13.4,52.52,1.7,2,1],[["Londres","London"],-0.127,51.507,1.7,1,1],["Perpignan",2.9,42.7,2.7,9,0],' +
      '["Zurich",8.54,47.377,4,4,0]]}',
  );
});

const labelPoint = (code, lon, lat, rank, subunit = code) =>
  feature(
    { type: 'Point', coordinates: [lon, lat] },
    { featurecla: 'Admin-0 scale ranks', sr_adm0_a3: code, sr_su_a3: subunit, sr_subunit: 'Nowhere Land', scalerank: rank },
  );

// A mainland of 10 by 10 degrees with an island off its coast, a small country (1 degree) and a
// micro-state (0.01 degree) cut out of the mainland by land borders.
const COUNTRY_SAMPLE = {
  ...Object.fromEntries(LAYERS.map((name) => [name, []])),
  ne_10m_land: [
    feature({ type: 'Polygon', coordinates: [square(0, 40, 10)] }, {}),
    feature({ type: 'Polygon', coordinates: [square(12, 40, 0.6)] }, {}),
  ],
  ne_10m_admin_0_boundary_lines_land: [
    feature({ type: 'LineString', coordinates: square(1, 41, 1) }, { min_zoom: 2 }),
    feature({ type: 'LineString', coordinates: square(7, 47, 0.01) }, { min_zoom: 2 }),
  ],
  ne_10m_admin_0_label_points: [
    labelPoint('MCO', 7.005, 47.005, 0),
    labelPoint('LUX', 1.5, 41.5, 0),
    // The island's point comes first and has the lowest rank too.
    labelPoint('FRA', 12.3, 40.3, 0, 'FXC'),
    labelPoint('FRA', 5, 44, 0, 'FXX'),
    labelPoint('FRA', 12.1, 40.1, 3, 'FXC'),
  ],
};

test('a country is labelled on its main body, from a zoom that grows as it gets smaller', () => {
  const countries = buildMapBase(COUNTRY_SAMPLE).countries;
  const byName = Object.fromEntries(countries.map((c) => [Array.isArray(c[0]) ? c[0][1] : c[0], c]));
  // The biggest first, whatever the layer's order.
  assert.deepEqual(Object.keys(byName), ['France', 'Luxembourg', 'Monaco']);
  assert.deepEqual(byName.France, ['France', 5, 44, 1.7, 6.2]);
  assert.deepEqual(byName.Monaco, ['Monaco', 7.01, 47.01, 6, 9]);
  const [, , , luxMin, luxMax] = byName.Luxembourg;
  assert.ok(luxMin > 2.5 && luxMin < 4.5, `${luxMin}`);
  assert.equal(luxMax, Math.round((luxMin + 4.5) * 10) / 10);
});

test('countries carry their common short names', () => {
  const cases = [
    ['RUS', ['Russie', 'Russia']],
    ['TWN', ['Taïwan', 'Taiwan']],
    ['IRN', 'Iran'],
    ['USA', ['États-Unis', 'United States']],
    ['GBR', ['Royaume-Uni', 'United Kingdom']], // not the alias "UK"
    ['KOR', ['Corée du Sud', 'South Korea']], // not the alias "Korea, Republic of"
    ['COD', ['RD Congo', 'DR Congo']],
    ['COG', 'Congo'],
    ['CIV', ["Côte-d'Ivoire", "Côte d'Ivoire"]],
    ['VAT', 'Vatican'],
    ['SDS', ['Soudan du Sud', 'South Sudan']],
    ['XQZ', 'Nowhere Land'],
  ];
  const layers = {
    ...Object.fromEntries(LAYERS.map((name) => [name, []])),
    ne_10m_admin_0_label_points: cases.map(([code], i) => labelPoint(code, i, 0, 0)),
  };
  const names = buildMapBase(layers).countries.map((c) => c[0]);
  assert.deepEqual(names, cases.map(([, name]) => name));
});

test('a sample of the real layers keeps the format', { skip: !existsSync(join(layersDir, `${LAYERS[0]}.geojson.gz`)) && 'no Natural Earth layers here' }, () => {
  const layers = readLayers(layersDir);
  const sample = {};
  // A few features of each layer, the first land polygons and some named places among them.
  for (const name of LAYERS) sample[name] = layers[name].filter((_, i) => i % 97 === 0).slice(0, 40);
  sample.ne_10m_land = [{ ...layers.ne_10m_land[0], geometry: { type: 'MultiPolygon', coordinates: layers.ne_10m_land[0].geometry.coordinates.slice(0, 20) } }];
  const map = assertFormat(mapBaseText(buildMapBase(sample)));
  for (const key of KEYS.slice(1)) assert.ok(map[key].length > 0, key);
});

test('lakes, rivers and seas without a French name in their layer get one', () => {
  const cases = [
    ['Lake Ladoga', 'Lac Ladoga'],
    ['Lake Baikal', 'Lac Baïkal'],
    ['Aral Sea', "Mer d'Aral"],
    ['Dead Sea', 'Mer Morte'],
    ['Great Bear Lake', "Grand lac de l'Ours"],
    ['Reindeer Lake', 'Lac Reindeer'],
    ['Chiputneticook Lakes', 'Lacs Chiputneticook'],
    ['Rybinsk Reservoir', 'Réservoir de Rybinsk'],
    ['Ubolratna Reservoir', "Réservoir d'Ubolratna"],
    ['Lake Eyre North', 'Lac Eyre Nord'],
    ['Upper Red Lake', 'Lac Red supérieur'],
    ['Nile', 'Nil'],
    ['White Nile', 'Nil Blanc'],
    ['North Saskatchewan', 'Saskatchewan Nord'],
    ['Gharraf Canal', 'Canal de Gharraf'],
    ['Clark Fork', 'Bras de Clark'],
    ['Yangtze River', 'Yangzi Jiang'],
    ['Gulf of Gabès', 'Golfe de Gabès'],
    ['Bali  Sea', 'Mer de Bali'],
    ['Smith Sound', 'Détroit de Smith'],
    // Local names are the same in both languages.
    ['Ozero Khanka', 'Ozero Khanka'],
    ['Qinghai Hu', 'Qinghai Hu'],
    ['Volga', 'Volga'],
  ];
  for (const [english, french] of cases) assert.equal(frenchName(english), french, english);
  assert.equal(frenchMarineName('OCEAN GLACIAL ARCTIQUE', 'ARCTIC OCEAN'), 'OCÉAN GLACIAL ARCTIQUE');
  assert.equal(frenchMarineName('Mer de Béring', 'Bering Sea'), 'Mer de Béring');
  assert.equal(frenchMarineName(null, 'Sargasso Sea'), 'Mer des Sargasses');
  assert.equal(frenchMarineName('Shark Bay', 'Shark Bay'), 'Baie Shark');
});

// English words that name a kind of water: none of them stays in a French label.
const ENGLISH_WORDS =
  /\b(Lake|Lakes|River|Sea|Ocean|OCEAN|Gulf|Bay|Strait|Channel|Sound|Inlet|Reservoir|Basin|Bight|Branch|Fork|Lagoon|Swamp|Pond|North|South|East|West|Upper|Lower|Left|Right|of|the)\b/;

test('every water label of the real layers reads in French in the French map', { skip: !existsSync(join(layersDir, `${LAYERS[0]}.geojson.gz`)) && 'no Natural Earth layers here' }, () => {
  const map = buildMapBase(readLayers(layersDir));
  const french = (name) => (Array.isArray(name) ? name[0] : name);
  const english = (name) => (Array.isArray(name) ? name[1] : name);
  const labels = [...map.lakeLabels.map((l) => l[0]), ...map.rivers.map((r) => r[2]), ...map.seas.map((s) => s[0])];
  // Laguna de Bay is the lake's own name (Bay is a town on its shore).
  const left = [...new Set(labels.map(french).filter((name) => ENGLISH_WORDS.test(name) && name !== 'Laguna de Bay'))];
  assert.deepEqual(left, []);
  const byEnglish = new Map(labels.map((name) => [english(name), name]));
  assert.deepEqual(byEnglish.get('Lake Ladoga'), ['Lac Ladoga', 'Lake Ladoga']);
  assert.deepEqual(byEnglish.get('Lake Baikal'), ['Lac Baïkal', 'Lake Baikal']);
  assert.deepEqual(byEnglish.get('Aral Sea'), ["Mer d'Aral", 'Aral Sea']);
  assert.deepEqual(byEnglish.get('Nile'), ['Nil', 'Nile']);
  assert.deepEqual(byEnglish.get('NORTH ATLANTIC OCEAN'), ['OCÉAN ATLANTIQUE NORD', 'NORTH ATLANTIC OCEAN']);
  assert.deepEqual(byEnglish.get('Caribbean Sea'), ['Mer des Caraïbes', 'Caribbean Sea']);
});
