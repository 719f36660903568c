// What the tools view reads from the core's answers: integrity reports, repair requests, the
// missing-thumbnail count, and the absolute path of a backup key.

import { tk } from '../../i18n/t';

export interface IntegrityIssue {
  kind: string;
  path: string;
  size: number;
  detail: string;
  /** The record exactly as received, sent back with a repair. */
  raw: unknown;
}

export interface IntegrityReport {
  filesChecked: number;
  bytes: number;
  issues: IntegrityIssue[];
}

export interface ThumbCount {
  photos: number;
  videos: number;
  files: number;
}

/** Issues listed in a panel; the rest are counted on a last line. */
export const PANEL_LIMIT = 200;

const KIND_LABELS: Record<string, string> = {
  truncated: tk('Fichiers tronqués'),
  empty: tk('Fichiers vides'),
  part: tk('Téléchargements interrompus (.part)'),
  mismatch: tk('Extension qui ne correspond pas au contenu'),
  thumb: tk('Vignettes absentes'),
};

/** The French label of an issue kind (to pass through t); any other kind is its own name. */
export function kindLabel(kind: string): string {
  return KIND_LABELS[kind] ?? kind;
}

export function isKnownKind(kind: string): boolean {
  return kind in KIND_LABELS;
}

function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? v : 0;
}

function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}

export function asIntegrityReport(v: unknown): IntegrityReport | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  const issues = Array.isArray(o.issues) ? o.issues : [];
  return {
    filesChecked: num(o.filesChecked),
    bytes: num(o.bytes),
    issues: issues
      .filter((i): i is Record<string, unknown> => !!i && typeof i === 'object')
      .map((i) => ({ kind: text(i.kind), path: text(i.path), size: num(i.size), detail: text(i.detail), raw: i })),
  };
}

/** The issues grouped by kind, kinds in the order in which each first appears. */
export function groupByKind(issues: IntegrityIssue[]): { kind: string; issues: IntegrityIssue[] }[] {
  const groups = new Map<string, IntegrityIssue[]>();
  for (const issue of issues) {
    const list = groups.get(issue.kind);
    if (list) list.push(issue);
    else groups.set(issue.kind, [issue]);
  }
  return [...groups].map(([kind, list]) => ({ kind, issues: list }));
}

export interface Repair {
  action: 'part' | 'quarantine' | 'mismatch' | 'thumbs';
  kinds: string[];
  label: string;
}

export const REPAIRS: Repair[] = [
  { action: 'part', kinds: ['part'], label: tk('Supprimer les .part') },
  { action: 'quarantine', kinds: ['truncated', 'empty'], label: tk('Mettre tronqués et vides en quarantaine') },
  { action: 'mismatch', kinds: ['mismatch'], label: tk('Corriger les extensions') },
  { action: 'thumbs', kinds: ['thumb'], label: tk('Créer les vignettes manquantes') },
];

/** The arguments of integrity_apply for a repair: its action and its issues as received. */
export function repairArgs(repair: Repair, issues: IntegrityIssue[]): { action: string; issues: unknown[] } {
  return { action: repair.action, issues: issues.filter((i) => repair.kinds.includes(i.kind)).map((i) => i.raw) };
}

export function asThumbCount(v: unknown): ThumbCount | null {
  if (!v || typeof v !== 'object') return null;
  const o = v as Record<string, unknown>;
  return { photos: num(o.photos), videos: num(o.videos), files: num(o.files) };
}

/** A file the thumbnail tool could not make a thumbnail for: its backup key and the error. */
export interface ThumbFailure {
  path: string;
  error: string;
}

/** The failed files a `thumbs_missing` result names (the core names the first ones only). */
export function asThumbFailures(v: unknown): ThumbFailure[] {
  const list = v && typeof v === 'object' ? (v as Record<string, unknown>).failures : undefined;
  if (!Array.isArray(list)) return [];
  const out: ThumbFailure[] = [];
  for (const f of list) {
    if (!f || typeof f !== 'object') continue;
    const o = f as Record<string, unknown>;
    if (typeof o.path !== 'string') continue;
    out.push({ path: o.path, error: typeof o.error === 'string' ? o.error : '' });
  }
  return out;
}

/** The backup folder, the system's separator, then the key (the gallery's join). */
export { absolutePath } from '../gallery/model';

export interface DuplicateFile {
  path: string;
  width: number;
  height: number;
  size: number;
  /** The record exactly as received, sent back with a resolution. */
  raw: unknown;
}

export interface DuplicateGroup {
  name: string;
  identical: boolean;
  /** The search was stopped before it compared the files in full: neither exact copies nor known to differ. */
  uncompared: boolean;
  reclaimable: number;
  keep: number;
  files: DuplicateFile[];
}

/** Groups listed in the duplicates card; the rest are counted on a last line. */
export const GROUP_LIMIT = 150;

export function asDuplicateGroups(v: unknown): DuplicateGroup[] | null {
  if (!v || typeof v !== 'object') return null;
  const groups = (v as Record<string, unknown>).groups;
  if (!Array.isArray(groups)) return [];
  return groups
    .filter((g): g is Record<string, unknown> => !!g && typeof g === 'object')
    .map((g) => ({
      name: text(g.name),
      identical: g.identical === true,
      uncompared: g.uncompared === true,
      reclaimable: num(g.reclaimable),
      keep: num(g.keep),
      files: (Array.isArray(g.files) ? g.files : [])
        .filter((f): f is Record<string, unknown> => !!f && typeof f === 'object')
        .map((f) => ({ path: text(f.path), width: num(f.width), height: num(f.height), size: num(f.size), raw: f })),
    }));
}

/** Whether a search's answer says it was stopped before the end (its groups are those found so far). */
export function searchStopped(v: unknown): boolean {
  return !!v && typeof v === 'object' && (v as Record<string, unknown>).stopped === true;
}

/** How far a stopped tool got: the items it reached out of those it set out to do. */
export interface StopPoint {
  reached: number;
  total: number;
  /** The stop came while the backup was listed: `total` counts only what was listed before it. */
  listingStopped: boolean;
}

/** Why a repair left files alone, as `integrity_apply` counts them in `skippedBy`. */
export type SkipReason = 'changed' | 'matches' | 'noFault' | 'unreadable';
export const SKIP_REASONS: readonly SkipReason[] = ['changed', 'matches', 'noFault', 'unreadable'];

/** The reasons that occurred, each with its count, in the order of SKIP_REASONS. An answer without
 * `skippedBy` counts all of `skipped` as files that changed since the check. */
export function skipsByReason(result: unknown): { reason: SkipReason; n: number }[] {
  if (!result || typeof result !== 'object') return [];
  const o = result as Record<string, unknown>;
  const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? v : 0);
  const by = o.skippedBy;
  if (!by || typeof by !== 'object') {
    const n = count(o.skipped);
    return n > 0 ? [{ reason: 'changed', n }] : [];
  }
  return SKIP_REASONS.map((reason) => ({ reason, n: count((by as Record<string, unknown>)[reason]) })).filter(
    (s) => s.n > 0,
  );
}

/** The stop point of a tool's answer, or null when the answer is a whole run's. */
export function stopPoint(v: unknown): StopPoint | null {
  if (!searchStopped(v)) return null;
  const o = v as Record<string, unknown>;
  return { reached: num(o.reached), total: num(o.total), listingStopped: o.listingStopped === true };
}

/** A group of the last search with its index in that search's answer. */
export interface IndexedGroup {
  index: number;
  group: DuplicateGroup;
}

/** The groups of the last search that no resolve has handled yet, with their indexes. */
export function openGroups(groups: DuplicateGroup[], resolved: ReadonlySet<number>): IndexedGroup[] {
  return groups.map((group, index) => ({ index, group })).filter((g) => !resolved.has(g.index));
}

/** The figures of the summary line: groups, bytes to recover, groups of exact copies. */
export function duplicateSummary(groups: IndexedGroup[]): { n: number; size: number; exact: number } {
  return {
    n: groups.length,
    size: groups.reduce((sum, g) => sum + g.group.reclaimable, 0),
    exact: groups.filter((g) => g.group.identical).length,
  };
}

/** The kept file of a group: the user's choice, else the proposed one. */
export function keptIndex(g: IndexedGroup, choices: ReadonlyMap<number, number>): number {
  return choices.get(g.index) ?? g.group.keep;
}

/**
 * The groups of a resolve that its result covers: the first `handled` of those sent, in the order
 * sent (a stopped run reaches only the first ones); all of them when the result does not say.
 */
export function handledGroups(sent: number[], result: unknown): number[] {
  const o = result && typeof result === 'object' ? (result as Record<string, unknown>) : {};
  const handled = o.handled;
  if (typeof handled !== 'number' || !Number.isFinite(handled) || handled < 0) return sent;
  return sent.slice(0, Math.floor(handled));
}

/** The arguments of duplicates_resolve: each group's files as received and its kept index. */
export function resolveArgs(
  groups: IndexedGroup[],
  choices: ReadonlyMap<number, number>,
): { groups: { files: unknown[]; keep: number }[] } {
  return { groups: groups.map((g) => ({ files: g.group.files.map((f) => f.raw), keep: keptIndex(g, choices) })) };
}
