// The photos of the gallery: justified rows grouped by month, filters, zoom and the viewer.
//
// The list can hold 100,000 items and more: the layout lives in four typed arrays computed in one
// pass, and only the tiles of about three screen heights around the visible part are drawn.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'preact/hooks';
import { useFrame } from '../../frame/context';
import { formatNumber, monthLabel } from '../../i18n/format';
import { t, tn } from '../../i18n/t';
import { ChooseBackupFolder, SettingsUnread, useBackupFolderRead } from '../../parts/BackupFolderChoice';
import { errorText } from '../../parts/commands';
import { invoke } from '../../platform/bridge';
import {
  asGallery,
  DEFAULT_TILE_HEIGHT,
  fileName,
  filterItems,
  layoutItems,
  MAX_TILE_HEIGHT,
  MIN_TILE_HEIGHT,
  visibleRange,
  type Gallery,
  type GalleryItem,
  type MonthHeader,
  type TypeFilter,
} from './model';
import { forgetGallery, itemThumbUrl, keepGallery, keptGallery, onBackupChanged, renewAddresses } from './store';
import { Viewer } from './Viewer';
import './gallery.css';

const TYPES: TypeFilter[] = ['all', 'photo', 'video'];

function typeLabel(id: TypeFilter): string {
  if (id === 'all') return t('Tout');
  if (id === 'photo') return t('Photos');
  return t('Vidéos');
}

/** The path filter's chip: the place of the map, or the person whose photos these are. */
function filterChip(count: number, person: string | null): string {
  if (person === null) return tn('Lieu de la carte : {n} photo', 'Lieu de la carte : {n} photos', count);
  const name = person || t('Sans nom');
  return tn('{name} : {n} photo', '{name} : {n} photos', count, { name });
}

function Tile(props: { item: GalleryItem; root: string; x: number; y: number; w: number; h: number; onOpen: () => void }) {
  const { item, root } = props;
  const name = fileName(item.p);
  return (
    <button
      type="button"
      class="tile"
      style={{ left: `${props.x}px`, top: `${props.y}px`, width: `${props.w}px`, height: `${props.h}px` }}
      title={name}
      aria-label={`${item.v ? t('Vidéo') : t('Photo')} ${name}`}
      onClick={props.onOpen}
    >
      {item.t ? (
        <img src={itemThumbUrl(root, item)} loading="lazy" decoding="async" draggable={false} alt="" />
      ) : (
        <span class="tile-empty">
          <span>{item.v ? t('vidéo') : t('sans vignette')}</span>
          <small>{name}</small>
        </span>
      )}
      {item.v && (
        <span class="tile-badge" aria-hidden="true">
          ▶
        </span>
      )}
    </button>
  );
}

function Header(props: { header: MonthHeader }) {
  const { header } = props;
  const videos =
    header.videos === 0
      ? ''
      : tn('dont {n} vidéo', 'dont {n} vidéos', header.videos);
  return (
    <div class="month-header" style={{ top: `${header.y}px` }} data-month={header.month}>
      <span class="month-label">{monthLabel(header.month, true)}</span>
      <span class="month-count">
        {formatNumber(header.count)}
        {videos !== '' ? ` ${videos}` : ''}
      </span>
    </div>
  );
}

export function PhotosView() {
  const frame = useFrame();
  // Without one, the list can only be refused: the view offers to choose it instead.
  const { folder, unread } = useBackupFolderRead();
  const noFolder = folder === '';
  const [gallery, setGallery] = useState<Gallery | null>(() => {
    renewAddresses();
    return keptGallery();
  });
  const [error, setError] = useState('');
  const [loading, setLoading] = useState(false);
  // Settings that cannot be read fail the list with their own text: the view says which file and what
  // to do instead, once, and no load error shows before the settings have answered.
  const loadError = folder === null || error === unread ? '' : error;
  const [type, setType] = useState<TypeFilter>('all');
  const [search, setSearch] = useState('');
  const [target, setTarget] = useState(DEFAULT_TILE_HEIGHT);
  const [width, setWidth] = useState(0);
  const [scroll, setScroll] = useState({ top: 0, height: 800 });
  const [open, setOpen] = useState<number | null>(null);
  const area = useRef<HTMLDivElement>(null);
  const frameRequest = useRef(0);
  const frameRef = useRef(frame);
  frameRef.current = frame;
  // Each load's number: only the answer of the latest one is shown.
  const loads = useRef(0);
  const live = useRef(true);

  const load = useCallback(async () => {
    const mine = ++loads.current;
    setLoading(true);
    setError('');
    try {
      const answer = asGallery(await invoke('gallery_load'));
      if (!live.current || mine !== loads.current) return;
      if (answer) {
        keepGallery(answer);
        setGallery(answer);
      }
    } catch (e) {
      if (!live.current || mine !== loads.current) return;
      // Every refusal is about the backup folder (none, or missing): nothing of another folder's
      // list stays on screen, and a month asked for from the coverage is not kept for a later load.
      forgetGallery();
      setGallery(null);
      setError(errorText(e));
      frameRef.current.clearGalleryMonth();
    } finally {
      if (live.current && mine === loads.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    live.current = true;
    if (!keptGallery()) void load();
    // The backup changed while shown: the list is read again.
    const stop = onBackupChanged(() => void load());
    return () => {
      live.current = false;
      stop();
    };
  }, [load]);

  // The usable width and the visible height follow the scrolling area.
  useLayoutEffect(() => {
    const el = area.current;
    if (!el) return;
    const measure = () => {
      const style = getComputedStyle(el);
      const padding = (parseFloat(style.paddingLeft) || 0) + (parseFloat(style.paddingRight) || 0);
      setWidth(Math.max(0, el.clientWidth - padding - 2));
      setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    };
    measure();
    if (typeof ResizeObserver === 'undefined') {
      window.addEventListener('resize', measure);
      return () => window.removeEventListener('resize', measure);
    }
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, []);

  const onScroll = useCallback(() => {
    if (frameRequest.current !== 0) return;
    frameRequest.current = requestAnimationFrame(() => {
      frameRequest.current = 0;
      const el = area.current;
      if (!el) return;
      // The drawn band reaches a screen above and two below: the tiles change only when the scroll
      // crosses half a screen, and the frames in between only move what is already drawn.
      const height = el.clientHeight || 800;
      const step = Math.max(1, Math.floor(height / 2));
      const top = Math.floor(el.scrollTop / step) * step;
      setScroll((s) => (s.top === top && s.height === height ? s : { top, height }));
    });
  }, []);
  useEffect(() => () => cancelAnimationFrame(frameRequest.current), []);

  // Ctrl + wheel sizes the tiles instead of zooming the page.
  useEffect(() => {
    const el = area.current;
    if (!el) return;
    const onWheel = (e: WheelEvent) => {
      if (!e.ctrlKey) return;
      e.preventDefault();
      const step = e.deltaY < 0 ? 20 : e.deltaY > 0 ? -20 : 0;
      setTarget((h) => Math.min(MAX_TILE_HEIGHT, Math.max(MIN_TILE_HEIGHT, h + step)));
    };
    el.addEventListener('wheel', onWheel, { passive: false });
    return () => el.removeEventListener('wheel', onWheel);
  }, []);

  const paths = frame.nav.pathFilter;
  const pathSet = useMemo(() => (paths === null ? null : new Set(paths.map((p) => p.toLowerCase()))), [paths]);
  const items = gallery?.items ?? [];
  const shown = useMemo(() => filterItems(items, type, search, pathSet), [items, type, search, pathSet]);
  const layout = useMemo(() => layoutItems(items, shown, width, target), [items, shown, width, target]);
  const counts = useMemo(() => {
    let videos = 0;
    for (let i = 0; i < shown.length; i++) if (items[shown[i]].v) videos++;
    return { all: shown.length, videos, photos: shown.length - videos };
  }, [items, shown]);

  // A month chosen in the coverage: its header at the top, then the frame forgets it.
  const focus = frame.nav.focusMonth;
  useEffect(() => {
    if (focus === null || gallery === null || width === 0) return;
    const header = layout.headers.find((h) => h.month === focus);
    const el = area.current;
    if (header && el) {
      el.scrollTop = header.y;
      setScroll({ top: el.scrollTop, height: el.clientHeight || 800 });
    }
    frame.clearGalleryMonth();
  }, [focus, gallery, layout, width, frame]);

  const band = visibleRange(layout, scroll.top, scroll.height);
  const tiles = [];
  for (let k = band.first; k < band.end; k++) {
    const index = shown[k];
    tiles.push(
      <Tile
        key={index}
        item={items[index]}
        root={gallery?.root ?? ''}
        x={layout.x[k]}
        y={layout.y[k]}
        w={layout.w[k]}
        h={layout.h[k]}
        onOpen={() => setOpen(k)}
      />,
    );
  }

  const chip = paths === null ? '' : filterChip(paths.length, frame.nav.pathPerson);

  return (
    <div class="photos-view">
      <div class="photos-bar">
        <h1 class="photos-title">{t('Galerie')}</h1>
        {/* Without a backup folder there is nothing to filter, search or size: the prompt alone is shown. */}
        {!noFolder && (
          <>
            <div class="segmented photos-types" role="group" aria-label={t('Type de média')}>
              {TYPES.map((ty) => (
                <button
                  type="button"
                  key={ty}
                  class={ty === type ? 'segment current' : 'segment'}
                  aria-pressed={ty === type}
                  onClick={() => setType(ty)}
                >
                  {typeLabel(ty)}
                </button>
              ))}
            </div>
            <input
              class="input photos-search"
              type="search"
              value={search}
              placeholder={t('Rechercher un nom de fichier…')}
              onInput={(e) => setSearch((e.target as HTMLInputElement).value)}
            />
            <label class="photos-zoom">
              <span>{t('Taille')}</span>
              <input
                type="range"
                min={MIN_TILE_HEIGHT}
                max={MAX_TILE_HEIGHT}
                step={10}
                value={target}
                onInput={(e) => setTarget(Number((e.target as HTMLInputElement).value))}
              />
            </label>
          </>
        )}
      </div>
      {/* The filter's chip and the refresh live under the toolbar, so the toolbar's controls keep their
          place (and the search its width) whether a filter is on or not. */}
      {!noFolder && (
        <div class="photos-status">
          {paths !== null && (
            <button
              type="button"
              class="chip"
              title={t('Afficher toute la galerie')}
              onClick={() => frame.clearGalleryPaths()}
            >
              {chip} ✕
            </button>
          )}
          {gallery !== null ? (
            <span class="secondary">
              {[
                tn('{n} élément', '{n} éléments', counts.all),
                tn('{n} photo', '{n} photos', counts.photos),
                tn('{n} vidéo', '{n} vidéos', counts.videos),
              ].join(', ')}
            </span>
          ) : loading ? (
            <span class="secondary">{t('Lecture de la bibliothèque…')}</span>
          ) : null}
          {loadError !== '' && <span class="error">{loadError}</span>}
          <button type="button" class="btn photos-refresh" disabled={loading} onClick={() => void load()}>
            {loading ? t('Chargement…') : t('Rafraîchir')}
          </button>
        </div>
      )}
      <div class="photos-scroll" ref={area} onScroll={onScroll}>
        {noFolder && (
          <div class="photos-empty">
            <ChooseBackupFolder />
          </div>
        )}
        {unread !== '' && (
          <div class="photos-empty">
            <SettingsUnread reason={unread} testId="photos-settings-error" />
          </div>
        )}
        {gallery !== null && shown.length === 0 && !loading && items.length === 0 && (
          <p class="photos-empty">
            {t('Aucun média. Lancez un import Takeout, un import dossier ou une synchronisation.')}
          </p>
        )}
        {gallery !== null && shown.length === 0 && !loading && items.length > 0 && (
          // The backup holds media: the search, the type or the chip left none, and each has its way back.
          <div class="photos-empty" data-testid="photos-no-match">
            <p>{t('Rien ne correspond à la recherche ou aux filtres.')}</p>
            <div class="row">
              {search.trim() !== '' && (
                <button type="button" class="btn" onClick={() => setSearch('')}>
                  {t('Effacer la recherche')}
                </button>
              )}
              {type !== 'all' && (
                <button type="button" class="btn" onClick={() => setType('all')}>
                  {t('Afficher photos et vidéos')}
                </button>
              )}
              {paths !== null && (
                <button type="button" class="btn" onClick={() => frame.clearGalleryPaths()}>
                  {t('Afficher toute la galerie')}
                </button>
              )}
            </div>
          </div>
        )}
        <div class="photos-canvas" style={{ height: `${layout.height}px` }}>
          {band.headers.map((h) => (
            <Header key={`h${h.month}`} header={h} />
          ))}
          {tiles}
        </div>
      </div>
      {open !== null && gallery !== null && open < shown.length && (
        <Viewer
          gallery={gallery}
          shown={shown}
          index={open}
          onIndex={setOpen}
          onClose={() => setOpen(null)}
        />
      )}
    </div>
  );
}
