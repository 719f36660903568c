// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage, setSystemName } from '../../i18n/t';
import { SITE_HOST } from '../../platform/sites';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { HelpSection } from './HelpSection';
import { unreadSettingsRows } from '../../test/unreadSettings';

let root: HTMLElement;
let navigate: ReturnType<typeof vi.fn<(section: string, sub?: string) => void>>;

const NO_CLIENT = { clientSecretPath: '', clientError: null, account: '', accounts: [] };

function core(extra: Record<string, Handler> = {}): FakeCore {
  return installFakeCore({
    sync_info: () => NO_CLIENT,
    open_url: () => null,
    reveal_path: () => null,
    app_info: () => ({
      version: '2.3.2',
      os: 'linux x86_64',
      legacyDir: '/home/u/.local/share/velmora',
      appDir: '/home/u/.config/velmora',
      logDir: '/home/u/.local/share/velmora/logs',
      open: null,
    }),
    settings_get: () => ({ downloadDir: '/media/photos' }),
    ffmpeg_available: () => true,
    ...extra,
  });
}

async function show(sub = 'guide') {
  await mountInFrame(<HelpSection sub={sub} />, root, { navigate });
}

async function click(el: Element | null | undefined) {
  await act(() => {
    (el as HTMLElement).click();
  });
  await settle();
}

async function drop(paths: string[]) {
  await act(() => {
    window.__velmoraBridge!.drop(paths);
  });
  await settle();
}

const button = (label: string) => [...root.querySelectorAll('button')].find((b) => b.textContent === label);
const openSteps = () => [...root.querySelectorAll('.guide-step.open')].map((s) => (s as HTMLElement).dataset.step);
const head = (n: number) => root.querySelector(`.guide-step[data-step="${n}"] .guide-step-head`);
const progress = () => root.querySelector('.guide-progress') as HTMLElement;
const guideError = () => root.querySelector('.guide-step-body .error')?.textContent ?? null;

beforeEach(() => {
  root = attachRoot();
  navigate = vi.fn<(section: string, sub?: string) => void>();
  setLanguage('fr', 'fr-FR');
  setSystemName('Linux');
  localStorage.clear();
});

afterEach(() => {
  detachRoot(root);
});

describe('Google setup guide', () => {
  it.each([
    [null, '1', 'Étape 1/3', 'Étape 1 sur 3', '0.00%'],
    ['[true,false]', '2', 'Étape 2/3', 'Étape 2 sur 3', '33.33%'],
    ['not json', '1', 'Étape 1/3', 'Étape 1 sur 3', '0.00%'],
    ['[true,true]', '3', 'Étape 3/3', 'Étape 3 sur 3', '66.67%'],
  ])('stored ticks %j open step %s', async (stored, open, bold, label, bar) => {
    if (stored !== null) localStorage.setItem('vlm2.guide.done', stored);
    core();
    await show();
    expect(openSteps()).toEqual([open]);
    expect(progress().querySelector('strong')!.textContent).toBe(bold);
    expect(progress().getAttribute('aria-label')).toBe(label);
    expect((root.querySelector('.guide-bar-fill') as HTMLElement).style.width).toBe(bar);
    expect(root.querySelector('.guide-step.current')!.getAttribute('data-step')).toBe(open);
  });

  it('saves the ticks and opens the next step; a closed step stays closed', async () => {
    const fake = core();
    await show();
    await click(button("C'est fait, étape suivante"));
    expect(localStorage.getItem('vlm2.guide.done')).toBe('[true,false]');
    expect(openSteps()).toEqual(['2']);
    await click(head(2));
    expect(openSteps()).toEqual([]);
    await click(head(1));
    expect(button('Pas encore fait')).toBeDefined();
    await click(button('Pas encore fait'));
    expect(localStorage.getItem('vlm2.guide.done')).toBe('[false,false]');
    expect(openSteps()).toEqual(['1']);
    await click(button('Ouvrir Google Cloud'));
    expect(fake.argsOf('open_url')).toEqual([{ url: 'https://console.cloud.google.com/projectcreate' }]);
  });

  it('loads a dropped client file and shows the ready card', async () => {
    let info: Record<string, unknown> = NO_CLIENT;
    const fake = core({
      sync_info: () => info,
      sync_set_client: () => {
        info = { ...NO_CLIENT, clientSecretPath: '/data/client_secret.json' };
        return null;
      },
    });
    await show();
    expect(root.querySelector('[data-testid="guide-ready"]')).toBeNull();
    await drop(['/tmp/photo.jpg', '/dl/client_secret_123.JSON']);
    expect(fake.argsOf('sync_set_client')).toEqual([{ path: '/dl/client_secret_123.JSON' }]);
    expect(progress().querySelector('strong')!.textContent).toBe('Terminé');
    expect(openSteps()).toEqual([]);
    expect(root.querySelectorAll('.guide-step.done')).toHaveLength(3);
    const ready = root.querySelector('[data-testid="guide-ready"]')!;
    expect(ready.textContent).toContain('Google est prêt');
    expect(ready.textContent).toContain('Dernière chose : connecter votre compte.');
    await click(ready.querySelector('button'));
    expect(navigate).toHaveBeenCalledWith('import', 'sync');
    // Step 3 opened by hand shows the loaded state; the tick buttons are disabled.
    await click(head(3));
    expect(root.querySelector('[data-testid="guide-drop"]')!.getAttribute('data-state')).toBe('ready');
    await click(head(1));
    expect(button('Pas encore fait')!.disabled).toBe(true);
  });

  it('highlights the drop zone while files are dragged over the window', async () => {
    localStorage.setItem('vlm2.guide.done', '[true,true]');
    core();
    await show();
    const over = () => root.querySelector('[data-testid="guide-drop"]')!.getAttribute('data-over');
    const drag = async (on: boolean) => {
      await act(() => {
        window.__velmoraBridge!.drag(on);
      });
      await settle();
    };
    expect(over()).toBe('no');
    await drag(true);
    expect(over()).toBe('yes');
    await drag(false);
    expect(over()).toBe('no');
    await drag(true);
    await drop(['/tmp/a.jpg']);
    expect(over()).toBe('no');
  });

  it('names the connected account', async () => {
    core({ sync_info: () => ({ ...NO_CLIENT, clientSecretPath: '/c.json', account: 'me@example.com' }) });
    await show();
    const ready = root.querySelector('[data-testid="guide-ready"]')!;
    expect(ready.textContent).toContain('Compte connecté : me@example.com.');
    expect(ready.querySelector('button')!.textContent).toBe('Aller à la synchronisation');
  });

  it.each([
    ['a drop without a JSON file', async () => drop(['/tmp/a.jpg']), 'Déposez le fichier .json téléchargé depuis Google (client_secret_….json).'],
    [
      'a refused file',
      async () => drop(['/dl/web.json']),
      "Ce n'est pas un identifiant d'application de bureau",
    ],
  ])('%s shows its text under step 3 only while it is open', async (_name, act, text) => {
    localStorage.setItem('vlm2.guide.done', '[true,true]');
    core({
      sync_set_client: () => {
        throw new Error("Ce n'est pas un identifiant d'application de bureau");
      },
    });
    await show();
    await act();
    expect(guideError()).toBe(text);
    await click(head(3));
    expect(guideError()).toBeNull();
    await click(head(3));
    expect(guideError()).toBe(text);
    expect(root.querySelector('[data-testid="guide-drop"]')!.getAttribute('data-state')).toBe('empty');
  });

  it('shows the core objection to a stored client file', async () => {
    let info: Record<string, unknown> = NO_CLIENT;
    const fake = core({
      sync_info: () => info,
      sync_set_client: () => {
        info = { ...NO_CLIENT, clientSecretPath: '/c.json', clientError: 'fichier illisible' };
        return null;
      },
    });
    fake.handlers['plugin:dialog|open'] = () => '/dl/client_secret_1.json';
    localStorage.setItem('vlm2.guide.done', '[true,true]');
    await show();
    await click(button('Choisir le fichier'));
    expect(fake.argsOf('plugin:dialog|open')[0].filters).toEqual([{ name: 'Identifiant Google (JSON)', extensions: ['json'] }]);
    expect(fake.argsOf('sync_set_client')).toEqual([{ path: '/dl/client_secret_1.json' }]);
    expect(guideError()).toBe('fichier illisible');
    expect(openSteps()).toEqual(['3']);
  });

  it.each([
    ['fr', 'fr-FR', 'Impossible de lire les comptes : Too many open files (os error 24)'],
    ['en', 'en-US', 'Could not read the accounts: Too many open files (os error 24)'],
  ] as const)('says why sync_info failed and works from the manual ticks (%s)', async (lang, locale, why) => {
    setLanguage(lang, locale);
    localStorage.setItem('vlm2.guide.done', '[true,false]');
    core({
      sync_info: () => {
        throw new Error(why);
      },
    });
    await show();
    expect(root.querySelector('[data-testid="guide-info-error"]')!.textContent).toBe(why);
    expect(root.querySelector('[data-testid="guide-info-error"]')!.className).toBe('error');
    expect(openSteps()).toEqual(['2']);
    expect(root.querySelector('[data-testid="guide-ready"]')).toBeNull();
  });

  // Settings that cannot be read fail the accounts with their own text: the guide says which file and
  // what to do, then that text, once.
  it.each(unreadSettingsRows)('says once which settings file could not be read and what to do (%s)', async (lang, locale, why, said) => {
    setLanguage(lang, locale);
    const fail = () => {
      throw new Error(why);
    };
    core({ settings_get: fail, sync_info: fail });
    await show();
    const line = root.querySelector('[data-testid="guide-settings-error"]')!;
    expect(line.textContent).toBe(said + why);
    expect(line.className).toBe('error');
    expect(root.querySelector('[data-testid="guide-info-error"]')).toBeNull();
    expect(root.textContent!.split(why)).toHaveLength(2);
  });

  it('says why the accounts could not be read again after a client file was taken', async () => {
    const why = 'Impossible de lire les comptes : Input/output error (os error 5)';
    let fails = false;
    const fake = core({
      sync_info: () => {
        if (fails) throw new Error(why);
        return NO_CLIENT;
      },
      sync_set_client: () => {
        fails = true;
        return null;
      },
    });
    await show();
    expect(root.querySelector('[data-testid="guide-info-error"]')).toBeNull();
    await drop(['/dl/client_secret_123.json']);
    expect(fake.argsOf('sync_set_client')).toEqual([{ path: '/dl/client_secret_123.json' }]);
    expect(root.querySelector('[data-testid="guide-info-error"]')!.textContent).toBe(why);
  });

  it('says nothing of a core without sync_info', async () => {
    core({
      sync_info: () => {
        throw new Error('Command sync_info not found');
      },
    });
    await show();
    expect(root.querySelector('[data-testid="guide-info-error"]')).toBeNull();
    expect(openSteps()).toEqual(['1']);
  });
});

describe('About', () => {
  const rows = () =>
    [...root.querySelectorAll('.about-row')].map((r) => [
      r.querySelector('dt')!.textContent,
      r.querySelector('dd')!.textContent,
      r.querySelector('a') !== null,
    ]);

  it('shows the rows, reveals the folders and opens the site', async () => {
    const fake = core();
    await show('about');
    expect(rows()).toEqual([
      ['Version', 'Velmora v2 (2.3.2)', false],
      ['Système', 'linux x86_64', false],
      ['Vos photos', '/media/photos', true],
      ['Index et historique des imports', '/home/u/.local/share/velmora', true],
      ['Réglages', '/home/u/.config/velmora', true],
      ["Rapports d'import", '/home/u/.local/share/velmora/logs', true],
      ['FFmpeg (vignettes vidéo)', 'Disponible', false],
    ]);
    await click(root.querySelectorAll('.about-row a')[2]);
    expect(fake.argsOf('reveal_path')).toEqual([{ path: '/home/u/.config/velmora' }]);
    await click(button(`Site ${SITE_HOST}`));
    await click(button('Conditions'));
    expect(fake.argsOf('open_url')).toEqual([{ url: `https://${SITE_HOST}/` }, { url: `https://${SITE_HOST}/conditions` }]);
  });

  it('shows "-" without a link for an empty backup folder, and FFmpeg absent', async () => {
    core({ settings_get: () => ({ downloadDir: '' }), ffmpeg_available: () => false });
    await show('about');
    expect(rows()[2]).toEqual(['Vos photos', '-', false]);
    expect(rows()[6]).toEqual(['FFmpeg (vignettes vidéo)', 'Absent', false]);
  });

  it.each([
    [
      'fr',
      'fr-FR',
      'Vos photos',
      'Impossible de lire les réglages : Input/output error (os error 5)',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
    ],
    [
      'en',
      'en-US',
      'Your photos',
      'Could not read the settings: Input/output error (os error 5)',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.',
    ],
  ] as const)('says which settings file could not be read and what to do in place of the backup folder, never "-" (%s)', async (lang, locale, label, why, said) => {
    setLanguage(lang, locale);
    core({
      settings_get: () => {
        throw new Error(why);
      },
    });
    await show('about');
    expect(rows()[2]).toEqual([label, said + why, false]);
    expect(root.querySelectorAll('.about-row dd')[2].className).toBe('error');
    expect(root.querySelector('.about-row [data-testid="about-settings-error"]')).not.toBeNull();
    expect(root.textContent!.split(why)).toHaveLength(2);
  });

  it('uses the English pages and texts', async () => {
    setLanguage('en', 'en-US');
    const fake = core({ ffmpeg_available: () => new Promise(() => undefined) });
    await show('about');
    expect(rows()[6]).toEqual(['FFmpeg (video thumbnails)', '…', false]);
    await click(button(`${SITE_HOST} website`));
    await click(button('Terms'));
    await click(button('Open the illustrated guide'));
    expect(fake.argsOf('open_url')).toEqual([
      { url: `https://${SITE_HOST}/?lang=en` },
      { url: `https://${SITE_HOST}/conditions?lang=en` },
      { url: `https://${SITE_HOST}/?lang=en#guide-google` },
    ]);
  });

  it('stays empty when app_info fails', async () => {
    core({
      app_info: () => {
        throw new Error('boom');
      },
    });
    await show('about');
    expect(root.querySelector('[data-testid="about"]')).toBeNull();
    expect(root.querySelector('.subtab.current')!.textContent).toBe('À propos');
  });
});
