// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { LONG_WAIT_MS } from '../../parts/longWait';
import { attachRoot, detachRoot, drawInFrame, mountInFrame } from '../../test/mount';
import { BackupSection } from './BackupSection';
import { percentText, tooLittleSpace, upToDatePercent, type MirrorStatus } from './mirror';
import { MirrorView } from './MirrorView';
import { advanceFakeClock, flushFakeClock } from '../../test/fakeClock';

let root: HTMLElement;
let core: FakeCore;

const idle = { name: '', running: false, paused: false, done: 0, total: 0, status: '' };
const status = (over: Partial<MirrorStatus> = {}): MirrorStatus => ({
  connected: true,
  files: 10,
  bytes: 10240,
  upToDate: 10,
  upToDateBytes: 10240,
  missing: 0,
  changed: 0,
  todoBytes: 0,
  onlyOnMirror: 0,
  free: 1 << 30,
  capacity: 1 << 31,
  ...over,
});

function fakeCore(mirror: () => unknown, extra: Record<string, Handler> = {}) {
  core = installFakeCore({
    settings_get: () => ({ downloadDir: '/backup', mirrorDir: '/media/me/DISK/mirror', mirrorAuto: false }),
    tool_status: () => idle,
    tool_start: () => null,
    tool_stop: () => null,
    mirror_status: mirror,
    ...extra,
  });
}

const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const show = async () => {
  await mountInFrame(<MirrorView />, root);
  await settle();
};
const click = async (id: string) => {
  expect(byId(id)).not.toBeNull();
  await act(() => byId(id)!.click());
  await settle();
};
const done = async (body: Record<string, unknown>) => {
  await act(() => core.emit('tool-done', { name: 'mirror', ...body }));
  await settle();
};

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});

afterEach(() => detachRoot(root));

describe('up-to-date percentage', () => {
  it.each([
    // French puts a space before "%", English none.
    [999, 1000, 99.9, '99,9 %', '99.9%'],
    [9999, 10000, 99.9, '99,9 %', '99.9%'],
    [999999, 1000000, 99.9, '99,9 %', '99.9%'],
    [0, 0, 100, '100 %', '100%'],
    [1000, 1000, 100, '100 %', '100%'],
    [1, 3, 33.3, '33,3 %', '33.3%'],
    [2, 3, 66.6, '66,6 %', '66.6%'],
    [0, 7, 0, '0 %', '0%'],
  ])('%i of %i files: %f', (upToDate, files, value, fr, en) => {
    expect(upToDatePercent(upToDate, files)).toBe(value);
    setLanguage('fr', 'fr-FR');
    expect(percentText(value)).toBe(fr);
    setLanguage('en', 'en-US');
    expect(percentText(value)).toBe(en);
  });

  it('warns of too little space only when the free space is known', () => {
    expect(tooLittleSpace(status({ todoBytes: 5, free: 4 }))).toBe(true);
    expect(tooLittleSpace(status({ todoBytes: 5, free: 5 }))).toBe(false);
    expect(tooLittleSpace(status({ todoBytes: 5, free: null }))).toBe(false);
  });
});

describe('mirror view', () => {
  it('shows the facts of a connected mirror and never 100 % while a file is left', async () => {
    fakeCore(() => status({ files: 1000, upToDate: 999, missing: 1, todoBytes: 2048, free: 1024, onlyOnMirror: 3 }));
    await show();
    expect(byId('mirror-percent')!.textContent).toBe('99,9 %');
    expect(byId('mirror-percent')!.className).toContain('todo');
    expect(byId('mirror-fact-todo')!.textContent).toContain('1 fichier (2 Ko) : 1 absent du miroir, 0 modifié');
    expect(byId('mirror-fact-last')!.textContent).toContain('Aucune enregistrée');
    expect(byId('mirror-fact-only')!.textContent).toContain('3 fichiers qui ne sont plus dans la sauvegarde');
    expect(byId('mirror-space')).not.toBeNull();
    expect(byId('mirror-open')).not.toBeNull();
  });

  // The mirror copies the thumbnails too: 55 photos and videos and their 54 thumbnails are 109 files,
  // which the fact says instead of a count that reads as the photos and videos of the other screens.
  it.each([
    ['fr', 'fr-FR', '100 %', '109 fichiers sur 109, vignettes comprises (10 Ko sur 10 Ko)', '1 fichier sur 109, vignettes comprises'],
    ['en', 'en-US', '100%', '109 of 109 files, thumbnails included (10 KB of 10 KB)', '1 of 109 files, thumbnails included'],
  ])('%s (%s): says that the counts hold the thumbnails, and writes the percent sign as the language does', async (lang, locale, pct, all, one) => {
    setLanguage(lang as 'fr' | 'en', locale);
    let s = status({ files: 109, upToDate: 109 });
    fakeCore(() => s);
    await show();
    expect(byId('mirror-percent')!.textContent).toBe(pct);
    expect(byId('mirror-fact-uptodate')!.querySelector('dd')!.textContent).toBe(all);
    s = status({ files: 109, upToDate: 1, missing: 108, upToDateBytes: 10, todoBytes: 10230 });
    await click('mirror-refresh');
    expect(byId('mirror-fact-uptodate')!.textContent).toContain(one);
  });

  // The refresh button says "Calcul…" while the status is read: it carries the label it does not show,
  // which the style sheet lays under the shown one, so that it keeps one width and nothing beside it
  // moves when its label changes.
  it.each([
    ['fr', 'fr-FR', 'Actualiser', 'Calcul…'],
    ['en', 'en-US', 'Refresh', 'Checking…'],
  ])('%s: the refresh button carries both labels, whichever it shows', async (lang, locale, idleLabel, busyLabel) => {
    setLanguage(lang as 'fr' | 'en', locale);
    const gates: Array<() => void> = [];
    fakeCore(() => new Promise((resolve) => gates.push(() => resolve(status()))));
    await show();
    gates.shift()!();
    await settle();
    const button = () => byId('mirror-refresh')!;
    expect([button().textContent, button().dataset.otherLabel]).toEqual([idleLabel, busyLabel]);
    expect(button().classList.contains('btn-steady')).toBe(true);
    await click('mirror-refresh');
    expect([button().textContent, button().dataset.otherLabel]).toEqual([busyLabel, idleLabel]);
    gates.shift()!();
    await settle();
    expect([button().textContent, button().dataset.otherLabel]).toEqual([idleLabel, busyLabel]);
  });

  it('without free space: no free-space line and no warning', async () => {
    fakeCore(() => status({ free: null, capacity: null, missing: 2, todoBytes: 99 }));
    await show();
    expect(byId('mirror-fact-free')).toBeNull();
    expect(byId('mirror-space')).toBeNull();
  });

  it('an unplugged drive shows the warning box and no "open" button', async () => {
    fakeCore(() => status({ connected: false, upToDate: 0, missing: 10, free: null, capacity: null }));
    await show();
    expect(byId('mirror-unplugged')!.textContent).toContain('Disque non branché');
    expect(byId('mirror-unplugged')!.textContent).toContain('/media/me/DISK/mirror');
    expect(byId('mirror-open')).toBeNull();
  });

  it('reads the status again after every copy, and a stopped copy is not called up to date', async () => {
    let calls = 0;
    fakeCore(() => {
      calls++;
      return status();
    });
    await show();
    expect(calls).toBe(1);
    await click('mirror-copy');
    expect(core.argsOf('tool_start')).toEqual([{ name: 'mirror', args: null }]);
    await done({ result: { bytes: 2048, copied: 2, failed: 0, skipped: 8, stopped: true } });
    expect(calls).toBe(2);
    expect(byId('mirror-result')!.textContent).toBe(
      "Copie arrêtée : 2 copiés (2 Ko), 8 déjà à jour, 0 échec. Le miroir n'est pas à jour.",
    );
    // A copy started elsewhere (after a backup) refreshes the card too.
    await done({ result: { bytes: 0, copied: 0, failed: 1, skipped: 10 } });
    expect(calls).toBe(3);
    expect(byId('mirror-result')!.textContent).toBe('Miroir à jour : 0 copié (0 o), 10 déjà à jour, 1 échec.');
    await done({ error: 'Dossier miroir introuvable : /x (disque débranché ?)' });
    expect(byId('mirror-result-error')!.textContent).toContain('Dossier miroir introuvable');
    expect(calls).toBe(4);
  });

  it('reads the status once per copy, when it ends, and not for a start or a refused start', async () => {
    let calls = 0;
    let refuse = false;
    fakeCore(
      () => {
        calls++;
        return status();
      },
      {
        tool_start: () => {
          if (refuse) throw 'Un outil est déjà en cours';
          return null;
        },
      },
    );
    await show();
    expect(calls).toBe(1);
    for (const round of [1, 2]) {
      await click('mirror-copy');
      expect(calls).toBe(round);
      expect(byId('mirror-result')).toBeNull();
      await done({ result: { bytes: 0, copied: 0, failed: 0, skipped: 10 } });
      expect(calls).toBe(round + 1);
    }
    refuse = true;
    await click('mirror-copy');
    expect(byId('mirror-error')!.textContent).toBe('Un outil est déjà en cours');
    expect(calls).toBe(3);
  });

  it('unplugged after a copy: the date of the last complete copy, neither its result nor its bar, and no copy', async () => {
    let connected = true;
    const finished = { ...idle, name: 'mirror', done: 102, total: 102, status: 'Copie vers /media/me/DISK/mirror' };
    fakeCore(() => status({ connected, files: 102, upToDate: connected ? 102 : 0, missing: connected ? 0 : 102 }), {
      settings_get: () => ({
        downloadDir: '/backup',
        mirrorDir: '/media/me/DISK/mirror',
        mirrorAuto: true,
        lastMirrorAt: '2026-03-01T10:00:00Z',
        lastMirrorCopied: 102,
        lastMirrorFailed: 0,
      }),
      tool_status: () => finished,
    });
    await show();
    await act(() => core.emit('tool-progress', [finished, []]));
    await done({ result: { bytes: 2048, copied: 102, failed: 0, skipped: 0 } });
    expect(byId('mirror-result')!.textContent).toContain('Miroir à jour : 102 copiés');
    expect(byId('mirror-progress')!.textContent).toContain('102 / 102');
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(false);

    connected = false;
    await click('mirror-refresh');
    expect(byId('mirror-unplugged')!.textContent).toContain('Disque non branché');
    const last = byId('mirror-fact-last')!.textContent!;
    expect(last).toContain('Dernière copie complète');
    expect(last).toContain('2026');
    expect(last).toContain('102 fichiers copiés, 0 échec');
    expect(byId('mirror-result')).toBeNull();
    expect(byId('mirror-progress')).toBeNull();
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);

    // Plugged back in.
    connected = true;
    await click('mirror-refresh');
    expect(byId('mirror-unplugged')).toBeNull();
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(false);
  });

  it('with the backup folder missing: no past bar or result, and no copy', async () => {
    let missing = false;
    const finished = { ...idle, name: 'mirror', done: 77, total: 77, status: 'Copie vers /media/me/DISK/mirror' };
    const refusal = 'Dossier de sauvegarde introuvable : /backup (disque débranché ?)';
    fakeCore(
      () => {
        if (missing) throw new Error(refusal);
        return status({ files: 77, upToDate: 77 });
      },
      { tool_status: () => finished },
    );
    await show();
    await act(() => core.emit('tool-progress', [finished, []]));
    await done({ result: { bytes: 2048, copied: 77, failed: 0, skipped: 0 } });
    expect(byId('mirror-progress')!.textContent).toContain('77 / 77');
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(false);

    missing = true;
    await click('mirror-refresh');
    expect(byId('mirror-state')!.textContent).toBe(refusal);
    expect(byId('mirror-progress')).toBeNull();
    expect(byId('mirror-result')).toBeNull();
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);

    // The drive is back.
    missing = false;
    await click('mirror-refresh');
    expect(byId('mirror-progress')!.textContent).toContain('77 / 77');
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(false);
  });

  it("in the section, the banner follows the card's refresh: a backup folder gone missing replaces the old gaps", async () => {
    // A backup whose only month is 23 months old: the 23 months since then have no photo.
    const d = new Date();
    const i = d.getFullYear() * 12 + d.getMonth() - 23;
    const old = `${Math.floor(i / 12)}-${String((i % 12) + 1).padStart(2, '0')}`;
    let missing = false;
    fakeCore(
      () => {
        if (missing) throw new Error('Dossier de sauvegarde introuvable : /backup (disque débranché ?)');
        return status();
      },
      {
        coverage_scan: () =>
          missing
            ? { months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true }
            : { months: { [old]: { photos: 3, videos: 0, bytes: 9 } }, unknownCount: 0, unknownBytes: 0, marks: {} },
      },
    );
    await mountInFrame(<BackupSection sub="mirror" />, root);
    await settle();
    const hero = () => [root.querySelector('.hero-title')!.textContent, root.querySelector('.hero button')!.textContent];
    expect(hero()).toEqual(['23 mois récents sans photo', 'Vérifier ma sauvegarde']);
    expect(core.argsOf('coverage_scan')).toHaveLength(1); // the view's first reading leaves the banner alone

    missing = true;
    await click('mirror-refresh');
    expect(byId('mirror-state')!.textContent).toContain('Dossier de sauvegarde introuvable');
    expect(hero()).toEqual(['Dossier de sauvegarde introuvable', 'Choisir un autre dossier']);
    expect(root.querySelector('.hero-text')!.textContent).toBe(
      '/backup est inaccessible : branchez le disque qui le contient, ou choisissez un autre dossier.',
    );

    // The drive is back: both read it again.
    missing = false;
    await click('mirror-refresh');
    expect(byId('mirror-percent')!.textContent).toBe('100 %');
    expect(hero()).toEqual(['23 mois récents sans photo', 'Vérifier ma sauvegarde']);
  });

  it('a backup folder the section found missing blocks the copy before any status arrives', async () => {
    const finished = { ...idle, name: 'mirror', done: 77, total: 77, status: 'Copie vers /m' };
    fakeCore(() => new Promise(() => undefined), { tool_status: () => finished });
    await mountInFrame(<MirrorView folderMissing />, root);
    await settle();
    expect(byId('mirror-state')!.textContent).toContain('Comparaison');
    expect(byId('mirror-progress')).toBeNull();
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows the stop button and the progress only while the mirror runs', async () => {
    fakeCore(() => status());
    await show();
    expect(byId('mirror-stop')).toBeNull();
    await act(() => core.emit('tool-progress', [{ ...idle, name: 'mirror', running: true, done: 3, total: 9, status: 'Copie vers /m' }, []]));
    await settle();
    expect(byId('mirror-progress')!.textContent).toContain('Copie vers /m 3 / 9');
    expect(byId('mirror-progress')!.textContent).not.toContain('Pause');
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);
    await click('mirror-stop');
    expect(core.argsOf('tool_stop')).toHaveLength(1);
  });

  it('keeps the stop button out of the copy button\'s row, and its place once the copy ended', async () => {
    fakeCore(() => status({ upToDate: 4, missing: 6, todoBytes: 600 }));
    await show();
    const copyRow = byId('mirror-copy')!.parentElement!;
    const rowButtons = () => [...copyRow.querySelectorAll('button')].map((b) => b.dataset.testid);
    expect(rowButtons()).toEqual(['mirror-choose', 'mirror-copy']);
    await act(() => core.emit('tool-progress', [{ ...idle, name: 'mirror', running: true, done: 3, total: 9, status: 'Copie vers /m' }, []]));
    await settle();
    // Pressed a second time where the copy button stands, the pointer finds it, not the stop.
    expect(rowButtons()).toEqual(['mirror-choose', 'mirror-copy']);
    const steer = byId('mirror-stop')!.parentElement!;
    expect(byId('mirror-progress')!.contains(steer)).toBe(true);
    expect(steer.classList.contains('mirror-steer-idle')).toBe(false);
    await act(() => core.emit('tool-progress', [{ ...idle, name: 'mirror', running: false, done: 9, total: 9, status: 'Copie vers /m' }, []]));
    await done({ result: { copied: 6, bytes: 600, skipped: 4, failed: 0 } });
    // Ended: no stop to press, its place kept (hidden) so that the bar and its line stay put.
    expect(byId('mirror-stop')).toBeNull();
    const kept = byId('mirror-progress')!.querySelector('.tool-steer')!;
    expect(kept.classList.contains('mirror-steer-idle')).toBe(true);
    expect((kept.querySelector('button') as HTMLButtonElement).disabled).toBe(true);
    expect(rowButtons()).toEqual(['mirror-choose', 'mirror-copy']);
  });

  it('a chosen folder is saved and the status read for it; the check box saves the automatic copy', async () => {
    let settings: Record<string, unknown> = { downloadDir: '/backup', mirrorDir: '', mirrorAuto: false };
    let statusCalls = 0;
    fakeCore(
      () => {
        statusCalls++;
        return status();
      },
      {
        settings_get: () => settings,
        settings_update: (args) => {
          settings = { ...settings, ...(args.patch as Record<string, unknown>) };
          return settings;
        },
        'plugin:dialog|open': () => '/media/me/NEW/mirror',
      },
    );
    await show();
    expect(byId('mirror-state')!.textContent).toContain('Aucun dossier miroir choisi.');
    expect(byId('mirror-refresh')).toBeNull();
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);
    expect(statusCalls).toBe(0);
    await click('mirror-choose');
    expect(core.argsOf('settings_update')).toEqual([{ patch: { mirrorDir: '/media/me/NEW/mirror' } }]);
    expect((byId('mirror-dir') as HTMLInputElement).value).toBe('/media/me/NEW/mirror');
    expect(statusCalls).toBe(1);
    expect(byId('mirror-percent')!.textContent).toBe('100 %');
    await click('mirror-auto');
    expect(core.argsOf('settings_update')[1]).toEqual({ patch: { mirrorAuto: true } });
    expect(byId('mirror-fact-auto')!.textContent).toContain('Après chaque sauvegarde réussie');
  });

  it('a refused start is shown at the top of the view', async () => {
    fakeCore(() => status(), {
      tool_start: () => {
        throw 'Un outil est déjà en cours';
      },
    });
    await show();
    await click('mirror-copy');
    expect(byId('mirror-error')!.textContent).toBe('Un outil est déjà en cours');
  });

  it('says why the settings could not be read, when shown and when refreshed, until they read again', async () => {
    const why = 'Impossible de lire les réglages : Input/output error (os error 5)';
    const readable = () => ({ downloadDir: '/backup', mirrorDir: '/media/me/DISK/mirror', mirrorAuto: false });
    const unreadable = () => {
      throw new Error(why);
    };
    fakeCore(() => status(), { settings_get: unreadable });
    await show();
    expect(byId('mirror-error')!.textContent).toBe(why);
    expect(byId('mirror-copy')).toBeNull();
    expect(core.argsOf('mirror_status')).toEqual([]);

    // A copy that ends (an automatic one) reads them again.
    core.handlers.settings_get = readable;
    await done({ result: { copied: 0, bytes: 0, skipped: 10, failed: 0 } });
    expect(byId('mirror-error')).toBeNull();
    expect(byId('mirror-percent')!.textContent).toBe('100 %');

    core.handlers.settings_get = unreadable;
    await click('mirror-refresh');
    expect(byId('mirror-error')!.textContent).toBe(why);
  });
});

describe('second drive without a backup folder', () => {
  it('offers to choose the backup folder, copies nothing, and compares once it is chosen', async () => {
    let settings: Record<string, unknown> = { downloadDir: '', mirrorDir: '/media/me/DISK/mirror', mirrorAuto: false };
    fakeCore(() => status(), {
      settings_get: () => settings,
      settings_update: (args) => {
        settings = { ...settings, ...(args.patch as Record<string, unknown>) };
        return settings;
      },
      tool_start: () => {
        throw new Error("Choisissez d'abord un dossier de sauvegarde.");
      },
      'plugin:dialog|open': () => '/media/photos',
    });
    await show();
    expect(byId('mirror-state')!.textContent).toContain("Choisissez d'abord un dossier de sauvegarde.");
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(true);
    expect(core.argsOf('mirror_status')).toEqual([]);

    await click('choose-backup-folder');
    expect(core.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/photos' } }]);
    expect(byId('no-backup-folder')).toBeNull();
    expect(byId('mirror-percent')!.textContent).toBe('100 %');
    expect((byId('mirror-copy') as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('before the folders are known', () => {
  // The comparison and the section's coverage answer only when the test lets them: until both did, the
  // copy waits, disabled, whatever they turn out to say.
  it.each([
    ['the backup folder unplugged', true, false],
    ['both folders there', false, true],
  ])('keeps "Copier maintenant" disabled until both answered: %s', async (_, folderMissing, enabled) => {
    const gates: Array<() => void> = [];
    const held = (value: unknown) => () => new Promise((resolve) => gates.push(() => resolve(value)));
    fakeCore(folderMissing ? () => new Promise((_r, reject) => gates.push(() => reject(new Error('Dossier de sauvegarde introuvable')))) : held(status({ upToDate: 4 })), {
      coverage_scan: held({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing }),
    });
    await mountInFrame(<BackupSection sub="mirror" />, root);
    await settle();
    const copy = () => byId('mirror-copy') as HTMLButtonElement;
    expect(gates.length).toBe(2);
    expect(copy().disabled).toBe(true);
    // Either answer alone leaves the copy waiting.
    gates.shift()!();
    await settle();
    expect(copy().disabled).toBe(true);
    gates.shift()!();
    await settle();
    expect(copy().disabled).toBe(!enabled);
    expect(core.argsOf('tool_start')).toEqual([]);
  });
});

describe('folders slow to answer', () => {
  const note = () => byId('mirror-read-wait');
  const copy = () => byId('mirror-copy') as HTMLButtonElement;


  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // The comparison and the section's coverage answer only when the test lets them (a network share gone
  // stale answers nothing): after a few seconds the card says, beside the disabled copy, what is still
  // being read, in the interface's language; the words go when the answers come, and do not come back.
  // On a fake clock, so that no slowness of the machine decides what is seen.
  it.each([
    ['fr', 'fr-FR', 'Sauvegarde et miroir toujours en cours de lecture…', 'Dossier de sauvegarde toujours en cours de lecture…'],
    ['en', 'en-GB', 'Still reading the backup and the mirror…', 'Still reading the backup folder…'],
  ] as const)('says what is still being read while the answers are held (%s)', async (lang, locale, both, backup) => {
    setLanguage(lang, locale);
    const statusGates: Array<() => void> = [];
    const coverageGates: Array<() => void> = [];
    fakeCore(() => new Promise((resolve) => statusGates.push(() => resolve(status()))), {
      coverage_scan: () =>
        new Promise((resolve) =>
          coverageGates.push(() => resolve({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: false })),
        ),
    });
    await drawInFrame(<BackupSection sub="mirror" />, root);
    await flushFakeClock();
    expect(statusGates.length).toBe(1);
    expect(coverageGates.length).toBe(1);
    await advanceFakeClock(LONG_WAIT_MS - 200);
    expect(note()).toBeNull();
    expect(copy().disabled).toBe(true);
    await advanceFakeClock(400);
    expect(note()?.textContent).toBe(both);
    expect(copy().disabled).toBe(true);
    // Right below the copy's row: its buttons stay where they are when the words come or go.
    expect(note()!.previousElementSibling).toBe(copy().parentElement);
    // The comparison answers; the backup folder's coverage is still on its way.
    statusGates.shift()!();
    await flushFakeClock();
    expect(note()?.textContent).toBe(backup);
    expect(copy().disabled).toBe(true);
    coverageGates.shift()!();
    await flushFakeClock();
    expect(note()).toBeNull();
    expect(copy().disabled).toBe(false);
    // Nor do they come back.
    await advanceFakeClock(3 * LONG_WAIT_MS);
    expect(note()).toBeNull();
    expect(core.argsOf('tool_start')).toEqual([]);
  });
});
