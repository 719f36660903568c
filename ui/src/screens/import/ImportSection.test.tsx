// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { ImportSection } from './ImportSection';

const idle = {
  ...{ running: false, paused: false, dryRun: false, status: '' },
  ...{ total: 0, processed: 0, copied: 0, skipped: 0, failed: 0, bytes: 0 },
};
const zip = (imported: boolean) => ({ path: '/zips/x.zip', name: 'x.zip', size: 1, imported });
const fail = (text: string) => () => {
  throw new Error(text);
};

let root: HTMLElement;
let core: FakeCore;
let navigate: ReturnType<typeof vi.fn<(section: string, sub?: string) => void>>;

/** A core without any sync yet, with a backup folder and nothing running unless told otherwise. */
function fakeCore(extra: Record<string, Handler> = {}) {
  core = installFakeCore({
    settings_get: () => ({ downloadDir: '/backup', sourceDir: '', lastBackupAt: '' }),
    import_status: () => idle,
    import_list_zips: () => [],
    folder_states: () => [],
    import_history: () => [],
    ffmpeg_available: () => true,
    ...extra,
  });
}

async function show(sub: string) {
  navigate = vi.fn<(section: string, sub?: string) => void>();
  await mountInFrame(<ImportSection sub={sub} />, root, { navigate });
}

const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement;

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});

afterEach(() => {
  detachRoot(root);
});

describe('chooser banner', () => {
  const running = (status: string) => ({ ...idle, running: true, status });
  it.each<[string, Record<string, Handler>, string, string, string, string]>([
    [
      'a Takeout import found through its status, while the core has no sync yet',
      { import_status: ({ kind }) => (kind === 'takeout' ? running('Copie 3 / 10') : idle) },
      'busy',
      'Import en cours…',
      'Copie 3 / 10',
      'takeout',
    ],
    [
      'a folder import without a status text',
      { import_status: ({ kind }) => (kind === 'folder' ? running('') : idle) },
      'busy',
      'Import en cours…',
      'Vos photos arrivent.',
      'folder',
    ],
    [
      'a running sync',
      { sync_status: () => ({ running: true, paused: false, status: 'Téléchargement' }) },
      'busy',
      'Import en cours…',
      'Téléchargement',
      'sync',
    ],
    [
      'a Takeout import when the sync status fails',
      { import_status: () => running('Copie'), sync_status: fail('verrou') },
      'idle',
      'Récupérons vos photos',
      'Le plus simple : demander à Google une copie de toutes vos photos (Google Takeout).',
      'takeout',
    ],
    [
      'a Takeout import when the folder status fails',
      { import_status: ({ kind }) => (kind === 'folder' ? fail('x')() : running('Copie')) },
      'idle',
      'Récupérons vos photos',
      'Le plus simple : demander à Google une copie de toutes vos photos (Google Takeout).',
      'takeout',
    ],
    [
      'two new zips',
      {
        settings_get: () => ({ downloadDir: '/backup', sourceDir: '/zips' }),
        import_list_zips: () => [zip(false), zip(true), zip(false)],
      },
      'todo',
      '2 nouveaux zips Takeout à importer',
      'Ils seront rangés par année et par mois ; les photos déjà présentes sont ignorées.',
      'takeout',
    ],
    [
      'one new zip',
      {
        settings_get: () => ({ downloadDir: '', sourceDir: '/zips' }),
        import_list_zips: () => [zip(false)],
      },
      'todo',
      '1 nouveau zip Takeout à importer',
      'Ils seront rangés par année et par mois ; les photos déjà présentes sont ignorées.',
      'takeout',
    ],
    [
      'no backup folder, the zip listing failing',
      { settings_get: () => ({ sourceDir: '/zips' }), import_list_zips: fail('No such file or directory') },
      'idle',
      'Récupérons vos photos',
      'Le plus simple : demander à Google une copie de toutes vos photos (Google Takeout).',
      'takeout',
    ],
    [
      'a backup folder that nothing was ever imported into',
      { settings_get: () => ({ downloadDir: '/backup', sourceDir: '' }) },
      'idle',
      'Récupérons vos photos',
      'Le plus simple : demander à Google une copie de toutes vos photos (Google Takeout).',
      'takeout',
    ],
    [
      'an up-to-date backup',
      { settings_get: () => ({ downloadDir: '/backup', lastBackupAt: '2024-03-05T12:00:00Z' }) },
      'ok',
      'Vos imports sont à jour',
      'Dernière sauvegarde le 05/03/2024.',
      'takeout',
    ],
    [
      'a core without settings_get',
      { settings_get: fail('Command settings_get not found') },
      'ok',
      'Vos imports sont à jour',
      "Choisissez d'où viennent vos photos.",
      'takeout',
    ],
  ])('%s', async (_, handlers, tone, title, text, target) => {
    fakeCore(handlers);
    await show('');
    const hero = byId('import-hero');
    expect(hero.dataset.tone).toBe(tone);
    expect(hero.querySelector('.hero-title')!.textContent).toBe(title);
    expect(hero.querySelector('.hero-text')!.textContent).toBe(text);
    await act(() => {
      (hero.querySelector('button') as HTMLButtonElement).click();
    });
    expect(navigate.mock.calls).toEqual([['import', target]]);
  });

  // Unread settings: the banner says which file and what to do, then the core's reason, once, and never
  // that the imports are up to date.
  it.each([
    [
      'fr',
      'fr-FR',
      'Impossible de lire les réglages : Input/output error (os error 5)',
      'Impossible de lire vos réglages',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
    ],
    [
      'en',
      'en-US',
      'Could not read the settings: Input/output error (os error 5)',
      'Could not read your settings',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.',
    ],
  ] as const)('unreadable settings (%s): which file, what to do, then why, once', async (lang, locale, why, title, said) => {
    setLanguage(lang, locale);
    fakeCore({ settings_get: fail(why) });
    await show('');
    const hero = byId('import-hero');
    expect(hero.dataset.tone).toBe('unread');
    expect(hero.querySelector('.hero-title')!.textContent).toBe(title);
    const line = hero.querySelector('[data-testid="import-settings-error"]')!;
    expect(line.textContent).toBe(said + why);
    expect(line.classList.contains('error')).toBe(true);
    expect(hero.querySelector('.hero-text')).toBeNull();
    expect(root.textContent!.split(why)).toHaveLength(2);
    await act(() => {
      (hero.querySelector('button') as HTMLButtonElement).click();
    });
    expect(navigate.mock.calls).toEqual([['import', 'takeout']]);
  });

  it('asks the statuses of both imports and of the sync', async () => {
    fakeCore();
    await show('');
    expect(core.argsOf('import_status')).toEqual([{ kind: 'takeout' }, { kind: 'folder' }]);
    expect(core.argsOf('sync_status')).toEqual([{}]);
  });
});

describe('chooser cards', () => {
  it.each([
    [[], 'Toute votre bibliothèque en une fois : Google vous envoie des zips, Velmora les range.'],
    [[zip(false)], 'Toute votre bibliothèque en une fois : Google vous envoie des zips, Velmora les range. 1 nouveau à importer.'],
    [
      [zip(false), zip(false), zip(false)],
      'Toute votre bibliothèque en une fois : Google vous envoie des zips, Velmora les range. 3 nouveaux à importer.',
    ],
  ])('the Takeout card counts new zips (%#)', async (zips, text) => {
    fakeCore({ settings_get: () => ({ downloadDir: '/b', sourceDir: '/zips' }), import_list_zips: () => zips });
    await show('');
    expect(byId('import-choice-takeout').querySelector('.way-text')!.textContent).toBe(text);
  });

  it('opens each way', async () => {
    fakeCore();
    await show('');
    for (const id of ['takeout', 'folder', 'sync']) {
      await act(() => {
        byId(`import-choice-${id}`).click();
      });
    }
    expect(navigate.mock.calls).toEqual([
      ['import', 'takeout'],
      ['import', 'folder'],
      ['import', 'sync'],
    ]);
    expect(byId('import-choice-takeout').querySelector('.way-tag')!.textContent).toBe('Recommandé');
    expect(byId('import-choice-sync').querySelector('.way-tag')!.textContent).toBe('Avancé');
  });

  it('invites a first import into a backup folder that was never filled, in English too', async () => {
    setLanguage('en', 'en-US');
    fakeCore();
    await show('');
    const hero = byId('import-hero');
    expect(hero.dataset.tone).toBe('idle');
    expect(hero.querySelector('.hero-title')!.textContent).toBe("Let's get your photos back");
    expect(hero.querySelector('.hero-text')!.textContent).toBe(
      'The easiest way: ask Google for a copy of all your photos (Google Takeout).',
    );
    expect(hero.querySelector('button')!.textContent).toBe('Start with Google Takeout');
  });

  it('is written in English in an English interface', async () => {
    setLanguage('en', 'en-US');
    fakeCore({ settings_get: () => ({ downloadDir: '/b', sourceDir: '/zips' }), import_list_zips: () => [zip(false), zip(false)] });
    await show('');
    expect(byId('import-hero').querySelector('.hero-title')!.textContent).toBe('2 new Takeout zips to import');
    expect(byId('import-choice-folder').querySelector('.way-title')!.textContent).toBe('Hard drive or USB stick');
    expect(byId('import-choice-takeout').querySelector('.way-title')!.textContent).toBe('Google Takeout');
  });

  it('says in English why the settings could not be read, never up to date', async () => {
    setLanguage('en', 'en-US');
    const why = 'Could not read the settings: Too many open files (os error 24)';
    fakeCore({ settings_get: fail(why) });
    await show('');
    const hero = byId('import-hero');
    expect(hero.querySelector('.hero-title')!.textContent).toBe('Could not read your settings');
    expect(hero.querySelector('[data-testid="import-settings-error"]')!.textContent!.endsWith(`then restart Velmora.${why}`)).toBe(true);
    expect(hero.textContent).not.toMatch(/up to date/);
  });
});

describe('way views', () => {
  it.each([
    ['takeout', 'Google Takeout', true],
    ['folder', 'Disque dur ou clé USB', true],
    ['sync', 'Google Photos (sélection)', false],
  ])('%s has a back link and its title', async (sub, title, importView) => {
    fakeCore();
    await show(sub);
    expect(root.querySelector('.import-header .page-title')!.textContent).toBe(title);
    expect(byId('import-hero')).toBeNull();
    expect(!!root.querySelector('.import-view')).toBe(importView);
    const back = byId('import-back');
    expect(back.textContent).toBe("← Toutes les façons d'importer");
    await act(() => {
      back.click();
    });
    expect(navigate.mock.calls).toEqual([['import']]);
  });

  it('shows the Takeout help only in the Takeout view and opens the Takeout site', async () => {
    fakeCore({ open_url: () => null });
    await show('takeout');
    const help = root.querySelector('details.takeout-help') as HTMLDetailsElement;
    expect(help.open).toBe(false);
    expect(help.querySelectorAll('li').length).toBe(4);
    expect(help.querySelector('li')!.textContent).toBe(
      'Sur takeout.google.com, connecté à votre compte : « Tout désélectionner », puis cochez seulement « Google Photos ».',
    );
    const open = help.querySelector('button') as HTMLButtonElement;
    expect(open.textContent).toBe('Ouvrir takeout.google.com');
    await act(() => {
      open.click();
    });
    await settle();
    expect(core.argsOf('open_url')).toEqual([{ url: 'https://takeout.google.com/' }]);

    render(null, root);
    await show('folder');
    expect(root.querySelector('details.takeout-help')).toBeNull();
  });
});
