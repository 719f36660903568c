// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { monthLabel } from '../../i18n/format';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { BackupSection } from './BackupSection';

let root: HTMLElement;
let core: FakeCore;
let marks: Record<string, string>;
let navigate: ReturnType<typeof vi.fn<(section: string, sub?: string) => void>>;
let showMonth: ReturnType<typeof vi.fn<(month: string) => void>>;

function thisMonthMinus(n: number): string {
  const d = new Date();
  const i = d.getFullYear() * 12 + d.getMonth() - n;
  return `${Math.floor(i / 12)}-${String((i % 12) + 1).padStart(2, '0')}`;
}

beforeEach(() => {
  setLanguage('fr', 'fr-FR');
  root = attachRoot();
  marks = {};
  navigate = vi.fn<(section: string, sub?: string) => void>();
  showMonth = vi.fn<(month: string) => void>();
  core = installFakeCore({
    settings_get: () => ({ downloadDir: '/backup', lastIntegrityAt: '' }),
    coverage_scan: () => ({
      months: { [thisMonthMinus(3)]: { photos: 4, videos: 1, bytes: 2048 }, [thisMonthMinus(0)]: { photos: 1, videos: 0, bytes: 9 } },
      unknownCount: 2,
      unknownBytes: 5,
      marks,
      folderMissing: false,
    }),
    coverage_set_mark: ({ month, mark }) => {
      if (month === thisMonthMinus(1) && mark === 'nothing' && 'fail' in marks) throw new Error('disque plein');
      if (mark) marks[month as string] = mark as string;
      else delete marks[month as string];
      return { ...marks };
    },
    clipboard_set_text: () => null,
  });
});

afterEach(() => detachRoot(root));

async function show() {
  await mountInFrame(<BackupSection sub="coverage" />, root, { navigate, showGalleryMonth: showMonth });
}

function cell(month: string): HTMLElement {
  return root.querySelector(`td[data-month="${month}"]`) as HTMLElement;
}

async function click(el: Element, init: MouseEventInit = {}, type = 'click') {
  await act(() => {
    el.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: 10, clientY: 20, ...init }));
  });
  await settle();
}

function menuItem(label: string): HTMLElement {
  const item = [...root.querySelectorAll<HTMLElement>(".context-item")].find((b) => b.textContent === label);
  if (!item) throw new Error(`no menu item ${label}`);
  return item;
}

describe('the coverage view', () => {
  it('draws the months and the gap between them', async () => {
    await show();
    expect(cell(thisMonthMinus(3)).textContent).toBe('54p 1v');
    expect(cell(thisMonthMinus(2)).className).toBe('cell empty');
    expect(root.querySelectorAll('.gap')).toHaveLength(1);
    expect(root.querySelector('[data-testid="coverage-summary"]')!.textContent).toContain('2 fichiers sans date');
  });

  // French writes "de" before a month and year, "d'" before avril, août and octobre; the range ends at
  // the current month, the table's last.
  it.each([
    ['fr', 'fr-FR', '2003-11', 'De novembre 2003 à ', ', de novembre 2003 à '],
    ['fr', 'fr-FR', '2003-04', "D'avril 2003 à ", ", d'avril 2003 à "],
    ['fr', 'fr-FR', '2003-08', "D'août 2003 à ", ", d'août 2003 à "],
    ['fr', 'fr-FR', '2003-10', "D'octobre 2003 à ", ", d'octobre 2003 à "],
    ['en', 'en-US', '2003-04', 'From April 2003 to ', ', from April 2003 to '],
    ['en', 'en-US', '2003-11', 'From November 2003 to ', ', from November 2003 to '],
  ])('%s (%s): the range from %s in the summary and the banner', async (lang, locale, first, summaryStart, bannerPart) => {
    setLanguage(lang as 'fr' | 'en', locale);
    // Every month of the last two years has files: the banner says the backup is up to date.
    const months: Record<string, { photos: number; videos: number; bytes: number }> = {
      [first]: { photos: 1, videos: 0, bytes: 1 },
    };
    for (let i = 0; i < 24; i++) months[thisMonthMinus(i)] = { photos: 2, videos: 0, bytes: 1 };
    core.handlers.coverage_scan = () => ({ months, unknownCount: 0, unknownBytes: 0, marks, folderMissing: false });
    await show();
    const to = monthLabel(thisMonthMinus(0));
    const line = root.querySelector('[data-testid="coverage-summary"]')!.textContent!;
    expect(line.startsWith(`${summaryStart}${to}${lang === 'fr' ? ' :' : ':'} `)).toBe(true);
    expect(root.querySelector('.hero-text')!.textContent).toContain(`${bannerPart}${to}.`);
  });

  it('shows a month with files in the gallery and opens the menu on an empty one', async () => {
    await show();
    await click(cell(thisMonthMinus(3)));
    expect(showMonth).toHaveBeenCalledWith(thisMonthMinus(3));
    await click(cell(thisMonthMinus(2)));
    expect(root.querySelector('[data-testid="coverage-menu"]')).not.toBeNull();
    await click(document.body);
    expect(root.querySelector('[data-testid="coverage-menu"]')).toBeNull();
  });

  it('offers to see the photos of a month only when it has some', async () => {
    await show();
    const items = () => [...root.querySelectorAll('.context-item')].map((i) => i.textContent);
    await click(cell(thisMonthMinus(3)), {}, 'contextmenu');
    expect(items()[0]).toMatch(/^Voir les photos de /);
    await click(document.body);
    await click(cell(thisMonthMinus(2)), {}, 'contextmenu');
    expect(items()).toEqual([
      'Compléter avec la Synchronisation',
      'Marquer « complet »',
      'Marquer « rien à récupérer »',
    ]);
  });

  it('marks and unmarks a month from its menu', async () => {
    await show();
    const month = thisMonthMinus(2);
    await click(cell(month), {}, 'contextmenu');
    await click(menuItem('Marquer « rien à récupérer »'));
    expect(core.argsOf('coverage_set_mark')).toEqual([{ month, mark: 'nothing' }]);
    expect(cell(month).className).toBe('cell nothing');
    expect(cell(month).textContent).toBe('–');
    await click(cell(month), {}, 'contextmenu');
    await click(menuItem('Retirer « rien à récupérer »'));
    expect(core.argsOf('coverage_set_mark')[1]).toEqual({ month, mark: '' });
    expect(cell(month).className).toBe('cell empty');
  });

  it('fills a month in: copies its name and goes to the Google Photos selection', async () => {
    await show();
    const gap = root.querySelector('.gap')!;
    const fill = [...gap.querySelectorAll('button')].find((b) => b.textContent === 'Compléter')!;
    await click(fill);
    const from = gap.getAttribute('data-from')!;
    const [y, m] = from.split('-').map(Number);
    const label = new Intl.DateTimeFormat('fr-FR', { month: 'long' }).format(new Date(2000, m - 1, 15)) + ` ${y}`;
    expect(core.argsOf('clipboard_set_text')).toEqual([{ text: label }]);
    expect(navigate).toHaveBeenCalledWith('import', 'sync');
  });

  it('marks every month of a gap in order and stops at a failure', async () => {
    marks.fail = 'complete';
    await show();
    const gap = root.querySelector('.gap')!;
    const nothing = [...gap.querySelectorAll('button')].find((b) => b.textContent === 'Rien à récupérer')!;
    await click(nothing);
    await settle(8);
    expect(core.argsOf('coverage_set_mark').map((a) => a.month)).toEqual([thisMonthMinus(2), thisMonthMinus(1)]);
  });

  it('shows the error of the last action only', async () => {
    await show();
    core.handlers.coverage_scan = () => {
      throw new Error('lecture impossible');
    };
    await click(root.querySelector('[data-testid="coverage-refresh"]')!);
    const error = () => root.querySelector('.coverage > p.error')?.textContent ?? null;
    expect(error()).toBe('lecture impossible');
    // A mark kept afterwards: the old error goes.
    const month = thisMonthMinus(2);
    await click(cell(month), {}, 'contextmenu');
    await click(menuItem('Marquer « complet »'));
    expect(marks[month]).toBe('complete');
    expect(error()).toBeNull();
    // A mark refused says so.
    core.handlers.coverage_set_mark = () => {
      throw new Error('disque plein');
    };
    await click(cell(month), {}, 'contextmenu');
    await click(menuItem('Retirer la marque « complet »'));
    expect(error()).toBe('disque plein');
    expect(cell(month).className).toContain('complete');
  });

  it.each([
    ['fr', 'fr-FR', 'coverage_scan', 'Impossible de lire les marques du calendrier : Too many open files (os error 24)', 'Impossible de lire votre sauvegarde'],
    ['en', 'en-US', 'coverage_scan', 'Could not read the calendar marks: Too many open files (os error 24)', 'Could not read your backup'],
  ] as const)('%s (%s): the banner says why %s failed, never reading for ever', async (lang, locale, failing, why, title) => {
    setLanguage(lang, locale);
    const answer = core.handlers[failing]!;
    core.handlers[failing] = () => {
      throw new Error(why);
    };
    await show();
    expect(root.querySelector('.hero-title')!.textContent).toBe(title);
    expect(root.querySelector('.hero-text')!.textContent).toBe(why);
    expect(root.querySelector('.hero')!.className).toContain('hero-todo');
    expect(root.textContent).not.toMatch(/Lecture de votre sauvegarde|Reading your backup/);
    if (failing !== 'coverage_scan') return;
    // Months read again from the view: the reason goes.
    core.handlers[failing] = answer;
    await click(root.querySelector('[data-testid="coverage-refresh"]')!);
    expect(root.querySelector('.hero-title')!.textContent).toBe(
      lang === 'fr' ? '2 mois récents sans photo' : '2 recent months without photos',
    );
  });

  // Settings that cannot be read fail the coverage with the same text: the banner says it once, with
  // the file and what to do, then the reason, and neither view repeats it nor offers a folder.
  it.each([
    ['fr', 'fr-FR', 'coverage', 'Impossible de lire les réglages : Input/output error (os error 5)', 'Impossible de lire votre sauvegarde',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.'],
    ['en', 'en-US', 'coverage', 'Could not read the settings: Input/output error (os error 5)', 'Could not read your backup',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.'],
    ['fr', 'fr-FR', 'mirror', 'Impossible de lire les réglages : Input/output error (os error 5)', 'Impossible de lire votre sauvegarde',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.'],
    ['en', 'en-US', 'mirror', 'Could not read the settings: Too many open files (os error 24)', 'Could not read your backup',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.'],
    ['fr', 'fr-FR', 'tools', 'Impossible de lire les réglages : Input/output error (os error 5)', 'Impossible de lire votre sauvegarde',
      'Impossible de lire les réglages de Velmora (settings.json). Vérifiez le disque qui les contient, puis redémarrez Velmora.'],
    ['en', 'en-US', 'tools', 'Could not read the settings: Input/output error (os error 5)', 'Could not read your backup',
      'Velmora could not read its settings (settings.json). Check the disk that holds them, then restart Velmora.'],
  ] as const)('%s (%s), %s: unread settings are said once, with the file and what to do', async (lang, locale, sub, why, title, said) => {
    setLanguage(lang, locale);
    const fail = () => {
      throw new Error(why);
    };
    core.handlers.settings_get = fail;
    core.handlers.coverage_scan = fail;
    core.handlers.thumbs_missing_count = fail;
    core.handlers.ffmpeg_available = () => true;
    await mountInFrame(<BackupSection sub={sub} />, root, { navigate, showGalleryMonth: showMonth });
    expect(root.querySelector('.hero-title')!.textContent).toBe(title);
    expect(root.querySelector('.hero')!.className).toContain('hero-todo');
    const line = root.querySelector('.hero [data-testid="backup-settings-error"]')!;
    expect(line.textContent).toBe(said + why);
    expect(line.classList.contains('error')).toBe(true);
    expect(root.textContent!.split(why)).toHaveLength(2);
    expect(root.querySelectorAll('.error')).toHaveLength(1);
    expect(root.querySelector('[data-testid="no-backup-folder"]')).toBeNull();
    expect(root.querySelector('td[data-month]')).toBeNull();
    expect(root.textContent).not.toMatch(/Lecture de votre sauvegarde|Reading your backup/);
    // Nor a count of the thumbnails that waits for ever.
    expect(root.querySelector('[data-testid="thumbs-count"]')).toBeNull();
  });

  it('says so when the backup folder cannot be reached', async () => {
    core.handlers.coverage_scan = () => ({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true });
    await show();
    expect(root.querySelector('.hero-title')!.textContent).toBe('Dossier de sauvegarde introuvable');
    expect(root.querySelector('[data-testid="coverage-empty"]')!.textContent).toContain('introuvable');
  });
});

describe("the month menu's « see the photos »", () => {
  // French writes "de" before a month and year, "d'" before avril, août and octobre, as the range does.
  it.each([
    ['fr', 'fr-FR', '2023-04', "Voir les photos d'avril 2023"],
    ['fr', 'fr-FR', '2023-08', "Voir les photos d'août 2023"],
    ['fr', 'fr-FR', '2023-10', "Voir les photos d'octobre 2023"],
    ['fr', 'fr-FR', '2023-05', 'Voir les photos de mai 2023'],
    ['en', 'en-US', '2023-04', 'See photos from April 2023'],
    ['en', 'en-US', '2023-05', 'See photos from May 2023'],
  ])('%s (%s): %s', async (lang, locale, month, label) => {
    setLanguage(lang as 'fr' | 'en', locale);
    core.handlers.coverage_scan = () => ({
      months: { [month]: { photos: 3, videos: 0, bytes: 1 } },
      unknownCount: 0,
      unknownBytes: 0,
      marks,
      folderMissing: false,
    });
    await show();
    await click(cell(month), {}, 'contextmenu');
    await click(menuItem(label));
    expect(showMonth).toHaveBeenCalledWith(month);
  });
});

describe('the coverage view without a backup folder', () => {
  it('offers to choose the folder instead of saying it holds no dated file, then reads the chosen one', async () => {
    let folder = '';
    core.handlers.settings_get = () => ({ downloadDir: folder, lastIntegrityAt: '' });
    core.handlers.coverage_scan = () =>
      folder === ''
        ? { months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: false }
        : { months: { '2023-05': { photos: 3, videos: 0, bytes: 1 } }, unknownCount: 0, unknownBytes: 0, marks: {} };
    core.handlers['plugin:dialog|open'] = () => '/media/photos';
    core.handlers.settings_update = (args) => {
      folder = (args.patch as { downloadDir: string }).downloadDir;
      return { downloadDir: folder };
    };
    await show();
    expect(root.querySelector('[data-testid="no-backup-folder"]')!.textContent).toContain(
      "Choisissez d'abord un dossier de sauvegarde.",
    );
    expect(root.querySelector('[data-testid="coverage-empty"]')).toBeNull();
    expect(root.textContent).not.toContain('Aucun fichier daté');
    expect(root.querySelector('.hero-title')!.textContent).toBe('Aucun dossier de sauvegarde');

    await click(root.querySelector('[data-testid="choose-backup-folder"]')!);
    await settle();
    expect(root.querySelector('[data-testid="no-backup-folder"]')).toBeNull();
    expect(cell('2023-05').textContent).toBe('33p 0v');
    // The banner speaks of the chosen folder at once.
    expect(root.querySelector('.hero-title')!.textContent).not.toBe('Aucun dossier de sauvegarde');
  });
});
