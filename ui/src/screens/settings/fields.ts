// The values that the Settings number fields send for the typed text.

function typedNumber(text: string): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const n = Number(trimmed);
  return Number.isFinite(n) ? Math.trunc(n) : null;
}

/** `reminderDays`: 0 to 365; empty or non-numeric text gives 0. */
export function reminderDaysValue(text: string): number {
  const n = typedNumber(text);
  if (n === null) return 0;
  return Math.min(365, Math.max(0, n));
}

/** `threads`: 1 to 16; empty or non-numeric text, or 0, gives 4. */
export function threadsValue(text: string): number {
  const n = typedNumber(text);
  if (n === null || n === 0) return 4;
  return Math.min(16, Math.max(1, n));
}
