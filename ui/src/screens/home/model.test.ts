import { describe, expect, it } from 'vitest';
import { asCoverage } from '../../parts/coverage';
import {
  asHomeSettings,
  buttonAction,
  folderTail,
  hintRow,
  photosCard,
  pillRow,
  startSyncSelection,
  syncJob,
  syncReady,
  takeoutRequest,
  type RunningJob,
} from './model';

const NOW = new Date('2024-05-31T12:00:00');
const base = asHomeSettings({
  downloadDir: '/media/usb/Photos',
  sourceDir: '/home/u/Takeout',
  includeEdited: true,
  threads: 6,
  lastBackupAt: '2024-05-30T10:00:00Z',
  reminderDays: 30,
});
const job: RunningJob = { kind: 'folder', status: 'Copie…', done: 3, total: 10, paused: false };
const coverage = asCoverage({ months: { '2024-05': { photos: 2, videos: 1, bytes: 10 } }, unknownCount: 0, unknownBytes: 0, marks: {} });
const emptyCoverage = asCoverage({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {} });
const ready = { account: 'a@b.c', clientSecretPath: '/c.json', clientError: '' };

describe('the big round button', () => {
  const cases: [string, Parameters<typeof buttonAction>, ReturnType<typeof buttonAction>][] = [
    ['a running job leads to its view', [base, 2, job, true], { action: 'navigate', sub: 'folder' }],
    ['a running sync leads to the sync view', [base, 0, { ...job, kind: 'sync' }, false], { action: 'navigate', sub: 'sync' }],
    ['no backup folder leads to the chooser', [{ ...base, downloadDir: '' }, 3, null, true], { action: 'navigate' }],
    ['new zips are imported', [base, 2, null, true], { action: 'import-zips' }],
    ['a ready sync starts a selection', [base, 0, null, true], { action: 'sync-selection' }],
    ['otherwise the chooser', [base, 0, null, false], { action: 'navigate' }],
  ];
  it.each(cases)('%s', (_name, args, expected) => {
    expect(buttonAction(...args)).toEqual(expected);
  });

  it('imports the Takeout folder with the settings', () => {
    expect(takeoutRequest(base)).toEqual({
      sources: ['/home/u/Takeout'],
      downloadDir: '/media/usb/Photos',
      includeEdited: true,
      dryRun: false,
      threads: 6,
    });
  });

  it('gives a hint for each situation', () => {
    expect(hintRow(base, 0, job, true)).toBe('job');
    expect(hintRow({ ...base, downloadDir: '' }, 2, null, true)).toBe('choose');
    expect(hintRow(base, 2, null, true)).toBe('new-zips');
    expect(hintRow(base, 0, null, true)).toBe('sync');
    expect(hintRow(base, 0, null, false)).toBe('import');
  });
});

describe('the sync selection that the button starts', () => {
  function fakeInvoke(answers: Record<string, () => unknown>) {
    const calls: string[] = [];
    const invoke = async (cmd: string) => {
      calls.push(cmd);
      const answer = answers[cmd];
      if (!answer) throw `Command ${cmd} not found`;
      return answer();
    };
    return { calls, invoke };
  }
  const ok = () => null;

  it('reopens a stored selection that is not picked yet instead of opening a new one', async () => {
    const opened: string[] = [];
    const core = fakeInvoke({
      sync_restore: () => ({ pickerUri: 'https://picker/1', mediaItemsSet: false, expireTime: '' }),
      sync_new_session: ok,
      sync_start: ok,
    });
    await startSyncSelection(core.invoke, (u) => opened.push(u));
    expect(core.calls).toEqual(['sync_restore', 'sync_start']);
    expect(opened).toEqual(['https://picker/1']);
  });

  it('downloads a stored selection that is already picked', async () => {
    const core = fakeInvoke({ sync_restore: () => ({ pickerUri: 'https://p', mediaItemsSet: true }), sync_start: ok });
    await startSyncSelection(core.invoke, () => undefined);
    expect(core.calls).toEqual(['sync_restore', 'sync_start']);
  });

  it('opens a new selection only when the core answers that none is stored', async () => {
    const core = fakeInvoke({ sync_restore: () => null, sync_new_session: ok, sync_start: ok });
    await startSyncSelection(core.invoke, () => undefined);
    expect(core.calls).toEqual(['sync_restore', 'sync_new_session', 'sync_start']);
  });

  it('stops at a failed restore: the stored selection is neither replaced nor started', async () => {
    const opened: string[] = [];
    const core = fakeInvoke({
      sync_restore: () => Promise.reject('Erreur Picker API session : 503 Service Unavailable'),
      sync_new_session: ok,
      sync_start: ok,
    });
    await expect(startSyncSelection(core.invoke, (u) => opened.push(u))).rejects.toBe(
      'Erreur Picker API session : 503 Service Unavailable',
    );
    expect(core.calls).toEqual(['sync_restore']);
    expect(opened).toEqual([]);
  });

  it('stops at a refusal and gives its text', async () => {
    const core = fakeInvoke({
      sync_restore: () => null,
      sync_new_session: () => Promise.reject('Aucun compte Google connecté.'),
      sync_start: ok,
    });
    await expect(startSyncSelection(core.invoke, () => undefined)).rejects.toBe('Aucun compte Google connecté.');
    expect(core.calls).not.toContain('sync_start');
  });

  it('is ready only with a client file without error and an account', () => {
    expect(syncReady(ready)).toBe(true);
    expect(syncReady(null)).toBe(false);
    expect(syncReady({ ...ready, account: '' })).toBe(false);
    expect(syncReady({ ...ready, clientError: 'bad file' })).toBe(false);
    expect(syncReady({ ...ready, clientSecretPath: '' })).toBe(false);
  });
});

describe('the status pill', () => {
  it('follows the first matching row', () => {
    expect(pillRow(base, coverage, 2, { ...job, paused: true }, NOW)).toEqual({ row: 'running', paused: true });
    expect(pillRow({ ...base, downloadDir: '' }, null, 0, null, NOW)).toEqual({ row: 'not-home' });
    // Backup folder set, no files yet and two new zips: still "not home".
    expect(pillRow(base, emptyCoverage, 2, null, NOW)).toEqual({ row: 'not-home' });
    expect(pillRow(base, coverage, 2, null, NOW)).toEqual({ row: 'new-zips', n: 2 });
    expect(pillRow(base, coverage, 0, null, NOW)).toEqual({ row: 'safe', files: 3 });
    expect(pillRow(base, null, 0, null, NOW)).toEqual({ row: 'safe', files: null });
    const missing = asCoverage({ months: {}, unknownCount: 0, unknownBytes: 0, marks: {}, folderMissing: true });
    expect(pillRow(base, missing, 0, null, NOW)).toEqual({ row: 'missing-folder' });
  });

  it('says why the coverage could not be read where it would say the photos are safe', () => {
    const why = 'Could not read the calendar marks: Too many open files (os error 24)';
    expect(pillRow(base, null, 0, null, NOW, why)).toEqual({ row: 'unread', error: why });
    // What the settings and the zips tell still comes first.
    expect(pillRow(base, null, 2, null, NOW, why)).toEqual({ row: 'new-zips', n: 2 });
    expect(pillRow({ ...base, downloadDir: '' }, null, 0, null, NOW, why)).toEqual({ row: 'not-home' });
  });

  it('reminds after reminderDays, never with 0', () => {
    const old = { ...base, lastBackupAt: '2024-05-01T11:00:00Z' }; // 30 days and some hours before NOW
    expect(pillRow(old, coverage, 0, null, NOW)).toEqual({ row: 'reminder', days: 30 });
    expect(pillRow({ ...old, reminderDays: 0 }, coverage, 0, null, NOW)).toEqual({ row: 'safe', files: 3 });
    expect(pillRow({ ...old, reminderDays: 31 }, coverage, 0, null, NOW)).toEqual({ row: 'safe', files: 3 });
    expect(pillRow({ ...base, lastBackupAt: '' }, coverage, 0, null, NOW)).toEqual({ row: 'reminder', days: null });
  });
});

describe('the cards', () => {
  it('shows the last two components of the backup folder', () => {
    expect(folderTail('D:\\Photos\\Backup', '\\')).toBe('Photos\\Backup');
    expect(folderTail('E:\\Photos', '\\')).toBe('E:\\Photos');
    expect(folderTail('/media/usb/Photos/', '/')).toBe('usb/Photos');
  });

  it('counts the Photos card only from a coverage that could read the folder', () => {
    expect(photosCard(null)).toEqual({ card: 'reading' });
    expect(photosCard(coverage)).toEqual({ card: 'loaded', files: 3, bytes: 10 });
    expect(photosCard(emptyCoverage)).toEqual({ card: 'loaded', files: 0, bytes: 0 });
    expect(photosCard(asCoverage({ months: {}, folderMissing: true }))).toEqual({ card: 'missing-folder' });
  });

  it('counts a sync as done, skipped and failed items', () => {
    expect(syncJob({ running: true, downloaded: 3, skipped: 2, failed: 1, total: 10, status: 's' })).toEqual({
      kind: 'sync',
      status: 's',
      done: 6,
      total: 10,
      paused: false,
    });
    expect(syncJob({ running: false })).toBeNull();
  });
});
