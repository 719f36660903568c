// Imports that must refuse part or all of their work, driven from the Import screen in the real
// window: a source that is gone, a backup folder on a drive that is unplugged, and the backup folder
// itself chosen as a source. Each shows its own text and leaves every photo where it was.
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, rename } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { byTestId, freshDirs, listTree, startVelmora, textsOf, tid, useLanguage, WAIT_MS, waitForText } from './harness.mjs';

function photo(file, color, exifDate) {
  execFileSync('convert', ['-size', '32x24', `xc:${color}`, file]);
  execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal Ascii ${exifDate}`, 'mo', file]);
}

function escaped(text) {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

// The folder import view, in French, with the backup folder and the folder sources set.
async function openFolderView(t, dirs, backup, folderSources) {
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'import' } });
  await useLanguage(app, 'fr');
  const saved = await app.invoke('settings_update', { patch: { downloadDir: backup, folderSources } });
  assert.equal(saved.ok, true, saved.error);
  await waitForText(app, tid('import-hero'), /\S/, 60000, true);
  await (await byTestId(app, 'import-choice-folder')).click();
  const field = await byTestId(app, 'import-backup-dir');
  await app.driver.wait(async () => (await field.getAttribute('value')) === backup, WAIT_MS);
  return app;
}

async function logText(app) {
  return app.driver.executeScript(
    `return document.querySelector('[data-testid="import-log"] .log-lines').textContent`);
}

async function colours(app, id) {
  return app.driver.executeScript(
    `const e = document.querySelector('[data-testid="' + arguments[0] + '"]');
     return [getComputedStyle(e).color, getComputedStyle(document.body).color];`, id);
}

test('a source that is gone is a failure of its own, and the other source is imported', async (t) => {
  const dirs = await freshDirs();
  const camera = path.join(dirs.root, 'Camera');
  const gone = path.join(dirs.root, 'USB stick');
  await mkdir(camera, { recursive: true });
  photo(path.join(camera, 'lake.jpg'), 'navy', '2020:06:01 09:00:00');
  const app = await openFolderView(t, dirs, dirs.backup, [camera, gone]);
  await waitForText(app, tid('import-folder-badge'), /Introuvable/, 60000, true);

  await (await byTestId(app, 'import-start')).click();
  await waitForText(app, tid('import-outcome'), /^Import terminé : 1 média, 1 copié, 0 déjà présent, 1 en échec/, 60000, true);
  const [failed, body] = await colours(app, 'import-outcome-failed');
  assert.notEqual(failed, body, 'the failure is in the error colour');
  assert.match(await logText(app), new RegExp(`Introuvable : ${escaped(gone)}`));
  assert.ok((await listTree(dirs.backup)).includes('2020/06/lake.jpg'));
  assert.ok(existsSync(path.join(camera, 'lake.jpg')));
  await app.screenshot('import-missing-source');
});

test('a backup folder on an unplugged drive is refused and nothing is made in its place', async (t) => {
  const dirs = await freshDirs();
  const drive = path.join(dirs.root, 'media', 'usb');
  const backup = path.join(drive, 'Photos backup');
  await mkdir(path.join(backup, '2019', '05'), { recursive: true });
  photo(path.join(backup, '2019', '05', 'kept.jpg'), 'green', '2019:05:01 12:00:00');
  const source = path.join(dirs.root, 'Camera');
  await mkdir(source, { recursive: true });
  photo(path.join(source, 'new.jpg'), 'red', '2021:03:04 10:00:00');
  const before = await listTree(backup);

  const app = await openFolderView(t, dirs, backup, [source]);
  // The drive goes away: its folder is gone from under the mount point.
  await rename(drive, `${drive}-unplugged`);
  await (await byTestId(app, 'import-start')).click();
  const text = `Dossier de sauvegarde introuvable : ${backup} (disque débranché ?)`;
  await waitForText(app, tid('import-run-error'), new RegExp(escaped(text)), 60000, true);
  const [shown, body] = await colours(app, 'import-run-error');
  assert.notEqual(shown, body, 'the refusal is in the error colour');
  assert.match(await logText(app), new RegExp(escaped(text)));
  assert.equal(await textsOf(app, tid('import-outcome')).then((o) => o.length), 0);
  assert.ok(!existsSync(drive), 'nothing is created where the drive was mounted');
  await app.screenshot('import-backup-unplugged');

  // Plugged in again: the backup is as it was, and the photo comes.
  await rename(`${drive}-unplugged`, drive);
  assert.deepEqual(await listTree(backup), before);
  await (await byTestId(app, 'import-start')).click();
  await waitForText(app, tid('import-outcome'), /^Import terminé : 1 média, 1 copié, 0 déjà présent/, 60000, true);
  assert.ok((await listTree(backup)).includes('2021/03/new.jpg'));
  assert.equal(await textsOf(app, tid('import-run-error')).then((e) => e.length), 0);
});

test('the backup folder chosen as a source is refused and the backup is left as it was', async (t) => {
  const dirs = await freshDirs();
  await mkdir(path.join(dirs.backup, '2019', '05'), { recursive: true });
  photo(path.join(dirs.backup, '2019', '05', 'kept.jpg'), 'green', '2019:05:01 12:00:00');
  const before = await listTree(dirs.backup);
  const kept = await readFile(path.join(dirs.backup, '2019', '05', 'kept.jpg'));

  const app = await openFolderView(t, dirs, dirs.backup, [dirs.backup]);
  await (await byTestId(app, 'import-start')).click();
  await waitForText(app, tid('import-outcome'), /^Import terminé : 0 média, 0 copié, 0 déjà présent, 1 en échec/, 60000, true);
  assert.match(await logText(app),
               new RegExp(escaped(`Refusé (dans le dossier de sauvegarde) : ${dirs.backup}`)));
  const after = await listTree(dirs.backup);
  assert.deepEqual(after, before);
  assert.deepEqual(await readFile(path.join(dirs.backup, '2019', '05', 'kept.jpg')), kept);
  await app.screenshot('import-backup-as-source');
});
