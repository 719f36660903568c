// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { IMPORT_LOG_LIMIT, ImportView } from './ImportView';
import type { ImportKind } from './model';

const NOON = (day: string) => `${day}T12:00:00Z`;

/** One history line as the core answers it; days are written YYYY-MM-DD. */
function entry(at: string, oldest: string | null, newest: string | null, copied: number, total: number) {
  const day = (d: string | null) => (d === null ? null : NOON(d));
  return { importedAt: NOON(at), oldest: day(oldest), newest: day(newest), copied, total, zips: [] as string[] };
}

const baseSettings = {
  downloadDir: '/backup',
  sourceDir: '/zips',
  folderSources: ['/photos'],
  includeEdited: true,
  threads: 4,
  lastBackupAt: '',
};

const idle = {
  running: false,
  paused: false,
  dryRun: false,
  status: '',
  total: 0,
  processed: 0,
  copied: 0,
  skipped: 0,
  failed: 0,
  bytes: 0,
};

let root: HTMLElement;
let core: FakeCore;

/** A core holding one settings record that `settings_update` changes. */
function fakeCore(extra: Record<string, Handler> = {}, settings: Record<string, unknown> = {}) {
  let record: Record<string, unknown> = { ...baseSettings, ...settings };
  core = installFakeCore({
    settings_get: () => record,
    settings_update: ({ patch }) => {
      record = { ...record, ...(patch as object) };
      return record;
    },
    import_list_zips: () => [],
    folder_states: () => (record.folderSources as string[]).map((path) => ({ path, exists: true, lastImport: null })),
    import_history: () => [],
    import_status: () => idle,
    ffmpeg_available: () => true,
    import_start: () => null,
    import_pause: () => null,
    import_stop: () => null,
    reveal_path: () => null,
    ...extra,
  });
  return core;
}

async function show(kind: ImportKind) {
  await mountInFrame(<ImportView kind={kind} />, root);
}

const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const allById = (id: string) => [...root.querySelectorAll(`[data-testid="${id}"]`)] as HTMLElement[];
const button = (id: string) => byId(id) as HTMLButtonElement;

async function click(el: HTMLElement) {
  await act(() => {
    el.click();
  });
  await settle();
}

async function emit(name: string, payload: unknown) {
  await act(() => {
    core.emit(name, payload);
  });
  await settle();
}

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});

afterEach(() => {
  detachRoot(root);
});

describe('Takeout sources', () => {
  it('lists the zips with their badges, sizes and paths', async () => {
    fakeCore({
      import_list_zips: ({ dir }) => [
        { path: `${dir}/takeout-001.zip`, name: 'takeout-001.zip', size: 1536, imported: true },
        { path: `${dir}/takeout-002.zip`, name: 'takeout-002.zip', size: 1048576, imported: false },
        { path: `${dir}/takeout-003.zip`, name: 'takeout-003.zip', size: 10, imported: false },
      ],
    });
    await show('takeout');
    expect(core.argsOf('import_list_zips')).toEqual([{ dir: '/zips' }]);
    expect((byId('import-source-dir') as HTMLInputElement).value).toBe('/zips');
    expect(root.querySelector('.zip-count')!.textContent).toBe('3 zips, 2 jamais importés');
    const rows = allById('import-zip');
    expect(rows.map((r) => r.querySelector('.source-name')!.getAttribute('title'))).toEqual([
      '/zips/takeout-001.zip',
      '/zips/takeout-002.zip',
      '/zips/takeout-003.zip',
    ]);
    expect(rows.map((r) => r.querySelector('.source-size')!.textContent)).toEqual(['1,5 Ko', '1 Mo', '10 o']);
    const badges = allById('import-zip-badge');
    expect(badges.map((b) => b.textContent)).toEqual(['Importé', 'Nouveau', 'Nouveau']);
    expect(badges.map((b) => b.className)).toEqual(['badge good', 'badge todo', 'badge todo']);
  });

  it.each([
    [[true], '1 zip, déjà importé'],
    [[false], '1 zip, 1 jamais importé'],
    [[true, true], '2 zips, tous déjà importés'],
    [[true, false], '2 zips, 1 jamais importé'],
  ])('counts %j as "%s"', async (imported, line) => {
    fakeCore({
      import_list_zips: () =>
        imported.map((done, i) => ({ path: `/zips/${i}.zip`, name: `${i}.zip`, size: 1, imported: done })),
    });
    await show('takeout');
    expect(root.querySelector('.zip-count')!.textContent).toBe(line);
  });

  it('shows a listing failure as text in the error colour, and the empty-folder hint only without one', async () => {
    fakeCore({ import_list_zips: () => [{ path: '/zips/a.zip', name: 'a.zip', size: 1, imported: false }] });
    await show('takeout');
    expect(allById('import-zip').length).toBe(1);
    core.handlers.import_list_zips = () => {
      throw new Error('No such file or directory');
    };
    await click(button('import-refresh'));
    const error = byId('import-zip-error')!;
    expect(error.textContent).toBe('No such file or directory');
    expect(error.className).toBe('error');
    expect(allById('import-zip')).toEqual([]);
    expect(root.textContent).not.toContain('Aucun zip dans ce dossier.');

    core.handlers.import_list_zips = () => [];
    await click(button('import-refresh'));
    expect(byId('import-zip-error')).toBeNull();
    expect(root.textContent).toContain('Aucun zip dans ce dossier.');
  });

  it('lists nothing and cannot refresh without a source folder', async () => {
    fakeCore({}, { sourceDir: '' });
    await show('takeout');
    expect(core.argsOf('import_list_zips')).toEqual([]);
    expect(button('import-refresh').disabled).toBe(true);
    expect(root.textContent).not.toContain('Aucun zip dans ce dossier.');
    expect((byId('import-source-dir') as HTMLInputElement).placeholder).toBe('Aucun dossier choisi');
  });

  it('stores a chosen source folder and lists it; a cancelled dialog changes nothing', async () => {
    fakeCore({ 'plugin:dialog|open': () => '/media/usb/Takeout' });
    await show('takeout');
    await click(button('import-choose-source'));
    expect(core.argsOf('plugin:dialog|open')).toEqual([{ directory: true, multiple: false, defaultPath: '/zips' }]);
    expect(core.argsOf('settings_update')).toEqual([{ patch: { sourceDir: '/media/usb/Takeout' } }]);
    expect(core.argsOf('import_list_zips').at(-1)).toEqual({ dir: '/media/usb/Takeout' });
    expect((byId('import-source-dir') as HTMLInputElement).value).toBe('/media/usb/Takeout');

    core.handlers['plugin:dialog|open'] = () => null;
    await click(button('import-choose-backup'));
    expect(core.argsOf('settings_update').length).toBe(1);
  });

  it('stores the edited-versions choice', async () => {
    fakeCore();
    await show('takeout');
    const box = root.querySelector('input[name="includeEdited"]') as HTMLInputElement;
    expect(box.checked).toBe(true);
    await click(box);
    expect(core.argsOf('settings_update')).toEqual([{ patch: { includeEdited: false } }]);
    expect(box.checked).toBe(false);
  });

  it('draws answers of the wrong shape as empty ones', async () => {
    fakeCore({
      settings_get: () => null,
      import_status: () => 'prêt',
      import_history: () => [null, 3, { copied: 'deux' }],
      ffmpeg_available: () => null,
    });
    await show('takeout');
    expect((byId('import-backup-dir') as HTMLInputElement).value).toBe('');
    expect(button('import-start').disabled).toBe(true);
    expect(byId('import-progress')).toBeNull();
    expect(allById('import-history-row').map((r) => r.textContent)).toEqual(['-0 copié sur 0photos sans date']);
    expect(root.textContent).not.toContain('FFmpeg est absent');
  });

  it.each([
    [
      'fr',
      'fr-FR',
      'Impossible de lire les réglages : Too many open files (os error 24)',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
    ],
    [
      'en',
      'en-US',
      'Could not read the settings: Too many open files (os error 24)',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.',
    ],
  ] as const)('says which file could not be read and what to do, then why, until it reads again (%s)', async (lang, locale, why, said) => {
    setLanguage(lang, locale);
    fakeCore();
    const answer = core.handlers.settings_get!;
    core.handlers.settings_get = () => {
      throw new Error(why);
    };
    await show('takeout');
    expect(byId('import-settings-error')!.textContent).toBe(said + why);
    expect(byId('import-settings-error')!.className).toBe('error');
    expect(root.textContent!.split(why)).toHaveLength(2);
    core.handlers.settings_get = answer;
    await emit('takeout-done', null);
    expect(byId('import-settings-error')).toBeNull();
  });

  it('keeps the shown value and shows nothing when a settings change is refused', async () => {
    fakeCore({
      'plugin:dialog|open': () => '/elsewhere',
      settings_update: () => {
        throw new Error('Dossier refusé');
      },
    });
    await show('takeout');
    await click(button('import-choose-backup'));
    expect((byId('import-backup-dir') as HTMLInputElement).value).toBe('/backup');
    expect(root.textContent).not.toContain('Dossier refusé');
  });
});

describe('folder sources', () => {
  it('adds a chosen folder once, compared exactly', async () => {
    fakeCore({ 'plugin:dialog|open': () => '/photos' });
    await show('folder');
    await click(button('import-add-folder'));
    expect(core.argsOf('settings_update')).toEqual([]);

    core.handlers['plugin:dialog|open'] = () => '/Photos';
    await click(button('import-add-folder'));
    expect(core.argsOf('settings_update')).toEqual([{ patch: { folderSources: ['/photos', '/Photos'] } }]);
    expect(allById('import-folder').map((r) => r.querySelector('.source-name')!.textContent)).toEqual([
      '/photos',
      '/Photos',
    ]);
  });

  it('marks each folder by its state; an unplugged one is still removable', async () => {
    fakeCore(
      {
        folder_states: () => [
          { path: '/usb', exists: false, lastImport: NOON('2024-03-05') },
          { path: '/done', exists: true, lastImport: NOON('2024-03-05') },
          { path: '/new', exists: true, lastImport: null },
          { path: '/odd' },
        ],
      },
      { folderSources: ['/usb', '/done', '/new', '/odd'] },
    );
    await show('folder');
    const badges = allById('import-folder-badge');
    expect(badges.map((b) => b.textContent)).toEqual([
      'Introuvable',
      'Importé le 05/03/2024',
      'Jamais importé',
      'Introuvable',
    ]);
    expect(badges.map((b) => b.className)).toEqual(['badge warn', 'badge good', 'badge todo', 'badge warn']);
    const remove = allById('import-folder-remove')[0] as HTMLButtonElement;
    expect(remove.disabled).toBe(false);
    await click(remove);
    expect(core.argsOf('settings_update')).toEqual([{ patch: { folderSources: ['/done', '/new', '/odd'] } }]);
  });

  it('keeps the shown folders and history when a later read fails or answers nonsense', async () => {
    const history = [{ importedAt: NOON('2024-03-05'), oldest: null, newest: null, copied: 1, total: 2, zips: [] }];
    fakeCore({ import_history: () => history });
    await show('folder');
    expect(allById('import-folder').length).toBe(1);
    expect(allById('import-history-row').length).toBe(1);

    core.handlers.folder_states = () => {
      throw new Error('illisible');
    };
    core.handlers.import_history = () => null;
    await emit('folder-done', null);
    expect(core.argsOf('folder_states').length).toBe(2);
    expect(core.argsOf('import_history').length).toBe(2);
    expect(allById('import-folder').length).toBe(1);
    expect(allById('import-history-row').length).toBe(1);

    core.handlers.folder_states = () => ({ path: '/x' });
    await emit('folder-done', { completed: 'yes' });
    expect(allById('import-folder').length).toBe(1);
    expect(byId('import-outcome')).toBeNull();
  });

  it.each([
    ['fr', 'fr-FR', 'Historique', "Impossible de lire l'historique des imports : Too many open files (os error 24)"],
    ['en', 'en-US', 'History', 'Could not read the import history: Too many open files (os error 24)'],
  ] as const)('shows why the history could not be read in place of its lines (%s)', async (lang, locale, title, why) => {
    setLanguage(lang, locale);
    const history = [{ importedAt: NOON('2024-03-05'), oldest: null, newest: null, copied: 1, total: 2, zips: [] }];
    fakeCore({
      import_history: () => {
        throw new Error(why);
      },
    });
    await show('folder');
    const card = byId('import-history')!;
    expect(card.querySelector('.card-title')!.textContent).toBe(title);
    expect(byId('import-history-error')!.textContent).toBe(why);
    expect(byId('import-history-error')!.className).toBe('error');
    // Not the text of a history that holds nothing.
    expect(card.textContent).not.toContain("Aucun import terminé pour l'instant.");
    expect(card.textContent).not.toContain('No completed import yet.');

    // Read again after a run: the lines come back and the error goes.
    core.handlers.import_history = () => history;
    await emit('folder-done', null);
    expect(allById('import-history-row').length).toBe(1);
    expect(byId('import-history-error')).toBeNull();

    // A later failure replaces the lines shown: they may no longer be what the history holds.
    core.handlers.import_history = () => {
      throw new Error(why);
    };
    await emit('folder-done', null);
    expect(allById('import-history-row').length).toBe(0);
    expect(byId('import-history-error')!.textContent).toBe(why);
  });

  it('shows the empty text when no folder is set', async () => {
    fakeCore({}, { folderSources: [] });
    await show('folder');
    expect(root.textContent).toContain('Aucun dossier. Cliquez « Ajouter un dossier »');
    expect(button('import-start').disabled).toBe(true);
  });
});

describe('starting and steering', () => {
  it.each([
    ['takeout', 'import-analyse', { sources: ['/zips'], dryRun: true }],
    ['takeout', 'import-start', { sources: ['/zips'], dryRun: false }],
    ['folder', 'import-analyse', { sources: ['/a', '/b'], dryRun: true }],
    ['folder', 'import-start', { sources: ['/a', '/b'], dryRun: false }],
  ] as const)('%s view, %s sends its request', async (kind, id, expected) => {
    fakeCore({}, { folderSources: ['/a', '/b'] });
    await show(kind);
    await click(button(id));
    expect(core.argsOf('import_start')).toEqual([
      {
        kind,
        request: {
          sources: expected.sources,
          downloadDir: '/backup',
          includeEdited: true,
          dryRun: expected.dryRun,
          threads: 4,
        },
      },
    ]);
  });

  it.each([
    ['no backup folder', { downloadDir: '' }, idle],
    ['no source folder', { sourceDir: '' }, idle],
    ['a running job', {}, { ...idle, running: true }],
  ])('cannot start with %s', async (_, settings, status) => {
    fakeCore({ import_status: () => status }, settings);
    await show('takeout');
    expect(button('import-start').disabled).toBe(true);
    expect(button('import-analyse').disabled).toBe(true);
  });

  it('shows a refusal, and clears it, the outcome and the log at the next start', async () => {
    fakeCore({
      import_start: () => {
        throw new Error('Une synchronisation est en cours.');
      },
    });
    await show('takeout');
    await emit('takeout-progress', [idle, ['10:00:00 ligne']]);
    await emit('takeout-done', { dryRun: true, completed: true, total: 1 });
    expect(byId('import-outcome')).not.toBeNull();

    await click(button('import-start'));
    expect(byId('import-start-error')!.textContent).toBe('Une synchronisation est en cours.');
    expect(byId('import-outcome')).toBeNull();
    expect(byId('import-log')!.querySelector('.log-lines')!.textContent).toBe("Rien pour l'instant.");

    core.handlers.import_start = () => null;
    await click(button('import-start'));
    expect(byId('import-start-error')).toBeNull();
  });

  it('pauses, resumes and stops the running job and locks the sources meanwhile', async () => {
    fakeCore({ import_status: () => ({ ...idle, running: true, status: 'Copie' }) });
    await show('folder');
    expect(button('import-add-folder').disabled).toBe(true);
    expect(button('import-folder-remove').disabled).toBe(true);
    expect(button('import-choose-backup').disabled).toBe(true);
    expect(button('import-pause').textContent).toBe('Pause');
    await click(button('import-pause'));
    await emit('folder-progress', [{ ...idle, running: true, paused: true }, []]);
    expect(button('import-pause').textContent).toBe('Reprendre');
    await click(button('import-pause'));
    await click(button('import-stop'));
    // Until the job ends the page shows that stopping is under way.
    expect(button('import-stop').disabled).toBe(true);
    expect(button('import-stop').textContent).toBe('Arrêt en cours…');
    expect(button('import-pause').disabled).toBe(true);
    await emit('folder-progress', [{ ...idle, running: true, status: 'Dossier : Photos' }, []]);
    expect(byId('import-status')!.textContent).toBe('Arrêt en cours… Dossier : Photos');
    expect(core.argsOf('import_pause')).toEqual([
      { kind: 'folder', paused: true },
      { kind: 'folder', paused: false },
    ]);
    expect(core.argsOf('import_stop')).toEqual([{ kind: 'folder' }]);

    await emit('folder-progress', [{ ...idle, total: 3, processed: 3 }, []]);
    expect(byId('import-pause')).toBeNull();
    expect(byId('import-stop')).toBeNull();
    expect(button('import-add-folder').disabled).toBe(false);
  });

  it('ignores the other kind\'s events', async () => {
    fakeCore();
    await show('takeout');
    await emit('folder-progress', [{ ...idle, running: true }, ['autre']]);
    expect(byId('import-pause')).toBeNull();
    expect(byId('import-log')!.textContent).not.toContain('autre');
  });
});

describe('progress', () => {
  it('shows the bar, the status line and the five figures', async () => {
    fakeCore();
    await show('takeout');
    expect(byId('import-progress')).toBeNull();
    const status = {
      ...{ running: true, paused: true, dryRun: true, status: 'Analyse des zips' },
      ...{ total: 10, processed: 4, copied: 3, skipped: 1, failed: 2, bytes: 1536 },
    };
    await emit('takeout-progress', [status, []]);
    expect((root.querySelector('.progress-fill') as HTMLElement).style.width).toBe('40%');
    expect(root.querySelector('.progress-fill')!.classList.contains('paused')).toBe(true);
    expect(byId('import-status')!.textContent).toBe('En pause. Analyse des zips');
    const figure = (id: string) =>
      ['.figure-value', '.figure-label'].map((part) => byId(`import-figure-${id}`)!.querySelector(part)!.textContent);
    expect(figure('media')).toEqual(['4 / 10', 'Médias']);
    expect(figure('copied')).toEqual(['3', 'À copier']);
    expect(figure('skipped')).toEqual(['1', 'Déjà là']);
    expect(figure('failed')).toEqual(['2', 'Erreurs']);
    expect(figure('bytes')).toEqual(['1,5 Ko', 'Volume']);

    await emit('takeout-progress', [{ ...status, running: false, paused: false, dryRun: false }, []]);
    expect(byId('import-status')!.textContent).toBe('Analyse des zips');
    expect(figure('copied')).toEqual(['3', 'Copiés']);
  });

  it('shows the error that ended a run before any item, until the next start', async () => {
    fakeCore();
    await show('folder');
    const error = 'Erreur : Dossier de sauvegarde introuvable : /media/usb/bk (disque débranché ?)';
    await emit('folder-progress', [{ ...idle, status: error }, []]);
    await emit('folder-done', { dryRun: false, completed: false, report: null, total: 0, toCopy: 0 });
    expect(byId('import-run-error')!.textContent).toBe(error);
    expect(byId('import-run-error')!.classList.contains('error')).toBe(true);
    expect(byId('import-outcome')).toBeNull();
    await click(button('import-start'));
    expect(byId('import-run-error')).toBeNull();

    // A stopped run is no error.
    await emit('folder-progress', [{ ...idle, status: 'Import arrêté' }, []]);
    await emit('folder-done', { dryRun: false, completed: false, report: null, total: 0, toCopy: 0 });
    expect(byId('import-run-error')).toBeNull();
  });

  it('follows a job found by the status call', async () => {
    fakeCore({ import_status: () => ({ ...idle, running: true, status: 'Préparation...' }) });
    await show('takeout');
    expect(byId('import-status')!.textContent).toBe('Préparation...');
  });
});

describe('outcome', () => {
  const dates = { oldest: NOON('2019-07-14'), newest: NOON('2024-03-05') };
  it.each([
    [
      'an analysis counts duplicates as already there',
      { dryRun: true, completed: true, total: 10, toCopy: 3, alreadyPresent: 6, duplicate: 1, ...dates },
      'Analyse terminée : 10 médias, 3 à copier, 7 déjà présents. Photos du 14/07/2019 au 05/03/2024.',
    ],
    [
      'a real import counts what it copied and what failed',
      {
        ...{ dryRun: false, completed: true, total: 10, toCopy: 5, copied: 3, failed: 2 },
        ...{ alreadyPresent: 5, duplicate: 0, noDate: 1, byFileDate: 2, ...dates },
      },
      'Import terminé : 10 médias, 3 copiés, 5 déjà présents, 2 en échec, 1 sans date (rangé dans unknown), 2 datés par la date du fichier. Photos du 14/07/2019 au 05/03/2024.',
    ],
    [
      'a core that does not tell what it copied',
      { dryRun: false, completed: true, total: 4, toCopy: 4, alreadyPresent: 0, duplicate: 0, ...dates },
      'Import terminé : 4 médias, 4 copiés, 0 déjà présent. Photos du 14/07/2019 au 05/03/2024.',
    ],
    [
      'no dates',
      {
        ...{ dryRun: true, completed: true, total: 2, toCopy: 2, alreadyPresent: 0, duplicate: 0 },
        ...{ noDate: 2, oldest: null, newest: null },
      },
      'Analyse terminée : 2 médias, 2 à copier, 0 déjà présent, 2 sans date (rangés dans unknown). Photos du - au -.',
    ],
  ])('%s', async (_, payload, line) => {
    fakeCore();
    await show('takeout');
    await emit('takeout-done', payload);
    const outcome = byId('import-outcome')!;
    expect(outcome.textContent).toBe(line);
    expect(outcome.classList.contains('good')).toBe(true);
  });

  it('writes the failed part in the error colour', async () => {
    fakeCore();
    await show('folder');
    await emit('folder-done', { dryRun: false, completed: true, total: 3, toCopy: 3, copied: 1, failed: 2 });
    const failed = byId('import-outcome-failed')!;
    expect(failed.textContent).toBe(', 2 en échec');
    expect(failed.className).toBe('error');
  });

  it('says a finished run once: the outcome sentence, without the status that repeats it', async () => {
    setLanguage('en', 'en-US');
    fakeCore();
    await show('takeout');
    const summary =
      'Import finished: 72 media (72 photos, 0 videos, 1.2 MB), date: 72 sidecar, 0 file name, 0 EXIF, 0 file date, 0 undated; already present 0, duplicates 72';
    await emit('takeout-progress', [{ ...idle, status: summary, total: 72, processed: 72, skipped: 72 }, []]);
    await emit('takeout-done', {
      ...{ dryRun: false, completed: true, total: 72, toCopy: 0, copied: 0 },
      ...{ alreadyPresent: 0, duplicate: 72, ...dates },
    });
    expect(byId('import-status')).toBeNull();
    expect(root.textContent).not.toContain('duplicates 72');
    expect(byId('import-outcome')!.textContent).toBe(
      'Import done: 72 media, 0 copied, 72 already there. Photos from 7/14/2019 to 3/5/2024.',
    );
    expect(byId('import-figure-skipped')!.textContent).toBe('72Already there');
    // The next run shows its status line again.
    await emit('takeout-progress', [{ ...idle, running: true, status: 'Listing', total: 5 }, []]);
    expect(byId('import-status')!.textContent).toBe('Listing');
  });

  it('keeps the status line of a stopped run', async () => {
    fakeCore();
    await show('folder');
    await emit('folder-progress', [{ ...idle, status: 'Import arrêté', total: 8, processed: 3 }, []]);
    await emit('folder-done', { dryRun: false, completed: false, report: null, total: 8 });
    expect(byId('import-status')!.textContent).toBe('Import arrêté');
  });

  it('shows nothing for a stopped or failed run', async () => {
    fakeCore();
    await show('takeout');
    await emit('takeout-done', { dryRun: false, completed: false, report: null, total: 0 });
    expect(byId('import-outcome')).toBeNull();
  });

  it('reveals the report and reads the history, settings and sources again', async () => {
    fakeCore();
    await show('takeout');
    const before = ['import_history', 'settings_get', 'import_list_zips'].map((c) => core.argsOf(c).length);
    const report = '/data/rapports/import.txt';
    await emit('takeout-done', { dryRun: false, completed: true, report, total: 1, toCopy: 1, copied: 1 });
    expect(['import_history', 'settings_get', 'import_list_zips'].map((c) => core.argsOf(c).length)).toEqual(
      before.map((n) => n + 1),
    );
    await click(byId('import-report-link')!);
    expect(core.argsOf('reveal_path')).toEqual([{ path: report }]);
  });

  it('is written in English in an English interface', async () => {
    setLanguage('en', 'en-US');
    fakeCore();
    await show('takeout');
    await emit('takeout-done', {
      ...{ dryRun: false, completed: true, total: 1200, toCopy: 3, copied: 3, failed: 1 },
      ...{ alreadyPresent: 1197, duplicate: 0, ...dates },
    });
    expect(byId('import-outcome')!.textContent).toBe(
      'Import done: 1,200 media, 3 copied, 1,197 already there, 1 failed. Photos from 7/14/2019 to 3/5/2024.',
    );
  });
});

describe('history', () => {
  it('lists the entries in the order given, with their failures and periods', async () => {
    fakeCore({
      import_history: () => [
        { ...entry('2024-03-05', '2023-01-02', '2024-02-01', 8, 10), failed: 2 },
        entry('2023-06-01', '2020-05-06', null, 5, 5),
        { ...entry('2022-01-01', null, null, 0, 3), failed: 0 },
      ],
    });
    await show('takeout');
    const rows = allById('import-history-row');
    expect(rows.map((r) => r.querySelector('.history-when')!.textContent!.slice(0, 10))).toEqual([
      '05/03/2024',
      '01/06/2023',
      '01/01/2022',
    ]);
    expect(rows.map((r) => r.children[1].textContent)).toEqual([
      '8 copiés sur 10, 2 en échec',
      '5 copiés sur 5',
      '0 copié sur 3',
    ]);
    expect(rows[0].querySelector('.error')!.textContent).toBe(', 2 en échec');
    expect(rows.map((r) => r.querySelector('.history-period')!.textContent)).toEqual([
      'photos du 02/01/2023 au 01/02/2024',
      'photos du 06/05/2020 au -',
      'photos sans date',
    ]);
    expect(root.querySelector('.latest-photo')!.textContent).toBe(
      "Votre sauvegarde Takeout va jusqu'au 01/02/2024. Pour les photos plus récentes, refaites un export Takeout à partir de cette date ou utilisez la Synchronisation.",
    );
  });

  it('names the latest photo of the folder imports, and says when there is no import', async () => {
    fakeCore({
      import_history: () => [
        entry('2024-03-05', '2010-01-01', '2012-01-01', 1, 1),
        entry('2023-03-05', '2010-01-01', '2015-08-09', 1, 1),
      ],
    });
    await show('folder');
    expect(root.querySelector('.latest-photo')!.textContent).toBe(
      'Photo la plus récente importée depuis vos dossiers : 09/08/2015.',
    );

    fakeCore();
    render(null, root);
    await show('folder');
    expect(root.querySelector('.latest-photo')).toBeNull();
    expect(byId('import-history')!.textContent).toContain("Aucun import terminé pour l'instant.");
  });
});

describe('log', () => {
  it('keeps the newest lines only and ignores what is not text', async () => {
    fakeCore();
    await show('takeout');
    const lines = (from: number, count: number) => Array.from({ length: count }, (_, i) => `l${from + i}`);
    await emit('takeout-progress', [{ ...idle, running: true }, lines(0, 1500)]);
    await emit('takeout-progress', [{ ...idle, running: true }, [...lines(1500, 1000), 7, null]]);
    await emit('takeout-progress', 'nonsense');
    const shown = byId('import-log')!.querySelector('.log-lines')!.textContent!.split('\n');
    expect(shown.length).toBe(IMPORT_LOG_LIMIT);
    expect(shown[0]).toBe('l500');
    expect(shown.at(-1)).toBe('l2499');
  });
});

describe('thumbnails left', () => {
  it.each([
    ['fr', 'fr-FR', true, 2, '2 vignettes non créées : créez-les dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).'],
    ['fr', 'fr-FR', false, 1, '1 vignette non créée : créez-la dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »).'],
    ['en', 'en-US', true, 1, '1 thumbnail not made: create it in Backup › Check and tidy up (“Create missing thumbnails”).'],
    ['en', 'en-US', false, 20, '20 thumbnails not made: create them in Backup › Check and tidy up (“Create missing thumbnails”).'],
  ] as const)('a run (%s, completed %s) says how many thumbnails it left and where to make them', async (lang, locale, completed, n, said) => {
    setLanguage(lang, locale);
    fakeCore();
    await show('folder');
    await emit('folder-progress', [{ ...idle, total: 3, processed: 3, copied: 3 }, []]);
    // Nothing when every thumbnail was made, nor from a core that does not tell.
    await emit('folder-done', { dryRun: false, completed, report: null, total: 3, toCopy: 3, copied: 3, thumbnailsMissing: 0 });
    expect(byId('import-thumbnails-left')).toBeNull();
    await emit('folder-done', { dryRun: false, completed, report: null, total: 3, toCopy: 3, copied: 3 });
    expect(byId('import-thumbnails-left')).toBeNull();
    await emit('folder-done', { dryRun: false, completed, report: null, total: 3, toCopy: 3, copied: 3, failed: 0, thumbnailsMissing: n });
    expect(byId('import-thumbnails-left')!.textContent).toBe(said);
    expect(byId('import-thumbnails-left')!.className).toBe('warn');
  });
});

describe('FFmpeg warning', () => {
  it.each([
    [() => false, true],
    [() => true, false],
    [
      () => {
        throw new Error('x');
      },
      false,
    ],
  ])('answer %#', async (answer, warned) => {
    fakeCore({ ffmpeg_available: answer });
    await show('folder');
    expect(root.textContent!.includes('FFmpeg est absent')).toBe(warned);
  });
});
