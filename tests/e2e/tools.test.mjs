// Maintenance tools driven through the real program: the missing-thumbnail count and tool, with
// their progress and end events.
import { execFileSync } from 'node:child_process';
import { mkdir, readdir } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byTestId, freshDirs, startVelmora, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

test('missing thumbnails are counted, made by the tool, and the count drops to zero', async (t) => {
  const dirs = await freshDirs();
  await mkdir(path.join(dirs.backup, '2022', '05'), { recursive: true });
  for (const name of ['a.jpg', 'b.jpg', 'c.png']) {
    execFileSync('convert', ['-size', '800x600', 'xc:green', path.join(dirs.backup, '2022', '05', name)]);
  }
  const app = await startVelmora(t, { dirs });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);

  const before = await app.invoke('thumbs_missing_count');
  assert.equal(before.ok, true, before.error);
  assert.deepEqual(before.value, { files: 3, photos: 3, videos: 0 });

  await app.driver.executeScript(`
    window.__e2eTool = { progress: [], done: null };
    window.__velmora.listen('tool-progress', (p) => window.__e2eTool.progress.push(p));
    window.__velmora.listen('tool-done', (p) => { window.__e2eTool.done = p; });`);
  const started = await app.invoke('tool_start', { name: 'thumbs_missing' });
  assert.equal(started.ok, true, started.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eTool.done !== null'), WAIT_MS);
  // Serialized in the page: the key order seen by the page, not by the driver's transport.
  const [progress] = JSON.parse(
    await app.driver.executeScript('return JSON.stringify([window.__e2eTool.progress, window.__e2eTool.done])'),
  );
  assert.ok(progress.length >= 1);
  const status = progress[progress.length - 1][0];
  assert.deepEqual(Object.keys(status), ['name', 'running', 'paused', 'done', 'total', 'status']);
  assert.equal(status.name, 'thumbs_missing');
  assert.equal(status.running, false);

  const thumbs = (await readdir(path.join(dirs.backup, 'vignettes', '2022', '05'))).sort();
  assert.deepEqual(thumbs, ['a.jpg', 'b.jpg', 'c.jpg']);
  const after = await app.invoke('thumbs_missing_count');
  assert.deepEqual(after.value, { files: 3, photos: 0, videos: 0 });

  // An unknown tool starts, then ends with its error in the done event.
  await app.driver.executeScript('window.__e2eTool.done = null;');
  const unknown = await app.invoke('tool_start', { name: 'no_such_tool' });
  assert.equal(unknown.ok, true, unknown.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eTool.done !== null'), WAIT_MS);
  const done = await app.driver.executeScript('return window.__e2eTool.done');
  assert.equal(done.name, 'no_such_tool');
  assert.match(done.error, /no_such_tool/);
});

test('with the backup folder unplugged the tools cannot start and the banner leads to the folder choice', async (t) => {
  const dirs = await freshDirs();
  const gone = path.join(dirs.root, 'usb', 'Photos');
  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: gone } })).ok, true);
  const open = (section) => app.driver.findElement(By.css(`.nav-entry[data-section="${section}"]`)).click();

  // Home: the Photos card says the folder cannot be found, never 0 files.
  await open('settings');
  await open('home');
  await waitForText(app, tid('home-pill'), /Dossier de sauvegarde introuvable/);
  const card = await waitForText(app, tid('home-card-photos'), /Dossier de sauvegarde introuvable/);
  assert.doesNotMatch(card, /\b0\b/);

  await open('backup');
  await app.driver.wait(
    () =>
      app.driver.executeScript(`
        const tab = [...document.querySelectorAll('.subtab')].find((b) => b.textContent === 'Vérifier et ranger');
        if (tab) tab.click();
        return !!tab;`),
    WAIT_MS,
  );
  await waitForText(app, '.hero-title', /^Dossier de sauvegarde introuvable$/);
  const states = () =>
    app.driver.executeScript(`
      const ids = ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'];
      return ids.map((id) => document.querySelector('[data-testid="' + id + '"]')?.disabled ?? null);`);
  await app.driver.wait(async () => (await states()).every((d) => d === true), WAIT_MS);
  await app.screenshot('tools-unplugged-fr');

  // The banner's action leads to the view where the backup folder is chosen.
  const action = await app.driver.findElement(By.css('.hero-actions button'));
  assert.equal(await action.getText(), 'Choisir un autre dossier');
  await action.click();
  await byTestId(app, 'import-backup-dir');
  assert.equal(await app.driver.findElement(By.css(tid('import-backup-dir'))).getAttribute('value'), gone);
  assert.equal((await app.invoke('tool_status')).value?.running ?? false, false);
  await assert.rejects(readdir(path.join(dirs.root, 'usb')), /ENOENT/);
});
