// Maintenance tools driven through the real program: the missing-thumbnail count and tool, with
// their progress and end events.
import { execFileSync } from 'node:child_process';
import { access, mkdir, readdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { byTestId, freshDirs, startVelmora, textsOf, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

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

  // An unknown tool is refused at once and never takes the job slot.
  const unknown = await app.invoke('tool_start', { name: 'no_such_tool' });
  assert.equal(unknown.ok, false);
  assert.match(unknown.error, /no_such_tool/);
  const idle = await app.invoke('tool_status');
  assert.equal(idle.value.name, 'thumbs_missing');
  assert.equal(idle.value.running, false);
});

test('with the backup folder unplugged Home and the tools lead to choosing the folder, and the choice is read at once', async (t) => {
  const dirs = await freshDirs();
  const gone = path.join(dirs.root, 'usb', 'Photos');
  // The folder dialog answers with the other drive's folder, which holds one photo.
  const other = path.join(dirs.root, 'usb2', 'Photos');
  await mkdir(path.join(other, '2022', '05'), { recursive: true });
  execFileSync('convert', ['-size', '80x60', 'xc:green', path.join(other, '2022', '05', 'a.jpg')]);
  const app = await startVelmora(t, { dirs, env: { VELMORA_TEST_DIALOG: other } });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: gone } })).ok, true);
  const open = (section) => app.driver.findElement(By.css(`.nav-entry[data-section="${section}"]`)).click();

  // Home: the folder card says the folder cannot be found, and the big button chooses it.
  for (const [lang, pill, button, state] of [
    ['en', /Backup folder not found/, 'CHOOSE THE FOLDER', /● Not found \(drive unplugged\?\)/],
    ['fr', /Dossier de sauvegarde introuvable/, 'CHOISIR LE DOSSIER', /● Introuvable \(disque débranché \?\)/],
  ]) {
    await useLanguage(app, lang);
    await waitForText(app, tid('home-pill'), pill);
    await waitForText(app, tid('home-card-backup'), state);
    assert.equal(await (await byTestId(app, 'home-button')).getText(), button);
    assert.match((await textsOf(app, tid('home-hint')))[0], new RegExp(gone));
    assert.doesNotMatch((await textsOf(app, tid('home-card-photos')))[0], /\b0\b/);
    await app.screenshot(`home-folder-missing-${lang}`);
  }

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
  assert.equal((await app.invoke('tool_status')).value?.running ?? false, false);
  await assert.rejects(readdir(gone), /ENOENT/);

  // The banner's action chooses another folder: saved, and the section reads it at once.
  const action = await app.driver.findElement(By.css('.hero-actions button'));
  assert.equal(await action.getText(), 'Choisir un autre dossier');
  await action.click();
  await app.driver.wait(async () => (await app.invoke('settings_get')).value.downloadDir === other, WAIT_MS);
  await waitForText(app, '.hero-title', /^(?!Dossier de sauvegarde introuvable).+/);
  await app.driver.wait(async () => (await states()).every((d) => d === false), WAIT_MS);
  assert.equal(await app.driver.executeScript('return document.querySelector("main").dataset.view'), 'backup/tools');
  await waitForText(app, tid('thumbs-count'), /^Vignettes manquantes : 1 /);
  await app.screenshot('tools-folder-chosen-fr');
  await assert.rejects(readdir(path.join(dirs.root, 'usb')), /ENOENT/);

  // Home's button does the same from the first screen.
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: gone } })).ok, true);
  await open('home');
  await waitForText(app, tid('home-pill'), /Dossier de sauvegarde introuvable/);
  await (await byTestId(app, 'home-button')).click();
  await app.driver.wait(async () => (await app.invoke('settings_get')).value.downloadDir === other, WAIT_MS);
  await waitForText(app, tid('home-button'), /^sauvegarder$/i);
  await waitForText(app, tid('home-card-photos'), /^1 fichiers?\b/);
  assert.doesNotMatch((await textsOf(app, tid('home-card-backup')))[0], /Introuvable/);
  assert.equal(await (await byTestId(app, 'home-card-backup')).getAttribute('class'), 'home-card');
});

test('a thumbnail that cannot be made is shown as a failure, with the file and its error', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2022', '05');
  await mkdir(month, { recursive: true });
  execFileSync('convert', ['-size', '800x600', 'xc:green', path.join(month, 'a.jpg')]);
  // A JPEG that ends after its first marker.
  await writeFile(path.join(month, 'broken.jpg'), Buffer.concat([Buffer.from([0xff, 0xd8, 0xff, 0xe0]), Buffer.alloc(64, 7)]));
  const app = await startThumbnailsInFrench(t, dirs, { width: 1280, height: 800 });
  await waitForText(app, tid('thumbs-made'), /^1 vignette.* sur 2 fichiers, 1 échec/);
  assert.equal(await (await byTestId(app, 'thumbs-made')).getAttribute('class'), 'warn');
  const listed = await waitForText(app, tid('thumbs-failures'), /2022\/05\/broken\.jpg/);
  assert.match(listed, /Ces fichiers sont peut-être abîmés/);
  // The error text, as the log gives it too.
  const [name, error] = await app.driver.executeScript(
    `const row = document.querySelector('[data-testid="thumbs-failures"] .issue-row');
     return [row.querySelector('.link').textContent, row.querySelector('.secondary').textContent];`,
  );
  assert.equal(name, '2022/05/broken.jpg');
  assert.match(error, /\S/);
  await app.driver.executeScript(`document.querySelector('.log-panel').open = true;`);
  const log = await app.driver.executeScript(`return document.querySelector('.log-lines').textContent`);
  assert.ok(log.includes(`Vignette impossible : 2022/05/broken.jpg (${error})`), `${log}\n---\n${error}`);
  await app.driver.executeScript(`document.querySelector('[data-testid="card-thumbs"]').scrollIntoView()`);
  await app.screenshot('thumbs-failed-fr');

  await useLanguage(app, 'en');
  const again = await byTestId(app, 'thumbs-create');
  await app.driver.wait(() => again.isEnabled(), WAIT_MS);
  await again.click();
  await waitForText(app, tid('thumbs-made'), /^0 thumbnails created out of 2 files, 1 failed\./);
  assert.equal(await (await byTestId(app, 'thumbs-made')).getAttribute('class'), 'warn');
  await waitForText(app, tid('thumbs-failures'), /These files may be damaged[\s\S]*2022\/05\/broken\.jpg/);
  await app.driver.executeScript(`document.querySelector('[data-testid="card-thumbs"]').scrollIntoView()`);
  await app.screenshot('thumbs-failed-en');
});

// Without a backup folder the Backup views offer to choose it: no start that can only be refused, no
// refusal in red before any click, no "no dated files" for a folder that was never chosen.
test('without a backup folder, the tools, the months and the second drive offer to choose it', async (t) => {
  const dirs = await freshDirs();
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
  const saved = await app.invoke('settings_update', { patch: { mirrorDir: path.join(dirs.root, 'mirror') } });
  assert.equal(saved.ok, true, saved.error);
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    const prompt = lang === 'fr' ? /^Choisissez d'abord un dossier de sauvegarde\./ : /^Choose a backup folder first\./;
    for (const [tab, view] of [[2, 'tools'], [1, 'coverage'], [3, 'mirror']]) {
      await app.driver.findElement(By.css(`.subtabs [role="tab"]:nth-child(${tab})`)).click();
      await app.driver.wait(
        async () => (await app.driver.findElement(By.css('main')).getAttribute('data-view')) === `backup/${view}`,
        WAIT_MS,
      );
      await waitForText(app, tid('no-backup-folder'), prompt);
      if (view === 'tools') {
        for (const id of ['integrity-check', 'dup-find', 'thumbs-create', 'index-add', 'index-reset'])
          assert.equal(await (await byTestId(app, id)).isEnabled(), false, id);
        assert.deepEqual(await textsOf(app, tid('thumbs-count')), []);
      }
      if (view === 'mirror') assert.equal(await (await byTestId(app, 'mirror-copy')).isEnabled(), false);
      assert.deepEqual(await textsOf(app, '.backup-view .error'), []);
      assert.deepEqual(await textsOf(app, tid('coverage-empty')), []);
      await app.screenshot(`backup-no-folder-${view}-${lang}`);
    }
  }
});

// Opens the tools on the backup of `dirs` in French (in a window of `size` when given) and presses
// "Créer les vignettes manquantes" once it can be pressed.
async function startThumbnailsInFrench(t, dirs, size) {
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
  if (size) await app.driver.manage().window().setRect(size);
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await useLanguage(app, 'fr');
  const create = await byTestId(app, 'thumbs-create');
  await app.driver.wait(() => create.isEnabled(), WAIT_MS);
  await create.click();
  return app;
}

// Fresh folders whose backup holds three videos, and an FFmpeg stand-in that marks `started` and then
// waits: a thumbnail run is held there until its stop ends it.
async function videosWithAWaitingFfmpeg() {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2022', '05');
  await mkdir(month, { recursive: true });
  for (const name of ['a.mp4', 'b.mp4', 'c.mp4']) await writeFile(path.join(month, name), 'not really a video');
  const started = path.join(dirs.root, 'ffmpeg-started');
  await mkdir(path.join(dirs.data, 'tools'), { recursive: true });
  const ffmpeg = path.join(dirs.data, 'tools', 'ffmpeg');
  await writeFile(ffmpeg, `#!/bin/sh\n[ "$1" = -version ] && exit 0\ntouch '${started}'\nexec sleep 600\n`, { mode: 0o755 });
  return { dirs, started };
}

// A thumbnail run stopped while its first thumbnails are being made: the bar and the card's line give
// the same count of missing thumbnails handled. The videos' FFmpeg is a stand-in that waits until the
// stop ends it, so the stop always cuts the thumbnails under way.
test('a thumbnail run stopped at once gives one count in its bar and in its line', async (t) => {
  const { dirs, started } = await videosWithAWaitingFfmpeg();
  const app = await startThumbnailsInFrench(t, dirs);
  await app.driver.wait(() => access(started).then(() => true, () => false), WAIT_MS);
  await (await byTestId(app, 'tool-stop')).click();
  const line = await waitForText(app, tid('thumbs-made'), /^Création arrêtée avant la fin : \d+ vignettes? manquantes? traitées? sur 3 /);
  const bar = (await textsOf(app, `${tid('card-thumbs')} .progress-status`))[0] ?? '';
  const handled = line.match(/: (\d+) vignette/)[1];
  assert.match(bar, new RegExp(` ${handled} / 3$`), `${bar} | ${line}`);
  assert.equal(handled, '0', line);
  await app.screenshot('tools-thumbs-stopped-fr');
});

test('a stopped thumbnail run still reads as stopped once the tools are shown again, and on a new page', async (t) => {
  const { dirs, started } = await videosWithAWaitingFfmpeg();
  const app = await startThumbnailsInFrench(t, dirs, { width: 1024, height: 700 });
  await app.driver.wait(() => access(started).then(() => true, () => false), WAIT_MS);
  await (await byTestId(app, 'tool-stop')).click();
  await waitForText(app, tid('thumbs-made'), /^Création arrêtée avant la fin/);

  // Away to the months and back: the card reads the job's status, which says the run stopped.
  const tab = async (label) => {
    const tabs = await app.driver.findElements(By.xpath(`//button[normalize-space()="${label}"]`));
    assert.ok(tabs.length > 0, label);
    await tabs[0].click();
  };
  await tab('Mois par mois');
  await waitForText(app, '.backup-view', /./, WAIT_MS);
  await tab('Vérifier et ranger');
  const bar = `${tid('card-thumbs')} .progress-status`;
  await waitForText(app, bar, /^Arrêté avant la fin — Création de 3 vignettes manquantes \(sur 3 fichiers\) : 0 \/ 3$/);
  await app.driver.executeScript(`document.querySelector('${tid('card-thumbs')}').scrollIntoView()`);
  await app.screenshot('tools-thumbs-stopped-again-fr-1024');

  // A new page reads the same status.
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  await useLanguage(app, 'fr');
  await waitForText(app, bar, /^Arrêté avant la fin — Création de 3 vignettes manquantes \(sur 3 fichiers\) : 0 \/ 3$/);
  await app.driver.executeScript(`document.querySelector('${tid('card-thumbs')}').scrollIntoView()`);
  await app.screenshot('tools-thumbs-stopped-again-fr-1280');
});
