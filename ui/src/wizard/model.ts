// The onboarding assistant's steps and its moves between them. Pure state; the dialog keeps one
// `WizardNav` and the settings it last read.

import { tk } from '../i18n/t';
import { errorText } from '../parts/commands';

export type Method = 'simple' | 'advanced';

export type StepId = 'method' | 'folder' | 'client' | 'monitoring' | 'firstImport' | 'firstSelection';

export interface StepDef {
  id: StepId;
  label: string;
}

const METHOD: StepDef = { id: 'method', label: tk('Votre méthode') };
const FOLDER: StepDef = { id: 'folder', label: tk('Dossier de sauvegarde') };
const CLIENT: StepDef = { id: 'client', label: tk('Identifiant Google') };
const MONITORING: StepDef = { id: 'monitoring', label: tk('Surveillance') };

export const STEPS: Record<Method, StepDef[]> = {
  simple: [METHOD, FOLDER, MONITORING, { id: 'firstImport', label: tk('Premier import') }],
  advanced: [METHOD, FOLDER, CLIENT, MONITORING, { id: 'firstSelection', label: tk('Première sélection') }],
};

export interface WizardNav {
  method: Method;
  index: number;
}

export const START: WizardNav = { method: 'simple', index: 0 };

/** The step shown; an index past the list's end shows its last step. */
export function stepAt(nav: WizardNav): StepDef {
  const steps = STEPS[nav.method];
  return steps[Math.min(Math.max(nav.index, 0), steps.length - 1)];
}

/** Choosing a method changes the step list; the step index is kept (within the new list). */
export function chooseMethod(nav: WizardNav, method: Method): WizardNav {
  return { method, index: Math.min(nav.index, STEPS[method].length - 1) };
}

export function isFirst(nav: WizardNav): boolean {
  return nav.index <= 0;
}

export function isLast(nav: WizardNav): boolean {
  return nav.index >= STEPS[nav.method].length - 1;
}

/** "Suivant" waits for a backup folder on the folder step. */
export function canGoNext(nav: WizardNav, downloadDir: string): boolean {
  if (isLast(nav)) return false;
  return stepAt(nav).id !== 'folder' || downloadDir !== '';
}

export function next(nav: WizardNav, downloadDir: string): WizardNav {
  return canGoNext(nav, downloadDir) ? { ...nav, index: nav.index + 1 } : nav;
}

export function back(nav: WizardNav): WizardNav {
  return isFirst(nav) ? nav : { ...nav, index: nav.index - 1 };
}

/** Where the page goes when the assistant ends. */
export function endView(method: Method): { section: string; sub: string } {
  return { section: 'import', sub: method === 'advanced' ? 'sync' : 'takeout' };
}

/**
 * Ends the assistant: start at login when ticked, then the onboarding mark. Answers the error text of
 * the first refusal (the assistant then stays open), or null.
 */
export async function finish(
  startAtLogin: () => Promise<unknown>,
  markDone: () => Promise<unknown>,
  autostart: boolean,
): Promise<string | null> {
  try {
    if (autostart) await startAtLogin();
    await markDone();
    return null;
  } catch (e) {
    return errorText(e);
  }
}
