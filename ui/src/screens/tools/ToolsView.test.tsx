// @vitest-environment happy-dom
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { attachRoot, detachRoot, drawInFrame, mountInFrame } from '../../test/mount';
import { LONG_WAIT_MS } from '../../parts/longWait';
import { FFMPEG_ASK_AGAIN_MS } from '../../parts/ffmpeg';
import { absolutePath } from './model';
import { BackupSection } from '../backup/BackupSection';
import { ToolsView } from './ToolsView';
import { advanceFakeClock, flushFakeClock } from '../../test/fakeClock';

let root: HTMLElement;
let core: FakeCore;

const idle = { name: '', running: false, paused: false, done: 0, total: 0, status: '' };
const issue = (kind: string, path: string, detail = 'd') => ({ detail, kind, path, size: 3 });

function fakeCore(extra: Record<string, Handler> = {}) {
  core = installFakeCore({
    settings_get: () => ({ downloadDir: '/media/backup/' }),
    tool_status: () => idle,
    tool_start: () => null,
    ffmpeg_available: () => true,
    thumbs_missing_count: () => ({ files: 10, photos: 2, videos: 1 }),
    reveal_path: () => null,
    ...extra,
  });
}

async function show() {
  await mountInFrame(<ToolsView />, root);
}

/** The web view's yes/no box answers this. */
const answerConfirm = (yes: boolean) => {
  window.confirm = () => yes;
};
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
const progress = async (status: Partial<typeof idle>, lines: string[] = []) => {
  await act(() => core.emit('tool-progress', [{ ...idle, ...status }, lines]));
  await settle();
};

beforeEach(() => {
  root = attachRoot();
  setLanguage('fr', 'fr-FR');
});

afterEach(() => {
  detachRoot(root);
  vi.restoreAllMocks();
});

describe('integrity card', () => {
  it('shows one panel per kind in order of first appearance, and each repair sends its issues as received', async () => {
    fakeCore();
    await show();
    await click(byId('integrity-check'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'integrity_check', args: null }]);
    const issues = [
      issue('part', '2024/01/a.jpg.part'),
      issue('empty', '2024/01/b.jpg'),
      issue('truncated', '2024/01/c.jpg'),
      issue('thumb', '2024/01/d.jpg'),
      issue('mismatch', '2024/01/e.heic', 'JPEG nommé .heic'),
      issue('empty', '2024/01/f.jpg'),
    ];
    await done('integrity_check', { result: { bytes: 2048, filesChecked: 1234, issues } });
    expect(byId('integrity-summary')!.textContent).toBe('1\u202f234 fichiers contrôlés (2 Ko).');
    const panels = [...root.querySelectorAll('[data-testid="issue-panel"] summary')].map((s) => s.textContent);
    expect(panels).toEqual([
      'Téléchargements interrompus (.part) : 1',
      'Fichiers vides : 2',
      'Fichiers tronqués : 1',
      'Vignettes absentes : 1',
      'Extension qui ne correspond pas au contenu : 1',
    ]);
    for (const [action, kinds] of [
      ['part', ['part']],
      ['quarantine', ['empty', 'truncated', 'empty']],
      ['mismatch', ['mismatch']],
      ['thumbs', ['thumb']],
    ] as const) {
      core.calls.length = 0;
      await click(byId(`repair-${action}`));
      const sent = core.argsOf('tool_start')[0] as { name: string; args: { action: string; issues: unknown[] } };
      expect(sent.name).toBe('integrity_apply');
      expect(sent.args.action).toBe(action);
      expect(sent.args.issues.map((i) => (i as { kind: string }).kind)).toEqual(kinds);
      expect(sent.args.issues[0]).toEqual(issues.find((i) => i.kind === kinds[0]));
    }
    await done('integrity_apply', { result: { fixed: 3 } });
    expect(byId('integrity-applied')!.textContent).toBe(
      "3 fichiers traités. Relancez « Vérifier » pour voir l'état à jour.",
    );
  });

  // A file that is no longer the one the check saw is left alone by the repair, and the page says so.
  it.each([
    ['fr', 1, "2 fichiers traités. Relancez « Vérifier » pour voir l'état à jour. 1 fichier laissé tel quel : ce n'est plus celui que la vérification a vu."],
    ['fr', 3, "2 fichiers traités. Relancez « Vérifier » pour voir l'état à jour. 3 fichiers laissés tels quels : ce ne sont plus ceux que la vérification a vus."],
    ['en', 1, '2 files processed. Run “Check” again to see the updated state. 1 file left alone: it is no longer the one the check saw.'],
    ['en', 3, '2 files processed. Run “Check” again to see the updated state. 3 files left alone: they are no longer the ones the check saw.'],
  ] as const)('says the files a repair skipped (%s, %i)', async (lang, skipped, text) => {
    fakeCore();
    setLanguage(lang, lang === 'en' ? 'en-US' : 'fr-FR');
    await show();
    await done('integrity_apply', { result: { fixed: 2, skipped } });
    expect(byId('integrity-applied')!.textContent).toBe(text);
  });

  // Each reason a repair left files alone has its own line, and only the reasons that occurred.
  it.each([
    [
      'fr',
      { changed: 1, matches: 2, noFault: 0, unreadable: 0 },
      "2 fichiers traités. Relancez « Vérifier » pour voir l'état à jour. 1 fichier laissé tel quel : ce n'est plus celui que la vérification a vu. 2 fichiers laissés tels quels : leur extension correspond déjà à leur contenu.",
    ],
    [
      'fr',
      { changed: 0, matches: 1, noFault: 3, unreadable: 1 },
      "2 fichiers traités. Relancez « Vérifier » pour voir l'état à jour. 1 fichier laissé tel quel : son extension correspond déjà à son contenu. 3 fichiers laissés tels quels : relus, ils n'ont pas ce défaut. 1 fichier laissé tel quel : il n'a pas pu être relu.",
    ],
    [
      'fr',
      { changed: 0, matches: 0, noFault: 1, unreadable: 2 },
      "2 fichiers traités. Relancez « Vérifier » pour voir l'état à jour. 1 fichier laissé tel quel : relu, il n'a pas ce défaut. 2 fichiers laissés tels quels : ils n'ont pas pu être relus.",
    ],
    [
      'en',
      { changed: 1, matches: 2, noFault: 0, unreadable: 0 },
      '2 files processed. Run “Check” again to see the updated state. 1 file left alone: it is no longer the one the check saw. 2 files left alone: their extension already matches their content.',
    ],
    [
      'en',
      { changed: 0, matches: 1, noFault: 3, unreadable: 1 },
      '2 files processed. Run “Check” again to see the updated state. 1 file left alone: its extension already matches its content. 3 files left alone: read again, they do not have this fault. 1 file left alone: it could not be read again.',
    ],
    [
      'en',
      { changed: 0, matches: 0, noFault: 1, unreadable: 2 },
      '2 files processed. Run “Check” again to see the updated state. 1 file left alone: read again, it does not have this fault. 2 files left alone: they could not be read again.',
    ],
  ] as const)('says why a repair left files alone (%s, %o)', async (lang, skippedBy, text) => {
    fakeCore();
    setLanguage(lang, lang === 'en' ? 'en-US' : 'fr-FR');
    await show();
    const skipped = Object.values(skippedBy).reduce((a: number, b: number) => a + b, 0);
    await done('integrity_apply', { result: { fixed: 2, skipped, skippedBy } });
    expect(byId('integrity-applied')!.textContent).toBe(text);
  });

  it('lists 200 issues of a kind and counts the rest, and quarantine sends all 250', async () => {
    fakeCore();
    setLanguage('en', 'en-US');
    await show();
    const issues = Array.from({ length: 250 }, (_, i) => issue('truncated', `2024/01/${i}.jpg`, 'too short'));
    await done('integrity_check', { result: { bytes: 1, filesChecked: 250, issues } });
    const rows = root.querySelectorAll('[data-kind="truncated"] li');
    expect(rows.length).toBe(201);
    expect(rows[200].textContent).toBe('… and 50 more');
    expect(root.querySelector('[data-kind="truncated"] summary')!.textContent).toBe('Truncated files: 250');
    expect(byId('repair-part')).toBeNull();
    await click(byId('repair-quarantine'));
    const sent = core.argsOf('tool_start')[0] as { args: { issues: unknown[] } };
    expect(sent.args.issues.length).toBe(250);
  });

  it('says there are no problems, shows the check error, and the refusal at the top', async () => {
    fakeCore({
      tool_start: () => {
        throw new Error('Un outil est déjà en cours');
      },
    });
    await show();
    await done('integrity_check', { result: { bytes: 0, filesChecked: 0, issues: [] } });
    expect(byId('integrity-summary')!.textContent).toBe('0 fichier contrôlé (0 o). Aucun problème.');
    await click(byId('integrity-check'));
    expect(byId('tools-error')!.textContent).toBe('Un outil est déjà en cours');
    // The new start forgot the old result.
    expect(byId('integrity-summary')).toBeNull();
    await done('integrity_check', { error: 'Choisissez d\u2019abord' });
    expect(root.querySelector('[data-testid="card-integrity"] .error')!.textContent).toBe('Choisissez d\u2019abord');
  });

  // The Backup banner's check, started by the view once shown: a refusal reads as that of its button.
  it('shows the refusal of a check that another view asked it to start', async () => {
    fakeCore({
      tool_start: () => {
        throw new Error('Un outil est déjà en cours');
      },
    });
    await mountInFrame(<ToolsView startOnShow="integrity_check" />, root);
    expect(core.argsOf('tool_start')).toEqual([{ name: 'integrity_check', args: null }]);
    expect(byId('tools-error')!.textContent).toBe('Un outil est déjà en cours');
  });

  // A check stopped after 1,849 of 60,000 files answers what it read: the card says it stopped and how
  // far it got, never that the backup has no problem, keeps the repairs of what was found, and offers a
  // new check.
  it('says a stopped check stopped, how many files of how many it read, and offers a new check', async () => {
    fakeCore();
    await show();
    const stopped = { bytes: 1_400_000, filesChecked: 1849, issues: [], reached: 1849, stopped: true, total: 60000 };
    await done('integrity_check', { result: stopped });
    expect(byId('integrity-summary')).toBeNull();
    expect(root.textContent).not.toContain('Aucun problème');
    expect(byId('integrity-stopped')!.textContent).toBe(
      'Vérification arrêtée avant la fin : 1\u202f849 fichiers lus sur 60\u202f000. Relancez la vérification pour contrôler toute la sauvegarde. Relancer la vérification',
    );
    expect(byId('integrity-stopped')!.classList.contains('good')).toBe(false);
    core.calls.length = 0;
    await click(byId('integrity-check-again'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'integrity_check', args: null }]);
    expect(byId('integrity-stopped')).toBeNull();

    // In English, with the problems found so far still offered for repair.
    setLanguage('en', 'en-US');
    const issues = [issue('truncated', '2015/07/a.jpg', 'too short')];
    await done('integrity_check', { result: { ...stopped, issues } });
    expect(root.textContent).not.toContain('No problems');
    expect(byId('integrity-stopped')!.textContent).toBe(
      'Check stopped before the end: 1,849 of 60,000 files read. The problems below are those of the files already read. Run the check again to check the whole backup. Check again',
    );
    expect(byId('repair-quarantine')).not.toBeNull();

    // Stopped while the backup was listed: the files listed so far are no total.
    await done('integrity_check', { result: { ...stopped, issues, listingStopped: true, reached: 0, total: 900 } });
    expect(byId('integrity-stopped')!.textContent).toBe(
      'Check stopped before the end, while listing the files: 0 files read out of 900 listed before the stop. The problems below are those of the files already read. Run the check again to check the whole backup. Check again',
    );
    setLanguage('fr', 'fr-FR');
    await done('integrity_check', { result: { ...stopped, issues: [], listingStopped: true, reached: 1, total: 1 } });
    expect(byId('integrity-stopped')!.textContent).toBe(
      "Vérification arrêtée avant la fin, pendant la liste des fichiers : 1 fichier lu sur 1 listé avant l'arrêt. Relancez la vérification pour contrôler toute la sauvegarde. Relancer la vérification",
    );

    // A whole check is as ever.
    await done('integrity_check', { result: { bytes: 0, filesChecked: 3, issues: [] } });
    expect(byId('integrity-stopped')).toBeNull();
    expect(byId('integrity-summary')!.textContent).toBe('3 fichiers contrôlés (0 o). Aucun problème.');
  });

  it('reveals a file by the backup folder read afresh', async () => {
    fakeCore();
    await show();
    await done('integrity_check', { result: { bytes: 1, filesChecked: 1, issues: [issue('empty', '2024/01/b.jpg')] } });
    await click(root.querySelector('.issue-row .link'));
    expect(core.argsOf('reveal_path')).toEqual([{ path: '/media/backup/2024/01/b.jpg' }]);
    expect(absolutePath('C:\\b\\', '2024/01/x.jpg', '\\')).toBe('C:\\b\\2024\\01\\x.jpg');
  });

  it('says why a file cannot be revealed when the settings cannot be read, and reveals it once they read', async () => {
    fakeCore();
    await show();
    await done('integrity_check', { result: { bytes: 1, filesChecked: 1, issues: [issue('empty', '2024/01/b.jpg')] } });
    const why = 'Impossible de lire les réglages : Too many open files (os error 24)';
    core.handlers.settings_get = () => {
      throw new Error(why);
    };
    await click(root.querySelector('.issue-row .link'));
    expect(byId('tools-error')!.textContent).toBe(why);
    expect(core.argsOf('reveal_path')).toEqual([]);

    core.handlers.settings_get = () => ({ downloadDir: '/media/backup/' });
    await click(root.querySelector('.issue-row .link'));
    expect(byId('tools-error')).toBeNull();
    expect(core.argsOf('reveal_path')).toEqual([{ path: '/media/backup/2024/01/b.jpg' }]);
  });

  it('disables every start button while a tool runs', async () => {
    fakeCore();
    await show();
    await done('integrity_check', { result: { bytes: 1, filesChecked: 1, issues: [issue('part', 'a.part')] } });
    await progress({ name: 'integrity_apply', running: true, total: 1 }, ['12:00:00 ligne']);
    for (const id of ['integrity-check', 'repair-part', 'thumbs-create', 'index-add', 'index-reset'])
      expect((byId(id) as HTMLButtonElement).disabled).toBe(true);
    expect(root.querySelector('.log-panel')).not.toBeNull();
  });
});

// The other tools' answers after a stop: each line says the run stopped and how far it got, in the
// warning colour, in both languages; a whole run's line is unchanged.
describe('stopped runs of the other tools', () => {
  const cases: { name: string; id: string; result: Record<string, unknown>; fr: string; en: string }[] = [
    {
      name: 'integrity_apply',
      id: 'integrity-applied',
      result: { fixed: 2, reached: 3, stopped: true, total: 10 },
      fr: "Réparation arrêtée avant la fin : 3 problèmes traités sur 10, 2 fichiers réparés. Relancez « Vérifier » pour voir l'état à jour.",
      en: 'Repair stopped before the end: 3 problems handled out of 10, 2 files repaired. Run “Check” again to see the updated state.',
    },
    {
      name: 'thumbs_missing',
      id: 'thumbs-made',
      result: { created: 10, failed: 2, failures: [], files: 500, reached: 12, stopped: true, total: 40 },
      fr: 'Création arrêtée avant la fin : 12 vignettes manquantes traitées sur 40 (10 créées, 2 échecs).',
      en: 'Creation stopped before the end: 12 missing thumbnails handled out of 40 (10 created, 2 failed).',
    },
    {
      name: 'thumbs_missing',
      id: 'thumbs-made',
      result: { created: 0, failed: 0, files: 0, listingStopped: true, reached: 0, stopped: true, total: 0 },
      fr: 'Création arrêtée avant la fin, pendant la liste des fichiers (0 vignette créée, 0 échec).',
      en: 'Creation stopped before the end, while listing the files (0 thumbnails created, 0 failed).',
    },
    {
      name: 'index_existing',
      id: 'index-added',
      result: { added: 3, failed: 0, files: 40, reached: 5, stopped: true, total: 40 },
      fr: "Ajout arrêté avant la fin : 5 fichiers lus sur 40, 3 photos ajoutées à l'index.",
      en: 'Adding stopped before the end: 5 files read out of 40, 3 photos added to the index.',
    },
    {
      name: 'index_existing',
      id: 'index-added',
      result: { added: 0, failed: 0, files: 0, listingStopped: true, reached: 0, stopped: true, total: 0 },
      fr: "Ajout arrêté avant la fin, pendant la liste des fichiers : 0 photo ajoutée à l'index.",
      en: 'Adding stopped before the end, while listing the files: 0 photos added to the index.',
    },
  ];
  for (const c of cases) {
    it(`${c.name}: ${c.fr}`, async () => {
      fakeCore();
      await show();
      await done(c.name, { result: c.result });
      expect(byId(c.id)!.textContent).toBe(c.fr);
      expect(byId(c.id)!.classList.contains('warn')).toBe(true);
      expect(byId(c.id)!.classList.contains('good')).toBe(false);
      setLanguage('en', 'en-US');
      await done(c.name, { result: { ...c.result } });
      expect(byId(c.id)!.textContent).toBe(c.en);
    });
  }
});

describe('thumbnails card', () => {
  it.each([
    [
      'fr',
      'fr-FR',
      'Crée les vignettes qui manquent, pour les photos et les vidéos. Recherche de FFmpeg…',
      "Crée les vignettes qui manquent pour les photos. Pour les vidéos, il faut FFmpeg, qui n'est pas installé.",
    ],
    [
      'en',
      'en-US',
      'Creates missing thumbnails for photos and videos. Looking for FFmpeg…',
      "Creates missing thumbnails for photos. Videos need FFmpeg, which isn't installed.",
    ],
  ] as const)('says that FFmpeg is still looked for, never missing, and asks again until it is known (%s)', async (lang, locale, looking, absent) => {
    setLanguage(lang, locale);
    let asked = 0;
    fakeCore({ ffmpeg_available: () => (++asked < 3 ? null : false), thumbs_missing_count: () => ({ files: 1, photos: 0, videos: 1 }) });
    vi.useFakeTimers();
    try {
      await drawInFrame(<ToolsView />, root);
      await flushFakeClock();
      expect(byId('thumbs-ffmpeg')!.textContent).toBe(looking);
      expect(byId('ffmpeg-install')).toBeNull();
      expect(core.argsOf('ffmpeg_available').length).toBe(1);
      await advanceFakeClock(FFMPEG_ASK_AGAIN_MS);
      expect(core.argsOf('ffmpeg_available').length).toBe(2);
      expect(byId('thumbs-ffmpeg')!.textContent).toBe(looking);
      await advanceFakeClock(FFMPEG_ASK_AGAIN_MS);
      expect(core.argsOf('ffmpeg_available').length).toBe(3);
      expect(byId('thumbs-ffmpeg')!.textContent).toBe(absent);
      expect(byId('ffmpeg-install')).not.toBeNull();
      // Known: not asked again.
      await advanceFakeClock(3 * FFMPEG_ASK_AGAIN_MS);
      expect(core.argsOf('ffmpeg_available').length).toBe(3);
    } finally {
      vi.useRealTimers();
    }
  });

  it('tells whether FFmpeg is there and counts again after the tool', async () => {
    let count = { files: 10, photos: 2, videos: 1 };
    fakeCore({ ffmpeg_available: () => false, thumbs_missing_count: () => count });
    await show();
    expect(byId('thumbs-ffmpeg')!.textContent).toBe(
      "Crée les vignettes qui manquent pour les photos. Pour les vidéos, il faut FFmpeg, qui n'est pas installé.",
    );
    expect(byId('thumbs-count')!.textContent).toBe(
      'Vignettes manquantes : 2 photos et 1 vidéo, sur 10 fichiers. Les vidéos attendront FFmpeg.',
    );
    expect(byId('ffmpeg-install')).not.toBeNull();
    await click(byId('thumbs-create'));
    count = { files: 10, photos: 0, videos: 0 };
    await done('thumbs_missing', { result: { created: 3, failed: 0, files: 10 } });
    expect(byId('thumbs-made')!.textContent).toBe('3 vignettes créées sur 10 fichiers, 0 échec.');
    expect(byId('thumbs-count')!.textContent).toBe('Toutes les vignettes sont là (10 fichiers).');
    expect((byId('thumbs-create') as HTMLButtonElement).disabled).toBe(true);
    expect(core.argsOf('thumbs_missing_count').length).toBe(2);
  });

  it('counts again once copies were set aside, and the banner reads its counts again', async () => {
    let count = { files: 44, photos: 3, videos: 0 };
    let scans = 0;
    fakeCore({
      thumbs_missing_count: () => count,
      settings_get: () => ({ downloadDir: '/media/backup/', lastIntegrityAt: '' }),
      coverage_scan: () => {
        scans++;
        return { months: { '2024-01': { photos: count.files, videos: 0, bytes: 1 } }, unknownCount: 0, unknownBytes: 0, marks: {} };
      },
    });
    await mountInFrame(<BackupSection sub="tools" />, root);
    expect(byId('thumbs-count')!.textContent).toBe('Vignettes manquantes : 3 photos et 0 vidéo, sur 44 fichiers.');
    const scansBefore = scans;
    const group = { name: 'a.jpg', identical: true, reclaimable: 3, keep: 0, files: [{ path: '2024/01/a.jpg', width: 4, height: 3, size: 3 }] };
    await click(byId('dup-find'));
    await done('duplicates_find', { result: { groups: [group, { ...group, name: 'b.jpg' }] } });
    await click(byId('dup-resolve-all'));
    count = { files: 42, photos: 3, videos: 0 };
    await done('duplicates_resolve', { result: { moved: 2, bytes: 6, relocated: 0, handled: 2 } });
    expect(byId('thumbs-count')!.textContent).toBe('Vignettes manquantes : 3 photos et 0 vidéo, sur 42 fichiers.');
    expect(scans).toBeGreaterThan(scansBefore);
  });

  it('shows a result with failures in the warning colour and names each failed file with its error', async () => {
    fakeCore();
    await show();
    expect(byId('thumbs-made')).toBeNull();
    await click(byId('thumbs-create'));
    const failures = [
      { path: '2023/07/broken.jpg', error: 'VipsJpeg: Premature end of JPEG file' },
      { path: '2023/08/clip.mp4', error: 'FFmpeg n\'a pas pu lire /media/backup/2023/08/clip.mp4 (code de sortie 1)' },
    ];
    await done('thumbs_missing', { result: { created: 0, failed: 4, files: 39, failures } });
    const made = byId('thumbs-made')!;
    expect(made.textContent).toBe('0 vignette créée sur 39 fichiers, 4 échecs.');
    expect(made.classList.contains('warn')).toBe(true);
    expect(made.classList.contains('good')).toBe(false);
    const list = byId('thumbs-failures')!;
    const rows = [...list.querySelectorAll('.issue-row')].map((r) => r.textContent);
    expect(rows).toEqual([
      '2023/07/broken.jpgVipsJpeg: Premature end of JPEG file',
      "2023/08/clip.mp4FFmpeg n'a pas pu lire /media/backup/2023/08/clip.mp4 (code de sortie 1)",
      '… et 2 autres',
    ]);
    // A name shows the file in its folder.
    await click(list.querySelector('.link'));
    expect(core.argsOf('reveal_path')).toEqual([{ path: '/media/backup/2023/07/broken.jpg' }]);

    // Without failures the line keeps the good colour and lists nothing.
    await click(byId('thumbs-create'));
    await done('thumbs_missing', { result: { created: 2, failed: 0, files: 39, failures: [] } });
    expect(byId('thumbs-made')!.classList.contains('good')).toBe(true);
    expect(byId('thumbs-failures')).toBeNull();
  });

  it('points to the log when the result names no failed file', async () => {
    fakeCore();
    await show();
    setLanguage('en', 'en-US');
    await done('thumbs_missing', { result: { created: 0, failed: 1, files: 39 } });
    expect(byId('thumbs-made')!.classList.contains('warn')).toBe(true);
    expect(byId('thumbs-failures')!.textContent).toBe(
      'These files may be damaged: click a name to show it in its folder, or run “Check” above.' +
        'The failed files are named in the log at the bottom of the page.',
    );
  });

  it('shows why the count cannot be made instead of counting for ever', async () => {
    const missing = 'Dossier de sauvegarde introuvable : /media/usb/Photos (disque débranché ?)';
    let plugged = false;
    fakeCore({
      thumbs_missing_count: () => {
        if (!plugged) throw new Error(missing);
        return { files: 4, photos: 0, videos: 0 };
      },
    });
    await show();
    expect(byId('thumbs-count')!.textContent).toBe(missing);
    expect(byId('thumbs-count')!.classList.contains('error')).toBe(true);
    // The drive is back: the next count replaces the refusal.
    plugged = true;
    await done('thumbs_missing', { result: { created: 0, failed: 0, files: 4 } });
    expect(byId('thumbs-count')!.textContent).toBe('Toutes les vignettes sont là (4 fichiers).');
    expect(byId('thumbs-count')!.classList.contains('error')).toBe(false);
  });

  it("shows FFmpeg's failed installation beside its button, which tries again", async () => {
    fakeCore({ ffmpeg_available: () => false });
    await show();
    expect(byId('ffmpeg-install')!.textContent).toBe('Installer FFmpeg (vignettes vidéo)');
    await click(byId('ffmpeg-install'));
    await progress({ name: 'ffmpeg_install', running: true, status: 'Téléchargement de FFmpeg…', total: 100 });
    const failed = 'Téléchargement de FFmpeg impossible : Could not resolve host: velmora.example';
    await progress({ name: 'ffmpeg_install', running: false });
    await done('ffmpeg_install', { error: failed });
    expect(byId('tools-error')).toBeNull();
    const shown = byId('card-thumbs')!.querySelector('[data-testid="ffmpeg-error"]')!;
    expect(shown.textContent).toBe(failed);
    // Right under the row of its button.
    expect(shown.previousElementSibling!.querySelector('[data-testid="ffmpeg-install"]')).not.toBeNull();
    expect(byId('ffmpeg-install')!.textContent).toBe("Réessayer l'installation de FFmpeg");

    await click(byId('ffmpeg-install'));
    expect(core.argsOf('tool_start')).toEqual([
      { name: 'ffmpeg_install', args: null },
      { name: 'ffmpeg_install', args: null },
    ]);
    expect(byId('ffmpeg-error')).toBeNull();
    expect(byId('ffmpeg-install')!.textContent).toBe('Installer FFmpeg (vignettes vidéo)');
  });

  it.each([
    ['fr', 'Téléchargement annulé', 'Installation de FFmpeg annulée.', 'Installer FFmpeg (vignettes vidéo)'],
    ['en', 'Download cancelled', 'FFmpeg installation cancelled.', 'Install FFmpeg (video thumbnails)'],
  ])("reads FFmpeg's installation cancelled by the user as a cancel, the card as before it (%s)", async (lang, said, note, offer) => {
    setLanguage(lang as 'fr' | 'en', lang === 'fr' ? 'fr-FR' : 'en-US');
    fakeCore({ ffmpeg_available: () => false, tool_stop: () => null });
    await show();
    await click(byId('ffmpeg-install'));
    await progress({ name: 'ffmpeg_install', running: true, status: 'Téléchargement de FFmpeg…', done: 40, total: 100 });
    await act(() => {
      byId('tool-stop')!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }));
    });
    await settle();
    expect(core.argsOf('tool_stop')).toHaveLength(1);
    await progress({ name: 'ffmpeg_install', running: false, done: 40, total: 100 });
    await done('ffmpeg_install', { error: said });
    const card = byId('card-thumbs')!;
    expect(card.querySelector('.error')).toBeNull();
    expect(byId('ffmpeg-cancelled')!.textContent).toBe(note);
    expect(byId('ffmpeg-install')!.textContent).toBe(offer);
    // No bar stopped half way: nothing of the cancelled run is left in the card.
    expect(card.querySelector('.tool-progress')).toBeNull();
  });

  it("shows a refused FFmpeg installation in its card, in English", async () => {
    setLanguage('en', 'en-US');
    fakeCore({
      ffmpeg_available: () => false,
      tool_start: () => {
        throw new Error('A tool is already running');
      },
    });
    await show();
    await click(byId('ffmpeg-install'));
    expect(byId('tools-error')).toBeNull();
    expect(byId('ffmpeg-error')!.textContent).toBe('A tool is already running');
    expect(byId('ffmpeg-install')!.textContent).toBe('Try installing FFmpeg again');
    core.handlers.tool_start = () => null;
    await click(byId('ffmpeg-install'));
    expect(byId('ffmpeg-error')).toBeNull();
  });

  it('with FFmpeg installed offers no installation', async () => {
    fakeCore();
    await show();
    expect(byId('thumbs-ffmpeg')!.textContent).toBe(
      'Crée les vignettes qui manquent, pour les photos et les vidéos (FFmpeg est installé).',
    );
    expect(byId('ffmpeg-install')).toBeNull();
  });
});

describe('index card', () => {
  it('resets after a yes, shows the answer and starts the indexing', async () => {
    fakeCore({ reset_index: () => 'Index remis à zéro.' });
    answerConfirm(true);
    await show();
    await click(byId('index-reset'));
    expect(core.argsOf('reset_index').length).toBe(1);
    expect(core.argsOf('tool_start')).toEqual([{ name: 'index_existing', args: null }]);
    expect(root.querySelector('[data-testid="card-index"]')!.textContent).toContain('Index remis à zéro.');
  });

  it('a core without the reset answers not found: the text at the top and nothing started', async () => {
    fakeCore();
    answerConfirm(true);
    await show();
    await click(byId('index-reset'));
    expect(byId('tools-error')!.textContent).toBe('Command reset_index not found');
    expect(core.argsOf('tool_start')).toEqual([]);
  });

  it('a no to the question sends nothing', async () => {
    fakeCore();
    answerConfirm(false);
    await show();
    await click(byId('index-reset'));
    expect(core.argsOf('reset_index')).toEqual([]);
  });
});

describe('duplicates card', () => {
  const file = (path: string, size: number, width = 4000, height = 3000) => ({
    dated: !path.startsWith('unknown'),
    hash: `h:${path}`,
    height,
    path,
    size,
    width,
  });
  const groups = [
    { files: [file('2021/07/a.jpg', 3_100_000), file('2021/07/a (1).jpg', 3_000_000)], identical: false, keep: 0, name: 'a.jpg', reclaimable: 3_000_000 },
    { files: [file('2021/08/v.mp4', 2000, 0, 0), file('unknown/v.mp4', 2000, 0, 0)], identical: true, keep: 0, name: 'v.mp4', reclaimable: 2000 },
  ];

  it('lists the groups, sends the checked copies, and drops the groups it resolved', async () => {
    fakeCore({ open_path: () => null });
    await show();
    await click(byId('dup-find'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'duplicates_find', args: null }]);
    await done('duplicates_find', { result: { groups } });
    expect(byId('dup-summary')!.textContent).toBe(
      '2 groupes, 2,9 Mo récupérables, dont 1 copie strictement identique.',
    );
    const rows = root.querySelectorAll('[data-testid="dup-group"]');
    expect(rows.length).toBe(2);
    expect(rows[1].textContent).toContain('vidéo');
    expect(rows[0].textContent).toContain('4000×3000');
    expect(byId('dup-resolve-exact')!.textContent).toBe('Écarter 1 copie exacte');

    // Choose the second copy of the first group, then set everything aside.
    await click(rows[0].querySelectorAll('[data-testid="dup-choice"]')[1]);
    core.calls.length = 0;
    await click(byId('dup-resolve-all'));
    const sent = core.argsOf('tool_start')[0] as { name: string; args: { groups: { files: unknown[]; keep: number }[] } };
    expect(sent.name).toBe('duplicates_resolve');
    expect(sent.args.groups.map((g) => g.keep)).toEqual([1, 0]);
    expect(sent.args.groups[0].files).toEqual(groups[0].files);

    await done('duplicates_resolve', { result: { bytes: 3_002_000, handled: 2, moved: 2, relocated: 1 } });
    expect(byId('dup-resolved')!.textContent).toBe(
      "2 copies déplacées dans _doublons (2,9 Mo), 1 copie gardée remise à sa place datée. Relancez la recherche pour voir l'état à jour.",
    );
    // The resolved groups are no longer offered with their old paths, and the card says they were
    // all handled, not that none was found.
    expect(root.querySelectorAll('[data-testid="dup-group"]').length).toBe(0);
    expect(byId('dup-resolve-all')).toBeNull();
    expect(byId('dup-summary')!.textContent).toBe('Tous les groupes ont été traités.');

    // A new search leaves the last moves' line, which asked for it, behind.
    await click(byId('dup-find'));
    expect(byId('dup-resolved')).toBeNull();
    await done('duplicates_find', { result: { groups: [] } });
    expect(byId('dup-summary')!.textContent).toBe('Aucun doublon trouvé.');
    expect(byId('dup-resolved')).toBeNull();
  });

  it('keeps the groups that a stopped run did not reach', async () => {
    fakeCore();
    await show();
    await done('duplicates_find', { result: { groups } });
    await click(byId('dup-resolve-all'));
    // Stopped after the first group: the second one is still offered, and can be sent again.
    await done('duplicates_resolve', { result: { bytes: 3_000_000, handled: 1, moved: 1, relocated: 0 } });
    const left = root.querySelectorAll('[data-testid="dup-group"]');
    expect(left.length).toBe(1);
    expect(left[0].textContent).toContain('v.mp4');
    expect(byId('dup-summary')!.textContent).toBe(
      '1 groupe, 2 Ko récupérables, dont 1 copie strictement identique.',
    );
    core.calls.length = 0;
    await click(byId('dup-resolve-all'));
    const sent = core.argsOf('tool_start')[0] as { args: { groups: { files: { path: string }[] }[] } };
    expect(sent.args.groups.map((g) => g.files[0].path)).toEqual(['2021/08/v.mp4']);
    // A run stopped before its first group leaves every group offered.
    await done('duplicates_resolve', { result: { bytes: 0, handled: 0, moved: 0, relocated: 0 } });
    expect(root.querySelectorAll('[data-testid="dup-group"]').length).toBe(1);
  });

  it('resolves one group alone and keeps the others; a refused start keeps them all', async () => {
    let refuse = false;
    fakeCore({
      tool_start: () => {
        if (refuse) throw new Error('Un outil est déjà en cours');
        return null;
      },
    });
    await show();
    await done('duplicates_find', { result: { groups } });
    refuse = true;
    await click(root.querySelectorAll('[data-testid="dup-resolve-one"]')[1]);
    expect(byId('tools-error')!.textContent).toBe('Un outil est déjà en cours');
    expect(root.querySelectorAll('[data-testid="dup-group"]').length).toBe(2);
    refuse = false;
    core.calls.length = 0;
    await click(root.querySelectorAll('[data-testid="dup-resolve-one"]')[1]);
    const sent = core.argsOf('tool_start')[0] as { args: { groups: { files: { path: string }[] }[] } };
    expect(sent.args.groups.map((g) => g.files[0].path)).toEqual(['2021/08/v.mp4']);
    await done('duplicates_resolve', { result: { bytes: 2000, moved: 1, relocated: 0 } });
    const left = root.querySelectorAll('[data-testid="dup-group"]');
    expect(left.length).toBe(1);
    expect(left[0].textContent).toContain('a.jpg');
    expect(byId('dup-summary')!.textContent).toBe(
      '1 groupe, 2,9 Mo récupérables, dont 0 copie strictement identique.',
    );
  });

  // A search stopped while it lists or compares answers the groups found so far, often none: the card
  // never takes that for a backup without duplicates.
  it('says a stopped search was stopped, never that there is no duplicate, and offers a new search', async () => {
    fakeCore();
    await show();
    await done('duplicates_find', { result: { groups: [], stopped: true } });
    expect(byId('dup-summary')).toBeNull();
    expect(root.textContent).not.toContain('Aucun doublon trouvé.');
    expect(byId('dup-stopped')!.textContent).toBe(
      'Recherche arrêtée avant la fin : 0 groupe trouvé jusque-là. Relancez la recherche pour comparer les autres fichiers. Relancer la recherche',
    );
    expect(byId('dup-stopped')!.classList.contains('good')).toBe(false);
    core.calls.length = 0;
    await click(byId('dup-find-again'));
    expect(core.argsOf('tool_start')).toEqual([{ name: 'duplicates_find', args: null }]);
    expect(byId('dup-stopped')).toBeNull();

    // The groups found so far are offered as ever, under the same warning, in English too.
    setLanguage('en', 'en-US');
    await done('duplicates_find', { result: { groups, stopped: true } });
    expect(byId('dup-stopped')!.textContent).toBe(
      'Search stopped before the end: 2 groups found so far. Run the search again to compare the other files. Search again',
    );
    expect(root.querySelectorAll('[data-testid="dup-group"]').length).toBe(2);
    expect(byId('dup-summary')!.textContent).toBe('2 groups, 2.9 MB recoverable, including 1 exact copy.');
    await click(byId('dup-resolve-all'));
    await done('duplicates_resolve', { result: { bytes: 3_002_000, handled: 2, moved: 2, relocated: 0 } });
    expect(byId('dup-summary')!.textContent).toBe('Every group has been handled.');
    expect(byId('dup-stopped')).not.toBeNull();

    // A whole search says nothing of a stop.
    await click(byId('dup-find'));
    await done('duplicates_find', { result: { groups: [] } });
    expect(byId('dup-stopped')).toBeNull();
    expect(byId('dup-summary')!.textContent).toBe('No duplicates found.');
  });

  // A search stopped during a whole-file comparison leaves that group neither exact copies nor known
  // to differ: it is labelled as not compared, in the legend too, and never set aside as an exact copy.
  it('labels a group whose comparison the stop cut as not compared, in the legend too', async () => {
    fakeCore();
    await show();
    const cut = {
      files: [file('2015/07/IMG_04350.jpg', 811, 0, 0), file('2015/07/IMG_04350 (1).jpg', 811, 0, 0)],
      identical: false,
      keep: 0,
      name: 'IMG_04350.jpg',
      reclaimable: 811,
      uncompared: true,
    };
    await done('duplicates_find', { result: { groups: [cut, ...groups], stopped: true } });
    const rows = root.querySelectorAll('[data-testid="dup-group"]');
    expect(rows[0].querySelector('.secondary')!.textContent).toBe('comparaison non terminée · 811 o');
    expect(rows[1].querySelector('.secondary')!.textContent).toBe('versions différentes · 2,9 Mo');
    expect(rows[2].querySelector('.secondary')!.textContent).toBe('copies exactes · 2 Ko');
    expect(byId('dup-legend')!.textContent).toContain(
      "« Comparaison non terminée » : la recherche a été arrêtée avant d'avoir comparé ces fichiers en entier ; ils ne comptent pas parmi les copies exactes. Relancez la recherche pour les comparer.",
    );
    await click(byId('dup-resolve-exact'));
    const sent = core.argsOf('tool_start')[0] as { args: { groups: { files: { path: string }[] }[] } };
    expect(sent.args.groups.map((g) => g.files[0].path)).toEqual(['2021/08/v.mp4']);

    setLanguage('en', 'en-US');
    await done('duplicates_find', { result: { groups: [cut], stopped: true } });
    expect(root.querySelector('[data-testid="dup-group"] .secondary')!.textContent).toBe('not compared · 811 B');
    expect(byId('dup-legend')!.textContent).toContain(
      '“Not compared”: the search was stopped before it compared these files in full; they are not counted as exact copies. Run the search again to compare them.',
    );
    // Without such a group the legend is as ever.
    await done('duplicates_find', { result: { groups } });
    expect(byId('dup-legend')!.textContent).not.toContain('Not compared');
  });

  // The copies the set-aside left because they were no longer the files the search saw.
  it.each([
    [
      'fr',
      1,
      "1 copie déplacée dans _doublons (2,9 Mo). Relancez la recherche pour voir l'état à jour. 1 fichier laissé tel quel : ce n'est plus celui que la recherche a vu.",
    ],
    [
      'fr',
      2,
      "1 copie déplacée dans _doublons (2,9 Mo). Relancez la recherche pour voir l'état à jour. 2 fichiers laissés tels quels : ce ne sont plus ceux que la recherche a vus.",
    ],
    [
      'en',
      1,
      '1 copy moved to _doublons (2.9 MB). Run the search again to see the updated state. 1 file left alone: it is no longer the one the search saw.',
    ],
    [
      'en',
      2,
      '1 copy moved to _doublons (2.9 MB). Run the search again to see the updated state. 2 files left alone: they are no longer the ones the search saw.',
    ],
  ] as const)('says the copies a set-aside skipped (%s, %i)', async (lang, skipped, text) => {
    fakeCore();
    setLanguage(lang, lang === 'en' ? 'en-US' : 'fr-FR');
    await show();
    await done('duplicates_find', { result: { groups } });
    await click(byId('dup-resolve-all'));
    await done('duplicates_resolve', { result: { bytes: 3_000_000, handled: 2, moved: 1, relocated: 0, skipped } });
    expect(byId('dup-resolved')!.textContent).toBe(text);
  });

  it('says a stopped set-aside stopped, how many groups of how many it handled', async () => {
    fakeCore();
    await show();
    await done('duplicates_find', { result: { groups } });
    await click(byId('dup-resolve-all'));
    await done('duplicates_resolve', {
      result: { bytes: 3_000_000, handled: 1, moved: 1, reached: 1, relocated: 0, stopped: true, total: 2 },
    });
    expect(byId('dup-resolved')!.textContent).toBe(
      "Arrêté avant la fin : 1 groupe traité sur 2 ; les autres restent proposés. 1 copie déplacée dans _doublons (2,9 Mo). Relancez la recherche pour voir l'état à jour.",
    );
    expect(byId('dup-resolved')!.classList.contains('warn')).toBe(true);
    setLanguage('en', 'en-US');
    await click(byId('dup-resolve-all'));
    await done('duplicates_resolve', {
      result: { bytes: 0, handled: 0, moved: 0, reached: 0, relocated: 0, stopped: true, total: 1 },
    });
    expect(byId('dup-resolved')!.textContent).toBe(
      'Stopped before the end: 0 groups handled out of 1; the others are still offered. 0 copies moved to _doublons (0 B). Run the search again to see the updated state.',
    );
  });

  it('says when there is no duplicate, and lists at most 150 groups', async () => {
    fakeCore();
    setLanguage('en', 'en-US');
    await show();
    await done('duplicates_find', { result: { groups: [] } });
    expect(byId('dup-summary')!.textContent).toBe('No duplicates found.');
    const many = Array.from({ length: 160 }, (_, i) => ({ ...groups[0], name: `${i}.jpg` }));
    await click(byId('dup-find'));
    await done('duplicates_find', { result: { groups: many } });
    expect(root.querySelectorAll('[data-testid="dup-group"]').length).toBe(150);
    expect(root.querySelector('.dup-list')!.lastElementChild!.textContent).toBe(
      '… and 10 more groups (handled by “Set aside all duplicates”).',
    );
  });
});

// Every result of every card at once, in English: no text keeps the French space before its colon
// or semicolon, nor the French quotes.
it('writes its English texts with English punctuation', async () => {
  fakeCore({ ffmpeg_available: () => false });
  setLanguage('en', 'en-US');
  await show();
  const kinds = ['truncated', 'empty', 'part', 'mismatch', 'thumb', 'other'];
  const issues = [
    ...kinds.map((k) => issue(k, `2024/01/${k}.jpg`, 'too short')),
    ...Array.from({ length: 201 }, (_, i) => issue('truncated', `2024/02/${i}.jpg`, 'too short')),
  ];
  await done('integrity_check', { result: { bytes: 2048, filesChecked: 300, issues } });
  await done('integrity_apply', { result: { fixed: 2 } });
  const file = (path: string, width: number) => ({ dated: true, hash: path, height: width, path, size: 9, width });
  const groups = Array.from({ length: 152 }, (_, i) => ({
    files: [file(`2021/07/${i}.jpg`, 40), file(`2021/07/${i} (1).mp4`, 0)],
    identical: i % 2 === 0,
    keep: 0,
    name: `${i}.jpg`,
    reclaimable: 9,
  }));
  await done('duplicates_find', { result: { groups } });
  await done('duplicates_resolve', { result: { bytes: 9, moved: 1, relocated: 1 } });
  await done('thumbs_missing', { result: { created: 1, failed: 3, files: 4, failures: [{ path: '2024/01/x.jpg', error: 'bad' }] } });
  await done('ffmpeg_install', { result: { path: '/opt/ffmpeg' } });
  await done('index_existing', { result: { added: 1, files: 4 } });
  await progress({ name: 'index_existing', running: true, total: 4, done: 1, status: 'Indexing' }, ['a log line']);

  expect(root.querySelector('[data-kind="other"] summary')!.textContent).toBe('other: 1');
  expect(byId('dup-resolved')).not.toBeNull();
  expect(byId('thumbs-failures')).not.toBeNull();
  const texts = root.textContent!;
  expect(texts).toContain('Missing thumbnails:');
  expect(texts.match(/.{0,30}(\s[:;!?]|[«»]).{0,10}/g) ?? []).toEqual([]);
});

describe('with the backup folder unplugged', () => {
  const starters = ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'];
  const disabled = (id: string) => (byId(id) as HTMLButtonElement).disabled;

  async function showSection(
    folderMissing: boolean,
    navigate = vi.fn<(section: string, sub?: string) => void>(),
    extra: Record<string, Handler> = {},
  ) {
    fakeCore({
      settings_get: () => ({ downloadDir: '/media/usb/Photos', lastIntegrityAt: '' }),
      coverage_scan: () => ({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing }),
      ffmpeg_available: () => false,
      ...extra,
    });
    await mountInFrame(<BackupSection sub="tools" />, root, { navigate });
    await settle();
    return navigate;
  }

  it('disables the tools that work on the folder; the banner chooses another folder, saves it and shows the section anew', async () => {
    let answer: string | null = null;
    const navigate = await showSection(true, undefined, {
      'plugin:dialog|open': () => answer,
      settings_update: (args) => ({ downloadDir: (args.patch as { downloadDir: string }).downloadDir }),
    });
    expect(root.querySelector('.hero-title')!.textContent).toBe('Dossier de sauvegarde introuvable');
    expect(starters.filter(disabled)).toEqual(starters);
    // Installing FFmpeg does not need the backup folder.
    expect(disabled('ffmpeg-install')).toBe(false);
    const action = root.querySelector('.hero-actions button') as HTMLButtonElement;
    expect(action.textContent).toBe('Choisir un autre dossier');

    // Cancelled: nothing saved, nothing else shown.
    await click(action);
    expect(core.argsOf('plugin:dialog|open')).toEqual([{ directory: true, multiple: false, defaultPath: '/media/usb/Photos' }]);
    expect(core.argsOf('settings_update')).toEqual([]);
    expect(navigate).not.toHaveBeenCalled();

    answer = '/media/usb2/Photos';
    await click(action);
    expect(core.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/usb2/Photos' } }]);
    expect(navigate).toHaveBeenCalledWith('backup', 'tools');
    expect(navigate).not.toHaveBeenCalledWith('import', 'takeout');
    expect(core.argsOf('tool_start')).toEqual([]);
  });

  it('shows a refused folder under the banner', async () => {
    const navigate = await showSection(true, undefined, {
      'plugin:dialog|open': () => '/proc',
      settings_update: () => {
        throw new Error('Dossier refusé : /proc');
      },
    });
    await click(root.querySelector('.hero-actions button'));
    expect(byId('backup-choose-error')!.textContent).toBe('Dossier refusé : /proc');
    expect(navigate).not.toHaveBeenCalled();
  });

  it('leaves them enabled, and the banner checking, once the folder is there', async () => {
    const navigateToStart = vi.fn<(section: string, sub: string, tool: string) => void>();
    fakeCore({
      settings_get: () => ({ downloadDir: '/media/usb/Photos', lastIntegrityAt: '' }),
      coverage_scan: () => ({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: false }),
    });
    await mountInFrame(<BackupSection sub="tools" />, root, { navigateToStart });
    expect(starters.filter(disabled)).toEqual([]);
    const action = root.querySelector('.hero-actions button') as HTMLButtonElement;
    expect(action.textContent).toBe('Vérifier ma sauvegarde');
    await click(action);
    // The tools view that the frame shows next starts the check, once it listens.
    expect(navigateToStart).toHaveBeenCalledWith('backup', 'tools', 'integrity_check');
    expect(core.argsOf('tool_start')).toEqual([]);
  });
});

describe('before the folder is known', () => {
  const starters = ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'];
  const disabled = (id: string) => (byId(id) as HTMLButtonElement).disabled;

  // The section's settings and coverage answer only when the test lets them: until then every start
  // that works on the folder waits, disabled, whatever the folder turns out to be.
  it.each([
    ['no folder', '', false, starters],
    ['an unplugged folder', '/media/usb/Photos', true, starters],
    ['a readable folder', '/media/usb/Photos', false, []],
  ])('keeps the starts disabled until both answered: %s', async (_, downloadDir, folderMissing, after) => {
    const gates: Array<() => void> = [];
    const held = <T,>(value: T) => () => new Promise<T>((resolve) => gates.push(() => resolve(value)));
    fakeCore({
      settings_get: held({ downloadDir, lastIntegrityAt: '' }),
      coverage_scan: held({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing }),
    });
    await mountInFrame(<BackupSection sub="tools" />, root);
    await settle();
    expect(gates.length).toBeGreaterThan(0);
    expect(starters.filter(disabled)).toEqual(starters);
    // The answers come one by one: while one is still on its way, nothing can be started.
    while (gates.length > 0) {
      gates.shift()!();
      await settle();
      if (gates.length > 0) expect(starters.filter(disabled)).toEqual(starters);
    }
    await settle();
    expect(starters.filter(disabled)).toEqual(after);
    expect(core.argsOf('tool_start')).toEqual([]);
  });
});

describe('a folder slow to answer', () => {
  const starters = ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'];
  const disabled = (id: string) => (byId(id) as HTMLButtonElement).disabled;
  const note = () => byId('tools-read-wait');

  beforeEach(() => {
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });

  // The settings and the section's coverage answer only when the test lets them (a network share gone
  // stale answers nothing): after a few seconds the view says, beside the disabled starts, that the
  // folder is still being read, in the interface's language; the words go when the answers come, and
  // do not come back. A folder that turns out not to be chosen is not being read once the settings
  // say so. On a fake clock, so that no slowness of the machine decides what is seen.
  it.each([
    ['fr', 'a readable folder', '/mnt/nas/Photos', false, true, []],
    ['en', 'a readable folder', '/mnt/nas/Photos', false, true, []],
    ['fr', 'an unplugged folder', '/mnt/nas/Photos', true, true, starters],
    ['en', 'no folder', '', false, false, starters],
  ] as const)(
    'says that the folder is still being read while its answers are held (%s, %s)',
    async (lang, _, downloadDir, folderMissing, saidAfterSettings, after) => {
      setLanguage(lang, lang === 'fr' ? 'fr-FR' : 'en-GB');
      const said = lang === 'fr' ? 'Dossier de sauvegarde toujours en cours de lecture…' : 'Still reading the backup folder…';
      const settingsGates: Array<() => void> = [];
      const coverageGates: Array<() => void> = [];
      const held =
        <T,>(gates: Array<() => void>, value: T) =>
        () =>
          new Promise<T>((resolve) => gates.push(() => resolve(value)));
      fakeCore({
        settings_get: held(settingsGates, { downloadDir, lastIntegrityAt: '' }),
        coverage_scan: held(coverageGates, { months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing }),
      });
      await drawInFrame(<BackupSection sub="tools" />, root);
      await flushFakeClock();
      expect(settingsGates.length).toBeGreaterThan(0);
      expect(coverageGates.length).toBeGreaterThan(0);
      expect(note()).toBeNull();
      await advanceFakeClock(LONG_WAIT_MS - 200);
      expect(note()).toBeNull();
      await advanceFakeClock(400);
      expect(note()?.textContent).toBe(said);
      expect(starters.filter(disabled)).toEqual(starters);
      // Beside the first start, in its row: nothing moves when the words come or go.
      expect(note()!.parentElement).toBe(byId('integrity-check')!.parentElement);
      // The settings answer; the coverage is still on its way.
      while (settingsGates.length > 0) settingsGates.shift()!();
      await flushFakeClock();
      await advanceFakeClock(LONG_WAIT_MS);
      expect(note()?.textContent ?? null).toBe(saidAfterSettings ? said : null);
      expect(starters.filter(disabled)).toEqual(starters);
      while (coverageGates.length > 0) coverageGates.shift()!();
      await flushFakeClock();
      expect(note()).toBeNull();
      expect(starters.filter(disabled)).toEqual(after);
      await advanceFakeClock(3 * LONG_WAIT_MS);
      expect(note()).toBeNull();
      expect(core.argsOf('tool_start')).toEqual([]);
    },
  );
});

describe('without a backup folder', () => {
  const starters = ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'];
  const disabled = (id: string) => (byId(id) as HTMLButtonElement).disabled;

  it('offers to choose it, disables the starts and counts once it is chosen', async () => {
    let folder = '';
    fakeCore({
      settings_get: () => ({ downloadDir: folder }),
      thumbs_missing_count: () => {
        if (folder === '') throw new Error("Choisissez d'abord un dossier de sauvegarde.");
        return { files: 44, photos: 1, videos: 0 };
      },
      ffmpeg_available: () => false,
      'plugin:dialog|open': () => '/media/photos',
      settings_update: (args) => {
        folder = (args.patch as { downloadDir: string }).downloadDir;
        return { downloadDir: folder };
      },
    });
    await show();
    expect(byId('no-backup-folder')!.textContent).toContain("Choisissez d'abord un dossier de sauvegarde.");
    expect(starters.filter(disabled)).toEqual(starters);
    // Installing FFmpeg does not need the backup folder.
    expect(disabled('ffmpeg-install')).toBe(false);
    expect(byId('thumbs-count')).toBeNull();
    // The count's refusal is not shown in red before any click.
    expect(root.querySelector('.error')).toBeNull();

    await click(byId('choose-backup-folder'));
    await settle();
    expect(byId('no-backup-folder')).toBeNull();
    expect(starters.filter(disabled)).toEqual([]);
    expect(byId('thumbs-count')!.textContent).toBe('Vignettes manquantes : 1 photo et 0 vidéo, sur 44 fichiers.');
  });
});
