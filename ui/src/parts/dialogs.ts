// The shell's native dialogs, as the screens use them: a chosen path, or null when the user cancels.

import { openDialog } from '../platform/bridge';

function first(answer: string | string[] | null): string | null {
  if (Array.isArray(answer)) return typeof answer[0] === 'string' ? answer[0] : null;
  return typeof answer === 'string' && answer !== '' ? answer : null;
}

/** Asks for a folder, starting at `defaultPath` when one is given. */
export async function chooseFolder(defaultPath?: string): Promise<string | null> {
  return first(await openDialog({ directory: true, multiple: false, defaultPath: defaultPath || undefined }));
}

/** Asks for one file shown through a filter made of a name and extensions (without dots). */
export async function chooseFile(filterName: string, extensions: string[]): Promise<string | null> {
  return first(await openDialog({ directory: false, multiple: false, filters: [{ name: filterName, extensions }] }));
}
