// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { setLanguage, setSystemName } from '../../i18n/t';
import { forgetMissingCommands } from '../../parts/commands';
import { installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import { chooseLanguage, SettingsScreen } from './SettingsScreen';

const baseSettings = {
  downloadDir: '/backup',
  takeoutAuto: false,
  integrityMonthly: false,
  reminderDays: 30,
  threads: 4,
  lastBackupAt: '',
  lastIntegrityAt: '',
};

let root: HTMLElement;
let core: FakeCore;
let showWizard: ReturnType<typeof vi.fn<() => void>>;

function fakeCoreWithSettings(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  let record = { ...baseSettings };
  return installFakeCore({
    settings_get: () => record,
    settings_update: ({ patch }) => {
      record = { ...record, ...(patch as object) };
      return record;
    },
    autostart_get: () => false,
    ...extra,
  });
}

async function show() {
  await mountInFrame(<SettingsScreen />, root, { showWizard });
}

function input(name: string): HTMLInputElement {
  return root.querySelector(`input[name="${name}"]`) as HTMLInputElement;
}

async function type(name: string, text: string) {
  const field = input(name);
  field.value = text;
  await act(() => {
    field.dispatchEvent(new Event('change', { bubbles: true }));
  });
  await settle();
}

function button(label: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => b.textContent === label);
}

beforeEach(() => {
  root = attachRoot();
  showWizard = vi.fn<() => void>();
  setLanguage('fr', 'fr-FR');
  setSystemName('Linux');
  forgetMissingCommands();
});

afterEach(() => {
  detachRoot(root);
});

describe('Settings screen', () => {
  it('clamps the number fields before sending them', async () => {
    core = fakeCoreWithSettings();
    await show();
    await type('threads', '0');
    await type('threads', '20');
    await type('reminderDays', '400');
    await type('reminderDays', '');
    await type('threads', '-2');
    expect(core.argsOf('settings_update')).toEqual([
      { patch: { threads: 4 } },
      { patch: { threads: 16 } },
      { patch: { reminderDays: 365 } },
      { patch: { reminderDays: 0 } },
      { patch: { threads: 1 } },
    ]);
    expect(input('threads').value).toBe('1');
    expect(input('reminderDays').value).toBe('0');
  });

  it('shows the answered value even when the core refuses the change', async () => {
    core = fakeCoreWithSettings({
      settings_update: () => {
        throw new Error('refusé');
      },
    });
    await show();
    await type('threads', '9');
    expect(input('threads').value).toBe('4');
    expect(root.querySelector('.error')).toBeNull();
  });

  it('shows an autostart failure as text and keeps the box as it was', async () => {
    core = fakeCoreWithSettings({
      autostart_set: () => {
        throw new Error('<b>Permission refusée</b>');
      },
    });
    await show();
    const box = input('autostart');
    await act(() => {
      box.click();
    });
    await settle();
    expect(core.argsOf('autostart_set')).toEqual([{ enabled: true }]);
    expect(box.checked).toBe(false);
    const error = root.querySelector('.error')!;
    expect(error.textContent).toBe('<b>Permission refusée</b>');
    expect(error.querySelector('b')).toBeNull();
  });

  it('clears the failure text when another setting is changed', async () => {
    core = fakeCoreWithSettings({
      autostart_set: () => {
        throw new Error('Permission refusée');
      },
    });
    await show();
    await act(() => {
      input('autostart').click();
    });
    await settle();
    expect(root.querySelector('.error')!.textContent).toBe('Permission refusée');
    await act(() => {
      input('takeoutAuto').click();
    });
    await settle();
    expect(core.argsOf('settings_update')).toEqual([{ patch: { takeoutAuto: true } }]);
    expect(root.querySelector('.error')).toBeNull();

    await act(() => {
      input('autostart').click();
    });
    await settle();
    expect(root.querySelector('.error')).not.toBeNull();
    await type('threads', '8');
    expect(root.querySelector('.error')).toBeNull();
  });

  it('ticks autostart when the core accepts', async () => {
    core = fakeCoreWithSettings({ autostart_set: () => null });
    await show();
    await act(() => {
      input('autostart').click();
    });
    await settle();
    expect(input('autostart').checked).toBe(true);
  });

  it('names the running system instead of Windows', async () => {
    core = fakeCoreWithSettings();
    await show();
    expect(root.textContent).toContain('Lancer Velmora au démarrage de Linux (réduit)');
    expect(root.textContent).not.toContain('Windows');
  });

  it('writes the last backup and check dates', async () => {
    core = fakeCoreWithSettings({
      settings_get: () => ({ ...baseSettings, lastBackupAt: '2024-03-05T10:00:00+01:00', lastIntegrityAt: '' }),
    });
    await show();
    expect(root.textContent).toContain('Dernière sauvegarde : 05/03/2024');
    expect(root.textContent).not.toContain('Dernière vérification');
  });

  it('hides the update check while the core has no such command', async () => {
    core = fakeCoreWithSettings();
    await show();
    await act(() => {
      button('Vérifier les mises à jour')!.click();
    });
    await settle();
    expect(button('Vérifier les mises à jour')).toBeUndefined();
    expect(root.textContent).not.toContain('Impossible de vérifier');
    expect(button("Revoir l'assistant de démarrage")).toBeDefined();
  });

  it('offers the assistant again', async () => {
    core = fakeCoreWithSettings();
    await show();
    await act(() => {
      button("Revoir l'assistant de démarrage")!.click();
    });
    expect(showWizard).toHaveBeenCalledOnce();
  });
});

// Settings that cannot be read: the page keeps its title and says, in the card Home shows, which file,
// what to do and that nothing will be saved over it, then the core's reason; it offers none of the
// file's values, nor the assistant, and writes nothing.
describe('Settings screen when the settings cannot be read', () => {
  it.each([
    [
      'fr',
      'fr-FR',
      'Linux',
      '/home/u/.config/velmora',
      'Impossible de lire les réglages : Input/output error (os error 5)',
      'Réglages',
      'Impossible de lire vos réglages',
      "Velmora n'a pas pu lire son fichier de réglages : /home/u/.config/velmora/settings.json",
      "Vérifiez le disque qui le contient, puis redémarrez Velmora. Rien ne sera enregistré par-dessus d'ici là.",
    ],
    [
      'en',
      'en-US',
      'Windows',
      'C:\\Users\\u\\AppData\\Roaming\\velmora\\',
      'Could not read the settings: Input/output error (os error 5)',
      'Settings',
      'Could not read your settings',
      'Velmora could not read its settings file: C:\\Users\\u\\AppData\\Roaming\\velmora\\settings.json',
      'Check the disk that holds it, then restart Velmora. Nothing will be saved over it until then.',
    ],
  ] as const)('%s: the title, which file, what to do, then why', async (lang, locale, system, appDir, why, title, heading, what, todo) => {
    setLanguage(lang, locale);
    core = fakeCoreWithSettings({
      settings_get: () => {
        throw new Error(why);
      },
      app_info: () => ({ version: '2.3.2', appDir, os: 'test' }),
    });
    await mountInFrame(<SettingsScreen />, root, { showWizard, system });
    const text = (id: string) => root.querySelector(`[data-testid="${id}"]`)?.textContent;
    expect(text('settings-title')).toBe(title);
    expect(root.querySelector('h1')!.textContent).toBe(title);
    const card = root.querySelector('[data-testid="settings-unread-card"]')!;
    expect(card.getAttribute('role')).toBe('alert');
    expect(card.querySelector('.card-title')!.textContent).toBe(heading);
    expect(text('settings-unread-what')).toBe(what);
    expect(text('settings-unread-todo')).toBe(todo);
    // The core's reason comes last, after the sentences that say what failed.
    expect(card.lastElementChild!.getAttribute('data-testid')).toBe('settings-unread-error');
    expect(text('settings-unread-error')).toBe(why);
    expect(root.querySelectorAll('.error')).toHaveLength(1);
    expect(root.textContent!.split(why)).toHaveLength(2);
    // None of the file's values, nothing that would write it.
    for (const name of ['takeoutAuto', 'integrityMonthly', 'reminderDays', 'threads', 'autostart'])
      expect(input(name)).toBeNull();
    expect(button(lang === 'fr' ? "Revoir l'assistant de démarrage" : 'Show the setup assistant again')).toBeUndefined();
    expect(core.argsOf('settings_update')).toEqual([]);
  });

  it('names no path when the core does not tell its configuration folder, and still checks for updates', async () => {
    core = fakeCoreWithSettings({
      settings_get: () => {
        throw new Error('Impossible de lire les réglages : Input/output error (os error 5)');
      },
      check_update: () => ({ available: false }),
    });
    await show();
    expect(root.querySelector('[data-testid="settings-title"]')!.textContent).toBe('Réglages');
    expect(root.querySelector('[data-testid="settings-unread-what"]')!.textContent).toBe(
      "Velmora n'a pas pu lire son fichier de réglages.",
    );
    // The language lives in the page, the update check asks the core alone: both stay.
    expect(root.querySelector('select[aria-label="Langue"]')).not.toBeNull();
    await act(() => {
      button('Vérifier les mises à jour')!.click();
    });
    await settle();
    expect(root.textContent).toContain('Velmora est à jour.');
  });
});

describe('Settings screen with a version check', () => {
  it.each([
    [{ dev: true, available: false }, 'Version de développement : pas de vérification.', 0],
    [{ available: false }, 'Velmora est à jour.', 0],
    [{ available: false, restart: true }, "La mise à jour est installée : redémarrez Velmora pour l'utiliser.", 0],
    [{ available: true, version: '2.4.0', installable: true }, 'Version 2.4.0 disponible.', 1],
  ])('answer %j', async (answer, line, installButtons) => {
    core = fakeCoreWithSettings({ check_update: () => answer });
    await show();
    await act(() => {
      button('Vérifier les mises à jour')!.click();
    });
    await settle();
    expect(root.textContent).toContain(line);
    expect(root.querySelectorAll('.update-action').length).toBe(installButtons);
  });

  it('shows the site link after a failed check', async () => {
    core = fakeCoreWithSettings({
      check_update: () => {
        throw new Error('réseau injoignable');
      },
    });
    await show();
    await act(() => {
      button('Vérifier les mises à jour')!.click();
    });
    await settle();
    expect(root.textContent).toContain('Impossible de vérifier depuis votre connexion.');
    expect(root.querySelector('a')!.textContent).toBe('velmora.example');
  });
});

describe('language choice', () => {
  it('stores fr or en, removes the key for automatic, and reloads', () => {
    const reload = vi.fn();
    chooseLanguage('en', reload);
    expect(localStorage.getItem('vlm-lang')).toBe('en');
    chooseLanguage('auto', reload);
    expect(localStorage.getItem('vlm-lang')).toBeNull();
    expect(reload).toHaveBeenCalledTimes(2);
  });

  it('ignores a storage that refuses writes', () => {
    const reload = vi.fn();
    const spy = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new Error('quota');
    });
    expect(() => chooseLanguage('fr', reload)).not.toThrow();
    spy.mockRestore();
    expect(reload).toHaveBeenCalledOnce();
  });
});
