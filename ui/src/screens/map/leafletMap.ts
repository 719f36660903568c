// The map widget of the map view: the map and its pins, the drawing of the world base map (land,
// lakes, rivers and borders on one shared canvas, shown by zoom buckets), the relief tiles and the
// labels. Only the view uses it; what can be computed without the widget lives in model.ts.

// The default import is the library's own object: the clustering plugin adds itself to it (a
// namespace import would be a copy made before the plugin loads).
import L from 'leaflet';
import 'leaflet.markercluster';
import 'leaflet/dist/leaflet.css';
import 'leaflet.markercluster/dist/MarkerCluster.css';
import 'leaflet.markercluster/dist/MarkerCluster.Default.css';
// The default pin's pictures, bundled with the page (the library's own lookup guesses a path from
// its style sheet, which a bundled page does not have).
import pinUrl from 'leaflet/dist/images/marker-icon.png';
import pinRetinaUrl from 'leaflet/dist/images/marker-icon-2x.png';
import pinShadowUrl from 'leaflet/dist/images/marker-shadow.png';
import type { Lang } from '../../i18n/lang';
import { assetUrl } from '../../platform/bridge';
import {
  asBaseMap,
  asPolygon,
  borderEntry,
  bucketShown,
  byBucket,
  labelCandidates,
  lakeEntry,
  placeLabels,
  riverEntry,
  tilePath,
  type BaseMap,
  type BucketKind,
  type GeoPoint,
  type LabelCandidate,
  type Line,
  type Polygon,
} from './model';

const SEA = '#a9cbe0';
const SEA_WITH_RELIEF = '#76a8cb';
const LABEL_PANE = 'map-labels';

const PIN = L.icon({
  iconUrl: pinUrl,
  iconRetinaUrl: pinRetinaUrl,
  shadowUrl: pinShadowUrl,
  iconSize: [25, 41],
  iconAnchor: [12, 41],
  popupAnchor: [1, -34],
  tooltipAnchor: [16, -28],
  shadowSize: [41, 41],
});

interface PinOptions extends L.MarkerOptions {
  /** The photo's backup key. */
  key: string;
}

export interface MapHandle {
  map: L.Map;
  cluster: L.MarkerClusterGroup;
  renderer: L.Canvas;
  /** Ends the map and everything on it. */
  destroy: () => void;
  // The cluster group takes pins in chunks over several tasks and cannot stop midway: while a batch
  // is taken in, the next one waits here, and an ended map is removed once the batch is in.
  loading: number | null;
  next: readonly GeoPoint[] | null;
  ended: boolean;
  /** The base map's vector layers now on the map, in drawing order (empty while none is drawn). */
  vectors: () => L.Layer[];
  /** What waits for the pins being taken in (see whenPinsIn). */
  waiting: (() => void)[];
}

/** Creates the map in `box`; `show` receives the backup keys of a clicked cluster or pin. */
export function createMap(box: HTMLElement, show: (keys: string[]) => void): MapHandle {
  const map = L.map(box, {
    minZoom: 1,
    maxZoom: 9,
    attributionControl: false,
    worldCopyJump: false,
    maxBounds: L.latLngBounds([-85, -200], [85, 200]),
    maxBoundsViscosity: 0.8,
    center: [30, 5],
    zoom: 2,
  });
  const pane = map.createPane(LABEL_PANE);
  pane.style.zIndex = '450';
  pane.style.pointerEvents = 'none';
  const renderer = L.canvas({ padding: 0.5 });
  // Set once the handle exists (the group reports an empty first batch as soon as it joins the map).
  let handle: MapHandle | null = null;
  const cluster = L.markerClusterGroup({
    chunkedLoading: true,
    showCoverageOnHover: false,
    zoomToBoundsOnClick: false,
    spiderfyOnMaxZoom: false,
    // Between two chunks the page gets one frame, not the plugin's 50 ms: the pins of a large
    // collection come several chunks sooner.
    chunkDelay: 16,
    chunkProgress: (done: number, total: number) => {
      if (done === total && handle) pinsTaken(handle);
    },
  });
  cluster.on('clusterclick', (e) => {
    const group = (e as L.LeafletEvent & { layer: L.MarkerCluster }).layer;
    show(group.getAllChildMarkers().map((m: L.Marker) => (m.options as PinOptions).key));
  });
  cluster.on('click', (e) => {
    const pin = (e as L.LeafletEvent & { layer: L.Marker }).layer;
    show([(pin.options as PinOptions).key]);
  });
  cluster.addTo(map);
  const resize = new ResizeObserver(() => map.invalidateSize());
  resize.observe(box);
  const made: MapHandle = {
    map,
    cluster,
    renderer,
    loading: null,
    next: null,
    ended: false,
    vectors: () => [],
    waiting: [],
    destroy: () => {
      resize.disconnect();
      made.ended = true;
      made.next = null;
      if (made.loading === null) map.remove();
    },
  };
  handle = made;
  return made;
}

function pinsTaken(handle: MapHandle): void {
  if (handle.loading === null) return;
  const count = handle.loading;
  handle.loading = null;
  if (handle.ended) {
    handle.map.remove();
    return;
  }
  handle.map.getContainer().dataset.pins = String(count);
  const next = handle.next;
  handle.next = null;
  if (next) {
    showPins(handle, next);
    return;
  }
  const waiting = handle.waiting;
  handle.waiting = [];
  // Two frames later, and out of the frame's own work: the pins are on the screen first.
  if (waiting.length > 0)
    requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => waiting.forEach((w) => w()))));
}

/**
 * Settles once the pins being taken in are in and painted, at once when none are. Never settles when
 * the map ends first.
 */
export function whenPinsIn(handle: MapHandle): Promise<void> {
  if (handle.loading === null) return Promise.resolve();
  return new Promise((resolve) => handle.waiting.push(resolve));
}

/**
 * Puts one pin per point on the map and, when there is one, fits the view to them all. The pins are
 * clustered in chunks; the map's box says `data-pins="loading"` until the last chunk, then the count.
 */
export function showPins(handle: MapHandle, points: readonly GeoPoint[]): void {
  if (handle.ended) return;
  const { map, cluster } = handle;
  map.getContainer().dataset.pins = 'loading';
  if (handle.loading !== null) {
    handle.next = points;
    return;
  }
  cluster.clearLayers();
  if (points.length > 0) {
    let south = 90;
    let north = -90;
    let west = 180;
    let east = -180;
    for (const q of points) {
      south = Math.min(south, q.lat);
      north = Math.max(north, q.lat);
      west = Math.min(west, q.lon);
      east = Math.max(east, q.lon);
    }
    // Fitted before the pins are added, so that they are clustered once, at the zoom they are seen at.
    // The base map's vector layers leave the map during the fit and come back after it: a new view
    // would otherwise project, clip and paint them all twice over, and coming back they are made
    // once, at the new view, and painted on the next frame.
    const vectors = handle.vectors();
    for (const l of vectors) l.remove();
    map.fitBounds(L.latLngBounds([south, west], [north, east]), { padding: [30, 30], maxZoom: 8, animate: false });
    for (const l of vectors) l.addTo(map);
  }
  const pins: L.Marker[] = new Array(points.length);
  for (let i = 0; i < points.length; i++) {
    const q = points[i];
    pins[i] = L.marker([q.lat, q.lon], { icon: PIN, key: q.p } as PinOptions);
  }
  handle.loading = points.length;
  // No per-pin "layeradd" event: nothing listens to it. The last chunk calls pinsTaken, at once
  // when the pins fit in one chunk.
  cluster.addLayers(pins, true);
}

// The base map file, fetched once for the page, then read once; null when it could not be read.
let baseFile: Promise<Response | null> | null = null;
let baseMap: Promise<BaseMap | null> | null = null;

/**
 * Fetches the base map file (`/map-base.json`) without reading it: the fetch runs beside the page's
 * work, the reading does not.
 */
export function fetchBaseMap(): Promise<unknown> {
  baseFile ??= fetch('/map-base.json').then(
    (r) => (r.ok ? r : null),
    () => null,
  );
  return baseFile;
}

/** The base map, or null when the file is missing or not a base map. */
export function loadBaseMap(): Promise<BaseMap | null> {
  baseMap ??= (fetchBaseMap() as Promise<Response | null>)
    .then((r) => (r ? r.json() : null))
    .then(asBaseMap)
    .catch(() => null);
  return baseMap;
}

function latLngs(line: Line): L.LatLng[] {
  const out: L.LatLng[] = new Array(line.length >> 1);
  for (let i = 0; i < out.length; i++) out[i] = L.latLng(line[2 * i + 1], line[2 * i]);
  return out;
}

function polygonLatLngs(polygon: Polygon): L.LatLng[][] {
  return polygon.map(latLngs);
}

/**
 * The base map's geometry read once into the map library's points, shared by every drawing. Lakes,
 * rivers and borders are gathered by zoom bucket: each bucket is drawn as one layer (a lake bucket as
 * one multi-polygon, a river or border bucket as one multi-line), which paints the same picture as
 * one layer per feature for a fraction of the work.
 */
interface Geometry {
  land: L.LatLng[][][];
  lakes: [number, L.LatLng[][][]][];
  rivers: [number, L.LatLng[][]][];
  borders: [number, L.LatLng[][]][];
  labels: Partial<Record<Lang, LabelCandidate[]>>;
}

const geometries = new WeakMap<BaseMap, Geometry>();

function geometryOf(base: BaseMap): Geometry {
  const known = geometries.get(base);
  if (known) return known;
  const land: L.LatLng[][][] = [];
  for (const raw of base.land) {
    const polygon = asPolygon(raw);
    if (polygon) land.push(polygonLatLngs(polygon));
  }
  const g: Geometry = {
    land,
    lakes: byBucket(base.lakes, lakeEntry).map(([b, lakes]) => [b, lakes.flat().map(polygonLatLngs)]),
    rivers: byBucket(base.rivers, riverEntry).map(([b, lines]) => [b, lines.map(latLngs)]),
    borders: byBucket(base.borders, borderEntry).map(([b, lines]) => [b, lines.map(latLngs)]),
    labels: {},
  };
  geometries.set(base, g);
  return g;
}

/** The element of one label: its name set as text, styled by its kind. */
function labelElement(c: LabelCandidate): HTMLElement {
  const text = document.createElement('span');
  text.className = 'map-label-text';
  text.textContent = c.name;
  return text;
}

function labelMarker(c: LabelCandidate): L.Marker {
  const icon = L.divIcon({ className: `map-label ${c.kind}`, html: labelElement(c), iconSize: [0, 0] });
  return L.marker([c.lat, c.lon], { icon, interactive: false, keyboard: false, pane: LABEL_PANE });
}

export interface Drawing {
  remove: () => void;
}

/** Sets the map's background for the relief state (the sea, and what shows where nothing is drawn). */
export function setBackground(handle: MapHandle, relief: string | null): void {
  handle.map.getContainer().style.background = relief === null ? SEA : SEA_WITH_RELIEF;
}

/** The relief tiles of `folder`, read through the asset protocol. */
function reliefLayer(folder: string): L.TileLayer {
  const layer = L.tileLayer('', {
    maxNativeZoom: 6,
    maxZoom: 9,
    noWrap: true,
    bounds: L.latLngBounds([-85.06, -180], [85.06, 180]),
  });
  layer.getTileUrl = (coords: L.Coords) => assetUrl(tilePath(folder, coords.z, coords.x, coords.y));
  return layer;
}

/**
 * Draws the base map (null: nothing but the background and the tiles) with or without the relief
 * tiles of `relief`; the drawing follows the zoom until it is removed.
 */
export function drawBaseMap(handle: MapHandle, base: BaseMap | null, relief: string | null, lang: Lang): Drawing {
  const { map, renderer } = handle;
  const layers: L.Layer[] = [];
  const withRelief = relief !== null;
  if (withRelief) layers.push(reliefLayer(relief).addTo(map));
  if (!base) return { remove: () => layers.forEach((l) => l.remove()) };

  const fixed = { renderer, interactive: false } as const;
  const geometry = geometryOf(base);
  // Every bucket layer with its kind, in drawing order: lakes below rivers below borders, each kind's
  // buckets ascending.
  const buckets: { kind: BucketKind; bucket: number; layer: L.Layer }[] = [];
  let land: L.Layer | null = null;
  if (!withRelief) {
    if (geometry.land.length > 0) {
      const style = { ...fixed, fillColor: '#f3f0e6', fillOpacity: 1, color: '#9fbccc', weight: 0.6, opacity: 1 };
      land = L.polygon(geometry.land, style).addTo(map);
      layers.push(land);
    }
    const style = { ...fixed, fillColor: SEA, fillOpacity: 1, color: '#9fbccc', weight: 0.5, opacity: 1 };
    for (const [bucket, polygons] of geometry.lakes)
      buckets.push({ kind: 'lakes', bucket, layer: L.polygon(polygons, style) });
  }
  const riverStyle = { ...fixed, color: '#7fb0d3', weight: 1, opacity: 1 };
  for (const [bucket, lines] of geometry.rivers)
    buckets.push({ kind: 'rivers', bucket, layer: L.polyline(lines, riverStyle) });
  const borderStyle = { ...fixed, color: '#8e857c', weight: 0.8, opacity: 1, dashArray: '4 3' };
  for (const [bucket, lines] of geometry.borders)
    buckets.push({ kind: 'borders', bucket, layer: L.polyline(lines, borderStyle) });

  const candidates = (geometry.labels[lang] ??= labelCandidates(base, lang));
  const labels = L.layerGroup().addTo(map);
  // The labels shown, by candidate: a label that stays placed keeps its marker.
  let shownLabels = new Map<LabelCandidate, L.Marker>();
  // The bucket layers on the map, in drawing order. A layer joins the shared canvas last, so a change
  // takes off the layers from the first difference on and adds the wanted ones back in order.
  let onMap: L.Layer[] = [];
  let frame = 0;

  const update = () => {
    frame = 0;
    const zoom = map.getZoom();
    const wanted = buckets.filter((b) => bucketShown(b.kind, b.bucket, withRelief, zoom)).map((b) => b.layer);
    let same = 0;
    while (same < wanted.length && same < onMap.length && wanted[same] === onMap[same]) same++;
    for (let i = same; i < onMap.length; i++) onMap[i].remove();
    for (let i = same; i < wanted.length; i++) wanted[i].addTo(map);
    onMap = wanted;

    const view = map.getBounds().pad(0.05);
    const placed = placeLabels(
      candidates,
      zoom,
      (c) => view.contains([c.lat, c.lon]),
      (c) => map.latLngToContainerPoint([c.lat, c.lon]),
    );
    const next = new Map<LabelCandidate, L.Marker>();
    for (const c of placed) {
      const marker = shownLabels.get(c);
      if (marker) {
        shownLabels.delete(c);
        next.set(c, marker);
      }
    }
    for (const marker of shownLabels.values()) labels.removeLayer(marker);
    for (const c of placed) if (!next.has(c)) next.set(c, labelMarker(c).addTo(labels));
    shownLabels = next;
  };
  const schedule = () => {
    if (frame === 0) frame = requestAnimationFrame(update);
  };
  map.on('zoomend moveend', schedule);
  update();
  handle.vectors = () => (land ? [land, ...onMap] : onMap);

  return {
    remove: () => {
      handle.vectors = () => [];
      map.off('zoomend moveend', schedule);
      if (frame !== 0) cancelAnimationFrame(frame);
      for (const l of onMap) l.remove();
      labels.remove();
      for (const l of layers) l.remove();
    },
  };
}
