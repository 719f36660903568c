// Readers for the core's answers and event payloads: a value of the wrong shape reads as empty.

export type Obj = Record<string, unknown>;

/** The value as an object, or null when it is not a plain object. */
export function obj(v: unknown): Obj | null {
  return v && typeof v === 'object' && !Array.isArray(v) ? (v as Obj) : null;
}

/** A finite, non-negative number; anything else reads as 0. */
export function num(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0;
}

/** A string; anything else reads as the empty text. */
export function text(v: unknown): string {
  return typeof v === 'string' ? v : '';
}
