// The Import section driven as a user would: the chooser, the Takeout view with a folder of zips,
// analyse then import, the outcome, the history and the imported badges; a copy that fails; and
// pause, resume and stop of a long import.
import { execFileSync } from 'node:child_process';
import { mkdir, readdir, readFile, rename } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import {
  byTestId,
  freshDirs,
  holdJob,
  listTree,
  startVelmora,
  textsOf,
  tid,
  useLanguage,
  WAIT_MS,
  waitForText,
  whenHeld,
} from './harness.mjs';

// Writes zip archives of small JPEGs (one base image, each entry made unique by a trailing tag) with
// Takeout sidecars. `damage` names entries whose stored bytes are altered after writing, so that
// reading them fails the CRC check.
function makeZips(folder, zips) {
  const script = `
import json, sys, zipfile
spec = json.load(sys.stdin)
base = open(spec['base'], 'rb').read()
for z in spec['zips']:
    with zipfile.ZipFile(z['path'], 'w', zipfile.ZIP_STORED) as out:
        for e in z['entries']:
            out.writestr(e['name'], base + e['name'].encode() + b'TAIL')
            if e.get('taken'):
                out.writestr(e['name'] + '.json', json.dumps({'photoTakenTime': {'timestamp': str(e['taken'])}}))
    if z.get('damage'):
        data = bytearray(open(z['path'], 'rb').read())
        for name in z['damage']:
            at = data.find(name.encode() + b'TAIL')
            data[at] ^= 0xFF
        open(z['path'], 'wb').write(bytes(data))
`;
  const base = path.join(folder, '.base.jpg');
  execFileSync('convert', ['-size', '32x24', 'xc:teal', base]);
  // The description goes through standard input: a big one would not fit in the arguments.
  execFileSync('python3', ['-c', script], { input: JSON.stringify({ base, zips }) });
}

const MAY_2019 = 1556712000; // 2019-05-01T12:00:00Z
const AUG_2020 = 1597233600; // 2020-08-12T12:00:00Z

async function countOf(app, id) {
  return (await textsOf(app, tid(id))).length;
}

// Opens a way from the chooser once its banner is drawn (the banner moves the cards down when it
// appears), and waits until the view has read the settings.
async function openWay(app, way, dirs) {
  await waitForText(app, tid('import-hero'), /\S/);
  await (await byTestId(app, `import-choice-${way}`)).click();
  const field = await byTestId(app, 'import-backup-dir');
  await app.driver.wait(async () => (await field.getAttribute('value')) === dirs.backup, WAIT_MS);
}

// Starts the program on the Import chooser with the backup folder set; the file dialog answers `pick`.
async function openTakeoutView(t, dirs, pick, settings = {}) {
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'import', VELMORA_TEST_DIALOG: pick } });
  await useLanguage(app, 'fr');
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, ...settings } });
  assert.equal(saved.ok, true, saved.error);
  await openWay(app, 'takeout', dirs);
  await (await byTestId(app, 'import-choose-source')).click();
  return app;
}

test('a Takeout folder of two zips is analysed, imported, listed in the history and marked imported', async (t) => {
  const dirs = await freshDirs();
  const zips = path.join(dirs.root, 'Takeout zips');
  await mkdir(zips, { recursive: true });
  makeZips(zips, [
    { path: path.join(zips, 'takeout-001.zip'), entries: [
      { name: 'Takeout/Google Photos/Trip/IMG_1.jpg', taken: MAY_2019 },
      { name: 'Takeout/Google Photos/Trip/IMG_2.jpg', taken: AUG_2020 },
    ] },
    { path: path.join(zips, 'takeout-002.zip'), entries: [
      { name: 'Takeout/Google Photos/Home/IMG_3.jpg', taken: AUG_2020 },
    ] },
  ]);
  const app = await openTakeoutView(t, dirs, zips);

  await app.driver.wait(async () => (await countOf(app, 'import-zip')) === 2, WAIT_MS);
  assert.deepEqual(await textsOf(app, tid('import-zip-badge')), ['Nouveau', 'Nouveau']);

  // Analyse: nothing copied, the outcome counts what would be.
  await (await byTestId(app, 'import-analyse')).click();
  await waitForText(app, tid('import-outcome'), /^Analyse terminée : 3 médias, 3 à copier, 0 déjà présent/);
  assert.deepEqual(await listTree(dirs.backup), []);
  assert.deepEqual(await textsOf(app, tid('import-history-row')), []);

  // Import: the files land under YYYY/MM with their thumbnails.
  await (await byTestId(app, 'import-start')).click();
  const outcome = await waitForText(app, tid('import-outcome'), /^Import terminé : 3 médias, 3 copiés, 0 déjà présent/);
  assert.match(outcome, /Photos du .*2019 au .*2020\./);
  assert.equal(await countOf(app, 'import-outcome-failed'), 0);
  const tree = await listTree(dirs.backup);
  for (const file of ['2019/05/IMG_1.jpg', '2020/08/IMG_2.jpg', '2020/08/IMG_3.jpg',
                      'vignettes/2019/05/IMG_1.jpg', 'vignettes/2020/08/IMG_2.jpg', 'vignettes/2020/08/IMG_3.jpg']) {
    assert.ok(tree.includes(file), `${file} in ${tree.join(', ')}`);
  }

  // The history and the badges follow the done event.
  await app.driver.wait(async () => (await countOf(app, 'import-history-row')) === 1, WAIT_MS);
  assert.match((await textsOf(app, tid('import-history-row')))[0], /3 copiés sur 3/);
  await app.driver.wait(async () => (await textsOf(app, tid('import-zip-badge'))).every((b) => b === 'Importé'), WAIT_MS);
  const logText = await app.driver.executeScript(
    `return document.querySelector('[data-testid="import-log"] .log-lines').textContent`);
  assert.match(logText, /Import Takeout terminé, rapport : /);

  // The report link names a report in the data folder's logs.
  const reports = await readdir(path.join(dirs.data, 'logs'));
  assert.equal(reports.filter((r) => r.startsWith('takeout-import-')).length, 1);
  assert.equal(reports.filter((r) => r.startsWith('takeout-analyse-')).length, 1);
  const report = await readFile(path.join(dirs.data, 'logs', reports.find((r) => r.startsWith('takeout-import-'))), 'utf8');
  assert.match(report, /^IMPORT TAKEOUT\n/);
  assert.match(report, /\nCopiés : 3\n/);
  await byTestId(app, 'import-report-link');
  await app.screenshot('import-takeout-done');

  // The chooser now says the imports are up to date.
  await (await byTestId(app, 'import-back')).click();
  await waitForText(app, tid('import-hero'), /Vos imports sont à jour/);
  await app.screenshot('import-chooser');
});

test('a copy that fails is counted as a failure, and its zip stays new', async (t) => {
  const dirs = await freshDirs();
  const zips = path.join(dirs.root, 'zips');
  await mkdir(zips, { recursive: true });
  makeZips(zips, [
    { path: path.join(zips, 'export.zip'), damage: ['Takeout/Google Photos/A/bad.jpg'], entries: [
      { name: 'Takeout/Google Photos/A/good.jpg', taken: MAY_2019 },
      { name: 'Takeout/Google Photos/A/bad.jpg', taken: MAY_2019 },
    ] },
  ]);
  const app = await openTakeoutView(t, dirs, zips);
  await app.driver.wait(async () => (await countOf(app, 'import-zip')) === 1, WAIT_MS);
  await (await byTestId(app, 'import-start')).click();

  await waitForText(app, tid('import-outcome'), /^Import terminé : 2 médias, 1 copié, 0 déjà présent, 1 en échec/);
  const [failedColor, outcomeColor] = await app.driver.executeScript(
    `const f = document.querySelector('[data-testid="import-outcome-failed"]');
     const o = document.querySelector('[data-testid="import-outcome"]');
     return [getComputedStyle(f).color, getComputedStyle(o).color];`);
  assert.notEqual(failedColor, outcomeColor, 'the failure stands out in the error colour');
  assert.deepEqual(await textsOf(app, tid('import-outcome-failed')), [', 1 en échec']);
  assert.match((await textsOf(app, tid('import-figure-failed')))[0], /^1\n/);

  await app.driver.wait(async () => (await countOf(app, 'import-history-row')) === 1, WAIT_MS);
  assert.match((await textsOf(app, tid('import-history-row')))[0], /1 copié sur 2, 1 en échec/);
  assert.deepEqual(await textsOf(app, tid('import-zip-badge')), ['Nouveau']);
  assert.ok((await listTree(dirs.backup)).includes('2019/05/good.jpg'));
  assert.ok(!(await listTree(dirs.backup)).some((f) => f.includes('bad.jpg')));
  await app.driver.executeScript(`document.querySelector('[data-testid="import-history"]').scrollIntoView()`);
  await app.screenshot('import-takeout-failure');
});

test('a long import pauses, resumes and stops from its buttons', async (t) => {
  // The test build holds the import once it passed twenty of its gates (twenty copies at most), so
  // it still runs when the pause, the resume and the stop come, on any machine.
  const ENTRIES = 20000;
  const dirs = await freshDirs();
  const zips = path.join(dirs.root, 'big');
  await mkdir(zips, { recursive: true });
  const entries = [];
  for (let i = 0; i < ENTRIES; i++) entries.push({ name: `Takeout/Google Photos/Big/IMG_${i}.jpg`, taken: MAY_2019 + i * 60 });
  makeZips(zips, [{ path: path.join(zips, 'big.zip'), entries }]);
  const app = await openTakeoutView(t, dirs, zips, { threads: 1 });
  await app.driver.wait(async () => (await countOf(app, 'import-zip')) === 1, WAIT_MS);

  await holdJob(app, 'takeout', 20);
  await (await byTestId(app, 'import-start')).click();
  const pause = await byTestId(app, 'import-pause');
  // Paused once the copies have begun ("N / total" with N above 0), far from the end.
  const media = async () => (await textsOf(app, tid('import-figure-media')))[0];
  await waitForText(app, tid('import-figure-media'), /^[1-9]/);
  // The one copy worker comes to rest at the hold, between two items: nothing is in hand when the
  // pause comes, however slow the machine.
  await holdJob(app, 'takeout', 0);
  await whenHeld(app, 'takeout');
  const processed = (await app.invoke('import_status', { kind: 'takeout' })).value.processed;
  await pause.click();
  await waitForText(app, tid('import-pause'), /^Reprendre$/);
  await waitForText(app, tid('import-status'), /^En pause\./);
  // Passes given while paused: the worker honours the pause first, so it takes none and the processed
  // count stands still (a later reading can only miss a fault, never see one that is not there).
  await holdJob(app, 'takeout', 5);
  await waitForText(app, tid('import-figure-media'), new RegExp(`^${processed} / `));
  await new Promise((r) => setTimeout(r, 1500));
  assert.equal((await app.invoke('test_job_hold_state', { name: 'takeout' })).value.passes, 5);
  assert.equal((await app.invoke('import_status', { kind: 'takeout' })).value.processed, processed);
  assert.match(await media(), new RegExp(`^${processed} / `));
  assert.equal((await app.invoke('import_status', { kind: 'takeout' })).value.running, true);
  await app.screenshot('import-takeout-paused');

  await (await byTestId(app, 'import-pause')).click();
  await waitForText(app, tid('import-pause'), /^Pause$/);
  await (await byTestId(app, 'import-stop')).click();
  await waitForText(app, tid('import-status'), /Import arrêté/);
  // The last progress event may carry the final status before the done event ends the run on the page.
  await app.driver.wait(async () => (await countOf(app, 'import-pause')) === 0, WAIT_MS);
  assert.equal(await countOf(app, 'import-outcome'), 0);
  const status = await app.invoke('import_status', { kind: 'takeout' });
  assert.equal(status.value.running, false);
  assert.ok(status.value.copied < ENTRIES, `stopped before the end (${status.value.copied} copied)`);
  // A stopped run leaves no history and no registry.
  const data = await readdir(dirs.data);
  assert.ok(!data.includes('takeout-history.txt'), data.join(', '));
  assert.ok(!data.includes('takeout-imported.txt'), data.join(', '));
});

test('a folder added from the dialog is imported, then shown as not found once it is gone, and removed', async (t) => {
  const dirs = await freshDirs();
  const source = path.join(dirs.root, 'USB stick');
  await mkdir(source, { recursive: true });
  execFileSync('convert', ['-size', '32x24', 'xc:orange', path.join(source, 'party.jpg')]);
  execFileSync('exiv2', ['-M', 'set Exif.Photo.DateTimeOriginal Ascii 2018:11:02 20:15:00', 'mo', path.join(source, 'party.jpg')]);
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'import', VELMORA_TEST_DIALOG: source } });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await openWay(app, 'folder', dirs);

  await (await byTestId(app, 'import-add-folder')).click();
  await waitForText(app, tid('import-folder-badge'), /^Jamais importé$/);
  await (await byTestId(app, 'import-add-folder')).click(); // the same folder again is not added twice
  await (await byTestId(app, 'import-start')).click();
  await waitForText(app, tid('import-outcome'), /^Import terminé : 1 média, 1 copié, 0 déjà présent/);
  await waitForText(app, tid('import-folder-badge'), /^Importé le /);
  assert.equal((await countOf(app, 'import-folder')), 1);
  assert.ok((await listTree(dirs.backup)).includes('2018/11/party.jpg'));
  const history = await readFile(path.join(dirs.data, 'folder-history.txt'), 'utf8');
  assert.match(history, new RegExp(`\\t1\\t1\\t${source}\\t0\\r\\n$`));

  // Unplugged: the view shows it as not found, and it can still be removed.
  await rename(source, `${source} (old)`);
  await (await byTestId(app, 'import-back')).click();
  await openWay(app, 'folder', dirs);
  await waitForText(app, tid('import-folder-badge'), /^Introuvable$/);
  await app.screenshot('import-folder-not-found');
  await (await byTestId(app, 'import-folder-remove')).click();
  await app.driver.wait(async () => (await countOf(app, 'import-folder')) === 0, WAIT_MS);
  const settings = JSON.parse(await readFile(path.join(dirs.config, 'settings.json'), 'utf8'));
  assert.deepEqual(settings.folderSources, []);
});
