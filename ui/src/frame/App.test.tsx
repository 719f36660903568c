// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage, setSystemName } from '../i18n/t';
import { installFakeCore, settle, type Handler } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import { forgetGallery } from '../screens/gallery/store';
import { chooseLanguage } from '../screens/settings/SettingsScreen';
import { App } from './App';

let root: HTMLElement;

function core(extra: Record<string, Handler> = {}) {
  return installFakeCore({
    app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: null }),
    settings_get: () => ({ onboardingDone: false }),
    ...extra,
  });
}

async function show() {
  await act(() => {
    render(<App />, root);
  });
  await settle();
}

const main = () => root.querySelector('main')!;
const frame = () => root.querySelector('.frame')!;
const entry = (id: string) => root.querySelector(`.nav-entry[data-section="${id}"]`) as HTMLButtonElement;

async function click(el: HTMLElement) {
  await act(() => {
    el.click();
  });
  await settle(1);
}

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
  setSystemName('Linux');
});

afterEach(() => {
  detachRoot(root);
});

describe('frame start-up', () => {
  it('shows home, the version, and the assistant when onboarding is not done', async () => {
    core();
    await show();
    expect(main().dataset.view).toBe('home');
    expect(entry('home').getAttribute('aria-current')).toBe('page');
    expect(root.querySelector('.product-version')!.textContent).toBe('Velmora v2 (2.3.2)');
    expect(frame().getAttribute('data-wizard')).toBe('shown');
  });

  it('comes back on the settings screen after the language change reloads the page, once', async () => {
    core({
      app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'import/sync' }),
      settings_get: () => ({ onboardingDone: false, reminderDays: 0, threads: 4, lastBackupAt: '', lastIntegrityAt: '' }),
      autostart_get: () => false,
    });
    await show();
    await click(entry('settings'));
    expect(main().dataset.view).toBe('settings');
    // The reload: the page is drawn anew from scratch.
    chooseLanguage('en', () => render(null, root));
    await show();
    expect(main().dataset.view).toBe('settings');
    expect(entry('settings').getAttribute('aria-current')).toBe('page');
    expect(frame().getAttribute('data-wizard')).toBe('hidden');
    expect(root.querySelector('select')).not.toBeNull();
    // A later start opens as it always does.
    render(null, root);
    await show();
    expect(main().dataset.view).toBe('import/sync');
    localStorage.clear();
  });

  it('opens the page named by open and does not show the assistant', async () => {
    core({ app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'import/sync' }) });
    await show();
    expect(main().dataset.view).toBe('import/sync');
    expect(frame().getAttribute('data-wizard')).toBe('hidden');
  });

  it('stays on home without version or assistant when app_info fails', async () => {
    const fake = core({
      app_info: () => {
        throw new Error('boom');
      },
    });
    await show();
    expect(main().dataset.view).toBe('home');
    expect(root.querySelector('.product-version')).toBeNull();
    // settings_get answers onboardingDone false: only the Home screen itself read it.
    expect(frame().getAttribute('data-wizard')).toBe('hidden');
    expect(fake.argsOf('settings_get')).toHaveLength(1);
  });

  it('shows no assistant when settings_get fails, and Home says why in its place', async () => {
    const why = 'Impossible de lire les réglages : Too many open files (os error 24)';
    const fake = core({
      settings_get: () => {
        throw new Error(why);
      },
    });
    await show();
    expect(frame().getAttribute('data-wizard')).toBe('hidden');
    expect(root.querySelector('.wizard')).toBeNull();
    expect(root.querySelector('[data-testid="home-settings-error"]')!.textContent).toBe(why);
    // Nothing was saved over the file the core kept.
    expect(fake.argsOf('settings_update')).toEqual([]);
  });

  it('marks no entry and shows nothing for an unknown section', async () => {
    core({ app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'nowhere/x' }) });
    await show();
    expect(main().dataset.view).toBe('');
    expect(root.querySelector('.nav-entry.current')).toBeNull();
    expect(root.querySelector('.placeholder')).toBeNull();
  });
});

describe('onboarding assistant in the frame', () => {
  function assistantCore() {
    let record: Record<string, unknown> = { onboardingDone: false, downloadDir: '', takeoutAuto: false };
    return core({
      settings_get: () => record,
      settings_update: ({ patch }) => {
        record = { ...record, ...(patch as object) };
        return record;
      },
      autostart_get: () => false,
    });
  }
  const dialog = () => root.querySelector('[role="dialog"]');
  const testId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement;

  it.each([
    ['simple', 'import/takeout'],
    ['advanced', 'import/sync'],
  ])('ends the %s method on %s and can be shown again from Settings', async (method, view) => {
    assistantCore();
    await show();
    expect(dialog()).not.toBeNull();
    expect(frame().hasAttribute('inert')).toBe(true);
    await click(root.querySelector(`.method-card[data-method="${method}"]`) as HTMLElement);
    await click(testId('wizard-next'));
    await click(testId('wizard-skip'));
    await settle();
    expect(dialog()).toBeNull();
    expect(frame().getAttribute('data-wizard')).toBe('hidden');
    expect(main().dataset.view).toBe(view);

    await click(entry('settings'));
    await settle();
    const again = [...root.querySelectorAll('button')].find((b) => b.textContent === "Revoir l'assistant de démarrage")!;
    await click(again);
    await settle();
    expect(frame().getAttribute('data-wizard')).toBe('shown');
    // It starts over on its first step with the simple method.
    expect((dialog() as HTMLElement).dataset.step).toBe('method');
    expect((dialog() as HTMLElement).dataset.method).toBe('simple');
  });
});

describe('sidebar and gallery switch', () => {
  it('returns to the default sub-view when the shown section is chosen again', async () => {
    core({ app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'backup/tools' }) });
    await show();
    expect(main().dataset.view).toBe('backup/tools');
    await click(entry('home'));
    await click(entry('backup'));
    expect(main().dataset.view).toBe('backup/tools');
    await click(entry('backup'));
    expect(main().dataset.view).toBe('backup/coverage');
  });

  it('widens the page for the coverage view only', async () => {
    core();
    await show();
    const page = () => main().querySelector('.page')!;
    expect(page().classList.contains('wide')).toBe(false);
    await click(entry('backup'));
    expect(main().dataset.view).toBe('backup/coverage');
    expect(page().classList.contains('wide')).toBe(true);
    core({ app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'backup/tools' }) });
    render(null, root);
    await show();
    expect(main().dataset.view).toBe('backup/tools');
    expect(page().classList.contains('wide')).toBe(false);
  });

  it('switches the gallery sub-view and lays its views out flush, People scrolling beneath the switch', async () => {
    core();
    await show();
    await click(entry('gallery'));
    expect(main().dataset.view).toBe('gallery/photos');
    expect(main().classList.contains('flush')).toBe(true);
    const people = [...root.querySelectorAll('.segment')].find((b) => b.textContent === 'Personnes') as HTMLElement;
    await click(people);
    expect(main().dataset.view).toBe('gallery/people');
    expect(main().classList.contains('flush')).toBe(true);
    expect(root.querySelector('.page.flush > .segmented')).not.toBeNull();
    expect(root.querySelector('.page.flush > .flush-scroll [data-testid="people-view"]')).not.toBeNull();
  });

  it('has the gallery read its list again after an import ended on another screen', async () => {
    forgetGallery();
    let items = [{ p: '2024/02/a.jpg', m: '2024-02', r: 1, v: false, t: true }];
    const fake = core({ gallery_load: () => ({ root: '/b', items }) });
    await show();
    await click(entry('gallery'));
    await settle();
    expect(root.querySelectorAll('.tile')).toHaveLength(1);
    await click(entry('import'));
    items = items.concat([{ p: '2024/02/b.jpg', m: '2024-02', r: 1, v: false, t: true }]);
    await act(() => fake.emit('folder-done', { dryRun: false, completed: true }));
    await click(entry('gallery'));
    await settle();
    expect(fake.argsOf('gallery_load')).toHaveLength(2);
    expect(root.querySelectorAll('.tile')).toHaveLength(2);
    forgetGallery();
  });

  it('shows the face analysis while it runs and opens People from it', async () => {
    const fake = core({
      faces_status: () => ({ analyzed: 3, progress: { name: 'faces', running: true, paused: false, done: 1, total: 3, status: '' } }),
      faces_pause: () => null,
    });
    await show();
    const link = root.querySelector('.faces-open') as HTMLElement;
    expect(link.textContent).toBe('Visages : 33 %');
    await act(() => {
      fake.emit('faces-progress', [{ name: 'faces', running: true, paused: true, done: 2, total: 3, status: '' }, []]);
    });
    expect(link.textContent).toBe('Visages : en pause');
    await click(root.querySelector('.faces-pause') as HTMLElement);
    expect(fake.argsOf('faces_pause')).toEqual([{ paused: false }]);
    await click(link);
    expect(main().dataset.view).toBe('gallery/people');
    await act(() => {
      fake.emit('faces-progress', [{ name: 'faces', running: false, paused: false, done: 3, total: 3, status: '' }, []]);
    });
    expect(root.querySelector('.faces-indicator')).toBeNull();
  });

  it('shows no face analysis when the core does not have it', async () => {
    core();
    await show();
    expect(root.querySelector('.faces-indicator')).toBeNull();
  });

  it('renders the frame texts in English', async () => {
    setLanguage('en', 'en-US');
    core();
    await show();
    const labels = [...root.querySelectorAll('.nav-entry')].map((b) => b.textContent);
    expect(labels).toEqual(['Home', 'Backup', 'Import', 'Gallery', 'Help', 'Settings']);
    expect(root.querySelector('nav')!.getAttribute('aria-label')).toBe('Main menu');
  });
});

describe('a tool started from another view', () => {
  // A check that ends at once: its progress and its outcome are sent before `tool_start` answers.
  function quickCheck() {
    const status = { name: 'integrity_check', running: false, paused: false, done: 42, total: 42, status: 'Liste des fichiers…' };
    const fake = core({
      app_info: () => ({ version: '2.3.2', os: 'linux x86_64', open: 'backup' }),
      settings_get: () => ({ onboardingDone: true, downloadDir: '/media/backup', lastIntegrityAt: '' }),
      coverage_scan: () => ({ months: { '2024-01': { photos: 42, videos: 0, bytes: 1 } }, unknownCount: 0, unknownBytes: 0, marks: {} }),
      tool_status: () => ({ name: '', running: false, paused: false, done: 0, total: 0, status: '' }),
      ffmpeg_available: () => true,
      thumbs_missing_count: () => ({ files: 42, photos: 0, videos: 0 }),
      tool_start: (args) => {
        fake.emit('tool-progress', [status, []]);
        const issues = [{ kind: 'truncated', path: '2024/01/cut.jpg', detail: 'JPEG tronqué', size: 9 }];
        fake.emit('tool-done', { name: args.name, result: { filesChecked: 42, bytes: 4096, issues } });
        return null;
      },
    });
    return fake;
  }

  it("shows the outcome of the banner's check in the tools view, however fast the check ends", async () => {
    const fake = quickCheck();
    await show();
    expect(main().dataset.view).toBe('backup/coverage');
    const action = root.querySelector('.hero-actions button') as HTMLButtonElement;
    expect(action.textContent).toBe('Vérifier ma sauvegarde');
    // As a user's click: the page draws the next view in its own time, not within the click.
    action.click();
    await settle(12);
    await act(() => new Promise((r) => setTimeout(r, 120)));
    await settle();
    expect(main().dataset.view).toBe('backup/tools');
    expect(fake.argsOf('tool_start')).toEqual([{ name: 'integrity_check', args: null }]);
    expect(root.querySelector('[data-testid="integrity-summary"]')!.textContent).toBe('42 fichiers contrôlés (4 Ko).');
    expect(root.querySelector('[data-testid="issue-panel"] summary')!.textContent).toBe('Fichiers tronqués : 1');
  });

  it('starts it once: the tools view shown again later starts nothing', async () => {
    const fake = quickCheck();
    await show();
    await click(root.querySelector('.hero-actions button') as HTMLElement);
    await settle();
    expect(fake.argsOf('tool_start')).toHaveLength(1);
    await click(entry('home'));
    await click(entry('backup'));
    await settle();
    expect(main().dataset.view).toBe('backup/tools');
    expect(fake.argsOf('tool_start')).toHaveLength(1);
  });
});
