// The full-window viewer of one item of the filtered list: the photo or the playing video, previous
// and next, and the ways out to the system's own applications.

import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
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

/**
 * How long the viewer waits for the core's word on a photo (how to turn it, why it did not load)
 * before it goes on without it: the core answers on a pool that long jobs share.
 */
export const PHOTO_ANSWER_WAIT_MS = 1500;

/** Whether the core's `photo_size` answer says the photo is past what the viewer can show. */
function tooLargeToShow(answer: unknown): boolean {
  return !!answer && typeof answer === 'object' && (answer as { tooLarge?: unknown }).tooLarge === true;
}

/**
 * The core's answer to `cmd` about the shown item `key` (its path, as the ways out pass it), asked
 * while `ask` holds and read by `read` (a refusal reads as `unread`): `value` once it came, and `due`
 * once it came or `waitMs` passed, after which the viewer goes on without it; a later answer is
 * still taken.
 */
function useItemAnswer<T>(
  ask: boolean,
  key: string,
  cmd: string,
  path: string,
  encoded: boolean,
  read: (answer: unknown) => T,
  unread: T,
  waitMs: number,
): { value: T | undefined; due: boolean } {
  const [answer, setAnswer] = useState<{ key: string; value: T } | undefined>(undefined);
  const [waited, setWaited] = useState<string | undefined>(undefined);
  useEffect(() => {
    if (!ask) return undefined;
    let current = true;
    const done = (value: T) => {
      if (current) setAnswer({ key, value });
    };
    invoke(cmd, encoded ? { path, encoded: true } : { path }).then(
      (got) => done(read(got)),
      () => done(unread),
    );
    const timer = setTimeout(() => {
      if (current) setWaited(key);
    }, waitMs);
    return () => {
      current = false;
      clearTimeout(timer);
    };
    // `read` and `unread` are the same for each call site.
  }, [ask, key, cmd, path, encoded, waitMs]);
  const value = ask && answer?.key === key ? answer.value : undefined;
  return { value, due: value !== undefined || (ask && waited === key) };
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
  const [thumbFailed, setThumbFailed] = useState(false);
  useEffect(() => {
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
  // Why the shown item's media gave way to the fallback, when it did (the first reason); the fallback
  // carries it.
  const [failedItem, setFailedItem] = useState<{ key: string; why: VideoFailure } | undefined>(undefined);
  const failure = failedItem?.key === shownKey ? failedItem.why : undefined;
  const failed = failure !== undefined;
  const fail = (key: string, why: VideoFailure) => setFailedItem((was) => (was?.key === key ? was : { key, why }));
  // The video that plays, or could, without a picture for now: the fallback's words stand over it
  // while it goes on, until a picture comes.
  const [bareItem, setBareItem] = useState<string | undefined>(undefined);
  const bare = bareItem === shownKey;
  const setBare = (key: string, isBare: boolean) =>
    setBareItem((was) => (isBare ? key : was === key ? undefined : was));
  // The photo once it is decoded and has had a frame to be painted in: until then, its thumbnail
  // holds its place with a sign that it is loading (a large photo takes seconds to decode).
  const [paintedItem, setPaintedItem] = useState<string | undefined>(undefined);
  // Both are for the element shown: an item shown again starts anew, before its first frame.
  useLayoutEffect(
    () => () => {
      setBareItem(undefined);
      setPaintedItem(undefined);
    },
    [shownKey],
  );
  // A JPEG is turned as its thumbnail was: the core says how, when the web view would not turn it
  // itself. The photo waits a moment for the answer, so that it does not show turned the wrong way
  // first; past that, it shows as the web view turns it, and turns when the answer comes.
  const asksTurn = showable && (ext === 'jpg' || ext === 'jpeg');
  const turn = useItemAnswer(
    asksTurn,
    shownKey,
    'photo_orientation',
    path,
    encoded,
    turnToApply,
    1, // unreadable: the photo itself says so when it does not load
    PHOTO_ANSWER_WAIT_MS,
  );
  const orientation = turn.value;
  // A photo of a format the web view shows that did not load: too large for it, or damaged. The
  // core reads the size its header announces.
  const size = useItemAnswer(
    failed && showable,
    shownKey,
    'photo_size',
    path,
    encoded,
    tooLargeToShow,
    false,
    PHOTO_ANSWER_WAIT_MS,
  );

  // A change of any of these replaces the video element, and closing the viewer removes it: the one
  // left is emptied.
  useEffect(() => {
    const element = video.current;
    if (!element) return undefined;
    const stopWatch = watchVideoStart(element);
    // A video the system cannot decode reports no error: once it has ended without showing a picture,
    // or shown nothing and received nothing for a long while, the fallback offers the system's own
    // player. One that plays, or could, without a picture size for a moment keeps playing under the
    // fallback's words, which go when a picture comes.
    const stopFrameWatch = watchFirstFrame(
      element,
      (why) => fail(shownKey, why),
      (isBare) => setBare(shownKey, isBare),
    );
    return () => {
      stopWatch();
      stopFrameWatch();
      releaseVideo(element);
    };
  }, [shownKey, failed, playable]);

  const videoText = t("Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.");
  const openButton = (
    <button type="button" class="btn primary" onClick={() => openPath(path, encoded)}>
      {t("Ouvrir avec l'application par défaut")}
    </button>
  );
  let media;
  let over;
  if (!failed && playable) {
    if (bare)
      over = (
        <div class="viewer-over">
          <div class="viewer-fallback viewer-fallback-over" data-testid="viewer-fallback" data-failure="no-picture">
            <p>{videoText}</p>
            {openButton}
          </div>
        </div>
      );
    media = (
      <video
        key={shownKey}
        ref={video}
        class={`viewer-media${bare ? ' viewer-media-bare' : ''}`}
        src={itemVideoUrl(gallery.root, item)}
        poster={thumb}
        controls
        autoplay
        onError={() => fail(shownKey, 'error')}
      />
    );
  } else if (!failed && showable) {
    // Shown once decoded, painted, and turned when it must be.
    const shown = paintedItem === shownKey && (!asksTurn || turn.due);
    if (!shown)
      over = (
        <>
          {thumb !== undefined && (
            <img
              class="viewer-placeholder"
              data-testid="viewer-placeholder"
              src={thumb}
              alt=""
              onError={() => setThumbFailed(true)}
            />
          )}
          <div class="viewer-loading" data-testid="viewer-loading" role="status">
            <span class="viewer-spinner" aria-hidden="true" />
            {t('Chargement de la photo…')}
          </div>
        </>
      );
    const key = shownKey;
    media = (
      <img
        key={shownKey}
        class={`viewer-media${orientation !== undefined && swapsSides(orientation) ? ' viewer-media-swapped' : ''}`}
        style={{
          transform: orientation === undefined ? undefined : turnTransform(orientation),
          visibility: asksTurn && !turn.due ? 'hidden' : undefined,
        }}
        data-turn={orientation}
        src={itemUrl(gallery.root, item)}
        alt={name}
        onLoad={(e) => {
          // A large photo is decoded after its load, and is painted in the frame after that.
          const photo = e.currentTarget;
          const decoded = typeof photo.decode === 'function' ? photo.decode() : Promise.resolve();
          decoded
            .catch(() => undefined)
            .then(() =>
              requestAnimationFrame(() => requestAnimationFrame(() => setPaintedItem(key))),
            );
        }}
        onError={() => fail(shownKey, 'error')}
      />
    );
  } else {
    // A photo of a format the window shows that did not load, or one of another format of which not even
    // the thumbnail could be made or read (a truncated HEIC), is not blamed on its format.
    let why;
    const tooLarge = failed && showable && size.value === true;
    if (item.v) why = videoText;
    else if (!failed && thumb !== undefined)
      why = t("Ce format ne s'affiche pas ici. Ouvrez la photo avec l'application par défaut du système.");
    else if (tooLarge)
      why = t("Cette photo est trop grande pour s'afficher ici. Ouvrez-la avec l'application par défaut du système.");
    else if (failed && showable && !size.due) why = ''; // the core is reading its size
    else
      why = t(
        "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet. Essayez de l'ouvrir avec l'application par défaut du système.",
      );
    media = (
      <div
        class="viewer-fallback"
        data-testid="viewer-fallback"
        data-failure={tooLarge ? 'too-large' : (failure ?? 'format')}
      >
        {thumb !== undefined && (
          <img class="viewer-fallback-thumb" src={thumb} alt="" onError={() => setThumbFailed(true)} />
        )}
        <p>{why}</p>
        {openButton}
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
        {over}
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
