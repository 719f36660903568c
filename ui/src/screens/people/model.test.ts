import { beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n/t';
import type { JobStatus } from '../../parts/commands';
import {
  asFacesStatus,
  asPeopleData,
  cutToChars,
  facePictureStyle,
  isPersonNotFound,
  mergeQuestion,
  nextSpeedRef,
  renameText,
  timeLeft,
  type FacePicture,
} from './model';

const job = (over: Partial<JobStatus> = {}): JobStatus => ({
  name: 'faces',
  running: true,
  paused: false,
  done: 0,
  total: 0,
  status: '',
  ...over,
});

beforeEach(() => setLanguage('fr', 'fr-FR'));

describe('face picture', () => {
  const face = (b: [number, number, number, number], thumb = '/b/vignettes/2021/07/a.jpg'): FacePicture => ({
    thumb,
    tw: 320,
    th: 240,
    b,
  });

  it.each([
    // box, size: the face's box grown by half fills the circle, centred on the box
    [[100, 50, 80, 60], 120, '320px 240px', '-80px -20px'],
    [[100, 50, 80, 60], 60, '160px 120px', '-40px -10px'],
    // tall box: the side follows the height
    [[10, 30, 20, 40], 30, '160px 120px', '5px -10px'],
    // a face at the corner: the circle reaches past the thumbnail's edge
    [[0, 0, 40, 40], 60, '320px 240px', '10px 10px'],
  ] as const)('box %j at %i px', (b, size, bgSize, bgPos) => {
    const style = facePictureStyle(face([...b]), size);
    expect(style.width).toBe(`${size}px`);
    expect(style.height).toBe(`${size}px`);
    expect(style.backgroundSize).toBe(bgSize);
    expect(style.backgroundPosition).toBe(bgPos);
    expect(style.backgroundRepeat).toBe('no-repeat');
  });

  it('reads the thumbnail through its encoded asset address', () => {
    const style = facePictureStyle(face([0, 0, 10, 10], `/b/vignettes/2021/07/it's (1) "x"\\.jpg`), 84);
    expect(style.backgroundImage).toBe(
      'url("asset://localhost/b/vignettes/2021/07/it%27s%20%281%29%20%22x%22%5C.jpg")',
    );
  });

  it('draws the bare circle for an empty box', () => {
    expect(facePictureStyle(face([5, 5, 0, 0]), 84)).toEqual({ width: '84px', height: '84px' });
  });
});

describe('status readers', () => {
  it('reads the status from the answer of faces_status and from a progress event', () => {
    const answer = { analyzed: 7, progress: { name: 'faces', running: true, paused: true, done: 3, total: 9, status: 'x' } };
    const told = { analyzed: 7, full: false, listingStopped: false, stopping: false, noThumbnail: 0 };
    expect(asFacesStatus(answer)).toEqual({ ...answer.progress, ...told });
    expect(asFacesStatus({ ...answer, full: true })).toEqual({ ...answer.progress, ...told, full: true });
    expect(asFacesStatus({ ...answer, listingStopped: true })?.listingStopped).toBe(true);
    expect(asFacesStatus({ ...answer, progress: { ...answer.progress, stopping: true } })?.stopping).toBe(true);
    const event = { name: 'faces', running: true, paused: false, done: 4, total: 9, status: '' };
    expect(asFacesStatus({ ...answer, noThumbnail: 5 })?.noThumbnail).toBe(5);
    expect(asFacesStatus(event)).toEqual({
      ...event,
      analyzed: null,
      full: null,
      listingStopped: null,
      stopping: false,
      noThumbnail: null,
    });
    expect(asFacesStatus({ ...event, stopping: true })?.stopping).toBe(true);
    expect(asFacesStatus(null)).toBeNull();
    expect(asFacesStatus([1])).toBeNull();
  });

  it('reads the people, leaving out entries without an id', () => {
    const data = asPeopleData({
      analyzed: 4,
      faces: 9,
      people: [
        { id: 'p1', name: 'Ana', hidden: true, photos: ['a.jpg', 3], faces: 2, cover: { thumb: '/t.jpg', tw: 10, th: 8, b: [1, 2, 3, 4] } },
        { id: 'c0', name: '', hidden: false, photos: [], faces: 3, cover: { thumb: '/t.jpg', b: [1, 2] } },
        { name: 'nobody' },
      ],
    });
    expect(data.analyzed).toBe(4);
    expect(data.people.map((p) => p.id)).toEqual(['p1', 'c0']);
    expect(data.people[0]).toEqual({
      id: 'p1',
      name: 'Ana',
      hidden: true,
      photos: ['a.jpg'],
      cover: { thumb: '/t.jpg', tw: 10, th: 8, b: [1, 2, 3, 4] },
    });
    expect(data.people[1].cover).toBeNull();
    expect(asPeopleData('nonsense')).toEqual({ people: [], analyzed: 0, damagedFile: null, setAside: null });
  });

  it('reads what became of a damaged people file', () => {
    const read = (extra: Record<string, unknown>) => {
      const { damagedFile, setAside } = asPeopleData({ analyzed: 1, people: [], ...extra });
      return { damagedFile, setAside };
    };
    expect(read({ damagedFile: { path: '/c/people.json', reason: 'cut' } })).toEqual({
      damagedFile: { path: '/c/people.json', reason: 'cut' },
      setAside: null,
    });
    expect(read({ damagedFile: { path: '/c/people.json' }, setAside: '/c/people.json.bad-2' })).toEqual({
      damagedFile: { path: '/c/people.json', reason: '' },
      setAside: '/c/people.json.bad-2',
    });
    expect(read({ damagedFile: { path: '' }, setAside: 7 })).toEqual({ damagedFile: null, setAside: null });
    expect(read({ damagedFile: 'yes', setAside: '' })).toEqual({ damagedFile: null, setAside: null });
  });

  it('knows the core’s not-found refusal in both languages', () => {
    expect(isPersonNotFound('Personne introuvable')).toBe(true);
    expect(isPersonNotFound('Person not found')).toBe(true);
    expect(isPersonNotFound('No space left on device')).toBe(false);
  });
});

describe('time left', () => {
  const t0 = 1_000_000;

  it('100 photos analysed, then 400 more in 60 s with 1500 to go: about 4 min', () => {
    const ref = nextSpeedRef(null, job({ done: 100, total: 2000 }), t0);
    expect(ref).toEqual({ time: t0, done: 100 });
    const now = t0 + 60_000;
    const status = job({ done: 500, total: 2000 });
    expect(nextSpeedRef(ref, status, now)).toBe(ref);
    expect(timeLeft(ref, status, now)).toBe('environ 4 min');
    setLanguage('en', 'en-US');
    expect(timeLeft(ref, status, now)).toBe('about 4 min');
  });

  it.each([
    // done since the reference, seconds since it, left to do → text
    [10, 10, 89, 'moins de 2 minutes'],
    [10, 10, 90, 'environ 2 min'],
    [10, 10, 5399, 'environ 90 min'],
    [10, 10, 5400, 'environ 2 h'],
    [1, 10, 36000, 'environ 100 h'],
  ])('%i photos in %i s, %i left: %s', (gained, seconds, left, text) => {
    const ref = { time: t0, done: 50 };
    const status = job({ done: 50 + gained, total: 50 + gained + left });
    expect(timeLeft(ref, status, t0 + seconds * 1000)).toBe(text);
  });

  it.each([
    ['no reference', null, job({ done: 60, total: 100 })],
    ['paused', { time: t0, done: 50 }, job({ done: 60, total: 100, paused: true })],
    ['nothing done since the reference', { time: t0, done: 60 }, job({ done: 60, total: 100 })],
    ['nothing left', { time: t0, done: 50 }, job({ done: 100, total: 100 })],
  ])('tells nothing: %s', (_, ref, status) => {
    expect(timeLeft(ref, status, t0 + 10_000)).toBeNull();
  });

  it('measures a new run from its start and forgets the reference while paused', () => {
    const ref = { time: t0, done: 500 };
    expect(nextSpeedRef(ref, job({ done: 20 }), t0 + 5)).toEqual({ time: t0 + 5, done: 20 });
    expect(nextSpeedRef(ref, job({ done: 600, paused: true }), t0 + 5)).toBeNull();
    expect(nextSpeedRef(null, job({ done: 600, running: false }), t0 + 5)).toBeNull();
  });
});

describe('merge question', () => {
  const someone = (name: string, id = name || 'c0') => ({ id, name, hidden: false, photos: [], cover: null });

  it.each([
    ['no name at all', ['', ''], null],
    ['one name, the others none', ['', 'Ana', ''], null],
    ['the same name twice', ['Ana', 'Ana'], null],
    ['a second name', ['', 'Ana', 'Bob'], 'Fusionner sous le nom « Ana » ? Le nom « Bob » sera effacé.'],
    ['two more names', ['Ana', 'Bob', 'Ana', 'Carl'], 'Fusionner sous le nom « Ana » ? Ces noms seront effacés : Bob, Carl.'],
  ])('%s', (_, names, question) => {
    expect(mergeQuestion(names.map((name, i) => someone(name, `p${i}`)))).toBe(question);
  });

  it('asks in English too', () => {
    setLanguage('en', 'en-US');
    expect(mergeQuestion([someone('Ana'), someone('Bob')])).toBe('Merge under the name “Ana”? The name “Bob” will be erased.');
  });
});

describe('name field rules', () => {
  const smile = '\u{1F600}';

  it.each([
    ['100 letters', 'a'.repeat(100), 'a'.repeat(80)],
    ['80 four-byte characters stay whole', smile.repeat(80), smile.repeat(80)],
    ['81 four-byte characters', smile.repeat(81), smile.repeat(80)],
    ['never half a pair', 'a'.repeat(79) + smile + 'b', 'a'.repeat(79) + smile],
    ['short', 'Élise', 'Élise'],
  ])('cuts to 80 characters: %s', (_, value, cut) => {
    expect(cutToChars(value, 80)).toBe(cut);
  });

  it.each([
    ['the same name with spaces', '  Alice \t', 'Alice', null],
    ['the same name with wide spaces', '\u3000Alice\u00a0\u2003', 'Alice', null],
    ['another name, as typed', ' Bob ', 'Alice', ' Bob '],
    ['an empty text', '', 'Alice', ''],
    ['blanks only', '   ', 'Alice', '   '],
    ['blanks for an empty name', '  ', '', null],
  ])('rename: %s', (_, typed, current, sent) => {
    expect(renameText(typed, current)).toBe(sent);
  });
});
