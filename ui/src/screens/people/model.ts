// The People view's pure parts: the readers of the faces commands' answers, the face picture cut out
// of a thumbnail, the time left of the analysis, and the rules of the name field.

import { t, tn } from '../../i18n/t';
import { asJobStatus, errorText, type JobStatus } from '../../parts/commands';
import { type Obj, num, obj, text } from '../../parts/payload';
import { cssAssetUrl } from '../../platform/bridge';

/** One face on a thumbnail: the thumbnail's path and size, and the face's box [x, y, w, h] on it. */
export interface FacePicture {
  thumb: string;
  tw: number;
  th: number;
  b: [number, number, number, number];
}

/** A face of `faces_person`: its picture, its key and the backup key of its photo. */
export interface FaceInfo extends FacePicture {
  key: string;
  p: string;
}

/** One entry of `faces_people`. */
export interface PersonSummary {
  id: string;
  name: string;
  hidden: boolean;
  /** The backup keys of the person's photos. */
  photos: string[];
  cover: FacePicture | null;
}

/** A people file the core could not read for its content: it reads as no people until the next change. */
export interface DamagedPeopleFile {
  path: string;
  /** What the core's reader refused. */
  reason: string;
}

export interface PeopleData {
  people: PersonSummary[];
  /** The number of photos analysed. */
  analyzed: number;
  /** The damaged people file, which the next change sets aside; null when the file was read. */
  damagedFile: DamagedPeopleFile | null;
  /** Where a change of this run set a damaged people file aside; null when none was. */
  setAside: string | null;
}

/** The face analysis's status, and the number of photos analysed when `faces_status` told it. */
export interface FacesStatus extends JobStatus {
  analyzed: number | null;
  /** Whether the last detection ended with the faces index full; null when not told. */
  full: boolean | null;
  /** Whether the stop cut the last detection while it listed the photos; null when not told. */
  listingStopped: boolean | null;
  /** Whether a stop of the running detection is under way (its end, the save, takes a while). */
  stopping: boolean;
  /** The photos analysed without a thumbnail to read (no face looked for); null when not told. */
  noThumbnail: number | null;
}

export function asFacePicture(v: unknown): FacePicture | null {
  const o = obj(v);
  if (!o || typeof o.thumb !== 'string' || !Array.isArray(o.b) || o.b.length !== 4) return null;
  const b = o.b.map(num) as [number, number, number, number];
  return { thumb: o.thumb, tw: num(o.tw), th: num(o.th), b };
}

export function asFaceInfo(v: unknown): FaceInfo | null {
  const picture = asFacePicture(v);
  const o = obj(v) as Obj;
  if (!picture || typeof o.key !== 'string') return null;
  return { ...picture, key: o.key, p: text(o.p) };
}

/** The faces of `faces_person`; what is not a face is left out. */
export function asFaces(v: unknown): FaceInfo[] {
  if (!Array.isArray(v)) return [];
  return v.map(asFaceInfo).filter((f): f is FaceInfo => f !== null);
}

function asPerson(v: unknown): PersonSummary | null {
  const o = obj(v);
  if (!o || typeof o.id !== 'string' || o.id === '') return null;
  return {
    id: o.id,
    name: text(o.name),
    hidden: o.hidden === true,
    photos: Array.isArray(o.photos) ? o.photos.filter((p): p is string => typeof p === 'string') : [],
    cover: asFacePicture(o.cover),
  };
}

/** The answer of `faces_people`; a value of another shape reads as nobody and nothing analysed. */
export function asPeopleData(v: unknown): PeopleData {
  const o = obj(v);
  const people = Array.isArray(o?.people) ? o.people.map(asPerson).filter((p): p is PersonSummary => p !== null) : [];
  const damaged = obj(o?.damagedFile);
  const damagedFile =
    damaged && typeof damaged.path === 'string' && damaged.path !== ''
      ? { path: damaged.path, reason: text(damaged.reason) }
      : null;
  const setAside = typeof o?.setAside === 'string' && o.setAside !== '' ? o.setAside : null;
  return { people, analyzed: num(o?.analyzed), damagedFile, setAside };
}

/**
 * The status in both of its forms: the answer of `faces_status` ({analyzed, progress}) and the first
 * element of a `faces-progress` event (the job status itself, without `analyzed`).
 */
export function asFacesStatus(v: unknown): FacesStatus | null {
  const o = obj(v);
  if (!o) return null;
  if ('progress' in o) {
    const status = asJobStatus(o.progress);
    const stopping = obj(o.progress)?.stopping === true;
    return status
      ? {
          ...status,
          analyzed: num(o.analyzed),
          full: o.full === true,
          listingStopped: o.listingStopped === true,
          stopping,
          noThumbnail: num(o.noThumbnail),
        }
      : null;
  }
  const status = asJobStatus(o);
  return status
    ? { ...status, analyzed: null, full: null, listingStopped: null, stopping: o.stopping === true, noThumbnail: null }
    : null;
}

/** The CSS of a round face picture of `size` px: the face's box, grown by half, fills the circle. */
export function facePictureStyle(face: FacePicture, size: number): Record<string, string> {
  const [x, y, w, h] = face.b;
  const side = 1.5 * Math.max(w, h);
  const style: Record<string, string> = { width: `${size}px`, height: `${size}px` };
  if (!(side > 0)) return style; // no box: the bare circle
  const left = x + w / 2 - side / 2;
  const top = y + h / 2 - side / 2;
  const scale = size / side;
  style.backgroundImage = cssAssetUrl(face.thumb);
  style.backgroundRepeat = 'no-repeat';
  style.backgroundSize = `${face.tw * scale}px ${face.th * scale}px`;
  style.backgroundPosition = `${-left * scale}px ${-top * scale}px`;
  return style;
}

/** Where the speed of the running analysis is measured from. */
export interface SpeedRef {
  /** Milliseconds, as Date.now() gives them. */
  time: number;
  done: number;
}

/** The speed reference after a progress status: set at a run's start, cleared while paused. */
export function nextSpeedRef(ref: SpeedRef | null, status: JobStatus, now: number): SpeedRef | null {
  if (status.paused) return null;
  if (status.running && (ref === null || status.done < ref.done)) return { time: now, done: status.done };
  return ref;
}

/** The time left of a running analysis, or null when it cannot be told yet. */
export function timeLeft(ref: SpeedRef | null, status: JobStatus, now: number): string | null {
  if (status.paused || ref === null) return null;
  if (!(status.done > ref.done) || !(status.total > status.done)) return null;
  const rate = (status.done - ref.done) / ((now - ref.time) / 1000);
  if (!(rate > 0) || !Number.isFinite(rate)) return null;
  const seconds = (status.total - status.done) / rate;
  if (seconds < 90) return t('moins de 2 minutes');
  if (seconds < 5400) return t('environ {n} min', { n: Math.round(seconds / 60) });
  return t('environ {n} h', { n: Math.round(seconds / 3600) });
}

/** The most characters a name may have; the core cuts a longer one. */
export const NAME_LIMIT = 80;

/** The first `limit` characters (Unicode scalar values, not UTF-16 units) of a text. */
export function cutToChars(value: string, limit: number): string {
  let count = 0;
  for (let i = 0; i < value.length; count++) {
    if (count === limit) return value.slice(0, i);
    const code = value.codePointAt(i) ?? 0;
    i += code > 0xffff ? 2 : 1;
  }
  return value;
}

// The characters with the Unicode White_Space property, which the core trims off a name.
const EDGE_SPACE = /^[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/g;

export function trimName(value: string): string {
  return value.replace(EDGE_SPACE, '');
}

/** The text to send when a name's editing ends, or null when the trimmed text is the current name. */
export function renameText(typed: string, current: string): string | null {
  return trimName(typed) === current ? null : typed;
}

/** The core's refusal of an id that names nobody in the current grouping. */
export function isPersonNotFound(e: unknown): boolean {
  const message = errorText(e);
  return message === 'Personne introuvable' || message === 'Person not found';
}

/**
 * The question to ask before merging the chosen people (in the order they were chosen), or null when
 * no typed name is lost. The core keeps the first name given; the other names go.
 */
export function mergeQuestion(chosen: PersonSummary[]): string | null {
  const kept = chosen.find((p) => p.name !== '')?.name;
  if (kept === undefined) return null;
  const dropped = distinctInOrder(chosen.map((p) => p.name).filter((name) => name !== '' && name !== kept));
  if (dropped.length === 0) return null;
  if (dropped.length === 1)
    return t('Fusionner sous le nom « {kept} » ? Le nom « {dropped} » sera effacé.', { kept, dropped: dropped[0] });
  return t('Fusionner sous le nom « {kept} » ? Ces noms seront effacés : {dropped}.', {
    kept,
    dropped: dropped.join(', '),
  });
}

/**
 * Whose name a merge of the selected people keeps: the chosen keeper when it is selected and named,
 * else the first named person in the order of the selection; null when no selected person has a name.
 */
export function mergeKeeper(selected: string[], people: PersonSummary[], chosen: string | null): PersonSummary | null {
  const named = selected
    .map((id) => people.find((p) => p.id === id))
    .filter((p): p is PersonSummary => !!p && p.name !== '');
  return named.find((p) => p.id === chosen) ?? named[0] ?? null;
}

/**
 * The ids to send for a merge. The core keeps the name of the first named person in the list, so the
 * keeper goes first when another named person comes before it; otherwise the order is the selection's.
 */
export function mergeIds(selected: string[], people: PersonSummary[], keeper: PersonSummary | null): string[] {
  if (!keeper || mergeKeeper(selected, people, null)?.id === keeper.id) return selected;
  return [keeper.id, ...selected.filter((id) => id !== keeper.id)];
}

/** Each text once, in the order of its first appearance. */
export function distinctInOrder(values: string[]): string[] {
  return [...new Set(values)];
}

/** "{n} photos", or the singular where the language takes it. */
export function photoCount(n: number): string {
  return tn('{n} photo', '{n} photos', n);
}
