// The gallery list kept for the life of the page, shared by every display of the photos view and
// replaced only by a new load.

import { assetUrl } from '../../platform/bridge';
import { absolutePath, encodedThumbKey, thumbKey, type Gallery, type GalleryItem } from './model';

let kept: Gallery | null = null;
let generation = 0;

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

/** For tests: forgets the kept list. */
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
