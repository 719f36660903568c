// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { initialNav } from '../../parts/nav';
import { setLanguage } from '../../i18n/t';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import type { GalleryItem } from './model';
import { PhotosView } from './PhotosView';
import { updateSettings } from '../../parts/settings';
import { forgetGallery, watchBackupChanges } from './store';
import { VIDEO_NO_FRAME_MS, VIDEO_NO_PICTURE_MS, VIDEO_START_POLL_MS } from './videoStart';
import { PHOTO_ANSWER_WAIT_MS } from './Viewer';
import { unreadSettingsRows } from '../../test/unreadSettings';

let root: HTMLElement;
let core: FakeCore;

const items: GalleryItem[] = [
  { p: '2024/02/a.jpg', m: '2024-02', r: 1.5, v: false, t: true },
  { p: '2024/02/clip.mp4', m: '2024-02', r: 1.7777, v: true, t: false },
  { p: '2024/01/b.heic', m: '2024-01', r: 0.75, v: false, t: true },
  { p: 'unknown/c.png', m: '', r: 1, v: false, t: false },
];

function text(): string {
  return root.textContent ?? '';
}

function button(label: string): HTMLButtonElement | undefined {
  return [...root.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
}

async function click(el: Element | undefined) {
  expect(el).toBeTruthy();
  await act(() => {
    (el as HTMLElement).click();
  });
  await settle();
}

/** Opens the first tile while the page's clock is faked, and lets the viewer ask for what it shows. */
async function openFirstTileOnFakeClock() {
  await act(() => {
    (root.querySelectorAll('.tile')[0] as HTMLElement).click();
  });
  await act(async () => {
    await vi.advanceTimersByTimeAsync(10);
  });
}

async function key(name: string) {
  await act(() => {
    window.dispatchEvent(new KeyboardEvent('keydown', { key: name }));
  });
}

beforeEach(() => {
  setLanguage('fr', 'fr-FR');
  forgetGallery();
  root = attachRoot();
  core = installFakeCore({ gallery_load: () => ({ root: '/home/u/Photos', items }) });
});

afterEach(() => {
  detachRoot(root);
});

describe('photos view', () => {
  it('loads once for the page, draws tiles and headers, and refreshes on demand', async () => {
    await mountInFrame(<PhotosView />, root);
    expect(core.argsOf('gallery_load')).toHaveLength(1);
    expect(text()).toContain('4 éléments, 3 photos, 1 vidéo');
    expect([...root.querySelectorAll('.month-label')].map((e) => e.textContent)).toEqual([
      'Février 2024',
      'Janvier 2024',
      'Date inconnue',
    ]);
    expect(text()).toContain('dont 1 vidéo');
    const labels = [...root.querySelectorAll('.tile')].map((e) => e.getAttribute('aria-label'));
    expect(labels).toEqual(['Photo a.jpg', 'Vidéo clip.mp4', 'Photo b.heic', 'Photo c.png']);
    const img = root.querySelector('.tile img') as HTMLImageElement;
    expect(img.getAttribute('src')).toMatch(/^asset:\/\/localhost\/home\/u\/Photos\/vignettes\/2024\/02\/a\.jpg\?v=\d+$/);
    expect(text()).toContain('sans vignette');

    detachRoot(root);
    root = attachRoot();
    await mountInFrame(<PhotosView />, root);
    expect(core.argsOf('gallery_load')).toHaveLength(1); // the kept list
    await click(button('Rafraîchir'));
    expect(core.argsOf('gallery_load')).toHaveLength(2);
  });

  it('shows a refusal instead of the old photos, and loads the kept list again on the next display', async () => {
    await mountInFrame(<PhotosView />, root);
    expect(root.querySelectorAll('.tile')).toHaveLength(4);
    const missing = 'Dossier de sauvegarde introuvable : /media/usb/Photos (disque débranché ?)';
    core.handlers.gallery_load = () => {
      throw new Error(missing);
    };
    await click(button('Rafraîchir'));
    expect(text()).toContain(missing);
    expect(root.querySelectorAll('.tile')).toHaveLength(0);
    expect(text()).not.toContain('4 éléments');

    core.handlers.gallery_load = () => ({ root: '/home/u/Photos', items });
    detachRoot(root);
    root = attachRoot();
    await mountInFrame(<PhotosView />, root);
    expect(core.argsOf('gallery_load')).toHaveLength(3);
    expect(root.querySelectorAll('.tile')).toHaveLength(4);
  });

  it('loads again when a job that changed the backup ends or the backup folder changes', async () => {
    const stop = watchBackupChanges();
    try {
      await mountInFrame(<PhotosView />, root);
      expect(core.argsOf('gallery_load')).toHaveLength(1);
      const loads = () => core.argsOf('gallery_load').length;
      const cases: [string, unknown, boolean][] = [
        ['takeout-done', { dryRun: true, completed: true }, false],
        ['folder-done', { dryRun: false, completed: true }, true],
        ['takeout-done', { dryRun: false, completed: false }, true],
        ['sync-done', null, true],
        ['tool-done', { name: 'integrity_check', result: {} }, false],
        ['tool-done', { name: 'integrity_apply', result: {} }, true],
        ['tool-done', { name: 'thumbs_missing', result: {} }, true],
        ['faces-done', { analyzed: 1, faces: 0 }, false],
      ];
      for (const [event, payload, reloads] of cases) {
        const before = loads();
        await act(() => core.emit(event, payload));
        await settle();
        expect([event, payload, loads() - before]).toEqual([event, payload, reloads ? 1 : 0]);
      }

      // A sync that ended while another screen was shown: the next display reads the list anew.
      await act(() => detachRoot(root));
      const before = loads();
      await act(() => core.emit('sync-done', null));
      await settle();
      expect(loads()).toBe(before);
      root = attachRoot();
      const added = items.concat([{ p: '2024/03/new.jpg', m: '2024-03', r: 1, v: false, t: true }]);
      core.handlers.gallery_load = () => ({ root: '/home/u/Photos', items: added });
      await mountInFrame(<PhotosView />, root);
      expect(loads()).toBe(before + 1);
      expect(text()).toContain('5 éléments');

      // The backup folder changes to one that is not there: its refusal, none of the old photos.
      core.handlers.settings_update = (args) => ({ ...(args.patch as object) });
      core.handlers.gallery_load = () => {
        throw new Error('Dossier de sauvegarde introuvable : /media/usb/Photos (disque débranché ?)');
      };
      await act(async () => {
        await updateSettings({ downloadDir: '/media/usb/Photos' });
      });
      await settle();
      expect(loads()).toBe(before + 2);
      expect(root.querySelectorAll('.tile')).toHaveLength(0);
      expect(text()).toContain('Dossier de sauvegarde introuvable : /media/usb/Photos');
      // Other settings leave the list alone.
      await act(async () => {
        await updateSettings({ threads: 4 });
      });
      await settle();
      expect(loads()).toBe(before + 2);
    } finally {
      stop();
    }
  });

  it('forgets the focus month when the list cannot be read', async () => {
    core.handlers.gallery_load = () => {
      throw new Error("Choisissez d'abord un dossier de sauvegarde.");
    };
    const clearGalleryMonth = vi.fn();
    const nav = { ...initialNav(), focusMonth: '2019-05' };
    await mountInFrame(<PhotosView />, root, { nav, clearGalleryMonth });
    expect(text()).toContain("Choisissez d'abord un dossier de sauvegarde.");
    expect(clearGalleryMonth).toHaveBeenCalledOnce();
  });

  // Settings that cannot be read fail the list with their own text: the view says which file and what to
  // do, then that text, once, and offers no folder.
  it.each(unreadSettingsRows)('says once which settings file could not be read and what to do (%s)', async (lang, locale, why, said) => {
    setLanguage(lang, locale);
    const fail = () => {
      throw new Error(why);
    };
    core.handlers.settings_get = fail;
    core.handlers.gallery_load = fail;
    await mountInFrame(<PhotosView />, root);
    const line = root.querySelector('[data-testid="photos-settings-error"]')!;
    expect(line.textContent).toBe(said + why);
    expect(line.classList.contains('error')).toBe(true);
    expect(text().split(why)).toHaveLength(2);
    expect(root.querySelectorAll('.error')).toHaveLength(1);
    expect(root.querySelector('[data-testid="no-backup-folder"]')).toBeNull();
    expect(root.querySelectorAll('.tile')).toHaveLength(0);
  });

  it('without a backup folder: the folder chosen right there, then the photos; a refused choice is shown', async () => {
    const stop = watchBackupChanges();
    try {
      let settings: Record<string, unknown> = { downloadDir: '' };
      let refuse = true;
      core.handlers.settings_get = () => settings;
      core.handlers.settings_update = ({ patch }) => {
        if (refuse) throw new Error('Dossier introuvable : /media/usb/Photos');
        return (settings = { ...settings, ...(patch as object) });
      };
      core.handlers['plugin:dialog|open'] = () => '/media/usb/Photos';
      core.handlers.gallery_load = () => {
        if (settings.downloadDir === '') throw new Error("Choisissez d'abord un dossier de sauvegarde.");
        return { root: '/media/usb/Photos', items };
      };
      await mountInFrame(<PhotosView />, root);
      const prompt = () => root.querySelector('[data-testid="no-backup-folder"]');
      expect(prompt()!.textContent).toBe("Choisissez d'abord un dossier de sauvegarde.Choisir le dossier");
      // The reason is said once, with its way out, and nothing is offered that could only be refused.
      expect(text().split("Choisissez d'abord un dossier de sauvegarde.")).toHaveLength(2);
      expect(button('Rafraîchir')).toBeUndefined();
      // Nor a search, type filters or a size slider, which would act on nothing: the title and the prompt.
      const controls = () => root.querySelectorAll('input[type="search"], input[type="range"], .photos-types, .photos-status');
      expect(controls()).toHaveLength(0);
      expect(text()).toBe("GalerieChoisissez d'abord un dossier de sauvegarde.Choisir le dossier");

      await click(root.querySelector('[data-testid="choose-backup-folder"]')!);
      expect(prompt()!.textContent).toContain('Dossier introuvable : /media/usb/Photos');

      refuse = false;
      await click(root.querySelector('[data-testid="choose-backup-folder"]')!);
      expect(core.argsOf('settings_update')[1]).toEqual({ patch: { downloadDir: '/media/usb/Photos' } });
      expect(prompt()).toBeNull();
      expect(root.querySelectorAll('.tile')).toHaveLength(4);
      expect(button('Rafraîchir')).toBeTruthy();
      expect(controls()).toHaveLength(4);
      expect(text()).not.toContain("Choisissez d'abord");
    } finally {
      stop();
    }
  });

  it('filters by type and name; a search that finds nothing says so and leads back, never to an import', async () => {
    await mountInFrame(<PhotosView />, root);
    await click(button('Vidéos'));
    expect(text()).toContain('1 élément, 0 photo, 1 vidéo');
    await click(button('Photos'));
    const search = root.querySelector('input[type="search"]') as HTMLInputElement;
    const type = async (value: string) => {
      search.value = value;
      await act(() => {
        search.dispatchEvent(new Event('input', { bubbles: true }));
      });
      await settle();
    };
    await type(' B.HE ');
    expect([...root.querySelectorAll('.tile')].map((e) => e.getAttribute('title'))).toEqual(['b.heic']);
    await type('zzz');
    const none = root.querySelector('[data-testid="photos-no-match"]')!;
    expect(none.textContent).toContain('Rien ne correspond à la recherche ou aux filtres.');
    expect(text()).not.toContain('Aucun média');
    expect(text()).not.toContain('import');
    // One way back per restriction in force: the search and the type here.
    expect([...none.querySelectorAll('button')].map((b) => b.textContent)).toEqual([
      'Effacer la recherche',
      'Afficher photos et vidéos',
    ]);
    await click(button('Effacer la recherche'));
    expect(search.value).toBe('');
    expect(root.querySelectorAll('.tile')).toHaveLength(3);

    await type('clip');
    expect(root.querySelectorAll('.tile')).toHaveLength(0);
    await click(button('Afficher photos et vidéos'));
    expect([...root.querySelectorAll('.tile')].map((e) => e.getAttribute('title'))).toEqual(['clip.mp4']);

    setLanguage('en', 'en-US');
    await type('zzz');
    expect(root.querySelector('[data-testid="photos-no-match"]')!.textContent).toBe(
      'Nothing matches the search or the filters.Clear the search',
    );
  });

  it('keeps the import invitation for a backup that holds nothing', async () => {
    core.handlers.gallery_load = () => ({ root: '/home/u/Photos', items: [] });
    await mountInFrame(<PhotosView />, root);
    expect(text()).toContain('Aucun média. Lancez un import Takeout, un import dossier ou une synchronisation.');
    expect(root.querySelector('[data-testid="photos-no-match"]')).toBeNull();
  });

  it('a chip that keeps no file of the list offers the whole gallery', async () => {
    const clearGalleryPaths = vi.fn();
    const nav = { ...initialNav(), pathFilter: ['2019/03/gone.jpg'] };
    await mountInFrame(<PhotosView />, root, { nav, clearGalleryPaths });
    expect(root.querySelectorAll('.tile')).toHaveLength(0);
    const none = root.querySelector('[data-testid="photos-no-match"]')!;
    expect(text()).not.toContain('Aucun média');
    await click([...none.querySelectorAll('button')].find((b) => b.textContent === 'Afficher toute la galerie'));
    expect(clearGalleryPaths).toHaveBeenCalledOnce();
  });

  it('shows the path filter as a chip that clears it', async () => {
    const clearGalleryPaths = vi.fn();
    const nav = { ...initialNav(), pathFilter: ['2024/01/B.HEIC', '2024/02/a.jpg'] };
    await mountInFrame(<PhotosView />, root, { nav, clearGalleryPaths });
    expect(root.querySelectorAll('.tile')).toHaveLength(2);
    const chip = root.querySelector('.chip') as HTMLButtonElement;
    expect(chip.textContent).toBe('Lieu de la carte : 2 photos ✕');
    expect(chip.title).toBe('Afficher toute la galerie');
    await click(chip);
    expect(clearGalleryPaths).toHaveBeenCalledOnce();
  });

  it.each([
    ['a person', 'Ana', ['2024/01/B.HEIC', '2024/02/a.jpg'], 'Ana : 2 photos ✕'],
    ['a person, one photo', 'Ana', ['2024/02/a.jpg'], 'Ana : 1 photo ✕'],
    ['a person without a name', '', ['2024/01/B.HEIC', '2024/02/a.jpg'], 'Sans nom : 2 photos ✕'],
    ['a place of the map, one photo', null, ['2024/02/a.jpg'], 'Lieu de la carte : 1 photo ✕'],
  ])('names %s in the chip', async (_, pathPerson, pathFilter, label) => {
    const nav = { ...initialNav(), pathFilter, pathPerson };
    await mountInFrame(<PhotosView />, root, { nav });
    expect(root.querySelectorAll('.tile')).toHaveLength(pathFilter.length);
    expect((root.querySelector('.chip') as HTMLButtonElement).textContent).toBe(label);
  });

  it('opens the viewer, moves with the arrow keys within bounds and closes with Escape', async () => {
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[0]);
    const dialog = () => root.querySelector('[role="dialog"]');
    expect(dialog()?.getAttribute('aria-label')).toBe('a.jpg');
    expect(button('‹')?.disabled).toBe(true);
    expect(dialog()?.textContent).toContain('Février 2024 · 1 / 4');
    await key('ArrowLeft');
    expect(dialog()?.getAttribute('aria-label')).toBe('a.jpg');
    await key('ArrowRight');
    expect(dialog()?.getAttribute('aria-label')).toBe('clip.mp4');
    const video = dialog()?.querySelector('video') as HTMLVideoElement;
    expect(video.getAttribute('src')).toMatch(/\/2024\/02\/clip\.mp4\?v=\d+$/);
    await key('ArrowRight');
    // HEIC is not shown by the web view: the fallback with the thumbnail and the way out.
    expect(dialog()?.textContent).toContain("Ce format ne s'affiche pas ici.");
    expect(dialog()?.querySelector('.viewer-fallback-thumb')).toBeTruthy();
    await click(button("Ouvrir avec l'application par défaut"));
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/01/b.heic' }]);
    await key('ArrowRight');
    await key('ArrowRight');
    expect(dialog()?.getAttribute('aria-label')).toBe('c.png');
    expect(button('›')?.disabled).toBe(true);
    await click(button('Afficher dans le dossier'));
    expect(core.argsOf('reveal_path')).toEqual([{ path: '/home/u/Photos/unknown/c.png' }]);
    await key('Escape');
    expect(dialog()).toBeNull();
  });

  it.each([
    ['a long or signed entry: turned here', { orientation: 6, standard: false }, 'rotate(90deg)', true],
    ['the standard entry: the web view turns it', { orientation: 6, standard: true }, '', false],
    ['no answer from the core: shown as stored', undefined, '', false],
  ])('turns a photo as its thumbnail was turned: %s', async (_name, answer, transform, swapped) => {
    let answered: ((value: unknown) => void) | undefined;
    core.handlers.photo_orientation = () =>
      new Promise((resolve, reject) => {
        answered = (value) => (value === undefined ? reject(new Error('lost')) : resolve(value));
      });
    await mountInFrame(<PhotosView />, root);
    const photo = () => root.querySelector('img.viewer-media') as HTMLImageElement;
    // The page's clock held, so that a slow run never reaches the wait for the answer.
    vi.useFakeTimers();
    try {
      await openFirstTileOnFakeClock();
      expect(core.argsOf('photo_orientation')).toEqual([{ path: '/home/u/Photos/2024/02/a.jpg' }]);
      // Never shown the wrong way first.
      expect(photo().style.visibility).toBe('hidden');
      answered!(answer);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
    } finally {
      vi.useRealTimers();
    }
    expect(photo().style.visibility).toBe('');
    expect(photo().style.transform).toBe(transform);
    expect(photo().classList.contains('viewer-media-swapped')).toBe(swapped);
    // The next photo, a PNG, is not asked about.
    await key('ArrowRight');
    await key('ArrowRight');
    await key('ArrowRight');
    expect(root.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('c.png');
    expect(photo().style.transform).toBe('');
    expect(core.argsOf('photo_orientation')).toHaveLength(1);
  });

  it('shows a photo as the web view turns it when the core is slow to say how, and turns it once it says', async () => {
    let answered: ((value: unknown) => void) | undefined;
    core.handlers.photo_orientation = () =>
      new Promise((resolve) => {
        answered = resolve;
      });
    await mountInFrame(<PhotosView />, root);
    vi.useFakeTimers();
    try {
      await openFirstTileOnFakeClock();
      expect(core.argsOf('photo_orientation')).toHaveLength(1);
      const photo = () => root.querySelector('img.viewer-media') as HTMLImageElement;
      expect(photo().style.visibility).toBe('hidden');
      await act(async () => {
        await vi.advanceTimersByTimeAsync(PHOTO_ANSWER_WAIT_MS - 100);
      });
      expect(photo().style.visibility).toBe('hidden');
      // The answer held (the pool busy with a scan): shown as stored, unturned.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(200);
      });
      expect(photo().style.visibility).toBe('');
      expect(photo().style.transform).toBe('');
      // The late answer still turns it.
      answered!({ orientation: 6, standard: false });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(10);
      });
      expect(photo().style.visibility).toBe('');
      expect(photo().style.transform).toBe('rotate(90deg)');
      expect(photo().classList.contains('viewer-media-swapped')).toBe(true);
    } finally {
      vi.useRealTimers();
    }
  });

  // A photo on its way (a large one takes seconds to decode): its thumbnail in its place, as upright as
  // the photo will stand, with a sign, until the photo is decoded, turned and painted.
  it.each([
    ['fr', 'fr-FR', 'Chargement de la photo…', { orientation: 1, standard: true }, ''],
    ['en', 'en-US', 'Loading the photo…', { orientation: 6, standard: false }, 'rotate(90deg)'],
  ])('%s: shows the thumbnail and a loading sign until the photo is painted', async (lang, locale, says, answer, transform) => {
    setLanguage(lang as 'fr' | 'en', locale);
    let answered: ((value: unknown) => void) | undefined;
    core.handlers.photo_orientation = () =>
      new Promise((resolve) => {
        answered = resolve;
      });
    await mountInFrame(<PhotosView />, root);
    const placeholder = () => root.querySelector('[data-testid="viewer-placeholder"]') as HTMLImageElement | null;
    const sign = () => root.querySelector('[data-testid="viewer-loading"]');
    const photo = () => root.querySelector('img.viewer-media') as HTMLImageElement;
    vi.useFakeTimers();
    try {
      await openFirstTileOnFakeClock();
      // At once: the thumbnail, unturned (it was made upright), and the sign.
      expect(placeholder()?.getAttribute('src')).toMatch(/^asset:\/\/localhost\/home\/u\/Photos\/vignettes\/2024\/02\/a\.jpg\?v=\d+$/);
      expect(placeholder()?.style.transform).toBe('');
      expect(sign()?.textContent).toBe(says);
      expect(sign()?.getAttribute('role')).toBe('status');
      // Loaded, but not decoded yet: still there.
      let decoded: (() => void) | undefined;
      photo().decode = () =>
        new Promise<void>((resolve) => {
          decoded = resolve;
        });
      await act(() => {
        photo().dispatchEvent(new Event('load'));
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(1000);
      });
      expect(sign()).toBeTruthy();
      expect(placeholder()).toBeTruthy();
      // Decoded, and the core said how to turn it: painted in the frames that follow.
      decoded!();
      answered!(answer);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(100);
      });
    } finally {
      vi.useRealTimers();
    }
    expect(sign()).toBeNull();
    expect(placeholder()).toBeNull();
    expect(photo().style.visibility).toBe('');
    expect(photo().style.transform).toBe(transform);
  });

  it('keeps the thumbnail while the photo waits for its turn, drops a thumbnail that fails, and gives way to the fallback when the photo fails', async () => {
    let answered: ((value: unknown) => void) | undefined;
    core.handlers.photo_orientation = () =>
      new Promise((resolve) => {
        answered = resolve;
      });
    core.handlers.photo_size = () => ({ width: 4000, height: 3000, tooLarge: false });
    await mountInFrame(<PhotosView />, root);
    const placeholder = () => root.querySelector('[data-testid="viewer-placeholder"]');
    const sign = () => root.querySelector('[data-testid="viewer-loading"]');
    const photo = () => root.querySelector('img.viewer-media') as HTMLImageElement;
    vi.useFakeTimers();
    try {
      await act(() => {
        (root.querySelectorAll('.tile')[0] as HTMLElement).click();
      });
      photo().decode = () => Promise.resolve();
      await act(() => {
        photo().dispatchEvent(new Event('load'));
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(100);
      });
      // Decoded, but hidden until the core says how to turn it: the thumbnail stays.
      expect(photo().style.visibility).toBe('hidden');
      expect(placeholder()).toBeTruthy();
      expect(sign()).toBeTruthy();
      answered!({ orientation: 1, standard: true });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(100);
      });
      expect(placeholder()).toBeNull();
      expect(sign()).toBeNull();
    } finally {
      vi.useRealTimers();
    }
    // The last photo, a PNG without a thumbnail: the sign alone.
    await key('ArrowRight');
    await key('ArrowRight');
    await key('ArrowRight');
    expect(root.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('c.png');
    expect(placeholder()).toBeNull();
    expect(sign()).toBeTruthy();
    // Back to the first: shown anew, with its thumbnail again until painted; a thumbnail that fails
    // leaves the sign.
    await key('ArrowLeft');
    await key('ArrowLeft');
    await key('ArrowLeft');
    expect(root.querySelector('[role="dialog"]')?.getAttribute('aria-label')).toBe('a.jpg');
    expect(placeholder()).toBeTruthy();
    await act(() => {
      placeholder()!.dispatchEvent(new Event('error'));
    });
    expect(placeholder()).toBeNull();
    expect(sign()).toBeTruthy();
    // The photo fails: today's words, neither thumbnail in its place nor sign.
    await act(() => {
      photo().dispatchEvent(new Event('error'));
    });
    await settle();
    expect(root.querySelector('[data-testid="viewer-fallback"]')?.textContent).toContain(
      "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet.",
    );
    expect(placeholder()).toBeNull();
    expect(sign()).toBeNull();
  });

  it.each([
    ['ends without a picture', 'ended', 'ended-without-picture'],
    ['fails', 'error', 'error'],
  ])('gives way to the fallback at once when the video %s', async (_name, event, why) => {
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[1]);
    const video = root.querySelector('video.viewer-media') as HTMLVideoElement;
    expect(video).toBeTruthy();
    await act(() => {
      video.dispatchEvent(new Event(event));
    });
    expect(root.querySelector('video.viewer-media')).toBeNull();
    expect(root.querySelector('[data-testid="viewer-fallback"]')?.getAttribute('data-failure')).toBe(why);
  });

  // A clip that plays, or could, without a picture size: the fallback's words and its button stand over
  // it after a moment while it goes on playing; a picture that comes takes them away; its end without a
  // picture, or an error, still gives it up.
  it.each([
    ['picture', 'fr', 'fr-FR', "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.", "Ouvrir avec l'application par défaut"],
    ['picture', 'en', 'en-US', "This video can't play here. Open it with the system's default app.", 'Open with the default app'],
    ['ended', 'fr', 'fr-FR', "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.", "Ouvrir avec l'application par défaut"],
    ['error', 'fr', 'fr-FR', "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.", "Ouvrir avec l'application par défaut"],
  ])("a video playing without a picture keeps playing under the fallback's words, then gets: %s (%s)", async (then, lang, locale, says, open) => {
    setLanguage(lang as 'fr' | 'en', locale);
    await mountInFrame(<PhotosView />, root);
    const fallback = () => root.querySelector('[data-testid="viewer-fallback"]');
    vi.useFakeTimers();
    try {
      await act(() => {
        (root.querySelectorAll('.tile')[1] as HTMLElement).click();
      });
      const video = root.querySelector('video.viewer-media') as HTMLVideoElement;
      expect(video).toBeTruthy();
      const pause = vi.spyOn(video, 'pause');
      // The player has read the file and plays its sound; it knows no picture size.
      const state = { readyState: 4, videoWidth: 0, videoHeight: 0 };
      for (const name of Object.keys(state) as (keyof typeof state)[])
        Object.defineProperty(video, name, { configurable: true, get: () => state[name] });
      await act(() => {
        video.dispatchEvent(new Event('playing'));
      });
      await act(async () => {
        await vi.advanceTimersByTimeAsync(VIDEO_NO_PICTURE_MS - VIDEO_START_POLL_MS);
      });
      expect(fallback()).toBeNull();
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2 * VIDEO_START_POLL_MS);
      });
      // Within a moment of playing: the words and the way out, over the same video, still playing.
      expect(fallback()?.getAttribute('data-failure')).toBe('no-picture');
      expect(fallback()?.querySelector('p')?.textContent).toBe(says);
      expect(fallback()?.querySelector('button')?.textContent).toBe(open);
      expect(root.querySelector('video.viewer-media')).toBe(video);
      expect(video.controls).toBe(true);
      expect(video.hasAttribute('src')).toBe(true);
      expect(pause).not.toHaveBeenCalled();
      // Long after, with nothing more coming in: still so.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(2 * VIDEO_NO_FRAME_MS);
      });
      expect(root.querySelector('video.viewer-media')).toBe(video);
      expect(fallback()?.getAttribute('data-failure')).toBe('no-picture');
      await act(() => {
        (fallback()?.querySelector('button') as HTMLElement).click();
      });
      if (then === 'picture') {
        state.videoWidth = 1280;
        state.videoHeight = 720;
        await act(() => {
          video.dispatchEvent(new Event('resize'));
        });
        expect(fallback()).toBeNull();
        expect(root.querySelector('video.viewer-media')).toBe(video);
        expect(video.classList.contains('viewer-media-bare')).toBe(false);
      } else {
        await act(() => {
          video.dispatchEvent(new Event(then));
        });
        expect(root.querySelector('video.viewer-media')).toBeNull();
        expect(fallback()?.getAttribute('data-failure')).toBe(then === 'ended' ? 'ended-without-picture' : 'error');
        expect(fallback()?.querySelector('p')?.textContent).toBe(says);
      }
      expect(pause).toHaveBeenCalledTimes(then === 'picture' ? 0 : 1);
    } finally {
      vi.useRealTimers();
    }
    await settle();
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/02/clip.mp4' }]);
  });

  it.each([
    ['moving on', 'ArrowRight'],
    ['closing the viewer', 'Escape'],
  ])('empties the video it leaves when %s, so that its player ends at once', async (_, way) => {
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[1]);
    const video = root.querySelector('video.viewer-media') as HTMLVideoElement;
    expect(video.getAttribute('src')).toMatch(/\/2024\/02\/clip\.mp4\?v=\d+$/);
    const load = vi.spyOn(video, 'load');
    await key(way);
    expect(root.querySelector('video.viewer-media')).toBeNull();
    expect(video.hasAttribute('src')).toBe(false);
    expect(load).toHaveBeenCalledOnce();
  });

  it('shows the fallback when the file vanished after the list was made, and clears it on the next item', async () => {
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[0]);
    const dialog = () => root.querySelector('[role="dialog"]') as HTMLElement;
    const img = dialog().querySelector('img.viewer-media') as HTMLImageElement;
    await act(() => {
      img.dispatchEvent(new Event('error'));
    });
    await settle();
    // A JPEG is shown here: what failed is the file, not its format.
    expect(dialog().textContent).toContain('Cette photo ne s\'affiche pas : le fichier est peut-être abîmé ou incomplet.');
    expect(dialog().textContent).not.toContain('format');
    await key('ArrowRight');
    const video = dialog().querySelector('video.viewer-media') as HTMLVideoElement;
    expect(video).toBeTruthy();
    await act(() => {
      video.dispatchEvent(new Event('error'));
    });
    expect(dialog().textContent).toContain('Cette vidéo ne se lit pas ici.');
    // No thumbnail for this one: the fallback shows the text and the way out only.
    expect(dialog().querySelector('.viewer-fallback-thumb')).toBeNull();
  });

  it.each([
    ['fr', 'fr-FR', "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.", "Ouvrir avec l'application par défaut"],
    ['en', 'en-US', "This video can't play here. Open it with the system's default app.", 'Open with the default app'],
  ])('%s: a video that shows no frame and gets nothing more gives way to the fallback', async (lang, locale, says, open) => {
    setLanguage(lang as 'fr' | 'en', locale);
    await mountInFrame(<PhotosView />, root);
    vi.useFakeTimers();
    try {
      await act(() => {
        (root.querySelectorAll('.tile')[1] as HTMLElement).click();
      });
      const video = root.querySelector('video.viewer-media') as HTMLVideoElement;
      expect(video).toBeTruthy();
      // The page's document never decodes: the video stays without a frame and without data.
      await act(async () => {
        await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS / 2);
      });
      expect(root.querySelector('video.viewer-media')).toBe(video);
      await act(async () => {
        await vi.advanceTimersByTimeAsync(VIDEO_NO_FRAME_MS);
      });
      expect(root.querySelector('video.viewer-media')).toBeNull();
      const fallback = root.querySelector('[data-testid="viewer-fallback"]')!;
      expect(fallback.getAttribute('data-failure')).toBe('silent');
      expect(fallback.querySelector('p')!.textContent).toBe(says);
      expect(fallback.querySelector('button')!.textContent).toBe(open);
    } finally {
      vi.useRealTimers();
    }
    await click(root.querySelector('[data-testid="viewer-fallback"] button') ?? undefined);
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/02/clip.mp4' }]);
  });

  // The fallback names what its button does, and blames the format only where the format is the reason:
  // a HEIC whose thumbnail shows is readable, one without a thumbnail (a truncated file makes none) may be
  // damaged, as may a JPEG that did not load.
  it.each([
    [
      'fr',
      'fr-FR',
      "Ce format ne s'affiche pas ici. Ouvrez la photo avec l'application par défaut du système.",
      "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet. Essayez de l'ouvrir avec l'application par défaut du système.",
      "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système.",
      "Ouvrir avec l'application par défaut",
    ],
    [
      'en',
      'en-US',
      "This format can't be shown here. Open the photo with the system's default app.",
      "This photo can't be shown: the file may be damaged or incomplete. Try opening it with the system's default app.",
      "This video can't play here. Open it with the system's default app.",
      'Open with the default app',
    ],
  ])('%s: the viewer\'s fallback says why and what its button opens', async (lang, locale, format, damaged, video, open) => {
    setLanguage(lang as 'fr' | 'en', locale);
    core.handlers.gallery_load = () => ({
      root: '/home/u/Photos',
      items: [
        { p: '2024/01/whole.heic', m: '2024-01', r: 1, v: false, t: true },
        { p: '2024/01/cut.heic', m: '2024-01', r: 1, v: false, t: false },
        { p: '2024/01/cut.jpg', m: '2024-01', r: 1, v: false, t: true },
        { p: '2024/01/film.avi', m: '2024-01', r: 1, v: true, t: true },
        { p: '2024/01/bad-thumb.heic', m: '2024-01', r: 1, v: false, t: true },
      ],
    });
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[0]);
    const fallback = () => root.querySelector('[data-testid="viewer-fallback"]');
    const says = () => fallback()?.querySelector('p')?.textContent;
    expect(says()).toBe(format);
    expect(fallback()?.querySelector('button')?.textContent).toBe(open);
    expect(text()).not.toMatch(/Linux|Windows/);
    await key('ArrowRight');
    expect(says()).toBe(damaged);
    await key('ArrowRight');
    await act(() => {
      root.querySelector('img.viewer-media')!.dispatchEvent(new Event('error'));
    });
    await settle();
    expect(says()).toBe(damaged);
    await key('ArrowRight');
    expect(says()).toBe(video);
    // A thumbnail that does not load either: no broken picture, and the file may be damaged.
    await key('ArrowRight');
    expect(says()).toBe(format);
    await act(() => {
      root.querySelector('.viewer-fallback-thumb')!.dispatchEvent(new Event('error'));
    });
    expect(fallback()?.querySelector('.viewer-fallback-thumb')).toBeNull();
    expect(says()).toBe(damaged);
    await click(fallback()?.querySelector('button') ?? undefined);
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/01/bad-thumb.heic' }]);
  });

  // A photo of a format the web view shows that does not load: the core reads the size its header
  // announces; past the bound, it is too large to be shown here, not damaged. Either way, the system's
  // application is offered.
  it.each([
    [
      'fr',
      'fr-FR',
      "Cette photo est trop grande pour s'afficher ici. Ouvrez-la avec l'application par défaut du système.",
      "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet. Essayez de l'ouvrir avec l'application par défaut du système.",
      "Ouvrir avec l'application par défaut",
    ],
    [
      'en',
      'en-US',
      "This photo is too large to be shown here. Open it with the system's default app.",
      "This photo can't be shown: the file may be damaged or incomplete. Try opening it with the system's default app.",
      'Open with the default app',
    ],
  ])('%s: a whole photo too large for the web view is said to be so, with the way out', async (lang, locale, large, damaged, open) => {
    setLanguage(lang as 'fr' | 'en', locale);
    core.handlers.gallery_load = () => ({
      root: '/home/u/Photos',
      items: [
        { p: '2024/01/huge.jpg', m: '2024-01', r: 1.5, v: false, t: false },
        { p: '2024/01/cut.png', m: '2024-01', r: 1, v: false, t: true },
        { p: '2024/01/gone.webp', m: '2024-01', r: 1, v: false, t: true },
      ],
    });
    const sizes: Record<string, unknown> = {
      '/home/u/Photos/2024/01/huge.jpg': { width: 33_500, height: 22_360, tooLarge: true },
      '/home/u/Photos/2024/01/cut.png': { width: 4000, height: 3000, tooLarge: false },
    };
    core.handlers.photo_orientation = () => ({ orientation: 1, standard: true });
    core.handlers.photo_size = ({ path }) => {
      if (!(String(path) in sizes)) throw new Error('No such file or directory');
      return sizes[String(path)];
    };
    await mountInFrame(<PhotosView />, root);
    await click(root.querySelectorAll('.tile')[0]);
    const fallback = () => root.querySelector('[data-testid="viewer-fallback"]');
    const says = () => fallback()?.querySelector('p')?.textContent;
    // Not asked while the photo shows.
    expect(core.argsOf('photo_size')).toEqual([]);
    for (const [expected, why] of [
      [large, 'too-large'],
      [damaged, 'error'],
      [damaged, 'error'],
    ]) {
      await act(() => {
        root.querySelector('img.viewer-media')!.dispatchEvent(new Event('error'));
      });
      await settle();
      expect(says()).toBe(expected);
      expect(fallback()?.getAttribute('data-failure')).toBe(why);
      expect(fallback()?.querySelector('button')?.textContent).toBe(open);
      await key('ArrowRight');
    }
    expect(core.argsOf('photo_size')).toEqual([
      { path: '/home/u/Photos/2024/01/huge.jpg' },
      { path: '/home/u/Photos/2024/01/cut.png' },
      { path: '/home/u/Photos/2024/01/gone.webp' },
    ]);
    await key('ArrowLeft');
    await key('ArrowLeft');
    expect(root.querySelector('img.viewer-media')).toBeTruthy();
    await act(() => {
      root.querySelector('img.viewer-media')!.dispatchEvent(new Event('error'));
    });
    await settle();
    expect(says()).toBe(large);
    await click(fallback()?.querySelector('button') ?? undefined);
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/01/huge.jpg' }]);
  });

  it('reaches a file whose name is not UTF-8 through its bytes, for the tile, the viewer and the ways out', async () => {
    core = installFakeCore({
      gallery_load: () => ({
        root: '/home/u/Photos',
        items: [
          { p: '2024/03/caf\uFFFD #1.jpg', m: '2024-03', r: 1, v: false, t: true, k: '2024/03/caf%E9%20%231.jpg' },
          { p: 'Album\uFFFD/clip.mp4', m: '', r: 1, v: true, t: true, k: 'Album%FF/clip.mp4' },
        ],
      }),
    });
    await mountInFrame(<PhotosView />, root);
    const thumbs = [...root.querySelectorAll('.tile img')].map((img) => img.getAttribute('src'));
    expect(thumbs).toEqual([
      expect.stringMatching(/^asset:\/\/localhost\/home\/u\/Photos\/vignettes\/2024\/03\/caf%EF%BF%BD%20%231\.jpg\?v=\d+$/),
      expect.stringMatching(/^asset:\/\/localhost\/home\/u\/Photos\/vignettes\/Album%FF\/clip\.jpg\?v=\d+$/),
    ]);
    expect([...root.querySelectorAll('.tile')].map((e) => e.getAttribute('title'))).toEqual(['caf\uFFFD #1.jpg', 'clip.mp4']);
    await click(root.querySelectorAll('.tile')[0]);
    const photo = root.querySelector('.viewer-media') as HTMLImageElement;
    expect(photo.getAttribute('src')).toMatch(/^asset:\/\/localhost\/home\/u\/Photos\/2024\/03\/caf%E9%20%231\.jpg\?v=\d+$/);
    await click(button("Ouvrir avec l'application par défaut"));
    expect(core.argsOf('open_path')).toEqual([{ path: '/home/u/Photos/2024/03/caf%E9%20%231.jpg', encoded: true }]);
    await click(button('Afficher dans le dossier'));
    expect(core.argsOf('reveal_path')).toEqual([{ path: '/home/u/Photos/2024/03/caf%E9%20%231.jpg', encoded: true }]);
  });

  it('scrolls to the focus month once and clears it', async () => {
    const many: GalleryItem[] = [];
    for (let m = 12; m >= 1; m--)
      for (let i = 0; i < 40; i++)
        many.push({ p: `2023/${String(m).padStart(2, '0')}/${i}.jpg`, m: `2023-${String(m).padStart(2, '0')}`, r: 1, v: false, t: true });
    core.handlers.gallery_load = () => ({ root: '/b', items: many });
    const clearGalleryMonth = vi.fn();
    const nav = { ...initialNav(), focusMonth: '2023-03' };
    // A scrolling area of 1000 × 600 px (the test document lays nothing out).
    vi.spyOn(HTMLElement.prototype, 'clientWidth', 'get').mockReturnValue(1002);
    vi.spyOn(HTMLElement.prototype, 'clientHeight', 'get').mockReturnValue(600);
    await mountInFrame(<PhotosView />, root, { nav, clearGalleryMonth });
    const area = root.querySelector('.photos-scroll') as HTMLElement;
    const header = root.querySelector('[data-month="2023-03"]') as HTMLElement;
    expect(area.scrollTop).toBeGreaterThan(0);
    expect(`${area.scrollTop}px`).toBe(header.style.top);
    expect(clearGalleryMonth).toHaveBeenCalledOnce();
    // Only the tiles around the visible part are drawn.
    expect(root.querySelectorAll('.tile').length).toBeLessThan(many.length / 2);
    vi.restoreAllMocks();
  });
});
