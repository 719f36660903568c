// @vitest-environment happy-dom
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage, t } from '../../i18n/t';
import { installFakeCore, settle, type FakeCore, type Handler } from '../../test/fakeCore';
import { attachRoot, detachRoot, mountInFrame } from '../../test/mount';
import { PeopleView } from './PeopleView';
import { unreadSettingsRows } from '../../test/unreadSettings';

let root: HTMLElement;
let core: FakeCore;
let shown: string[][];
let names: (string | undefined)[];

const idle = { name: '', running: false, paused: false, done: 0, total: 0, status: '' };
const running = (over: Record<string, unknown> = {}) => ({ ...idle, name: 'faces', running: true, ...over });
const cover = (thumb: string) => ({ thumb, tw: 320, th: 240, b: [100, 50, 80, 60] });

const person = (id: string, name: string, photos: string[], hidden = false) => ({
  id,
  name,
  hidden,
  photos,
  faces: photos.length,
  cover: cover(`/b/vignettes/2021/07/${id}.jpg`),
});

function peopleAnswer() {
  return {
    analyzed: 12,
    faces: 20,
    people: [
      person('p1', '<img src=x onerror="window.__owned=1">Ana', ['2021/07/a.jpg', '2021/07/b.jpg', '2021/07/c.jpg']),
      person('c0', '', ['2021/07/d.jpg']),
      person('p2', 'Hidden Hugo', ['2021/07/e.jpg', '2021/07/f.jpg'], true),
    ],
  };
}

function fakeCore(extra: Record<string, Handler> = {}) {
  core = installFakeCore({
    settings_get: () => ({ downloadDir: '/b' }),
    faces_status: () => ({ analyzed: 12, progress: idle }),
    faces_people: peopleAnswer,
    faces_start: () => null,
    faces_pause: () => null,
    faces_stop: () => null,
    faces_rename: (a) => (String(a.id).startsWith('c') ? 'p3' : a.id),
    faces_hide: () => null,
    faces_merge: (a) => (a.ids as string[])[0],
    faces_clear: () => null,
    ...extra,
  });
}

const byId = (id: string) => root.querySelector(`[data-testid="${id}"]`) as HTMLElement | null;
const card = (id: string) => root.querySelector(`[data-testid="person-card"][data-id="${id}"]`) as HTMLElement | null;
const cardIds = () => [...root.querySelectorAll('[data-testid="person-card"]')].map((c) => (c as HTMLElement).dataset.id);
const inCard = (id: string, tid: string) => card(id)!.querySelector(`[data-testid="${tid}"]`) as HTMLElement;
const show = async () => {
  await mountInFrame(<PeopleView />, root, {
    showGalleryPaths: (paths, person) => {
      shown.push(paths);
      names.push(person);
    },
  });
  await settle();
};
const click = async (el: HTMLElement | null) => {
  expect(el).not.toBeNull();
  await act(() => el!.click());
  await settle();
};
const emit = async (name: string, payload: unknown) => {
  await act(() => core.emit(name, payload));
  await settle();
};
const field = () => byId('person-name-field') as HTMLInputElement;
const type = async (value: string) => {
  await act(() => {
    field().value = value;
    field().dispatchEvent(new Event('input', { bubbles: true }));
  });
};
const key = async (name: string) => {
  await act(() => {
    field().dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true }));
  });
  await settle();
};

beforeEach(() => {
  root = attachRoot();
  shown = [];
  names = [];
  localStorage.clear();
  setLanguage('fr', 'fr-FR');
  window.confirm = () => true;
});

afterEach(() => {
  detachRoot(root);
  vi.restoreAllMocks();
});

describe('people view: the analysis', () => {
  it('before any analysis: the intro, the start button and no people query', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 0, progress: idle }) });
    await show();
    expect(byId('faces-intro')!.textContent).toContain('Velmora cherche les visages');
    expect(byId('faces-start')!.textContent).toBe('Lancer la détection des visages');
    expect(core.argsOf('faces_people')).toHaveLength(0);
    expect(byId('faces-data')).toBeNull();
  });

  it('without a backup folder: no detection to refuse, the folder chosen right there, then the start', async () => {
    setLanguage('en', 'en-US');
    let settings: Record<string, unknown> = { downloadDir: '' };
    fakeCore({
      faces_status: () => ({ analyzed: 0, progress: idle }),
      settings_get: () => settings,
      settings_update: ({ patch }) => (settings = { ...settings, ...(patch as object) }),
      'plugin:dialog|open': () => '/media/usb/Photos',
    });
    await show();
    expect(byId('faces-start')).toBeNull();
    expect(byId('no-backup-folder')!.textContent).toBe('Choose a backup folder first.Choose the folder');
    await click(byId('choose-backup-folder'));
    expect(core.argsOf('settings_update')).toEqual([{ patch: { downloadDir: '/media/usb/Photos' } }]);
    expect(byId('no-backup-folder')).toBeNull();
    await click(byId('faces-start'));
    expect(core.argsOf('faces_start')).toEqual([{ fast: false }]);
  });

  it('keeps the start disabled until the backup folder is known', async () => {
    let answer: (value: unknown) => void = () => {};
    fakeCore({
      faces_status: () => ({ analyzed: 0, progress: idle }),
      settings_get: () => new Promise((resolve) => (answer = resolve)),
    });
    await show();
    expect((byId('faces-start') as HTMLButtonElement).disabled).toBe(true);
    await click(byId('faces-start'));
    expect(core.argsOf('faces_start')).toEqual([]);
    answer({ downloadDir: '/media/usb/Photos' });
    await settle();
    expect((byId('faces-start') as HTMLButtonElement).disabled).toBe(false);
  });

  it('keeps the fast mode in local storage and starts with it', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 0, progress: idle }) });
    await show();
    const fast = byId('faces-fast') as HTMLInputElement;
    expect(fast.checked).toBe(false);
    expect(root.textContent).toContain('un seul cœur du processeur');
    await click(fast);
    expect(localStorage.getItem('vlm2.faces.fast')).toBe('1');
    expect(root.textContent).not.toContain('un seul cœur du processeur');
    await click(byId('faces-start'));
    expect(core.argsOf('faces_start')).toEqual([{ fast: true }]);
    await click(byId('faces-fast'));
    expect(localStorage.getItem('vlm2.faces.fast')).toBe('0');
  });

  it('starts in fast mode when the stored key says "1", and only then', async () => {
    localStorage.setItem('vlm2.faces.fast', '1');
    fakeCore({ faces_status: () => ({ analyzed: 0, progress: idle }) });
    await show();
    expect((byId('faces-fast') as HTMLInputElement).checked).toBe(true);
    detachRoot(root);
    root = attachRoot();
    localStorage.setItem('vlm2.faces.fast', 'yes');
    await show();
    expect((byId('faces-fast') as HTMLInputElement).checked).toBe(false);
  });

  it('shows a refused start in the card', async () => {
    fakeCore({
      faces_start: () => {
        throw new Error('La détection des visages est déjà en cours');
      },
    });
    await show();
    await click(byId('faces-start'));
    expect(byId('people-error')!.textContent).toBe('La détection des visages est déjà en cours');
  });

  it('follows a run that the status command reports, then the events', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 2, progress: running({ done: 1, total: 4 }) }) });
    await show();
    // The command's answer is read as a running job: its card, and no people loaded during the run.
    expect(byId('faces-running')!.textContent).toContain('Détection des visages en cours');
    expect(byId('faces-running')!.textContent).toContain('1 / 4 photos');
    expect(core.argsOf('faces_people')).toHaveLength(0);
    expect(byId('faces-data')).toBeNull();

    await emit('faces-progress', [running({ done: 2, total: 4, paused: true }), []]);
    expect(byId('faces-running')!.textContent).toContain('Détection en pause');
    expect(root.querySelector('.progress-fill.paused')).not.toBeNull();
    await click(byId('faces-pause'));
    expect(core.argsOf('faces_pause')).toEqual([{ paused: false }]);
    await click(byId('faces-stop'));
    expect(core.argsOf('faces_stop')).toHaveLength(1);

    await click(byId('faces-show-found'));
    expect(core.argsOf('faces_people')).toHaveLength(1);
    expect(cardIds()).toEqual(['p1', 'c0']);

    await emit('faces-progress', [{ ...idle, name: 'faces', done: 4, total: 4 }, []]);
    await emit('faces-done', { analyzed: 4, faces: 9 });
    expect(byId('faces-idle')).not.toBeNull();
    expect(core.argsOf('faces_people')).toHaveLength(2);
    expect(byId('faces-intro')!.textContent).toBe(
      '12 photos analysées. Les nouvelles photos sont analysées quand vous relancez la détection.',
    );
    expect(byId('faces-start')!.textContent).toBe('Analyser les nouvelles photos');
  });

  // A stopped detection analysed part of the photos it set out to: the card says so and how far it got,
  // in both languages, and a whole one says nothing of it; the status read when the view is shown again
  // tells the same.
  it('says a stopped detection stopped, with the photos left to analyse, and counts the analysed ones once', async () => {
    fakeCore({
      faces_status: () => ({ analyzed: 1, progress: running({ done: 1, total: 8000 }) }),
      faces_people: () => ({ people: [], analyzed: 35 }),
    });
    await show();
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 34, total: 7999 }, []]);
    await emit('faces-done', { analyzed: 34, faces: 0, stopped: true, total: 7999 });
    expect(byId('faces-stopped')!.textContent).toBe(
      "Détection arrêtée avant la fin : 7\u202f965 photos restent à analyser. Cliquez « Analyser les nouvelles photos » pour les analyser ; la détection reprend là où elle s'était arrêtée.",
    );
    expect(byId('faces-stopped')!.classList.contains('warn')).toBe(true);
    expect(byId('faces-intro')!.textContent).toMatch(/^35 photos analysées\./);
    // One count of the photos analysed on the card: the run's own 34 is not a second one.
    expect(byId('faces-idle')!.textContent).not.toMatch(/\b34\b/);
    setLanguage('en', 'en-US');
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 1999, total: 2000 }, []]);
    expect(byId('faces-stopped')!.textContent).toBe(
      'Detection stopped before the end: 1 photo still to analyze. Click “Analyze new photos” to analyze it; detection picks up where it stopped.',
    );
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 1, total: 2000 }, []]);
    expect(byId('faces-stopped')!.textContent).toBe(
      'Detection stopped before the end: 1,999 photos still to analyze. Click “Analyze new photos” to analyze them; detection picks up where it stopped.',
    );
    setLanguage('fr', 'fr-FR');
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 39, total: 40 }, []]);
    expect(byId('faces-stopped')!.textContent).toContain(' 1 photo reste à analyser. Cliquez « Analyser les nouvelles photos » pour l\'analyser ;');
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 40, total: 40 }, []]);
    expect(byId('faces-stopped')).toBeNull();
  });

  // A detection stopped while it listed the photos says it stopped, though it analysed none and knows
  // of none left; a new start forgets it.
  it('says a detection stopped during its listing stopped, in both languages', async () => {
    fakeCore({
      faces_status: () => ({ analyzed: 1, progress: running({ done: 0, total: 0 }) }),
      faces_people: () => ({ people: [], analyzed: 12 }),
      faces_start: () => null,
    });
    await show();
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 0, total: 0 }, []]);
    await emit('faces-done', { listingStopped: true, analyzed: 0, faces: 3, stopped: true, total: 0 });
    expect(byId('faces-stopped')!.textContent).toBe(
      "Détection arrêtée pendant la liste des photos. Cliquez « Analyser les nouvelles photos » pour analyser les photos qui restent ; la détection reprend là où elle s'était arrêtée.",
    );
    expect(byId('faces-stopped')!.classList.contains('warn')).toBe(true);
    setLanguage('en', 'en-US');
    await emit('faces-done', { listingStopped: true, analyzed: 0, faces: 3, stopped: true, total: 0 });
    expect(byId('faces-stopped')!.textContent).toBe(
      'Detection stopped while listing the photos. Click “Analyze new photos” to analyze the photos left; detection picks up where it stopped.',
    );
    setLanguage('fr', 'fr-FR');
    await emit('faces-done', { analyzed: 2, faces: 3 });
    expect(byId('faces-stopped')).toBeNull();
  });

  // Shown again after such a stop, the view reads it from the status.
  it('says a detection stopped during its listing stopped when the view is shown again', async () => {
    fakeCore({
      faces_status: () => ({ analyzed: 12, full: false, listingStopped: true, progress: { ...idle, name: 'faces' } }),
      faces_people: () => ({ people: [], analyzed: 12 }),
    });
    await show();
    expect(byId('faces-stopped')!.textContent).toBe(
      "Détection arrêtée pendant la liste des photos. Cliquez « Analyser les nouvelles photos » pour analyser les photos qui restent ; la détection reprend là où elle s'était arrêtée.",
    );
  });

  // A detection that ended with the index full says so plainly, and not that a new run would go on.
  it('says the faces index is full, what frees room and what to do when the photos left are too many, in both languages, instead of the stopped line', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 2, full: false, progress: running({ done: 1, total: 40 }) }) });
    await show();
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 16, total: 40 }, []]);
    await emit('faces-done', { error: 'The faces index is full (…)', full: true });
    expect(byId('faces-stopped')).toBeNull();
    expect(byId('people-error')).toBeNull();
    expect(byId('faces-full')!.classList.contains('warn')).toBe(true);
    // The part the text sends the user to is on the page.
    expect(byId('faces-data')).not.toBeNull();
    expect(byId('faces-full')!.textContent).toBe(
      "L'index des visages est plein : la détection s'est arrêtée et n'analysera pas d'autres photos tant que de la place n'aura pas été libérée. Les visages déjà trouvés restent ci-dessous. Les photos qui ont quitté le dossier de sauvegarde (doublons mis de côté, fichiers supprimés) libèrent leur place à la prochaine détection, pourvu que le dossier se lise en entier et garde au moins la moitié des photos analysées. Sinon, effacez les données des visages (plus bas, « Données des visages ») puis relancez la détection : toutes les photos seront analysées de nouveau, et les noms donnés seront perdus.",
    );
    setLanguage('en', 'en-US');
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 16, total: 40 }, []]);
    expect(byId('faces-full')!.textContent).toBe(
      'The faces index is full: detection stopped and will not analyze more photos until room is freed. The faces already found stay below. Photos that have left the backup folder (duplicates set aside, files deleted) free their place at the next detection, provided the folder is read whole and still holds at least half of the photos analyzed. Otherwise, erase the face data (further down, “Face data”) and run the detection again: every photo will be analyzed anew, and the names given will be lost.',
    );
    // A later detection that is not full takes the text away.
    await emit('faces-done', { analyzed: 0, faces: 9 });
    expect(byId('faces-full')).toBeNull();
  });

  it('tells an index found full before the view was shown from the status', async () => {
    fakeCore({
      faces_status: () => ({ analyzed: 12, full: true, progress: { ...idle, name: 'faces', done: 5, total: 9 } }),
    });
    await show();
    expect(byId('faces-full')!.textContent).toContain("L'index des visages est plein");
    expect(byId('faces-stopped')).toBeNull();
  });

  it('tells a detection stopped before the view was shown from the status', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 12, progress: { ...idle, name: 'faces', done: 5, total: 9 } }) });
    await show();
    expect(byId('faces-stopped')!.textContent).toContain('4 photos restent à analyser');
  });

  // The warning after a stop names the button that starts the detection again, as that button reads:
  // "Analyser les nouvelles photos" once photos were analysed, "Lancer la détection des visages" before.
  it('names the start button as it reads in the warning after a stop, in both languages', async () => {
    const quoted = (text: string) => /[«“]\s*([^»”]+?)\s*[»”]/.exec(text)?.[1];
    const cases = [
      { what: 'stopped with photos analysed', analyzed: 12, progress: { ...idle, name: 'faces', done: 5, total: 9 } },
      { what: 'stopped before the first photo', analyzed: 0, progress: { ...idle, name: 'faces', done: 0, total: 9 } },
      { what: 'stopped while listing', analyzed: 0, listingStopped: true, progress: { ...idle, name: 'faces' } },
    ];
    for (const lang of ['fr', 'en'] as const) {
      setLanguage(lang, lang === 'fr' ? 'fr-FR' : 'en-US');
      for (const c of cases) {
        detachRoot(root);
        root = attachRoot();
        fakeCore({
          faces_status: () => ({ analyzed: c.analyzed, full: false, listingStopped: c.listingStopped === true, progress: c.progress }),
          faces_people: () => ({ people: [], analyzed: c.analyzed }),
        });
        await show();
        const warning = byId('faces-stopped')?.textContent ?? '';
        const button = byId('faces-start')!.textContent;
        expect(button, `${lang}: ${c.what}`).toBe(
          c.analyzed > 0
            ? { fr: 'Analyser les nouvelles photos', en: 'Analyze new photos' }[lang]
            : { fr: 'Lancer la détection des visages', en: 'Start face detection' }[lang],
        );
        expect(quoted(warning), `${lang}: ${c.what}: ${warning}`).toBe(button);
      }
    }
  });

  // A stop ends once the detection has saved what it found, which takes a while with a large index:
  // from the press to the done event, the card says the stop is under way and its buttons wait.
  it('says a stop is under way from the press until the done event, in both languages', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 2, progress: running({ done: 100, total: 4000 }) }) });
    await show();
    expect(byId('faces-state')!.textContent).toBe('Détection des visages en cours');
    expect((byId('faces-stop') as HTMLButtonElement).disabled).toBe(false);
    await act(() => {
      byId('faces-stop')!.dispatchEvent(new MouseEvent('mousedown', { button: 0, bubbles: true }));
    });
    await settle();
    expect(core.argsOf('faces_stop')).toHaveLength(1);
    expect(byId('faces-state')!.textContent).toBe('Arrêt en cours…');
    expect((byId('faces-stop') as HTMLButtonElement).disabled).toBe(true);
    expect((byId('faces-pause') as HTMLButtonElement).disabled).toBe(true);
    // Progress goes on while the index is saved, even from a core that does not tell the stop.
    await emit('faces-progress', [running({ done: 101, total: 4000 }), []]);
    expect(byId('faces-state')!.textContent).toBe('Arrêt en cours…');
    setLanguage('en', 'en-US');
    await emit('faces-progress', [running({ done: 101, total: 4000, stopping: true }), []]);
    expect(byId('faces-state')!.textContent).toBe('Stopping…');
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 101, total: 4000 }, []]);
    await emit('faces-done', { analyzed: 101, faces: 7, stopped: true, total: 4000 });
    expect(byId('faces-running')).toBeNull();
    expect(byId('faces-stopped')).not.toBeNull();
    // The next run is not a stopping one.
    await emit('faces-progress', [running({ done: 1, total: 10 }), []]);
    expect(byId('faces-state')!.textContent).toBe('Face detection running');
    expect((byId('faces-stop') as HTMLButtonElement).disabled).toBe(false);
  });

  it('says a stop is under way when the view is shown again meanwhile, as the core tells it', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 2, progress: running({ done: 100, total: 4000, stopping: true }) }) });
    await show();
    expect(byId('faces-state')!.textContent).toBe('Arrêt en cours…');
    expect((byId('faces-stop') as HTMLButtonElement).disabled).toBe(true);
    expect((byId('faces-pause') as HTMLButtonElement).disabled).toBe(true);
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 100, total: 4000 }, []]);
    await emit('faces-done', { analyzed: 98, faces: 7, stopped: true, total: 4000 });
    expect(byId('faces-running')).toBeNull();
  });

  it('a refused stop shows its text and leaves the buttons as they were', async () => {
    fakeCore({
      faces_status: () => ({ analyzed: 2, progress: running({ done: 100, total: 4000 }) }),
      faces_stop: () => {
        throw new Error('refused');
      },
    });
    await show();
    await click(byId('faces-stop'));
    expect(byId('people-error')!.textContent).toBe('refused');
    expect(byId('faces-state')!.textContent).toBe('Détection des visages en cours');
    expect((byId('faces-stop') as HTMLButtonElement).disabled).toBe(false);
  });

  it('an answer read before the run ended does not bring the running card back', async () => {
    let answer: (v: unknown) => void = () => undefined;
    fakeCore({ faces_status: () => new Promise((resolve) => (answer = resolve)) });
    await show();
    // The scan ends while the index is counted: its last progress and its done event come first.
    await emit('faces-progress', [{ ...idle, name: 'faces', done: 4, total: 4 }, []]);
    await emit('faces-done', { analyzed: 4, faces: 9 });
    await act(() => answer({ analyzed: 3, progress: running({ done: 3, total: 4 }) }));
    await settle();
    expect(byId('faces-running')).toBeNull();
    expect(byId('faces-idle')).not.toBeNull();
    expect(cardIds()).toEqual(['p1', 'c0']);
  });

  it('shows the time left from the progress events, not while paused', async () => {
    let now = 1_000_000;
    vi.spyOn(Date, 'now').mockImplementation(() => now);
    fakeCore({ faces_status: () => ({ analyzed: 0, progress: running({ done: 100, total: 2000 }) }) });
    await show();
    await emit('faces-progress', [running({ done: 100, total: 2000 }), []]);
    now += 60_000;
    await emit('faces-progress', [running({ done: 500, total: 2000 }), []]);
    expect(root.querySelector('.progress-status')!.textContent).toBe('500 / 2 000 photos · environ 4 min'.replace(' 000', '\u202f000'));
    await emit('faces-progress', [running({ done: 500, total: 2000, paused: true }), []]);
    expect(root.querySelector('.progress-status')!.textContent).not.toContain('environ');
  });

  it('shows the error of a done event and loads the people again', async () => {
    fakeCore({ faces_status: () => ({ analyzed: 0, progress: running({ done: 1, total: 4 }) }) });
    await show();
    await emit('faces-done', { error: 'Modèle illisible' });
    expect(byId('people-error')!.textContent).toBe('Modèle illisible');
    expect(core.argsOf('faces_people')).toHaveLength(1);
  });
});

describe('people view: the people', () => {
  it('lists the people in the answer’s order with their face pictures, names as text', async () => {
    fakeCore();
    await show();
    expect(core.argsOf('faces_people')).toHaveLength(1);
    expect(cardIds()).toEqual(['p1', 'c0']);
    const named = inCard('p1', 'person-name');
    expect(named.textContent).toBe('<img src=x onerror="window.__owned=1">Ana');
    expect(card('p1')!.querySelector('img')).toBeNull();
    expect(inCard('c0', 'person-name').textContent).toBe('Ajouter un nom');
    expect(card('p1')!.textContent).toContain('3 photos');
    expect(card('c0')!.textContent).toContain('1 photo');
    const face = card('p1')!.querySelector('.face-pic') as HTMLElement;
    expect(face.style.width).toBe('104px');
    expect(face.style.backgroundImage).toContain('asset://localhost/b/vignettes/2021/07/p1.jpg');
    // The 80 × 60 box grown to a side of 120 px fills the 104 px circle: the 240 px high thumbnail is drawn 208 px high.
    expect(face.style.backgroundSize).toMatch(/^277\.33+\d*px 208px$/);
    expect((card('p1')!.querySelector('.person-face') as HTMLElement).title).toBe('Voir ses photos');
  });

  it('shows hidden people on demand, faded, with "Afficher"', async () => {
    fakeCore();
    await show();
    expect(byId('show-hidden')!.parentElement!.textContent).toBe('Afficher les personnes masquées (1)');
    await click(byId('show-hidden'));
    expect(cardIds()).toEqual(['p1', 'c0', 'p2']);
    expect(card('p2')!.classList.contains('hidden-person')).toBe(true);
    expect(inCard('p2', 'person-hide').textContent).toBe('Afficher');
    await click(inCard('p2', 'person-hide'));
    expect(core.argsOf('faces_hide')).toEqual([{ id: 'p2', hidden: false }]);
  });

  it('hides a group and loads the people again', async () => {
    fakeCore();
    await show();
    expect(inCard('c0', 'person-hide').textContent).toBe('Masquer');
    await click(inCard('c0', 'person-hide'));
    expect(core.argsOf('faces_hide')).toEqual([{ id: 'c0', hidden: true }]);
    expect(core.argsOf('faces_people')).toHaveLength(2);
  });

  it('opens a person’s photos in the gallery', async () => {
    fakeCore();
    await show();
    await click(card('p1')!.querySelector('.person-face') as HTMLElement);
    expect(shown).toEqual([['2021/07/a.jpg', '2021/07/b.jpg', '2021/07/c.jpg']]);
    // The gallery's chip names the person.
    expect(names).toEqual(['<img src=x onerror="window.__owned=1">Ana']);
    await click(card('c0')!.querySelector('.person-face') as HTMLElement);
    expect(names[1]).toBe('');
  });

  it('says so when an analysis found nobody', async () => {
    fakeCore({ faces_people: () => ({ analyzed: 3, faces: 1, people: [] }) });
    await show();
    expect(byId('people-none')).not.toBeNull();
    expect(byId('merge-start')).toBeNull();
    expect(byId('faces-data')).not.toBeNull();
  });

  it('erases the face data after asking, and forgets the people', async () => {
    let asked = '';
    window.confirm = (text?: string) => {
      asked = text ?? '';
      return asked !== '';
    };
    fakeCore();
    await show();
    await click(byId('faces-clear'));
    expect(asked).toBe('Effacer toutes les données des visages (empreintes et noms) ?');
    expect(core.argsOf('faces_clear')).toHaveLength(1);
    expect(cardIds()).toEqual([]);
    expect(byId('faces-start')!.textContent).toBe('Lancer la détection des visages');
  });
});

describe('people view: a damaged people file', () => {
  const file = '/home/u/.config/velmora/faces/people.json';
  const aside = `${file}.bad-1`;
  const damaged = () => ({
    analyzed: 12,
    faces: 20,
    damagedFile: { path: file, reason: 'unexpected end of input at byte 24' },
    people: [person('c0', '', ['2021/07/d.jpg'])],
  });
  const renamed = () => ({
    analyzed: 12,
    faces: 20,
    people: [person('p1', 'Bob', ['2021/07/d.jpg'])],
    setAside: aside,
  });

  it.each([
    [
      'fr',
      "Le fichier des personnes est endommagé et n'a pas pu être lu : /home/u/.config/velmora/faces/people.json",
      "Les noms et les corrections qu'il contenait ne sont pas montrés. Votre prochaine modification repartira sans aucune personne enregistrée ; l'ancien fichier sera gardé à part, sous un autre nom, sans être effacé.",
      "L'ancien fichier des personnes, endommagé, a été gardé à part sous le nom /home/u/.config/velmora/faces/people.json.bad-1.",
    ],
    [
      'en',
      'The people file is damaged and could not be read: /home/u/.config/velmora/faces/people.json',
      'The names and corrections it held are not shown. Your next change starts from no saved people; the old file will be kept aside under another name, not erased.',
      'The old, damaged people file was kept aside as /home/u/.config/velmora/faces/people.json.bad-1.',
    ],
  ])('(%s) says the file and why, that the next change starts from no people, then where the file went', async (lang, said, next, went) => {
    setLanguage(lang as 'fr' | 'en', lang === 'fr' ? 'fr-FR' : 'en-US');
    let setAside = false;
    fakeCore({ faces_people: () => (setAside ? renamed() : damaged()) });
    await show();
    const note = byId('people-file-damaged')!;
    expect(note.textContent).toBe(said + 'unexpected end of input at byte 24' + next);
    expect(byId('people-file-reason')!.textContent).toBe('unexpected end of input at byte 24');
    expect(byId('people-file-set-aside')).toBeNull();
    // The people of no file: the groups can be named, which sets the file aside.
    expect(cardIds()).toEqual(['c0']);

    setAside = true;
    await click(inCard('c0', 'person-name'));
    await type('Bob');
    await key('Enter');
    expect(core.argsOf('faces_rename')).toEqual([{ id: 'c0', name: 'Bob' }]);
    expect(byId('people-file-damaged')).toBeNull();
    expect(byId('people-file-set-aside')!.textContent).toBe(went);
    expect(cardIds()).toEqual(['p1']);
  });

  it('says nothing of the file when it was read', async () => {
    fakeCore();
    await show();
    expect(byId('people-file')).toBeNull();
  });
});

describe('people view: names', () => {
  it.each([
    ['a new name, sent as typed', ' Bob ', 'Enter', [{ id: 'c0', name: ' Bob ' }]],
    ['the same name with spaces: nothing', '  ', 'Enter', []],
    ['Escape: nothing', 'Bob', 'Escape', []],
  ])('%s', async (_, typed, end, sent) => {
    fakeCore();
    await show();
    await click(inCard('c0', 'person-name'));
    expect(document.activeElement).toBe(field());
    expect(field().placeholder).toBe('Nom');
    await type(typed);
    await key(end);
    expect(core.argsOf('faces_rename')).toEqual(sent);
    expect(byId('person-name-field')).toBeNull();
    expect(core.argsOf('faces_people')).toHaveLength(sent.length > 0 ? 2 : 1);
  });

  it('sends an empty name when a named person’s name is erased', async () => {
    fakeCore();
    await show();
    await click(inCard('p1', 'person-name'));
    expect(field().value).toBe('<img src=x onerror="window.__owned=1">Ana');
    await type('');
    await key('Enter');
    expect(core.argsOf('faces_rename')).toEqual([{ id: 'p1', name: '' }]);
  });

  it('holds 80 characters, counted as the core counts them', async () => {
    fakeCore();
    await show();
    await click(inCard('c0', 'person-name'));
    const smile = '\u{1F600}';
    await type(smile.repeat(80));
    expect(field().value).toBe(smile.repeat(80));
    await type('x'.repeat(100));
    expect(field().value).toBe('x'.repeat(80));
    await type(smile.repeat(85));
    await key('Enter');
    expect(core.argsOf('faces_rename')).toEqual([{ id: 'c0', name: smile.repeat(80) }]);
  });

  it('a refusal for a changed grouping shows its text and loads the people again', async () => {
    fakeCore({
      faces_rename: () => {
        throw new Error('Personne introuvable');
      },
    });
    await show();
    await click(inCard('c0', 'person-name'));
    await type('Bob');
    await key('Enter');
    expect(byId('people-error')!.textContent).toBe('Personne introuvable');
    expect(core.argsOf('faces_people')).toHaveLength(2);
  });

  it('another refusal shows its text and keeps the grid as it was', async () => {
    fakeCore({
      faces_hide: () => {
        throw new Error('No space left on device');
      },
    });
    await show();
    await click(inCard('c0', 'person-hide'));
    expect(byId('people-error')!.textContent).toBe('No space left on device');
    expect(core.argsOf('faces_people')).toHaveLength(1);
    expect(cardIds()).toEqual(['p1', 'c0']);
  });
});

describe('people view: merging', () => {
  it('merges the chosen people, not before two are chosen', async () => {
    fakeCore();
    await show();
    await click(byId('merge-start'));
    expect(inCard('p1', 'person-fix')).toBeNull();
    const confirm = byId('merge-confirm') as HTMLButtonElement;
    expect(confirm.textContent).toBe('Fusionner (0)');
    await click(card('c0')!.querySelector('.person-face') as HTMLElement);
    expect(card('c0')!.classList.contains('selected')).toBe(true);
    expect(card('c0')!.textContent).toContain('✓');
    expect(confirm.textContent).toBe('Fusionner (1)');
    expect(confirm.disabled).toBe(true);
    await click(card('p1')!.querySelector('.person-face') as HTMLElement);
    expect(confirm.disabled).toBe(false);
    expect(shown).toEqual([]);
    await click(confirm);
    expect(core.argsOf('faces_merge')).toEqual([{ ids: ['c0', 'p1'] }]);
    expect(byId('merge-confirm')).toBeNull();
    expect(byId('merge-start')).not.toBeNull();
    expect(core.argsOf('faces_people')).toHaveLength(2);
  });

  it('cancelling leaves merge mode and forgets the choice', async () => {
    fakeCore();
    await show();
    await click(byId('merge-start'));
    await click(card('c0')!.querySelector('.person-face') as HTMLElement);
    await click(byId('merge-cancel'));
    expect(card('c0')!.classList.contains('selected')).toBe(false);
    await click(byId('merge-start'));
    expect(byId('merge-confirm')!.textContent).toBe('Fusionner (0)');
  });
});

describe('people view: merging named people', () => {
  const pick = (id: string) => click(card(id)!.querySelector('.person-face') as HTMLElement);

  it('asks before a merge drops a typed name, naming the one kept, and sends nothing on no', async () => {
    const asked: string[] = [];
    let answer = false;
    window.confirm = (text?: string) => {
      asked.push(text ?? '');
      return answer;
    };
    fakeCore();
    await show();
    await click(byId('show-hidden'));
    await click(byId('merge-start'));
    await pick('c0');
    await pick('p2');
    await pick('p1');
    await click(byId('merge-confirm'));
    expect(asked).toEqual(['Fusionner sous le nom « Hidden Hugo » ? Le nom « <img src=x onerror="window.__owned=1">Ana » sera effacé.']);
    expect(core.argsOf('faces_merge')).toEqual([]);
    // Still choosing, with the same choice.
    expect(byId('merge-confirm')!.textContent).toBe('Fusionner (3)');
    answer = true;
    await click(byId('merge-confirm'));
    expect(asked).toHaveLength(2);
    expect(core.argsOf('faces_merge')).toEqual([{ ids: ['c0', 'p2', 'p1'] }]);
    expect(byId('merge-confirm')).toBeNull();
  });

  it('shows whose name is kept while choosing, and lets another named person keep theirs', async () => {
    const asked: string[] = [];
    window.confirm = (text?: string) => {
      asked.push(text ?? '');
      return true;
    };
    fakeCore({
      faces_people: () => ({
        analyzed: 12,
        faces: 20,
        people: [person('p1', 'Grace', ['a.jpg']), person('c0', '', ['b.jpg']), person('p5', 'Eileen', ['c.jpg'])],
      }),
    });
    await show();
    await click(byId('merge-start'));
    expect(byId('merge-hint')!.textContent).toBe('Choisissez les groupes qui sont la même personne.');
    await pick('c0');
    expect(inCard('c0', 'person-keep')).toBeNull();
    await pick('p1');
    expect(byId('merge-hint')!.textContent).toBe('Le nom « Grace » sera gardé.');
    expect(inCard('p1', 'person-kept').textContent).toBe('Nom gardé');
    await pick('p5');
    expect(inCard('p5', 'person-keep').textContent).toBe('Garder ce nom');
    await click(inCard('p5', 'person-keep'));
    expect(byId('merge-hint')!.textContent).toBe('Le nom « Eileen » sera gardé.');
    expect(inCard('p5', 'person-kept')).not.toBeNull();
    expect(inCard('p1', 'person-keep')).not.toBeNull();
    await click(byId('merge-confirm'));
    expect(asked).toEqual(['Fusionner sous le nom « Eileen » ? Le nom « Grace » sera effacé.']);
    // The core keeps the first named person of the list.
    expect(core.argsOf('faces_merge')).toEqual([{ ids: ['p5', 'c0', 'p1'] }]);
  });

  // Two named people, Grace first.
  const graceAndEileen = () => ({
    analyzed: 12,
    faces: 20,
    people: [person('p1', 'Grace', ['a.jpg']), person('p5', 'Eileen', ['c.jpg'])],
  });

  it('goes back to the first named person when the chosen one is unticked', async () => {
    fakeCore({ faces_people: graceAndEileen });
    await show();
    await click(byId('merge-start'));
    await pick('p1');
    await pick('p5');
    await click(inCard('p5', 'person-keep'));
    await pick('p5');
    expect(byId('merge-hint')!.textContent).toBe('Le nom « Grace » sera gardé.');
  });

  it('keeps the choice and merge mode when the merge is refused', async () => {
    window.confirm = () => true;
    fakeCore({
      faces_merge: () => {
        throw new Error('Personne introuvable');
      },
    });
    await show();
    await click(byId('merge-start'));
    await pick('c0');
    await pick('p1');
    await click(byId('merge-confirm'));
    expect(core.argsOf('faces_merge')).toHaveLength(1);
    expect(root.textContent).toContain('Personne introuvable');
    expect(byId('merge-confirm')!.textContent).toBe('Fusionner (2)');
    expect(card('c0')!.classList.contains('selected')).toBe(true);
    expect(card('p1')!.classList.contains('selected')).toBe(true);
  });

  it('says the kept name in English', async () => {
    setLanguage('en', 'en-US');
    fakeCore({ faces_people: graceAndEileen });
    await show();
    await click(byId('merge-start'));
    await pick('p1');
    await pick('p5');
    expect(byId('merge-hint')!.textContent).toBe('The name “Grace” will be kept.');
    expect(inCard('p1', 'person-kept').textContent).toBe('Name kept');
    expect(inCard('p5', 'person-keep').textContent).toBe('Keep this name');
  });

  it('does not ask when no typed name is lost', async () => {
    const asked: string[] = [];
    window.confirm = (text?: string) => {
      asked.push(text ?? '');
      return true;
    };
    fakeCore();
    await show();
    await click(byId('merge-start'));
    await pick('c0');
    await pick('p1');
    await click(byId('merge-confirm'));
    expect(asked).toEqual([]);
    expect(core.argsOf('faces_merge')).toEqual([{ ids: ['c0', 'p1'] }]);
  });

  it('hiding the hidden people again takes them out of the choice', async () => {
    fakeCore();
    await show();
    await click(byId('show-hidden'));
    await click(byId('merge-start'));
    await pick('p2');
    await pick('c0');
    expect(byId('merge-confirm')!.textContent).toBe('Fusionner (2)');
    await click(byId('show-hidden'));
    expect(cardIds()).toEqual(['p1', 'c0']);
    expect(byId('merge-confirm')!.textContent).toBe('Fusionner (1)');
    expect((byId('merge-confirm') as HTMLButtonElement).disabled).toBe(true);
    await pick('p1');
    await click(byId('merge-confirm'));
    expect(core.argsOf('faces_merge')).toEqual([{ ids: ['c0', 'p1'] }]);
  });

  it('says why the grid is empty when everyone is hidden, and offers no merge', async () => {
    fakeCore({
      faces_people: () => ({ analyzed: 12, faces: 20, people: [person('p2', 'Hugo', ['a.jpg'], true), person('p4', '', ['b.jpg'], true)] }),
    });
    await show();
    expect(byId('people-grid')).toBeNull();
    expect(byId('people-all-hidden')!.textContent).toBe(
      'Toutes les personnes sont masquées. Cochez « Afficher les personnes masquées » pour les voir.',
    );
    expect(byId('merge-start')).toBeNull();
    await click(byId('show-hidden'));
    expect(cardIds()).toEqual(['p2', 'p4']);
    expect(byId('people-all-hidden')).toBeNull();
    expect(byId('merge-start')).not.toBeNull();
  });
});

describe('people view: one command at a time', () => {
  it('a person action waits while another runs, and a double click sends once', async () => {
    let finish: () => void = () => undefined;
    fakeCore({ faces_hide: () => new Promise<null>((resolve) => (finish = () => resolve(null))) });
    await show();
    const hide = inCard('c0', 'person-hide');
    await act(() => {
      hide.click();
      hide.click();
    });
    await settle();
    expect(core.argsOf('faces_hide')).toEqual([{ id: 'c0', hidden: true }]);
    // Every person action waits, the start of an analysis too.
    expect(inCard('p1', 'person-hide').getAttribute('aria-disabled')).toBe('true');
    expect(inCard('p1', 'person-fix').getAttribute('aria-disabled')).toBe('true');
    await click(inCard('p1', 'person-hide'));
    await click(inCard('p1', 'person-name'));
    await click(inCard('p1', 'person-fix'));
    expect(byId('person-name-field')).toBeNull();
    expect(byId('person-faces')).toBeNull();
    expect((byId('faces-start') as HTMLButtonElement).disabled).toBe(true);
    expect(core.argsOf('faces_hide')).toHaveLength(1);

    await act(() => finish());
    await settle();
    expect(core.argsOf('faces_people')).toHaveLength(2);
    expect(inCard('p1', 'person-hide').getAttribute('aria-disabled')).toBe('false');
    expect((byId('faces-start') as HTMLButtonElement).disabled).toBe(false);
    await click(inCard('p1', 'person-hide'));
    expect(core.argsOf('faces_hide')).toHaveLength(2);
  });

  it('the merge waits while it runs', async () => {
    let finish: () => void = () => undefined;
    fakeCore({ faces_merge: () => new Promise<string>((resolve) => (finish = () => resolve('p1'))) });
    await show();
    await click(byId('merge-start'));
    await click(card('c0')!.querySelector('.person-face') as HTMLElement);
    await click(card('p1')!.querySelector('.person-face') as HTMLElement);
    const confirm = byId('merge-confirm') as HTMLButtonElement;
    await act(() => {
      confirm.click();
      confirm.click();
    });
    await settle();
    expect(core.argsOf('faces_merge')).toHaveLength(1);
    expect(confirm.disabled).toBe(true);
    await act(() => finish());
    await settle();
    expect(byId('merge-confirm')).toBeNull();
  });
});

describe('people view: correcting a person', () => {
  const face = (key: string, p: string) => ({ key, p, thumb: `/b/vignettes/${p}`, tw: 320, th: 240, b: [10, 10, 40, 40] });
  const faces: Record<string, unknown[]> = {
    c0: [face('2021/07/a.jpg#0', '2021/07/a.jpg'), face('2021/07/b.jpg#1', '2021/07/b.jpg'), face('2021/07/a.jpg#2', '2021/07/a.jpg')],
    p3: [face('2021/07/a.jpg#0', '2021/07/a.jpg')],
  };

  it('takes the ticked faces out, follows the new id and goes back to the list', async () => {
    fakeCore({
      faces_person: (a) => {
        const list = faces[String(a.id)];
        if (!list) throw new Error('Personne introuvable');
        return list;
      },
      faces_remove: () => 'p3',
    });
    await show();
    await click(inCard('c0', 'person-fix'));
    expect(byId('person-title')!.textContent).toBe('Sans nom');
    expect(core.argsOf('faces_person')).toEqual([{ id: 'c0' }]);
    const choices = () => [...root.querySelectorAll('[data-testid="face-choice"]')] as HTMLElement[];
    expect(choices().map((c) => c.title)).toEqual(['2021/07/a.jpg', '2021/07/b.jpg', '2021/07/a.jpg']);
    expect((choices()[0].querySelector('.face-pic') as HTMLElement).style.width).toBe('84px');
    const remove = byId('faces-remove') as HTMLButtonElement;
    expect(remove.disabled).toBe(true);
    await click(choices()[1]);
    await click(choices()[2]);
    expect(choices()[1].classList.contains('selected')).toBe(true);
    expect(choices()[1].textContent).toContain('✕');
    expect(remove.textContent).toBe('Retirer de cette personne (2)');

    await click(byId('person-photos'));
    expect(shown).toEqual([['2021/07/a.jpg', '2021/07/b.jpg']]);
    expect(names).toEqual(['']);

    await click(remove);
    expect(core.argsOf('faces_remove')).toEqual([{ id: 'c0', keys: ['2021/07/b.jpg#1', '2021/07/a.jpg#2'] }]);
    expect(core.argsOf('faces_person')).toEqual([{ id: 'c0' }, { id: 'p3' }]);
    expect(choices()).toHaveLength(1);
    expect(byId('faces-remove')!.textContent).toBe('Retirer de cette personne (0)');

    await click(byId('people-back'));
    expect(byId('people-grid')).not.toBeNull();
    expect(core.argsOf('faces_people')).toHaveLength(2);
  });

  // The faces are buttons, not boxes to tick: the hint asks for a click and tells what it does.
  it.each([
    ['fr', 'fr-FR', 'Cliquez sur les visages qui ne sont pas cette personne (une croix les marque), puis retirez-les.'],
    ['en', 'en-US', 'Click the faces that are not this person (a cross marks them), then remove them.'],
  ])('%s: asks for a click on the faces, which have no box to tick', async (lang, locale, hint) => {
    setLanguage(lang as 'fr' | 'en', locale);
    fakeCore({ faces_person: (a) => faces[String(a.id)] ?? [] });
    await show();
    await click(inCard('c0', 'person-fix'));
    expect(byId('person-hint')!.textContent).toBe(hint);
    expect(root.querySelectorAll('[data-testid="face-choice"]')).toHaveLength(3);
    expect(root.querySelectorAll('input[type="checkbox"]')).toHaveLength(0);
    await click(root.querySelector('[data-testid="face-choice"]') as HTMLElement);
    expect(root.querySelector('[data-testid="face-choice"] .face-badge')!.textContent).toBe('✕');
  });

  it('a double click on the removal sends it once, and the button waits for the answer', async () => {
    let finish: () => void = () => undefined;
    fakeCore({
      faces_person: (a) => faces[String(a.id)] ?? [],
      faces_remove: () => new Promise<string>((resolve) => (finish = () => resolve('p3'))),
    });
    await show();
    await click(inCard('c0', 'person-fix'));
    await click(root.querySelector('[data-testid="face-choice"]') as HTMLElement);
    const remove = byId('faces-remove') as HTMLButtonElement;
    await act(() => {
      remove.click();
      remove.click();
    });
    await settle();
    expect(core.argsOf('faces_remove')).toEqual([{ id: 'c0', keys: ['2021/07/a.jpg#0'] }]);
    expect(remove.disabled).toBe(true);
    await act(() => finish());
    await settle();
    expect(core.argsOf('faces_remove')).toHaveLength(1);
    expect(core.argsOf('faces_person')).toEqual([{ id: 'c0' }, { id: 'p3' }]);
    expect(byId('person-error')).toBeNull();
  });

  it('a refused removal shows its text and reads the faces again', async () => {
    let gone = false;
    fakeCore({
      faces_person: (a) => {
        if (gone) throw new Error('Personne introuvable');
        expect(a.id).toBe('p1');
        return faces.c0;
      },
      faces_remove: () => {
        gone = true;
        throw new Error('Personne introuvable');
      },
    });
    await show();
    await click(inCard('p1', 'person-fix'));
    expect(byId('person-title')!.textContent).toBe('<img src=x onerror="window.__owned=1">Ana');
    expect(byId('person-title')!.querySelector('img')).toBeNull();
    await click(root.querySelector('[data-testid="face-choice"]') as HTMLElement);
    await click(byId('faces-remove'));
    expect(core.argsOf('faces_person')).toEqual([{ id: 'p1' }, { id: 'p1' }]);
    // The faces shown were out of date: none is left to tick.
    expect(root.querySelectorAll('[data-testid="face-choice"]')).toHaveLength(0);
    expect((byId('faces-remove') as HTMLButtonElement).disabled).toBe(true);
    expect(byId('person-error')!.textContent).toBe('Personne introuvable');
  });
});

describe('people view: what the card says before and beside the analysis', () => {
  // The analysis reads thumbnails: photos without one count as analysed, and the card says how many had
  // none and where they are made, not only that no one was found.
  it.each([
    [
      'fr',
      'fr-FR',
      "47 photos analysées n'avaient pas de vignette à lire : aucun visage n'y a été cherché. Créez les vignettes manquantes dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »), puis cliquez « Analyser les nouvelles photos ».",
      "1 photo analysée n'avait pas de vignette à lire : aucun visage n'y a été cherché. Créez les vignettes manquantes dans Sauvegarde › Vérifier et ranger (« Créer les vignettes manquantes »), puis cliquez « Analyser les nouvelles photos ».",
    ],
    [
      'en',
      'en-US',
      '47 analyzed photos had no thumbnail to read: no face was looked for in them. Create the missing thumbnails in Backup › Check and tidy up (“Create missing thumbnails”), then click “Analyze new photos”.',
      '1 analyzed photo had no thumbnail to read: no face was looked for in it. Create the missing thumbnails in Backup › Check and tidy up (“Create missing thumbnails”), then click “Analyze new photos”.',
    ],
  ] as const)('says how many analysed photos had no thumbnail and where to make them (%s)', async (lang, loc, all, one) => {
    setLanguage(lang, loc);
    fakeCore({
      faces_status: () => ({ analyzed: 47, full: false, noThumbnail: 47, progress: idle }),
      faces_people: () => ({ people: [], analyzed: 47, faces: 0 }),
    });
    await show();
    expect(byId('faces-no-thumbnail')!.textContent).toBe(all);
    expect(byId('faces-no-thumbnail')!.classList.contains('warn')).toBe(true);
    // Not a finding that no one is there: no face was looked for.
    expect(byId('people-none')).toBeNull();
    // The places it names are the ones the page shows.
    expect(all).toContain(byId('faces-start')!.textContent!);
    expect(all).toContain(`${t('Sauvegarde')} › ${t('Vérifier et ranger')}`);
    expect(all).toContain(t('Créer les vignettes manquantes'));
    // A run that analysed them again with their thumbnails made says nothing of it any more.
    await emit('faces-done', { analyzed: 46, faces: 9, noThumbnail: 1 });
    expect(byId('faces-no-thumbnail')!.textContent).toBe(one);
    await emit('faces-done', { analyzed: 1, faces: 10 });
    expect(byId('faces-no-thumbnail')).toBeNull();
    expect(byId('people-none')).not.toBeNull();
  });

  // The status read that tells whether photos were analysed can take a while on a large index: until it
  // answers the start button has no label (never the first-run one that the answer would then replace).
  it.each([
    [12, 'Analyser les nouvelles photos'],
    [0, 'Lancer la détection des visages'],
  ])('shows no start label until the status says whether photos were analysed (%i)', async (count, label) => {
    let answer: (value: unknown) => void = () => {};
    fakeCore({ faces_status: () => new Promise((resolve) => (answer = resolve)) });
    await show();
    const start = () => byId('faces-start') as HTMLButtonElement;
    expect(start().textContent).toBe('');
    expect(start().disabled).toBe(true);
    expect(byId('faces-idle')!.textContent).not.toContain('Lancer la détection des visages');
    expect(byId('faces-intro')!.textContent).toBe('');
    answer({ analyzed: count, full: false, progress: idle });
    await settle();
    expect(start().textContent).toBe(label);
    expect(start().disabled).toBe(false);
  });

  it('says a status that could not be read and keeps the start usable', async () => {
    fakeCore({
      faces_status: () => {
        throw new Error('Command faces_status failed');
      },
    });
    await show();
    expect(byId('people-error')!.textContent).toBe('Command faces_status failed');
    expect(byId('faces-start')!.textContent).toBe('Lancer la détection des visages');
    expect((byId('faces-start') as HTMLButtonElement).disabled).toBe(false);
  });

  // Settings that cannot be read: People says it as soon as it is shown, before any press, with what to
  // do and then the system's reason.
  it.each(unreadSettingsRows)('says the settings could not be read when shown (%s)', async (lang, loc, why, said) => {
    setLanguage(lang, loc);
    fakeCore({
      settings_get: () => {
        throw new Error(why);
      },
      faces_status: () => ({ analyzed: 0, full: false, progress: idle }),
    });
    await show();
    expect(core.argsOf('faces_start')).toHaveLength(0);
    const line = byId('people-settings-error')!;
    expect(line.classList.contains('error')).toBe(true);
    expect(line.textContent).toBe(said + why);
    expect(line.textContent!.indexOf(said)).toBe(0);
  });

  // The line is the card's first: with the page's own style sheets it starts at the card's padding,
  // with no empty strip above it.
  it.each([
    ['fr', 'fr-FR', 'Impossible de lire les réglages : Input/output error (os error 5)'],
    ['en', 'en-US', 'Could not read the settings: Input/output error (os error 5)'],
  ] as const)('leaves no empty strip above the unread settings line (%s)', async (lang, loc, why) => {
    setLanguage(lang, loc);
    const sheet = document.createElement('style');
    sheet.textContent = ['../../styles.css', './people.css']
      .map((f) => readFileSync(fileURLToPath(new URL(f, import.meta.url)), 'utf8'))
      .join('\n');
    document.head.appendChild(sheet);
    try {
      fakeCore({
        settings_get: () => {
          throw new Error(why);
        },
        faces_status: () => ({ analyzed: 0, full: false, progress: idle }),
      });
      await show();
      const card = byId('faces-card')!;
      const line = byId('people-settings-error')!;
      expect(card.firstElementChild).toBe(line);
      expect(line.textContent!.endsWith(why)).toBe(true);
      expect(getComputedStyle(line).marginTop).toBe('0px');
    } finally {
      sheet.remove();
    }
  });

  it('says nothing of the settings when they were read', async () => {
    fakeCore();
    await show();
    expect(byId('people-settings-error')).toBeNull();
  });
});

describe('people view: a people file that could not be read', () => {
  it('shows the error the people list answers, with no people and no "no one found"', async () => {
    setLanguage('en', 'en-US');
    const why =
      'Could not read the people file (/home/u/.config/velmora/faces/people.json), kept as it is: syntax error at byte 0: byte-order mark';
    fakeCore({
      faces_people: () => {
        throw new Error(why);
      },
    });
    await show();
    expect(byId('people-error')!.textContent).toBe(why);
    expect(byId('people-grid')).toBeNull();
    expect(byId('people-none')).toBeNull();
  });
});
