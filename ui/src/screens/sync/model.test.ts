import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../../i18n/t';
import {
  asSelection,
  asSyncInfo,
  asSyncStatus,
  daysLeft,
  expiryText,
  firstJsonPath,
  mainButton,
  sentence,
  showsOtherAccountHint,
  showsProgress,
  stageOf,
  type Selection,
  type SyncInfo,
  type SyncStatus,
  type SyncViewState,
} from './model';

const NOW = Date.parse('2026-03-10T12:00:00Z');
const HOUR = 3600 * 1000;
const at = (ms: number) => new Date(NOW + ms).toISOString();

const info = (over: Partial<SyncInfo> = {}): SyncInfo => ({
  clientSecretPath: '/data/client_secret.json',
  clientError: '',
  accounts: ['me@example.com'],
  account: 'me@example.com',
  chainSessions: false,
  scopeMissing: false,
  ...over,
});

const status = (over: Partial<SyncStatus> = {}): SyncStatus => ({
  running: false,
  paused: false,
  status: '',
  pickerUri: '',
  total: 0,
  downloaded: 0,
  skipped: 0,
  failed: 0,
  bytes: 0,
  failedItems: 0,
  thumbnailsMissing: 0,
  waiting: false,
  ...over,
});

const picked: Selection = { pickerUri: 'https://photos.google.com/picker/s1', mediaItemsSet: true, expireTime: at(30 * HOUR) };
const opened: Selection = { pickerUri: 'https://photos.google.com/picker/s2', mediaItemsSet: false, expireTime: '' };

const state = (over: Partial<SyncViewState> = {}): SyncViewState => ({
  info: info(),
  selection: null,
  status: status(),
  busy: false,
  connecting: false,
  ...over,
});

afterEach(() => setLanguage('fr', 'fr-FR'));

describe('expiry', () => {
  it.each([
    ['30 hours ahead', at(30 * HOUR), 2, 'expire dans 2 jours', 'expires in 2 days'],
    ['exactly one day ahead', at(24 * HOUR), 1, 'expire dans 1 jour', 'expires in 1 day'],
    ['one minute ahead', at(60 * 1000), 1, 'expire dans 1 jour', 'expires in 1 day'],
    ['now', at(0), 0, "expire aujourd'hui", 'expires today'],
    ['already past', at(-5 * HOUR), 0, "expire aujourd'hui", 'expires today'],
    ['no expiry', '', null, '', ''],
    ['unreadable', 'soon', null, '', ''],
  ])('%s', (_, expire, days, fr, en) => {
    expect(daysLeft(expire, NOW)).toBe(days);
    setLanguage('fr', 'fr-FR');
    expect(expiryText(days)).toBe(fr);
    setLanguage('en', 'en-US');
    expect(expiryText(days)).toBe(en);
  });
});

describe('state machine', () => {
  const waiting = status({ running: true, total: 0, pickerUri: 'https://photos.google.com/picker/s3', waiting: true });
  const downloading = status({ running: true, total: 10, downloaded: 3, pickerUri: 'https://photos.google.com/picker/s3', status: 'Téléchargement 3/10' });
  // [case, state, stage, main button label, action, disabled, sentence]
  const rows: [string, SyncViewState, string, string, string, boolean, string][] = [
    [
      'no client file',
      state({ info: info({ clientSecretPath: '', accounts: [], account: '' }) }),
      'no-client',
      'Préparer Google (10 min, une seule fois)',
      'guide',
      false,
      'Google demande un identifiant gratuit, créé par vous. Le tutoriel vous guide en 3 étapes.',
    ],
    [
      'a client file that was refused, even with an account',
      state({ info: info({ clientError: 'fichier illisible' }), busy: true }),
      'no-client',
      'Préparer Google (10 min, une seule fois)',
      'guide',
      false,
      'Google demande un identifiant gratuit, créé par vous. Le tutoriel vous guide en 3 étapes.',
    ],
    [
      'client ready, no account',
      state({ info: info({ accounts: [], account: '' }) }),
      'no-account',
      'Connecter mon compte Google',
      'connect',
      false,
      'Sur la page Google, cochez « Afficher les photos et vidéos que vous sélectionnez », puis Continuer.',
    ],
    [
      'signing in',
      state({ info: info({ accounts: [], account: '' }), connecting: true }),
      'no-account',
      'Validez dans votre navigateur…',
      'connect',
      true,
      'Sur la page Google, cochez « Afficher les photos et vidéos que vous sélectionnez », puis Continuer.',
    ],
    [
      'a run waits for the picking',
      state({ status: waiting, selection: opened }),
      'waiting',
      'Rouvrir la page Google',
      'reopen',
      false,
      'Choisissez vos photos dans la page Google, puis cliquez « Terminé » : le téléchargement démarre tout seul.',
    ],
    [
      'a run waits without any picker address',
      state({ status: status({ running: true, waiting: true }) }),
      'waiting',
      'Rouvrir la page Google',
      'reopen',
      true,
      'Choisissez vos photos dans la page Google, puis cliquez « Terminé » : le téléchargement démarre tout seul.',
    ],
    [
      'a chained run waits for the next block, every item before handled',
      state({
        status: status({ running: true, total: 3, downloaded: 2, skipped: 1, pickerUri: 'https://photos.google.com/picker/s4', status: 'Bloc 2 prêt', waiting: true }),
      }),
      'waiting',
      'Rouvrir la page Google',
      'reopen',
      false,
      'Choisissez vos photos dans la page Google, puis cliquez « Terminé » : le téléchargement démarre tout seul.',
    ],
    [
      'a selection confirmed, its first page not listed yet',
      state({ status: status({ running: true, pickerUri: 'https://photos.google.com/picker/s3', status: 'Sélection confirmée. Téléchargement en cours...' }) }),
      'running',
      'Choisir mes photos sur Google',
      'pick',
      true,
      'Sélection confirmée. Téléchargement en cours...',
    ],
    [
      'between two pages of a block, the view opened during the run',
      state({
        status: status({ running: true, total: 100, downloaded: 97, skipped: 3, pickerUri: 'https://photos.google.com/picker/s3', status: 'Sélection confirmée. Téléchargement en cours...' }),
        selection: picked,
      }),
      'running',
      'Choisir mes photos sur Google',
      'pick',
      true,
      'Sélection confirmée. Téléchargement en cours...',
    ],
    [
      'a run downloads',
      state({ status: downloading, selection: picked }),
      'running',
      'Choisir mes photos sur Google',
      'pick',
      true,
      'Téléchargement 3/10',
    ],
    [
      'every item handled, the block not yet closed',
      state({ status: { ...downloading, downloaded: 10 } }),
      'running',
      'Choisir mes photos sur Google',
      'pick',
      true,
      'Téléchargement 3/10',
    ],
    [
      'a paused run',
      state({ status: { ...downloading, paused: true } }),
      'running',
      'Choisir mes photos sur Google',
      'pick',
      true,
      'En pause. Téléchargement 3/10',
    ],
    [
      'a picked selection',
      state({ selection: picked }),
      'set',
      'Télécharger ma sélection',
      'download',
      false,
      "Sélection prête (expire dans 2 jours) : il ne reste qu'à la télécharger.",
    ],
    [
      'a picked selection without expiry, busy',
      state({ selection: { ...picked, expireTime: '' }, busy: true }),
      'set',
      'Télécharger ma sélection',
      'download',
      true,
      "Sélection prête : il ne reste qu'à la télécharger.",
    ],
    [
      'a selection not picked yet',
      state({ selection: { ...opened, expireTime: at(-HOUR) } }),
      'unset',
      'Reprendre ma sélection',
      'pick',
      false,
      "Sélection en cours : expire aujourd'hui.",
    ],
    [
      'a selection not picked yet, without expiry',
      state({ selection: opened }),
      'unset',
      'Reprendre ma sélection',
      'pick',
      false,
      'Sélection en cours : à terminer dans la page Google.',
    ],
    [
      'nothing under way',
      state(),
      'pick',
      'Choisir mes photos sur Google',
      'pick',
      false,
      "Choisissez vos photos récentes sur Google (jusqu'à 2 000 à la fois). Compte : me@example.com.",
    ],
    [
      'nothing under way, unknown status, busy',
      state({ status: null, busy: true }),
      'pick',
      'Choisir mes photos sur Google',
      'pick',
      true,
      "Choisissez vos photos récentes sur Google (jusqu'à 2 000 à la fois). Compte : me@example.com.",
    ],
  ];

  it.each(rows)('%s', (_, s, stage, label, action, disabled, text) => {
    expect(stageOf(s)).toBe(stage);
    expect(mainButton(s)).toEqual({ label, action, disabled });
    expect(sentence(s, NOW)).toBe(text);
  });

  it('speaks English', () => {
    setLanguage('en', 'en-US');
    expect(mainButton(state({ selection: picked })).label).toBe('Download my selection');
    expect(sentence(state({ selection: picked }), NOW)).toBe(
      "Selection ready (expires in 2 days): all that's left is to download it.",
    );
    expect(sentence(state({ selection: opened }), NOW)).toBe('Selection in progress: to finish on the Google page.');
    expect(sentence(state(), NOW)).toBe(
      'Pick your recent photos on Google (up to 2,000 at a time). Account: me@example.com.',
    );
  });

  it.each([
    ['waiting', state({ status: status({ running: true, waiting: true }) }), true, false],
    ['a selection not picked, idle', state({ selection: opened }), true, false],
    ['a selection not picked, downloading', state({ selection: opened, status: status({ running: true, total: 4 }) }), false, true],
    ['a picked selection', state({ selection: picked }), false, false],
    ['nothing', state(), false, false],
  ])('hint and progress: %s', (_, s, hint, progress) => {
    expect(showsOtherAccountHint(s)).toBe(hint);
    expect(showsProgress(s)).toBe(progress);
  });
});

describe('the waiting stage follows the core', () => {
  const p = (n: number) => `https://photos.google.com/picker/s${n}`;
  it.each([
    // [case, the status, waiting]
    ['a first block not picked yet', { total: 0, pickerUri: p(1), waiting: true }, true],
    ['a block picked, its first page being listed', { total: 0, pickerUri: p(1) }, false],
    ['between two pages of a block', { total: 100, downloaded: 100, pickerUri: p(1) }, false],
    ['the next block of a chained run open', { total: 5, downloaded: 5, pickerUri: p(2), waiting: true }, true],
    ['a stopped run that was waiting', { running: false, pickerUri: p(1), waiting: true }, false],
  ] as [string, Partial<SyncStatus>, boolean][])('%s', (_, over, waiting) => {
    expect(stageOf(state({ status: status({ running: true, ...over }) })) === 'waiting').toBe(waiting);
  });
});

describe('readers', () => {
  it('read what the core answers and default what is missing or wrong', () => {
    expect(asSyncInfo({ clientSecretPath: '/c.json', clientError: null, accounts: ['a@x', 3, ''], account: 'a@x', chainSessions: true, scopeMissing: false })).toEqual(
      info({ clientSecretPath: '/c.json', accounts: ['a@x'], account: 'a@x', chainSessions: true }),
    );
    expect(asSyncInfo('nope')).toBeNull();
    expect(asSelection(null)).toBeNull();
    expect(asSelection({ pickerUri: 'https://p', mediaItemsSet: true, expireTime: '' })).toEqual({
      pickerUri: 'https://p',
      mediaItemsSet: true,
      expireTime: '',
    });
    expect(asSyncStatus({ running: true, total: 3, downloaded: -1, bytes: 'x' })).toEqual(status({ running: true, total: 3 }));
    expect(asSyncStatus({ running: true, waiting: true })).toEqual(status({ running: true, waiting: true }));
    expect(asSyncStatus({ running: true, waiting: 'yes' })).toEqual(status({ running: true }));
  });

  it.each([
    [['/a/photo.png', '/b/client_secret_1.JSON', '/c/other.json'], '/b/client_secret_1.JSON'],
    [['/a/photo.png'], null],
    [['/a/json'], null],
    [[], null],
  ])('the first dropped JSON file of %j', (paths, expected) => {
    expect(firstJsonPath(paths)).toBe(expected);
  });
});
