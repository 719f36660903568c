// The interface's own preferences in the web view's local storage. Every access is guarded: a failed
// read counts as an absent key and a failed write is ignored.

export const KEY_LANG = 'vlm-lang';
export const KEY_UPDATE_LATER = 'vlm2.update.later';
export const KEY_GUIDE_DONE = 'vlm2.guide.done';
export const KEY_FACES_FAST = 'vlm2.faces.fast';
export const KEY_MAP_RELIEF_FOLDED = 'vlm2.map.reliefFolded';

export function readKey(key: string): string | null {
  try {
    return window.localStorage.getItem(key);
  } catch {
    return null;
  }
}

export function writeKey(key: string, value: string): void {
  try {
    window.localStorage.setItem(key, value);
  } catch {
    // Storage unavailable: the preference simply does not last.
  }
}

export function removeKey(key: string): void {
  try {
    window.localStorage.removeItem(key);
  } catch {
    // Same as above.
  }
}

// Held for one reload of the page only (session storage): the section to show again after the page
// reloads itself, so changing the language keeps the user on the Settings screen.
const KEY_REOPEN = 'vlm2.reopen';

/** Asks the next load of this page to open on the given section (a failed write is ignored). */
export function reopenAfterReload(section: string): void {
  try {
    window.sessionStorage.setItem(KEY_REOPEN, section);
  } catch {
    // Storage unavailable: the reloaded page opens on its first screen.
  }
}

/** The section a reload asked for, read once: the key is removed so a later start opens as usual. */
export function takeReopen(): string | null {
  try {
    const section = window.sessionStorage.getItem(KEY_REOPEN);
    window.sessionStorage.removeItem(KEY_REOPEN);
    return section;
  } catch {
    return null;
  }
}

/** The user's own ticks of the first two Google setup steps; unreadable text counts as two false ticks. */
export function readGuideTicks(): [boolean, boolean] {
  const text = readKey(KEY_GUIDE_DONE);
  if (text === null) return [false, false];
  try {
    const value: unknown = JSON.parse(text);
    if (!Array.isArray(value)) return [false, false];
    return [value[0] === true, value[1] === true];
  } catch {
    return [false, false];
  }
}

/** Saves the user's ticks of the first two Google setup steps (a failed write is ignored). */
export function writeGuideTicks(ticks: [boolean, boolean]): void {
  writeKey(KEY_GUIDE_DONE, JSON.stringify([ticks[0], ticks[1]]));
}

/** Whether the face analysis runs in fast mode ("1" is on, anything else off). */
export function readFacesFast(): boolean {
  return readKey(KEY_FACES_FAST) === '1';
}
