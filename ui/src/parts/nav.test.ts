import { describe, expect, it } from 'vitest';
import {
  chooseSidebarEntry,
  clearPathFilter,
  currentView,
  initialNav,
  navigate,
  parseOpen,
  showGalleryMonth,
  showGalleryPaths,
} from './nav';

describe('navigation', () => {
  it('starts on home with the default sub-views remembered', () => {
    const nav = initialNav();
    expect(currentView(nav)).toEqual({ section: 'home', sub: null });
    expect(currentView(navigate(nav, 'backup'))).toEqual({ section: 'backup', sub: 'coverage' });
    expect(currentView(navigate(nav, 'import'))).toEqual({ section: 'import', sub: '' });
    expect(currentView(navigate(nav, 'gallery'))).toEqual({ section: 'gallery', sub: 'photos' });
    expect(currentView(navigate(nav, 'help'))).toEqual({ section: 'help', sub: 'guide' });
  });

  it('re-choosing the shown section returns to its default sub-view', () => {
    let nav = navigate(initialNav(), 'backup', 'tools');
    nav = chooseSidebarEntry(nav, 'backup');
    expect(currentView(nav).sub).toBe('coverage');

    nav = navigate(initialNav(), 'gallery', 'map');
    expect(currentView(chooseSidebarEntry(nav, 'gallery')).sub).toBe('photos');
  });

  it('choosing another section keeps its remembered sub-view, except import', () => {
    let nav = navigate(initialNav(), 'backup', 'tools');
    nav = chooseSidebarEntry(nav, 'home');
    nav = chooseSidebarEntry(nav, 'backup');
    expect(currentView(nav)).toEqual({ section: 'backup', sub: 'tools' });

    nav = navigate(nav, 'import', 'folder');
    nav = chooseSidebarEntry(nav, 'home');
    nav = chooseSidebarEntry(nav, 'import');
    expect(currentView(nav)).toEqual({ section: 'import', sub: '' });
  });

  it('choosing Import while the folder import is shown returns to the chooser', () => {
    const nav = chooseSidebarEntry(navigate(initialNav(), 'import', 'folder'), 'import');
    expect(currentView(nav)).toEqual({ section: 'import', sub: '' });
  });

  it('builds the screen anew at every navigation', () => {
    const a = initialNav();
    const b = navigate(a, 'home');
    expect(b.visit).toBeGreaterThan(a.visit);
  });

  it('shows nothing for unknown sections and sub-views', () => {
    expect(currentView(navigate(initialNav(), 'nowhere'))).toEqual({ section: null, sub: null });
    expect(currentView(navigate(initialNav(), 'backup', 'nope'))).toEqual({ section: null, sub: null });
    expect(currentView(navigate(initialNav(), 'gallery', ''))).toEqual({ section: null, sub: null });
  });

  it('sets the gallery focus month or path filter, each clearing the other', () => {
    let nav = showGalleryPaths(initialNav(), ['2023/07/a.jpg']);
    expect(nav.pathFilter).toEqual(['2023/07/a.jpg']);
    nav = showGalleryMonth(nav, '2023-07');
    expect(nav).toMatchObject({ focusMonth: '2023-07', pathFilter: null, section: 'gallery' });
    expect(currentView(nav).sub).toBe('photos');
    nav = showGalleryPaths(navigate(nav, 'gallery', 'map'), ['x']);
    expect(nav).toMatchObject({ focusMonth: null, pathFilter: ['x'], pathPerson: null });
    // A person's photos carry the person's name, which goes with the filter.
    nav = showGalleryPaths(nav, ['y'], 'Ana');
    expect(nav).toMatchObject({ pathFilter: ['y'], pathPerson: 'Ana' });
    expect(clearPathFilter(nav)).toMatchObject({ pathFilter: null, pathPerson: null });
    expect(showGalleryMonth(nav, '2023-07')).toMatchObject({ pathFilter: null, pathPerson: null });
    expect(showGalleryPaths(nav, ['z'])).toMatchObject({ pathFilter: ['z'], pathPerson: null });
    expect(currentView(nav).sub).toBe('photos');
  });
});

describe('the page to open first', () => {
  it.each([
    [null, null],
    ['', null],
    [42, null],
    ['backup', { section: 'backup' }],
    ['import', { section: 'import' }],
    ['import/sync', { section: 'import', sub: 'sync' }],
    ['import/', { section: 'import', sub: '' }],
    ['gallery/map/extra', { section: 'gallery', sub: 'map' }],
  ])('%j', (open, expected) => {
    expect(parseOpen(open)).toEqual(expected);
  });

  it('an open of backup keeps coverage; an open of import shows the chooser', () => {
    const backup = parseOpen('backup')!;
    expect(currentView(navigate(initialNav(), backup.section, backup.sub)).sub).toBe('coverage');
    const imp = parseOpen('import')!;
    expect(currentView(navigate(initialNav(), imp.section, imp.sub))).toEqual({ section: 'import', sub: '' });
  });
});
