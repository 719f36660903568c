// The full-window viewer of one item of the filtered list: the photo or the playing video, previous
// and next, and the ways out to the system's own applications.

import { useEffect, useRef, useState } from 'preact/hooks';
import { formatNumber, monthLabel } from '../../i18n/format';
import { t } from '../../i18n/t';
import { openPath, revealPath } from '../../parts/commands';
import { invoke } from '../../platform/bridge';
import { absolutePath, extension, fileName, PHOTO_FORMATS, VIDEO_FORMATS, type Gallery } from './model';
import { swapsSides, turnToApply, turnTransform } from './orientation';
import { itemThumbUrl, itemUrl, itemVideoUrl } from './store';
import { watchFirstFrame, watchVideoStart, type VideoFailure } from './videoStart';

/**
 * Ends the player of a video element the viewer lets go. Left to the garbage collector, the element
 * keeps its player, with its decoder's threads and frames, long after it left the page; without its
 * source, load() frees them at once (and, the source removed rather than emptied, fires no error).
 */
function releaseVideo(video: HTMLVideoElement) {
  video.pause();
  video.removeAttribute('src');
  video.load();
}

export function Viewer(props: {
  gallery: Gallery;
  shown: Int32Array;
  index: number;
  onIndex: (index: number) => void;
  onClose: () => void;
}) {
  const { gallery, shown, index, onIndex, onClose } = props;
  const item = gallery.items[shown[index]];
  const total = shown.length;
  // Why the media gave way to the fallback, when it did; the fallback carries it.
  const [failure, setFailure] = useState<VideoFailure | undefined>(undefined);
  const failed = failure !== undefined;
  const [thumbFailed, setThumbFailed] = useState(false);
  useEffect(() => {
    setFailure(undefined);
    setThumbFailed(false);
  }, [index]);
  const video = useRef<HTMLVideoElement>(null);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') {
        e.preventDefault();
        onClose();
      } else if (e.key === 'ArrowLeft' && index > 0) {
        e.preventDefault();
        onIndex(index - 1);
      } else if (e.key === 'ArrowRight' && index < total - 1) {
        e.preventDefault();
        onIndex(index + 1);
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [index, total, onIndex, onClose]);

  const name = fileName(item.p);
  const ext = extension(item.p);
  // A name that is not UTF-8 reaches the system as its own bytes, percent-encoded.
  const encoded = item.k !== undefined;
  const path =
    item.k === undefined
      ? absolutePath(gallery.root, item.p)
      : absolutePath(gallery.root.split('/').map(encodeURIComponent).join('/'), item.k);
  const thumb = item.t && !thumbFailed ? itemThumbUrl(gallery.root, item) : undefined;
  const playable = item.v && VIDEO_FORMATS.has(ext);
  const showable = !item.v && PHOTO_FORMATS.has(ext);
  const shownKey = item.k ?? item.p;
  // A JPEG is turned as its thumbnail was: the core says how, when the web view would not turn it
  // itself. The photo waits for the answer, so it never shows turned the wrong way first.
  const asksTurn = showable && (ext === 'jpg' || ext === 'jpeg');
  const [turn, setTurn] = useState<{ key: string; orientation: number } | undefined>(undefined);
  useEffect(() => {
    if (!asksTurn) return undefined;
    let current = true;
    const done = (orientation: number) => {
      if (current) setTurn({ key: shownKey, orientation });
    };
    invoke('photo_orientation', encoded ? { path, encoded: true } : { path }).then(
      (answer) => done(turnToApply(answer)),
      () => done(1), // unreadable: the photo itself says so when it does not load
    );
    return () => {
      current = false;
    };
  }, [shownKey, asksTurn, path, encoded]);
  const orientation = turn?.key === shownKey ? turn.orientation : undefined;

  // A change of any of these replaces the video element, and closing the viewer removes it: the one
  // left is emptied.
  useEffect(() => {
    const element = video.current;
    if (!element) return undefined;
    const stopWatch = watchVideoStart(element);
    // A video the system cannot decode reports no error: once it has ended without showing a picture,
    // or shown nothing and received nothing for a long while, the fallback offers the system's own
    // player.
    const stopFrameWatch = watchFirstFrame(element, (why) => setFailure((was) => was ?? why));
    return () => {
      stopWatch();
      stopFrameWatch();
      releaseVideo(element);
    };
  }, [shownKey, failed, playable]);

  let media;
  if (!failed && playable) {
    media = (
      <video
        key={shownKey}
        ref={video}
        class="viewer-media"
        src={itemVideoUrl(gallery.root, item)}
        poster={thumb}
        controls
        autoplay
        onError={() => setFailure((was) => was ?? 'error')}
      />
    );
  } else if (!failed && showable) {
    media = (
      <img
        key={shownKey}
        class={`viewer-media${orientation !== undefined && swapsSides(orientation) ? ' viewer-media-swapped' : ''}`}
        style={{
          transform: orientation === undefined ? undefined : turnTransform(orientation),
          visibility: asksTurn && orientation === undefined ? 'hidden' : undefined,
        }}
        data-turn={orientation}
        src={itemUrl(gallery.root, item)}
        alt={name}
        onError={() => setFailure('error')}
      />
    );
  } else {
    // A photo of a format the window shows that did not load, or one of another format of which not even
    // the thumbnail could be made or read (a truncated HEIC), is not blamed on its format.
    let why;
    if (item.v) why = t("Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.");
    else if (!failed && thumb !== undefined)
      why = t("Ce format ne s'affiche pas ici. Ouvrez la photo avec l'application par défaut du système.");
    else
      why = t(
        "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet. Essayez de l'ouvrir avec l'application par défaut du système.",
      );
    media = (
      <div class="viewer-fallback" data-testid="viewer-fallback" data-failure={failure ?? 'format'}>
        {thumb !== undefined && (
          <img class="viewer-fallback-thumb" src={thumb} alt="" onError={() => setThumbFailed(true)} />
        )}
        <p>{why}</p>
        <button type="button" class="btn primary" onClick={() => openPath(path, encoded)}>
          {t("Ouvrir avec l'application par défaut")}
        </button>
      </div>
    );
  }

  return (
    <div
      class="viewer"
      role="dialog"
      aria-modal="true"
      aria-label={name}
      onClick={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div
        class="viewer-stage"
        onClick={(e) => {
          if (e.target === e.currentTarget) onClose();
        }}
      >
        {media}
      </div>
      <div class="viewer-bar">
        <button
          type="button"
          class="btn viewer-step"
          aria-label={t('Photo précédente')}
          disabled={index === 0}
          onClick={() => onIndex(index - 1)}
        >
          ‹
        </button>
        <div class="viewer-caption">
          <div class="viewer-name">{name}</div>
          <small class="secondary">
            {monthLabel(item.m, true)} · {formatNumber(index + 1)} / {formatNumber(total)}
          </small>
        </div>
        <button
          type="button"
          class="btn viewer-step"
          aria-label={t('Photo suivante')}
          disabled={index >= total - 1}
          onClick={() => onIndex(index + 1)}
        >
          ›
        </button>
        <span class="viewer-gap" />
        <button type="button" class="btn" onClick={() => openPath(path, encoded)}>
          {t("Ouvrir avec l'application par défaut")}
        </button>
        <button type="button" class="btn" onClick={() => revealPath(path, encoded)}>
          {t('Afficher dans le dossier')}
        </button>
        <button type="button" class="btn" onClick={onClose}>
          {t('Fermer')}
        </button>
      </div>
    </div>
  );
}
