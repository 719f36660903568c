// Imports driven through the real program: a folder import started from the page copies, dates and
// thumbnails the photos, reports its progress and end as events, and skips content already present.
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, stat, utimes, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, listTree, startVelmora, WAIT_MS } from './harness.mjs';

// A small JPEG made with ImageMagick, with its capture date written into EXIF by exiv2.
function jpeg(file, color, exifDate) {
  execFileSync('convert', ['-size', '64x48', `xc:${color}`, file]);
  if (exifDate) execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal Ascii ${exifDate}`, 'mo', file]);
}

// Starts an import from the page and waits for its done event; returns [progress events, done payload].
async function runImport(app, kind, request) {
  await app.driver.executeScript(`
    window.__e2eImport = { progress: [], done: null };
    window.__velmora.listen('${kind}-progress', (p) => window.__e2eImport.progress.push(p));
    window.__velmora.listen('${kind}-done', (p) => { window.__e2eImport.done = p; });`);
  const started = await app.invoke('import_start', { kind, request });
  assert.equal(started.ok, true, started.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eImport.done !== null'), WAIT_MS);
  return app.driver.executeScript('return [window.__e2eImport.progress, window.__e2eImport.done]');
}

test('a folder import copies, dates and thumbnails photos, then skips them the second time', async (t) => {
  const dirs = await freshDirs();
  const source = path.join(dirs.root, 'Phone photos');
  await mkdir(source, { recursive: true });
  jpeg(path.join(source, 'beach.jpg'), 'blue', '2021:07:14 10:20:30');
  jpeg(path.join(source, 'dinner.jpg'), 'red', null);
  const noExif = path.join(source, 'dinner.jpg');
  const when = new Date(2019, 1, 3, 12, 0, 0); // a local date: the file's modification time dates it
  await utimes(noExif, when, when);
  await writeFile(path.join(source, 'notes.txt'), 'not a photo');

  const app = await startVelmora(t, { dirs });
  const request = {
    sources: [source], downloadDir: dirs.backup, includeEdited: true, dryRun: false, threads: 2, folderMode: true,
  };
  const [progress, done] = await runImport(app, 'folder', request);
  assert.ok(progress.length >= 1, 'progress events arrive');
  const last = progress[progress.length - 1][0];
  assert.equal(last.running, false);
  assert.equal(last.copied, 2);

  const tree = await listTree(dirs.backup);
  assert.ok(tree.includes('2021/07/beach.jpg'), tree.join(', '));
  assert.ok(tree.includes('2019/02/dinner.jpg'), tree.join(', '));
  assert.ok(tree.includes('vignettes/2021/07/beach.jpg'), tree.join(', '));
  assert.ok(!tree.some((f) => f.endsWith('.part')), 'no .part file is left');
  assert.deepEqual(await readFile(path.join(dirs.backup, '2021/07/beach.jpg')),
                   await readFile(path.join(source, 'beach.jpg')));
  const index = await readFile(path.join(dirs.data, 'sync-index.txt'), 'utf8');
  assert.equal(index.trim().split('\n').length, 2);
  assert.equal(done !== null, true);

  // The import stamps the last backup; a second run finds everything already present.
  const settings = JSON.parse(await readFile(path.join(dirs.config, 'settings.json'), 'utf8'));
  assert.match(settings.lastBackupAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  const [progress2] = await runImport(app, 'folder', request);
  const last2 = progress2[progress2.length - 1][0];
  assert.equal(last2.copied, 0);
  assert.equal(last2.skipped, 2);
  assert.deepEqual(await listTree(dirs.backup), tree);
  assert.ok((await stat(path.join(dirs.backup, '2021/07/beach.jpg'))).size > 0);
});

test('a bad import request or kind is refused with its text', async (t) => {
  const app = await startVelmora(t);
  const bad = await app.invoke('import_start', { kind: 'folder', request: { sources: 'not a list' } });
  assert.equal(bad.ok, false);
  assert.match(bad.error, /invalid args `request` for command `import_start`/);
  const unknown = await app.invoke('import_status', { kind: 'nope' });
  assert.equal(unknown.ok, false);
});
