// Sections, their sub-views and the rules for moving between them. Pure state: the frame keeps one
// `NavState` for the life of the page.

import { tk } from '../i18n/t';

export interface SectionDef {
  id: string;
  label: string;
  /** Sub-view identifiers, the default first; empty when the section has none. */
  subs: string[];
}

export const SECTIONS: SectionDef[] = [
  { id: 'home', label: tk('Accueil'), subs: [] },
  { id: 'backup', label: tk('Sauvegarde'), subs: ['coverage', 'tools', 'mirror'] },
  { id: 'import', label: tk('Importer'), subs: ['', 'takeout', 'folder', 'sync'] },
  { id: 'gallery', label: tk('Galerie'), subs: ['photos', 'map', 'people'] },
  { id: 'help', label: tk('Aide'), subs: ['guide', 'about'] },
  { id: 'settings', label: tk('Réglages'), subs: [] },
];

export function sectionDef(id: string): SectionDef | undefined {
  return SECTIONS.find((s) => s.id === id);
}

export interface NavState {
  section: string;
  /** The remembered sub-view of every section that has been given one. */
  subs: Record<string, string>;
  /** The gallery's month to focus (a month key), or null. */
  focusMonth: string | null;
  /** The gallery's path filter (backup keys), or null. */
  pathFilter: string[] | null;
  /** The name of the person whose photos the path filter holds ('' when unnamed); null for a place of the map. */
  pathPerson: string | null;
  /** Grows at every navigation so the shown screen is built anew. */
  visit: number;
  /**
   * A tool that the view shown at this visit starts itself once it listens to the tools' events, so
   * that the outcome of a run that ends at once reaches it (the Backup banner's check); a request of
   * an earlier visit is never acted on.
   */
  toolStart: { name: string; visit: number } | null;
}

export function initialNav(): NavState {
  const subs: Record<string, string> = {};
  for (const s of SECTIONS) if (s.subs.length > 0) subs[s.id] = s.subs[0];
  return { section: 'home', subs, focusMonth: null, pathFilter: null, pathPerson: null, visit: 0, toolStart: null };
}

/** Moves to a section; a given sub-view becomes its remembered one, `import` without one shows its chooser. */
export function navigate(state: NavState, section: string, sub?: string): NavState {
  const subs = { ...state.subs };
  if (sub !== undefined) subs[section] = sub;
  else if (section === 'import') subs[section] = '';
  return { ...state, section, subs, visit: state.visit + 1 };
}

/** Moves to the view that shows a tool and asks that view to start it. */
export function navigateToStart(state: NavState, section: string, sub: string, tool: string): NavState {
  const next = navigate(state, section, sub);
  return { ...next, toolStart: { name: tool, visit: next.visit } };
}

/** The tool that the view shown now is asked to start, or null. */
export function toolToStart(state: NavState): string | null {
  return state.toolStart !== null && state.toolStart.visit === state.visit ? state.toolStart.name : null;
}

/** A sidebar entry: the section already shown goes back to its default sub-view. */
export function chooseSidebarEntry(state: NavState, section: string): NavState {
  if (section === state.section) {
    const def = sectionDef(section);
    return navigate(state, section, def && def.subs.length > 0 ? def.subs[0] : undefined);
  }
  return navigate(state, section);
}

/** The gallery at one month (from the coverage view). */
export function showGalleryMonth(state: NavState, month: string): NavState {
  return navigate({ ...state, focusMonth: month, pathFilter: null, pathPerson: null }, 'gallery', 'photos');
}

/** The gallery restricted to some backup keys: a place of the map, or a person's photos (with their name). */
export function showGalleryPaths(state: NavState, paths: string[], person?: string): NavState {
  const pathPerson = person ?? null;
  return navigate({ ...state, focusMonth: null, pathFilter: [...paths], pathPerson }, 'gallery', 'photos');
}

/** The gallery has scrolled to its focus month: forget it (the screen stays as it is). */
export function clearFocusMonth(state: NavState): NavState {
  return state.focusMonth === null ? state : { ...state, focusMonth: null };
}

/** The filter chip was closed: the whole gallery again (the screen stays as it is). */
export function clearPathFilter(state: NavState): NavState {
  return state.pathFilter === null ? state : { ...state, pathFilter: null, pathPerson: null };
}

/** The page that `app_info.open` names ("section/sub-view"), or null when it is empty. */
export function parseOpen(open: unknown): { section: string; sub?: string } | null {
  if (typeof open !== 'string' || open === '') return null;
  const pieces = open.split('/');
  return pieces.length > 1 ? { section: pieces[0], sub: pieces[1] } : { section: pieces[0] };
}

export interface View {
  /** The section's identifier when the section is known, else null (nothing is shown). */
  section: string | null;
  /** The sub-view when the section has sub-views and the remembered one is known, else null. */
  sub: string | null;
}

/** What the main area shows for the state. Unknown sections and sub-views show nothing. */
export function currentView(state: NavState): View {
  const def = sectionDef(state.section);
  if (!def) return { section: null, sub: null };
  if (def.subs.length === 0) return { section: def.id, sub: null };
  const sub = state.subs[def.id] ?? def.subs[0];
  return def.subs.includes(sub) ? { section: def.id, sub } : { section: null, sub: null };
}
