// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { HomeScreen } from './HomeScreen';

let root: HTMLElement;
let core: FakeCore;
let navigate: ReturnType<typeof vi.fn<(section: string, sub?: string) => void>>;

const settings = {
  downloadDir: '/media/usb/Photos',
  sourceDir: '/home/u/Takeout',
  includeEdited: true,
  threads: 4,
  lastBackupAt: new Date().toISOString(),
  reminderDays: 30,
  mirrorDir: '',
  mirrorAuto: false,
};

beforeEach(() => {
  setLanguage('fr', 'fr-FR');
  root = attachRoot();
  navigate = vi.fn<(section: string, sub?: string) => void>();
  // A core without the sync commands yet: they answer "Command … not found".
  core = installFakeCore({
    settings_get: () => settings,
    import_list_zips: () => [
      { path: '/home/u/Takeout/a.zip', name: 'a.zip', size: 1, imported: false },
      { path: '/home/u/Takeout/b.zip', name: 'b.zip', size: 1, imported: true },
    ],
    coverage_scan: () => ({ months: { '2024-01': { photos: 3, videos: 2, bytes: 10 } }, unknownCount: 1, unknownBytes: 1, marks: {} }),
    import_status: () => ({ running: false }),
    import_start: () => null,
  });
});

afterEach(() => detachRoot(root));

function text(id: string): string {
  return root.querySelector(`[data-testid="${id}"]`)!.textContent ?? '';
}

async function press() {
  await act(() => {
    (root.querySelector('[data-testid="home-button"]') as HTMLElement).click();
  });
  await settle();
}

describe('the Home screen', () => {
  it('imports the new zips with the button, and treats a missing sync as not configured', async () => {
    await mountInFrame(<HomeScreen />, root, { navigate });
    expect(text('home-pill')).toBe('1 nouveau zip Takeout à importer');
    expect(text('home-hint')).toBe('Un clic : les nouveaux zips sont importés et rangés par mois.');
    expect(text('home-card-google')).toContain('À configurer');
    expect(text('home-card-photos')).toContain('6 fichiers');
    await press();
    expect(core.argsOf('import_start')).toEqual([
      {
        kind: 'takeout',
        request: { sources: ['/home/u/Takeout'], downloadDir: '/media/usb/Photos', includeEdited: true, dryRun: false, threads: 4 },
      },
    ]);
    expect(root.querySelector('.error')).toBeNull();
  });

  it.each([
    [
      'fr',
      'fr-FR',
      'Impossible de lire les réglages : Input/output error (os error 5)',
      'Accueil',
      'Impossible de lire vos réglages',
      "Velmora n'a pas pu lire son fichier de réglages : /home/u/.config/velmora/settings.json",
      "Vérifiez le disque qui le contient, puis redémarrez Velmora. Rien ne sera enregistré par-dessus d'ici là.",
    ],
    [
      'en',
      'en-US',
      'Could not read the settings: Input/output error (os error 5)',
      'Home',
      'Could not read your settings',
      'Velmora could not read its settings file: /home/u/.config/velmora/settings.json',
      'Check the disk that holds it, then restart Velmora. Nothing will be saved over it until then.',
    ],
  ] as const)('keeps its page when the settings cannot be read: which file, what to do, then why (%s)', async (lang, locale, why, title, heading, what, todo) => {
    setLanguage(lang, locale);
    core.handlers.settings_get = () => {
      throw new Error(why);
    };
    core.handlers.app_info = () => ({ version: '2.3.2', appDir: '/home/u/.config/velmora', os: 'linux x86_64' });
    await mountInFrame(<HomeScreen />, root, { navigate });
    await settle();
    expect(text('home-title')).toBe(title);
    const card = root.querySelector('[data-testid="home-settings-card"]')!;
    expect(card.getAttribute('role')).toBe('alert');
    expect(card.querySelector('.card-title')!.textContent).toBe(heading);
    expect(text('home-settings-what')).toBe(what);
    expect(text('home-settings-todo')).toBe(todo);
    // The system's reason follows the sentences, inside the card.
    expect(card.lastElementChild!.getAttribute('data-testid')).toBe('home-settings-error');
    expect(root.querySelector('[data-testid="home-pill"]')).toBeNull();
    expect(text('home-settings-error')).toBe(why);
    expect(root.querySelector('[data-testid="home-settings-error"]')!.className).toBe('error');
    expect(root.querySelector('[data-testid="home-button"]')).toBeNull();
    expect(root.textContent).not.toMatch(/dossier de sauvegarde|backup folder/i);
    expect(core.argsOf('coverage_scan')).toEqual([]);
    expect(core.argsOf('settings_update')).toEqual([]);
  });

  it('names no path when the core does not tell its configuration folder', async () => {
    core.handlers.settings_get = () => {
      throw new Error('Impossible de lire les réglages : Input/output error (os error 5)');
    };
    await mountInFrame(<HomeScreen />, root, { navigate });
    await settle();
    expect(text('home-title')).toBe('Accueil');
    expect(text('home-settings-what')).toBe("Velmora n'a pas pu lire son fichier de réglages.");
    expect(text('home-settings-error')).toBe('Impossible de lire les réglages : Input/output error (os error 5)');
  });

  it.each([
    [
      'fr',
      'fr-FR',
      'Impossible de lire les marques du calendrier : Too many open files (os error 24)',
      'Impossible de lire les comptes : Input/output error (os error 5)',
      /en sécurité|Lecture du dossier|Non connecté|À configurer/,
    ],
    [
      'en',
      'en-US',
      'Could not read the calendar marks: Too many open files (os error 24)',
      'Could not read the accounts: Input/output error (os error 5)',
      /safe|Reading the folder|Not connected|Needs setup/,
    ],
  ] as const)(
    'says why the coverage and the accounts could not be read, never no files, no account or safe (%s)',
    async (lang, locale, coverageWhy, syncWhy, never) => {
      setLanguage(lang, locale);
      const coverage = core.handlers.coverage_scan!;
      core.handlers.import_list_zips = () => [];
      core.handlers.coverage_scan = () => {
        throw new Error(coverageWhy);
      };
      core.handlers.sync_info = () => {
        throw new Error(syncWhy);
      };
      await mountInFrame(<HomeScreen />, root, { navigate });
      expect(text('home-pill')).toBe(coverageWhy);
      expect(text('home-card-photos-line')).toBe(coverageWhy);
      expect(root.querySelector('[data-testid="home-card-photos-line"]')!.classList.contains('error')).toBe(true);
      expect(text('home-card-google-error')).toBe(syncWhy);
      expect(root.querySelector('[data-testid="home-card-google-error"]')!.classList.contains('error')).toBe(true);
      expect(root.textContent).not.toMatch(never);
      // Read again after a backup: what now reads is shown, the reasons go.
      core.handlers.coverage_scan = coverage;
      core.handlers.sync_info = () => ({ clientSecretPath: '', clientError: '', account: '' });
      await act(() => core.emit('takeout-done', { completed: true }));
      await settle();
      expect(text('home-card-photos')).toContain(lang === 'fr' ? '6 fichiers' : '6 files');
      expect(root.querySelector('[data-testid="home-card-google-error"]')).toBeNull();
      expect(text('home-card-google')).toContain(lang === 'fr' ? 'Non connecté' : 'Not connected');
      expect(root.querySelector('.error')).toBeNull();
    },
  );

  it('with the backup folder unplugged says so on the Photos card, never 0 files', async () => {
    core.handlers.coverage_scan = () => ({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true });
    await mountInFrame(<HomeScreen />, root, { navigate });
    expect(text('home-pill')).toBe('Dossier de sauvegarde introuvable');
    const card = text('home-card-photos');
    expect(card).toBe('Dossier de sauvegarde introuvableBranchez le disque qui le contient.');
    expect(card).not.toMatch(/\b0\b/);
    expect(text('home-card-backup')).not.toContain('mois');
  });

  it('with the backup folder unplugged marks the folder card and the button chooses the folder, never a backup', async () => {
    let current = { ...settings };
    let missing = true;
    let answer: string | null = null;
    core.handlers.coverage_scan = () =>
      missing
        ? { months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true }
        : { months: { '2024-01': { photos: 3, videos: 2, bytes: 10 } }, unknownCount: 0, unknownBytes: 0, marks: {} };
    core.handlers.settings_get = () => current;
    core.handlers.settings_update = (args) => {
      current = { ...current, ...(args.patch as Record<string, unknown>) } as typeof settings;
      return current;
    };
    core.handlers['plugin:dialog|open'] = () => answer;
    await mountInFrame(<HomeScreen />, root, { navigate });
    const card = root.querySelector('[data-testid="home-card-backup"]')!;
    expect(card.classList.contains('missing')).toBe(true);
    expect(card.querySelector('.home-card-state.todo')!.textContent).toBe('● Introuvable (disque débranché ?)');
    expect(text('home-button')).toBe('Choisir le dossier');
    expect(text('home-hint')).toBe(
      'Branchez le disque qui contient /media/usb/Photos, ou choisissez un autre dossier de sauvegarde.',
    );

    // Cancelled: nothing saved, no import, no navigation.
    await press();
    expect(core.argsOf('plugin:dialog|open')).toEqual([{ directory: true, multiple: false, defaultPath: '/media/usb/Photos' }]);
    expect(core.argsOf('settings_update')).toEqual([]);
    expect(core.argsOf('import_start')).toEqual([]);
    expect(navigate).not.toHaveBeenCalled();

    // Another folder chosen: saved, and the screen reads it.
    answer = '/media/usb2/Photos';
    missing = false;
    await press();
    expect(core.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/usb2/Photos' } }]);
    expect(text('home-button')).toBe('Sauvegarder');
    expect(text('home-card-backup')).toContain('usb2/Photos');
    expect(root.querySelector('[data-testid="home-card-backup"]')!.classList.contains('missing')).toBe(false);
    expect(core.argsOf('import_start')).toEqual([]);
  });

  it('reads the folder again once the drive is plugged in', async () => {
    let missing = true;
    core.handlers.coverage_scan = () =>
      missing
        ? { months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true }
        : { months: { '2024-01': { photos: 3, videos: 2, bytes: 10 } }, unknownCount: 0, unknownBytes: 0, marks: {} };
    setLanguage('en', 'en-US');
    await mountInFrame(<HomeScreen />, root, { navigate });
    expect(text('home-button')).toBe('Choose the folder');
    expect(text('home-hint')).toBe('Plug in the drive that holds /media/usb/Photos, or choose another backup folder.');
    expect(text('home-card-backup')).toContain('● Not found (drive unplugged?)');
    missing = false;
    await act(() => {
      (root.querySelector('[data-testid="home-recheck"]') as HTMLElement).click();
    });
    await settle();
    expect(text('home-button')).toBe('Back up');
    expect(root.querySelector('[data-testid="home-recheck"]')).toBeNull();
    expect(text('home-card-backup')).not.toContain('Not found');
  });

  it('follows a running import and leads to its view', async () => {
    await mountInFrame(<HomeScreen />, root, { navigate });
    await act(() => core.emit('takeout-progress', [{ running: true, paused: false, status: 'Copie 3/8', processed: 3, total: 8 }, []]));
    expect(text('home-pill')).toBe('Sauvegarde en cours…');
    expect(text('home-button')).toBe('En cours');
    expect(text('home-hint')).toBe('Copie 3/8');
    await press();
    expect(navigate).toHaveBeenCalledWith('import', 'takeout');
    await act(() => core.emit('takeout-progress', [{ running: false, status: 'Terminé' }, []]));
    expect(text('home-button')).toBe('Sauvegarder');
  });

  it('shows a refusal under the button', async () => {
    core.handlers.import_start = () => {
      throw new Error('Un import est déjà en cours.');
    };
    await mountInFrame(<HomeScreen />, root, { navigate });
    await press();
    expect(root.querySelector('.error')!.textContent).toBe('Un import est déjà en cours.');
  });

  it('shows a failed selection read and never opens a new selection over the stored one', async () => {
    core.handlers.import_list_zips = () => [];
    core.handlers.sync_info = () => ({ clientSecretPath: '/data/client_secret.json', clientError: '', accounts: ['me@example.com'], account: 'me@example.com' });
    core.handlers.sync_status = () => ({ running: false });
    core.handlers.sync_restore = () => {
      throw new Error('Erreur Picker API session : 503 Service Unavailable');
    };
    core.handlers.sync_new_session = () => 'https://photos.google.com/picker/s2';
    core.handlers.sync_start = () => null;
    await mountInFrame(<HomeScreen />, root, { navigate });
    await press();
    expect(root.querySelector('.error')!.textContent).toBe('Erreur Picker API session : 503 Service Unavailable');
    expect(core.argsOf('sync_restore').length).toBe(1);
    expect(core.argsOf('sync_new_session')).toEqual([]);
    expect(core.argsOf('sync_start')).toEqual([]);
  });
});

describe('a job that ends while the Home screen reads the statuses', () => {
  it('a status read before the end does not show the job running again', async () => {
    // The start-up import runs when the screen asks; it ends before the last status answers.
    let answerSync: (v: unknown) => void = () => undefined;
    core.handlers.import_status = ({ kind }) =>
      kind === 'takeout' ? { running: true, status: 'Import', processed: 1, total: 4 } : { running: false };
    core.handlers.sync_status = () => new Promise((resolve) => (answerSync = resolve));
    await mountInFrame(<HomeScreen />, root, { navigate });
    const ended = { running: false, paused: false, status: 'Terminé', processed: 4, total: 4 };
    await act(() => core.emit('takeout-progress', [ended, []]));
    await act(() => core.emit('takeout-done', { completed: true }));
    await act(() => answerSync({ running: false }));
    await settle();
    expect(text('home-button')).toBe('Sauvegarder');
    expect(root.querySelector('.home-progress')).toBeNull();
  });
});
