// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { MapView } from './MapView';

let root: HTMLElement;
let core: FakeCore;

const idle = { name: '', running: false, paused: false, done: 0, total: 0, status: '' };
const point = (p: string, lat = 48.8566, lon = 2.3522) => ({ lat, lon, m: '', p });

// The base map the page fetches: a name that looks like markup, in both languages.
const BASE = {
  v: 1,
  land: [[[-10, 40, 10, 40, 10, 55, -10, 55, -10, 40]]],
  countries: [[['<b>Pays</b>', '<img src=x onerror="window.__injected=1">'], 2, 47, 1, 9]],
  borders: [[1, [0, 40, 0, 55]]],
  lakes: [[4.7, [[[5, 45, 6, 45, 6, 46, 5, 45]]]]],
  lakeLabels: [],
  rivers: [[1, 2, 'Loire', [0, 47, 1, 47, 2, 47]]],
  seas: [],
  cities: [],
};

function fakeCore(extra: Record<string, Handler> = {}) {
  core = installFakeCore({
    tool_status: () => idle,
    tool_start: () => null,
    tool_pause: () => null,
    tool_stop: () => null,
    geo_cached: () => null,
    map_relief: () => null,
    map_relief_remove: () => null,
    ...extra,
  });
}

async function show(showGalleryPaths = (_: string[]) => undefined) {
  await mountInFrame(<MapView />, root, { showGalleryPaths });
  await settle();
}

const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const click = async (el: Element | null) => {
  expect(el).not.toBeNull();
  await act(() => (el as HTMLElement).click());
  await settle();
};
const done = async (name: string, body: Record<string, unknown>) => {
  await act(() => core.emit('tool-done', { name, ...body }));
  await settle();
};
const progress = async (status: Partial<typeof idle>) => {
  await act(() => core.emit('tool-progress', [{ ...idle, ...status }, []]));
  await settle();
};

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
  // The map measures its box; the test document lays nothing out.
  vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(800);
  vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
  // No drawing in the test document: a 2D context that accepts every call.
  const context = new Proxy({}, { get: (target, key) => (key in target ? target[key as never] : () => undefined) });
  vi.spyOn(HTMLCanvasElement.prototype, 'getContext').mockReturnValue(context as never);
  vi.stubGlobal(
    'fetch',
    vi.fn(async () => new Response(JSON.stringify(BASE), { status: 200 })),
  );
});

afterEach(() => {
  detachRoot(root);
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
});

describe('map view header', () => {
  it('scans, follows the scan with pause and stop, then counts the positions found', async () => {
    fakeCore();
    await show();
    expect(byId('map-scan')!.textContent).toBe('Scanner les photos');
    expect(byId('map-status')).toBeNull();

    await click(byId('map-scan'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'geo_scan', args: null }]);
    await progress({ name: 'geo_scan', running: true, done: 1234, total: 20000, status: 'Lecture des lieux…' });
    expect((byId('map-scan') as HTMLButtonElement).disabled).toBe(true);
    expect(byId('map-status')!.textContent).toBe('Lecture des lieux… 1\u202f234 / 20\u202f000');
    await click(byId('map-pause'));
    expect(core.argsOf('tool_pause')).toEqual([{ paused: true }]);
    await progress({ name: 'geo_scan', running: true, paused: true, done: 1234, total: 20000, status: 'Lecture des lieux…' });
    expect(byId('map-pause')!.textContent).toBe('Reprendre');
    await click(byId('map-pause'));
    expect(core.argsOf('tool_pause')[1]).toEqual({ paused: false });
    await click(byId('map-stop'));
    expect(core.argsOf('tool_stop')).toHaveLength(1);

    await progress({ name: 'geo_scan', running: false, done: 20000, total: 20000 });
    const result = { points: [point('2023/05/a.jpg'), point('2023/06/b.jpg', 40.4, -3.7)], root: '/b', scanned: 12345, scannedAt: '' };
    await done('geo_scan', { result });
    expect(byId('map-pause')).toBeNull();
    expect(byId('map-scan')!.textContent).toBe('Rescanner les photos');
    expect((byId('map-scan') as HTMLButtonElement).disabled).toBe(false);
    expect(byId('map-status')!.textContent).toBe(
      '2 photos géolocalisées sur 12\u202f345. Clic sur un groupe ou un point : voir les photos.',
    );
    expect(byId('map-box')!.dataset.pins).toBe('2');

    // A stopped scan says how many photos it read, not the backup's count, and that it stopped.
    await click(byId('map-scan'));
    await progress({ name: 'geo_scan', running: false, done: 7797, total: 25000 });
    await done('geo_scan', { result: { points: [point('2023/05/a.jpg')], root: '/b', scanned: 7797, scannedAt: '', stopped: true } });
    expect(byId('map-status')!.textContent).toBe(
      'Scan arrêté avant la fin : 1 photo géolocalisée sur 7\u202f797 photos lues. Relancez le scan pour lire les autres.',
    );
  });

  it('without a backup folder: no scan to refuse, the folder chosen right there, then the scan', async () => {
    let settings: Record<string, unknown> = { downloadDir: '' };
    fakeCore({
      settings_get: () => settings,
      settings_update: ({ patch }) => (settings = { ...settings, ...(patch as object) }),
      'plugin:dialog|open': () => '/media/usb/Photos',
    });
    await show();
    expect(byId('map-scan')).toBeNull();
    expect(byId('no-backup-folder')!.textContent).toBe("Choisissez d'abord un dossier de sauvegarde.Choisir le dossier");
    await click(byId('choose-backup-folder'));
    expect(core.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/usb/Photos' } }]);
    expect(byId('no-backup-folder')).toBeNull();
    await click(byId('map-scan'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'geo_scan', args: null }]);
    // The relief needs no backup folder: it was offered all along.
    expect(byId('map-relief-install')).not.toBeNull();
  });

  it('shows the cached positions in English, and a refusal or a scan error in the error line', async () => {
    setLanguage('en', 'en-US');
    fakeCore({
      geo_cached: () => ({ points: [point('a.jpg')], root: '/b', scanned: 3, scannedAt: '' }),
      tool_start: () => {
        throw new Error('Choose a backup folder first.');
      },
    });
    await show();
    expect(byId('map-scan')!.textContent).toBe('Rescan photos');
    expect(byId('map-status')!.textContent).toBe('1 geotagged photo out of 3. Click a group or a pin to see the photos.');
    expect(byId('map-box')!.dataset.pins).toBe('1');
    await click(byId('map-scan'));
    expect(byId('map-error')!.textContent).toBe('Choose a backup folder first.');
    core.handlers.tool_start = () => null;
    await click(byId('map-scan'));
    expect(byId('map-error')).toBeNull();
    await done('geo_scan', { error: 'Disk gone' });
    expect(byId('map-error')!.textContent).toBe('Disk gone');
    // The positions already shown stay.
    expect(byId('map-status')!.textContent).toMatch(/^1 geotagged photo out of 3\./);
  });

  it('keeps no positions and says nothing when the cache answers nothing', async () => {
    fakeCore();
    await show();
    expect(byId('map-scan')!.textContent).toBe('Scanner les photos');
    expect(byId('map-error')).toBeNull();
    expect(byId('map-box')!.dataset.pins).toBeUndefined();
  });

  it.each([
    ['fr', 'fr-FR', 'Scanner les photos', 'Impossible de lire les lieux enregistrés : Too many open files (os error 24)'],
    ['en', 'en-US', 'Scan photos', 'Could not read the saved locations: Too many open files (os error 24)'],
  ] as const)('says why the saved positions could not be read, never a map without them (%s)', async (lang, locale, scan, why) => {
    setLanguage(lang, locale);
    fakeCore({
      geo_cached: () => {
        throw new Error(why);
      },
    });
    await show();
    expect(byId('map-error')!.textContent).toBe(why);
    expect(byId('map-error')!.classList.contains('error')).toBe(true);
    expect(byId('map-status')).toBeNull();
    // A scan from here replaces what could not be read.
    expect(byId('map-scan')!.textContent).toBe(scan);
    await click(byId('map-scan'));
    expect(byId('map-error')).toBeNull();
    await done('geo_scan', { result: { points: [point('a.jpg')], root: '/b', scanned: 1, scannedAt: '' } });
    expect(byId('map-box')!.dataset.pins).toBe('1');
  });
});

describe('relief panel', () => {
  it('offers the download, follows it in sizes then in numbers, and asks again once it ends', async () => {
    fakeCore();
    await show();
    expect(byId('map-relief')!.textContent).toContain("Envie d'un fond avec le relief, les forêts et les déserts ?");
    await click(byId('map-relief-install'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'map_relief_install', args: null }]);
    const downloading = { name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…' };
    await progress({ ...downloading, done: 1024 * 1024, total: 30 * 1024 * 1024 });
    expect(byId('map-relief')!.textContent).toContain('Téléchargement du fond de carte…');
    expect(byId('map-relief')!.textContent).toContain('1 Mo / 30 Mo');
    expect((byId('map-scan') as HTMLButtonElement).disabled).toBe(true);
    expect(byId('map-relief-install')).toBeNull();
    await progress({ ...downloading, status: 'Installation du fond de carte…', done: 1500, total: 3000 });
    expect(byId('map-relief')!.textContent).toContain('1\u202f500 / 3\u202f000');
    expect((root.querySelector('.map-relief-fill') as HTMLElement).style.width).toBe('50%');

    const asked = core.argsOf('map_relief').length;
    core.handlers.map_relief = () => '/data/maps/relief';
    await progress({ name: 'map_relief_install', running: false });
    await done('map_relief_install', { result: { path: '/data/maps/relief' } });
    expect(core.argsOf('map_relief').length).toBe(asked + 1);
    expect(byId('map-relief-remove')!.textContent).toBe('Retirer le relief');
  });

  it('shows a failed download in the relief card with a way to try again, never in the error line', async () => {
    fakeCore();
    await show();
    await click(byId('map-relief-install'));
    await progress({ name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…' });
    expect(byId('map-relief-error')).toBeNull();
    const failed = 'Téléchargement du relief impossible : Could not resolve host: velmora.example';
    await progress({ name: 'map_relief_install', running: false });
    await done('map_relief_install', { error: failed });
    expect(byId('map-error')).toBeNull();
    const card = byId('map-relief')!;
    expect(card.querySelector('[data-testid="map-relief-error"]')!.textContent).toBe(failed);
    expect(byId('map-relief-install')!.textContent).toBe('Réessayer le téléchargement');
    expect((byId('map-relief-install') as HTMLButtonElement).disabled).toBe(false);

    // Trying again: the failure goes while the new download runs.
    await click(byId('map-relief-install'));
    expect(core.argsOf('tool_start')).toEqual([
      { name: 'map_relief_install', args: null },
      { name: 'map_relief_install', args: null },
    ]);
    expect(byId('map-relief-error')).toBeNull();
    await progress({ name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…' });
    expect(byId('map-relief-error')).toBeNull();
    core.handlers.map_relief = () => '/data/maps/relief';
    await progress({ name: 'map_relief_install', running: false });
    await done('map_relief_install', { result: { path: '/data/maps/relief' } });
    expect(byId('map-relief-error')).toBeNull();
    expect(byId('map-relief-remove')).not.toBeNull();
  });

  it.each([
    ['fr', 'Téléchargement annulé', 'Téléchargement annulé.', 'Télécharger le relief (environ 30 Mo)'],
    ['en', 'Download cancelled', 'Download cancelled.', 'Download terrain (about 30 MB)'],
  ])('reads a download the user cancelled as a cancel, not a failure (%s)', async (lang, core_text, note, offer) => {
    setLanguage(lang as 'fr' | 'en', lang === 'fr' ? 'fr-FR' : 'en-US');
    fakeCore();
    await show();
    await click(byId('map-relief-install'));
    await progress({ name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…', done: 5, total: 30 });
    const cancel = [...byId('map-relief')!.querySelectorAll('button')].find((b) => b.textContent !== '×')!;
    await act(() => {
      cancel.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });
    await settle();
    expect(core.argsOf('tool_stop')).toHaveLength(1);
    await progress({ name: 'map_relief_install', running: false, done: 5, total: 30 });
    await done('map_relief_install', { error: core_text });
    // No error tone anywhere, and the card offers the download as before it.
    expect(byId('map-relief-error')).toBeNull();
    expect(byId('map-error')).toBeNull();
    expect(root.querySelector('.map-relief .error')).toBeNull();
    expect(byId('map-relief-cancelled')!.textContent).toBe(note);
    expect(byId('map-relief-install')!.textContent).toBe(offer);
    // A new download forgets the cancel; a failure of its own still reads as one.
    await click(byId('map-relief-install'));
    expect(byId('map-relief-cancelled')).toBeNull();
    await progress({ name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…' });
    await progress({ name: 'map_relief_install', running: false });
    await done('map_relief_install', { error: 'HTTP 404' });
    expect(byId('map-relief-error')!.textContent).toBe('HTTP 404');
    expect(byId('map-relief-cancelled')).toBeNull();
  });

  it('folds the relief card into a small button that stays folded on the next visit', async () => {
    window.localStorage.removeItem('vlm2.map.reliefFolded');
    fakeCore();
    await show();
    await click(byId('map-relief-fold'));
    expect(byId('map-relief')).toBeNull();
    expect(byId('map-relief-unfold')!.textContent).toBe('Relief');
    // Folded during a download, it still says how far it got.
    await progress({ name: 'map_relief_install', running: true, status: 'Téléchargement du fond de carte…', done: 3, total: 12 });
    expect(byId('map-relief-unfold')!.textContent).toBe('Relief : 25 %');
    await progress({ name: 'map_relief_install', running: false });

    detachRoot(root);
    root = attachRoot();
    await show();
    expect(byId('map-relief')).toBeNull();
    await click(byId('map-relief-unfold'));
    expect(byId('map-relief-install')).not.toBeNull();
    expect(byId('map-relief-unfold')).toBeNull();
    window.localStorage.removeItem('vlm2.map.reliefFolded');
  });

  it('shows a refused start in the relief card, in English', async () => {
    setLanguage('en', 'en-US');
    fakeCore({
      tool_start: () => {
        throw new Error('A tool is already running');
      },
    });
    await show();
    expect(byId('map-relief-install')!.textContent).toBe('Download terrain (about 30 MB)');
    await click(byId('map-relief-install'));
    expect(byId('map-error')).toBeNull();
    expect(byId('map-relief-error')!.textContent).toBe('A tool is already running');
    expect(byId('map-relief-install')!.textContent).toBe('Try the download again');
    core.handlers.tool_start = () => null;
    await click(byId('map-relief-install'));
    expect(byId('map-relief-error')).toBeNull();
  });

  it('removing asks first and then goes back to the offer; a failed removal shows in the card', async () => {
    fakeCore({ map_relief: () => '/data/maps/relief' });
    await show();

    const asked: string[] = [];
    window.confirm = (text?: string) => {
      asked.push(String(text));
      return false;
    };
    await click(byId('map-relief-remove'));
    expect(asked).toEqual([
      'Retirer le fond en relief ? La carte reviendra au fond simple ; vous pourrez le télécharger de nouveau.',
    ]);
    expect(core.argsOf('map_relief_remove')).toHaveLength(0);
    window.confirm = () => true;
    await click(byId('map-relief-remove'));
    expect(core.argsOf('map_relief_remove')).toHaveLength(1);
    expect(byId('map-relief-install')).not.toBeNull();

    core.handlers.map_relief = () => '/data/maps/relief';
    await done('map_relief_install', { result: { path: '/data/maps/relief' } });
    core.handlers.map_relief_remove = () => {
      throw new Error('Permission denied');
    };
    await click(byId('map-relief-remove'));
    expect(byId('map-error')).toBeNull();
    expect(byId('map-relief-error')!.textContent).toBe('Permission denied');
    expect(byId('map-relief-remove')).not.toBeNull();
  });

  it('counts a failed relief question as no relief', async () => {
    fakeCore({
      map_relief: () => {
        throw new Error('refused');
      },
    });
    await show();
    expect(byId('map-relief-install')).not.toBeNull();
  });
});

describe('map labels', () => {
  it('sets each name as text: markup in a data file stays text', async () => {
    fakeCore();
    setLanguage('en', 'en-US');
    await show();
    await settle();
    const texts = [...root.querySelectorAll('.map-label-text')].map((e) => e.textContent);
    expect(texts).toContain('<img src=x onerror="window.__injected=1">');
    expect(root.querySelector('.map-label img')).toBeNull();
    expect((window as unknown as { __injected?: number }).__injected).toBeUndefined();
    expect(root.querySelector('.map-label.country')).not.toBeNull();
  });
});

it('keeps the scan disabled until the backup folder is known', async () => {
  let answer: (v: unknown) => void = () => undefined;
  fakeCore({ settings_get: () => new Promise((resolve) => (answer = resolve)) });
  await show();
  expect((byId('map-scan') as HTMLButtonElement).disabled).toBe(true);
  await act(() => answer({ downloadDir: '/media/photos' }));
  await settle();
  expect((byId('map-scan') as HTMLButtonElement).disabled).toBe(false);
});

it.each([
  [
    'fr',
    'fr-FR',
    'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.',
    'Impossible de lire les réglages : Input/output error (os error 5)',
  ],
  [
    'en',
    'en-US',
    'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.',
    'Could not read the settings: Input/output error (os error 5)',
  ],
] as const)('says that the settings cannot be read as soon as it is shown, before any scan (%s)', async (lang, locale, said, why) => {
  setLanguage(lang, locale);
  fakeCore({
    settings_get: () => {
      throw new Error(why);
    },
    tool_start: () => {
      throw new Error(why);
    },
  });
  await show();
  // What happened and what to do, then the core's reason.
  expect(byId('map-error')!.textContent).toBe(said + why);
  expect(byId('map-error')!.classList.contains('error')).toBe(true);
  expect(core.argsOf('tool_start')).toEqual([]);
  expect(byId('no-backup-folder')).toBeNull();
  // A press answers the same reason, said once.
  await click(byId('map-scan'));
  expect(root.querySelectorAll('[data-testid="map-error"]').length).toBe(1);
  expect(byId('map-error')!.textContent).toBe(said + why);
});
