// @vitest-environment happy-dom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage, setSystemName, t } from '../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../test/fakeCore';
import { attachRoot, detachRoot } from '../test/mount';
import type { Method } from './model';
import { Wizard } from './Wizard';

let root: HTMLElement;
let onEnd: ReturnType<typeof vi.fn<(m: Method) => void>>;

function core(extra: Record<string, Handler> = {}, start: Record<string, unknown> = {}): FakeCore {
  let record: Record<string, unknown> = {
    downloadDir: '',
    clientSecretPath: '',
    takeoutAuto: false,
    mirrorAuto: false,
    integrityMonthly: false,
    onboardingDone: false,
    ...start,
  };
  return installFakeCore({
    settings_get: () => record,
    settings_update: ({ patch }) => {
      record = { ...record, ...(patch as object) };
      return record;
    },
    autostart_set: () => null,
    'plugin:dialog|open': () => '/media/disk/Photos',
    ...extra,
  });
}

async function show() {
  await act(() => {
    render(<Wizard onEnd={onEnd} />, root);
  });
  await settle();
}

const dialog = () => root.querySelector('[role="dialog"]') as HTMLElement | null;
const step = () => dialog()!.dataset.step;
const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLButtonElement | null;
const stepList = () => [...root.querySelectorAll('.wizard-steps li')].map((li) => li.textContent);

async function click(el: HTMLElement | null) {
  await act(() => {
    el!.click();
  });
  await settle();
}

async function chooseMethod(method: Method) {
  await click(root.querySelector(`.method-card[data-method="${method}"]`));
}

beforeEach(() => {
  root = attachRoot();
  onEnd = vi.fn<(m: Method) => void>();
  setLanguage('fr', 'fr-FR');
  setSystemName('Linux');
});

afterEach(() => {
  detachRoot(root);
});

describe('onboarding assistant', () => {
  it('shows nothing until the settings arrive', async () => {
    core({ settings_get: () => new Promise(() => undefined) });
    await show();
    expect(root.innerHTML).toBe('');
  });

  it('lists the steps of the chosen method and marks the chosen card', async () => {
    core();
    await show();
    expect(dialog()!.getAttribute('aria-label')).toBe('Bienvenue dans Velmora');
    expect(stepList()).toEqual(['1Votre méthode', '2Dossier de sauvegarde', '3Surveillance', '4Premier import']);
    await chooseMethod('advanced');
    expect(stepList()).toEqual([
      '1Votre méthode',
      '2Dossier de sauvegarde',
      '3Identifiant Google',
      '4Surveillance',
      '5Première sélection',
    ]);
    const pressed = [...root.querySelectorAll('.method-card')].map((c) => c.getAttribute('aria-pressed'));
    expect(pressed).toEqual(['false', 'true']);
    expect(byId('wizard-back')).toBeNull();
  });

  it('waits for a folder before going on, and sends it at once', async () => {
    const fake = core();
    await show();
    await click(byId('wizard-next'));
    expect(step()).toBe('folder');
    expect(byId('wizard-next')!.disabled).toBe(true);
    await click(byId('choose-folder'));
    expect(fake.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/disk/Photos' } }]);
    expect((root.querySelector('input[name="downloadDir"]') as HTMLInputElement).value).toBe('/media/disk/Photos');
    expect(byId('wizard-next')!.disabled).toBe(false);
    await click(byId('wizard-next'));
    expect(step()).toBe('monitoring');
    await click(byId('wizard-back'));
    expect(step()).toBe('folder');
  });

  it('keeps the folder when the dialog is cancelled or the core refuses it', async () => {
    const fake = core(
      {
        'plugin:dialog|open': () => null,
        settings_update: () => {
          throw new Error('refused');
        },
      },
      { downloadDir: '/old' },
    );
    await show();
    await click(byId('wizard-next'));
    await click(byId('choose-folder'));
    expect(fake.argsOf('settings_update')).toEqual([]);
    fake.handlers['plugin:dialog|open'] = () => '/new';
    await click(byId('choose-folder'));
    expect(fake.argsOf('settings_update')).toHaveLength(1);
    expect((root.querySelector('input[name="downloadDir"]') as HTMLInputElement).value).toBe('/old');
    expect(root.querySelector('.error')).toBeNull();
  });

  it('loads the client file, and shows a refusal without changing the field', async () => {
    let path = '';
    const fake = core({
      'plugin:dialog|open': () => '/dl/client_secret_x.json',
      sync_set_client: (args) => {
        if (args.path === '/dl/web.json') throw new Error("Ce n'est pas un identifiant d'application de bureau");
        path = '/data/client_secret.json';
        return null;
      },
    });
    fake.handlers.settings_get = () => ({ downloadDir: '/b', clientSecretPath: path });
    await show();
    await chooseMethod('advanced');
    await click(byId('wizard-next'));
    await click(byId('wizard-next'));
    expect(step()).toBe('client');
    const field = () => (root.querySelector('input[name="clientSecretPath"]') as HTMLInputElement).value;
    fake.handlers['plugin:dialog|open'] = () => '/dl/web.json';
    await click(byId('load-client'));
    expect(root.querySelector('.wizard-error')!.textContent).toBe("Ce n'est pas un identifiant d'application de bureau");
    expect(field()).toBe('');
    fake.handlers['plugin:dialog|open'] = () => '/dl/client_secret_x.json';
    await click(byId('load-client'));
    expect(root.querySelector('.wizard-error')).toBeNull();
    expect(field()).toBe('/data/client_secret.json');
    const dialogArgs = fake.argsOf('plugin:dialog|open').at(-1)!;
    expect(dialogArgs.filters).toEqual([{ name: 'Identifiant Google (JSON)', extensions: ['json'] }]);
  });

  it('sends each monitoring box at once and start at login only on finish', async () => {
    const fake = core({}, { downloadDir: '/b' });
    await show();
    await click(byId('wizard-next'));
    await click(byId('wizard-next'));
    expect(step()).toBe('monitoring');
    const box = (name: string) => root.querySelector(`input[name="${name}"]`) as HTMLInputElement;
    expect(root.textContent).toContain('Lancer Velmora au démarrage de Linux (réduit)');
    for (const name of ['autostart', 'takeoutAuto', 'mirrorAuto', 'integrityMonthly']) await click(box(name));
    expect(fake.argsOf('settings_update')).toEqual([
      { patch: { takeoutAuto: true } },
      { patch: { mirrorAuto: true } },
      { patch: { integrityMonthly: true } },
    ]);
    expect(fake.argsOf('autostart_set')).toEqual([]);
    await click(byId('wizard-next'));
    expect(step()).toBe('firstImport');
    expect(byId('wizard-next')).toBeNull();
    await click(byId('wizard-finish'));
    expect(fake.calls.slice(-2).map((c) => [c.cmd, c.args])).toEqual([
      ['autostart_set', { enabled: true }],
      ['settings_update', { patch: { onboardingDone: true } }],
    ]);
    expect(onEnd).toHaveBeenCalledWith('simple');
  });

  it.each([0, 1, 2, 3, 4])('"Passer" on step %i of the advanced method ends it', async (index) => {
    const fake = core({}, { downloadDir: '/b' });
    await show();
    await chooseMethod('advanced');
    for (let i = 0; i < index; i++) await click(byId('wizard-next'));
    expect(stepList()[index]).toMatch(new RegExp(`^${index + 1}`));
    await click(byId('wizard-skip'));
    expect(fake.argsOf('autostart_set')).toEqual([]);
    expect(fake.argsOf('settings_update').at(-1)).toEqual({ patch: { onboardingDone: true } });
    expect(onEnd).toHaveBeenCalledWith('advanced');
  });

  it('"Passer" needs no folder', async () => {
    core();
    await show();
    await click(byId('wizard-next'));
    expect(byId('wizard-next')!.disabled).toBe(true);
    await click(byId('wizard-skip'));
    expect(onEnd).toHaveBeenCalledWith('simple');
  });

  it.each([
    ['autostart_set', 'autostart impossible', []],
    ['settings_update', 'settings.json en lecture seule', [{ patch: { onboardingDone: true } }]],
  ])('stays open with the text when %s is refused on finishing', async (cmd, text, updates) => {
    const fake = core({}, { downloadDir: '/b' });
    await show();
    await click(byId('wizard-next'));
    await click(byId('wizard-next'));
    await click(root.querySelector('input[name="autostart"]') as HTMLElement);
    fake.handlers[cmd] = () => {
      throw new Error(text);
    };
    await click(byId('wizard-skip'));
    expect(onEnd).not.toHaveBeenCalled();
    expect(fake.argsOf('autostart_set')).toEqual([{ enabled: true }]);
    expect(fake.argsOf('settings_update')).toEqual(updates);
    expect(step()).toBe('monitoring');
    expect(root.querySelector('.wizard-error')!.textContent).toBe(text);
  });
  // Every place the assistant sends the user to is named as the sidebar and the screens name it.
  it.each([
    ['fr', 'fr-FR'],
    ['en', 'en-US'],
  ] as const)('names the real places of the interface (%s)', async (lang, locale) => {
    setLanguage(lang, locale);
    core({}, { downloadDir: '/b' });
    await show();
    const body = () => root.querySelector('.wizard-body')?.textContent ?? dialog()!.textContent!;
    const place = (...names: string[]) => names.map((n) => t(n)).join(' → ');
    expect(body()).toContain(place('Importer', 'Disque dur ou clé USB').replace(' → ', ' → ' + (lang === 'fr' ? '« ' : '“')));
    await click(byId('wizard-next'));
    expect(body()).toContain(`(${place('Sauvegarde', 'Second disque')})`);
    await click(byId('wizard-next'));
    // The background choices: the copy to the second drive lives in its view, the others in Settings.
    expect(step()).toBe('monitoring');
    expect(body()).toContain(t('Recopier sur le second disque après chaque sauvegarde (si un miroir est choisi)'));
    expect(body()).toContain(` ${place('Réglages')}, `);
    expect(body()).toContain(`: ${place('Sauvegarde', 'Second disque')}.`);
    await click(byId('wizard-next'));
    expect(body()).toContain(place('Importer') + ' → Google Takeout');
    for (let i = 0; i < 3; i++) await click(byId('wizard-back'));
    await chooseMethod('advanced');
    await click(byId('wizard-next'));
    await click(byId('wizard-next'));
    expect(step()).toBe('client');
    expect(body()).toContain(place('Aide') + ' → ' + (lang === 'fr' ? '« ' : '“') + t('Tutoriel Google'));
    await click(byId('wizard-next'));
    await click(byId('wizard-next'));
    expect(body()).toContain(place('Importer') + ' → ' + (lang === 'fr' ? '« ' : '“') + t('Google Photos (sélection)'));
    expect(dialog()!.textContent).not.toMatch(/Réglages → miroir|Settings → mirror|Import dossier|onglet/);
  });
});
