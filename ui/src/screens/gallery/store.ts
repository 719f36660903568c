// The gallery list kept for the life of the page, shared by every display of the photos view,
// replaced by a new load and forgotten when the backup changes under it.

import { onBackupFolderChange } from '../../parts/settings';
import { assetUrl, listen, type Unlisten } from '../../platform/bridge';
import { absolutePath, encodedThumbKey, thumbKey, type Gallery, type GalleryItem } from './model';

let kept: Gallery | null = null;
let generation = 0;
const changeListeners = new Set<() => void>();

/**
 * The backup changed under the kept list (a job that wrote into it ended, or the backup folder
 * setting changed): the list is forgotten, a shown photos view loads it again at once, and the next
 * display otherwise.
 */
export function backupChanged(): void {
  kept = null;
  for (const cb of [...changeListeners]) cb();
}

/** Calls `cb` at each backupChanged until the returned function is called (the shown photos view). */
export function onBackupChanged(cb: () => void): Unlisten {
  changeListeners.add(cb);
  return () => {
    changeListeners.delete(cb);
  };
}

/** The tools whose end leaves other files or thumbnails in the backup. */
const CHANGING_TOOLS = new Set(['thumbs_missing', 'integrity_apply', 'duplicates_resolve']);

function field(payload: unknown, key: string): unknown {
  return payload && typeof payload === 'object' ? (payload as Record<string, unknown>)[key] : undefined;
}

/**
 * Follows what changes the backup for the page's life (the frame calls it once): the end of an
 * import that was not an analysis, of a sync run or retry, of a tool that writes into the backup,
 * and a change of the backup folder setting. Stops when the returned function is called.
 */
export function watchBackupChanges(): Unlisten {
  const imported = (payload: unknown) => {
    if (field(payload, 'dryRun') !== true) backupChanged();
  };
  const stops = [
    listen('takeout-done', imported),
    listen('folder-done', imported),
    listen('sync-done', () => backupChanged()),
    listen('tool-done', (payload) => {
      const name = field(payload, 'name');
      if (typeof name === 'string' && CHANGING_TOOLS.has(name)) backupChanged();
    }),
    onBackupFolderChange(() => backupChanged()),
  ];
  return () => {
    for (const stop of stops) stop();
  };
}

export function keptGallery(): Gallery | null {
  return kept;
}

/** Keeps a new list; the addresses of its images change with it, so nothing older is shown. */
export function keepGallery(gallery: Gallery): void {
  kept = gallery;
  generation++;
}

/** A new version for the addresses: each display of the view reads thumbnails remade meanwhile. */
export function renewAddresses(): void {
  generation++;
}

/** Grows at every load and display: added to the image addresses so a refreshed list reads the files again. */
export function galleryGeneration(): number {
  return generation;
}

/** Forgets the kept list (a failed load: it matches no folder the page knows). */
export function forgetGallery(): void {
  kept = null;
}

/** The asset address of a file of the backup, with the load's generation so a new load reads anew. */
export function mediaUrl(root: string, key: string): string {
  return `${assetUrl(absolutePath(root, key))}?v=${galleryGeneration()}`;
}

/**
 * The address a video plays from: the web view's player reads only http(s) addresses, so the core
 * serves videos on a loopback address that it gives the page at start-up; the asset address when
 * there is none (the viewer then shows its fallback if the video does not load).
 */
export function videoUrl(root: string, key: string): string {
  const base = (window as { __velmoraMediaBase?: unknown }).__velmoraMediaBase;
  if (typeof base !== 'string' || base === '') return mediaUrl(root, key);
  const asset = assetUrl(absolutePath(root, key));
  return `${base}${asset.slice('asset://localhost'.length)}?v=${galleryGeneration()}`;
}

/** The asset address of a file of the backup given by its percent-encoded relative path. */
function encodedUrl(root: string, encoded: string): string {
  const base = root.replace(/[\\/]+$/, '');
  return `${assetUrl(base === '' ? '/' : base).replace(/\/$/, '')}/${encoded}`;
}

/** The address of an item's file: from its own bytes (`k`) when its name is not UTF-8. */
export function itemUrl(root: string, item: GalleryItem): string {
  if (item.k === undefined) return mediaUrl(root, item.p);
  return `${encodedUrl(root, item.k)}?v=${galleryGeneration()}`;
}

/** The address of an item's thumbnail. */
export function itemThumbUrl(root: string, item: GalleryItem): string {
  if (item.k === undefined) return mediaUrl(root, thumbKey(item.p));
  return `${encodedUrl(root, encodedThumbKey(item.k))}?v=${galleryGeneration()}`;
}

/** The address an item's video plays from (see videoUrl). */
export function itemVideoUrl(root: string, item: GalleryItem): string {
  if (item.k === undefined) return videoUrl(root, item.p);
  const base = (window as { __velmoraMediaBase?: unknown }).__velmoraMediaBase;
  if (typeof base !== 'string' || base === '') return itemUrl(root, item);
  return `${base}${encodedUrl(root, item.k).slice('asset://localhost'.length)}?v=${galleryGeneration()}`;
}
