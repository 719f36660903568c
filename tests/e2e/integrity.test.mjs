// The integrity check and its repairs driven from the tools view of the Backup section, in the real
// window: the panels of a damaged backup, each repair from its button, and hostile paths sent
// straight to the tool, which touches nothing outside the backup.
import { execFileSync } from 'node:child_process';
import { appendFile, copyFile, mkdir, readFile, rename, stat, truncate, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import {
  byTestId,
  freshDirs,
  holdJob,
  listTree,
  releaseJob,
  startVelmora,
  textsOf,
  tid,
  useLanguage,
  WAIT_MS,
  waitForText,
  whenHeld,
} from './harness.mjs';

const panels = (app) => textsOf(app, '[data-testid="issue-panel"] > summary');

// Clicks a start button once the view is ready for it (no tool running).
async function press(app, id) {
  const button = await byTestId(app, id);
  await app.driver.wait(until.elementIsEnabled(button), WAIT_MS);
  await button.click();
}

async function openTools(t, dirs, lang) {
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);
  await useLanguage(app, lang);
  await byTestId(app, 'tools-view');
  return app;
}

async function openPanels(app) {
  await app.driver.executeScript(`document.querySelectorAll('[data-testid="issue-panel"]').forEach((d) => { d.open = true; })`);
}

test('a .part, an empty file and a truncated JPEG: three panels, and each repair works from the page', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '01');
  await mkdir(month, { recursive: true });
  await writeFile(path.join(month, 'video.mp4.part'), 'half a download');
  await writeFile(path.join(month, 'empty.jpg'), '');
  const cut = path.join(month, 'cut.jpg');
  execFileSync('convert', ['-size', '640x480', 'plasma:', cut]);
  await truncate(cut, Math.floor((await stat(cut)).size / 2));

  // English first: the panels as an English-speaking user sees them.
  const app = await openTools(t, dirs, 'en');
  await press(app, 'integrity-check');
  await waitForText(app, '[data-testid="integrity-summary"]', /^2 files checked \(/);
  await app.driver.wait(async () => (await panels(app)).length === 3, WAIT_MS);
  // Kinds come in the order their files were listed, which is the file system's.
  assert.deepEqual((await panels(app)).sort(), ['Empty files: 1', 'Interrupted downloads (.part): 1', 'Truncated files: 1']);
  await openPanels(app);
  const rows = await textsOf(app, '.issue-row');
  assert.ok(rows.some((r) => r.includes('2024/01/cut.jpg') && r.includes('JPEG end marker missing (truncated)')), rows.join('|'));
  assert.ok(rows.some((r) => r.includes('2024/01/empty.jpg') && r.includes('empty file')), rows.join('|'));
  assert.ok(rows.some((r) => r.includes('2024/01/video.mp4.part') && r.includes('interrupted download')), rows.join('|'));
  await app.screenshot('tools-integrity-en');

  // French: the same panels, then the repairs.
  await useLanguage(app, 'fr');
  await press(app, 'integrity-check');
  await waitForText(app, '[data-testid="integrity-summary"]', /^2 fichiers contrôlés \(/);
  await app.driver.wait(async () => (await panels(app)).length === 3, WAIT_MS);
  const french = (await panels(app)).sort();
  assert.deepEqual(french, ['Fichiers tronqués : 1', 'Fichiers vides : 1', 'Téléchargements interrompus (.part) : 1']);
  await openPanels(app);
  await app.screenshot('tools-integrity-fr');

  // The download grew since the check: it is no longer the file checked, and the repair leaves it.
  const part = path.join(month, 'video.mp4.part');
  await appendFile(part, ', and more');
  await press(app, 'repair-part');
  await waitForText(app, '[data-testid="integrity-applied"]', /^0 fichier traité\. .* 1 fichier laissé tel quel : ce n'est plus celui que la vérification a vu\.$/);
  assert.equal(await readFile(part, 'utf8'), 'half a download, and more');
  await press(app, 'integrity-check');
  await waitForText(app, '[data-testid="integrity-summary"]', /^2 fichiers contrôlés \(/);
  await app.driver.wait(async () => (await panels(app)).length === 3, WAIT_MS);

  await press(app, 'repair-part');
  await waitForText(app, '[data-testid="integrity-applied"]', /^1 fichier traité\./);
  let tree = await listTree(dirs.backup);
  assert.ok(!tree.includes('2024/01/video.mp4.part'), tree.join(', '));

  await press(app, 'repair-quarantine');
  await waitForText(app, '[data-testid="integrity-applied"]', /^2 fichiers traités\./);
  tree = await listTree(dirs.backup);
  assert.deepEqual(tree, ['_corrompus/2024/01/cut.jpg', '_corrompus/2024/01/empty.jpg']);
  await app.screenshot('tools-integrity-repaired-fr');

  await press(app, 'integrity-check');
  await waitForText(app, '[data-testid="integrity-summary"]', /^0 fichier contrôlé \(0 o\)\. Aucun problème\.$/);
  assert.deepEqual(await panels(app), []);
});

test('a wrong extension and a missing thumbnail are repaired from the page; hostile paths touch nothing', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '02');
  await mkdir(month, { recursive: true });
  execFileSync('convert', ['-size', '320x240', 'xc:orange', path.join(month, 'photo.jpg')]);
  execFileSync('convert', ['-size', '320x240', 'xc:navy', path.join(month, 'IMG_7.jpg')]);
  // A JPEG named .heic, with its thumbnail, so that only the extension is wrong.
  await rename(path.join(month, 'IMG_7.jpg'), path.join(month, 'IMG_7.heic'));
  await mkdir(path.join(dirs.backup, 'vignettes', '2024', '02'), { recursive: true });
  await writeFile(path.join(dirs.backup, 'vignettes', '2024', '02', 'IMG_7.jpg'), 'thumb');
  const secret = path.join(dirs.root, 'secret.jpg');
  await writeFile(secret, 'outside');

  const app = await openTools(t, dirs, 'fr');
  await press(app, 'integrity-check');
  await app.driver.wait(async () => (await panels(app)).length === 2, WAIT_MS);
  assert.deepEqual((await panels(app)).sort(), ['Extension qui ne correspond pas au contenu : 1', 'Vignettes absentes : 1']);

  await press(app, 'repair-mismatch');
  await waitForText(app, '[data-testid="integrity-applied"]', /^1 fichier traité\./);
  await press(app, 'repair-thumbs');
  await waitForText(app, '[data-testid="integrity-applied"]', /^1 fichier traité\./);
  const tree = await listTree(dirs.backup);
  assert.ok(tree.includes('2024/02/IMG_7.jpg') && !tree.includes('2024/02/IMG_7.heic'), tree.join(', '));
  assert.ok(tree.includes('vignettes/2024/02/photo.jpg'), tree.join(', '));

  // Paths that try to leave the backup, sent as a forged interface would: each refused in the log.
  const hostile = ['../secret.jpg', secret, 'a/../../secret.jpg', 'vignettes/2024/02/photo.jpg', '2024/02', 'x\u0000.part'];
  const started = await app.invoke('tool_start', {
    name: 'integrity_apply',
    args: { action: 'part', issues: hostile.map((p) => ({ kind: 'part', path: p, size: 1, detail: '' })) },
  });
  assert.equal(started.ok, true, started.error);
  await waitForText(app, '[data-testid="integrity-applied"]', /^0 fichier traité\./);
  await app.driver.executeScript(`const log = document.querySelector('.log-panel'); log.open = true; log.scrollIntoView()`);
  const log = (await textsOf(app, '.log-lines'))[0] ?? '';
  assert.equal((log.match(/chemin refusé/g) ?? []).length, hostile.length, log);
  assert.equal(await readFile(secret, 'utf8'), 'outside');
  assert.ok((await listTree(dirs.backup)).includes('vignettes/2024/02/photo.jpg'));
  await app.screenshot('tools-integrity-log-fr');
});

// A check stopped while it runs: at its first progress event, while it lists the files, and later
// while it reads them. The test build holds the check at its gates (at once, then after a thousand)
// until the stop, so the stop always finds it running. The card says it stopped and how far it got,
// never that the backup has no problem, and a new check from its button reads the whole backup.
test('a stopped check says so, in both languages, and a new check reads the whole backup', async (t) => {
  const dirs = await freshDirs();
  const folders = 200;
  const perFolder = 100;
  for (let f = 0; f < folders; f++) {
    const dir = path.join(dirs.backup, String(2001 + Math.floor(f / 12)), String((f % 12) + 1).padStart(2, '0'));
    await mkdir(dir, { recursive: true });
    // Four bytes that are no JPEG: each file is one "truncated" issue of a whole check.
    await Promise.all(Array.from({ length: perFolder }, (_, i) => writeFile(path.join(dir, `IMG_${i}.jpg`), 'abcd')));
  }
  const all = folders * perFolder;

  const app = await openTools(t, dirs, 'fr');
  const rounds = [
    {
      lang: 'fr',
      // Held at its first gate, before the listing of the first folder: stopped while listing.
      passes: 0,
      line: /^Vérification arrêtée avant la fin, pendant la liste des fichiers : [\d\u202f\u00a0 ]+ fichiers? lus? sur [\d\u202f\u00a0 ]+ listés? avant l'arrêt\./,
    },
    {
      lang: 'en',
      // Its 218 folders listed, held among the files it reads.
      passes: 1000,
      line: /^Check stopped before the end: [\d,]+ of 20,000 files read\./,
    },
  ];
  for (const { lang, passes, line } of rounds) {
    await useLanguage(app, lang);
    await holdJob(app, 'integrity_check', passes);
    // At once: the stop goes at the first progress event that shows the check running. Later: once
    // the check waits at its hold.
    await app.driver.executeScript(
      `const atOnce = arguments[0];
      window.__e2eStop = { asked: false, done: null };
      const off = window.__velmora.listen('tool-progress', (p) => {
        const status = Array.isArray(p) ? p[0] : null;
        if (!atOnce || window.__e2eStop.asked || !status || !status.running || status.name !== 'integrity_check') return;
        window.__e2eStop.asked = true;
        window.__velmora.invoke('tool_stop');
      });
      const offDone = window.__velmora.listen('tool-done', (p) => { window.__e2eStop.done = p; off(); offDone(); });`,
      passes === 0,
    );
    await press(app, 'integrity-check');
    if (passes > 0) {
      await whenHeld(app, 'integrity_check');
      assert.equal((await app.invoke('tool_stop')).ok, true);
    }
    await app.driver.wait(async () => app.driver.executeScript('return window.__e2eStop.done !== null'), WAIT_MS);
    const done = await app.driver.executeScript('return window.__e2eStop.done');
    assert.equal(done.name, 'integrity_check');
    assert.equal(done.result.stopped, true, JSON.stringify(done).slice(0, 300));
    assert.ok(done.result.reached < all, JSON.stringify(done).slice(0, 300));
    const stopped = await waitForText(app, tid('integrity-stopped'), line);
    assert.ok(!/Aucun problème|No problems/.test(stopped), stopped);
    assert.deepEqual(await textsOf(app, tid('integrity-summary')), []);
    await app.screenshot(`tools-integrity-stopped-${lang}`);
  }

  await releaseJob(app, 'integrity_check');
  // The new check offered beside the stop reads every file.
  await press(app, 'integrity-check-again');
  await waitForText(app, tid('integrity-summary'), /^20,000 files checked \(/);
  assert.deepEqual(await textsOf(app, tid('integrity-stopped')), []);
  assert.deepEqual(await panels(app), ['Truncated files: 20,000']);
});

// The Backup banner's « Vérifier ma sauvegarde » opens the tools and checks: on a small backup the check
// ends at once, and its outcome is there however fast it came, from « Mois par mois » as from the tools.
test("the banner's check shows its outcome in the tools view, however fast it ends", async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  const first = path.join(month, 'IMG_0.jpg');
  execFileSync('convert', ['-size', '64x48', 'xc:teal', first]);
  for (let i = 1; i < 41; i++) await copyFile(first, path.join(month, `IMG_${i}.jpg`));
  const cut = path.join(month, 'cut.jpg');
  execFileSync('convert', ['-size', '640x480', 'plasma:', cut]);
  await truncate(cut, Math.floor((await stat(cut)).size / 2));

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup' } });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);
  for (const [lang, from, label, summary, truncated] of [
    ['fr', 'coverage', 'Vérifier ma sauvegarde', /^42 fichiers contrôlés \(/, 'Fichiers tronqués : 1'],
    ['fr', 'tools', 'Vérifier ma sauvegarde', /^42 fichiers contrôlés \(/, 'Fichiers tronqués : 1'],
    ['en', 'coverage', 'Check my backup', /^42 files checked \(/, 'Truncated files: 1'],
  ]) {
    // The page is loaded anew on the Backup section, and shows the chosen sub-view.
    await useLanguage(app, lang);
    await app.driver.findElement(By.css(`.subtabs [role="tab"]:nth-child(${from === 'coverage' ? 1 : 2})`)).click();
    await app.driver.wait(
      async () => (await app.driver.findElement(By.css('main')).getAttribute('data-view')) === `backup/${from}`,
      WAIT_MS,
    );
    const action = await app.driver.wait(until.elementLocated(By.css('.hero-actions button')), WAIT_MS);
    await app.driver.wait(async () => (await action.getText()) === label, WAIT_MS);
    await action.click();
    await waitForText(app, tid('integrity-summary'), summary);
    await app.driver.wait(async () => (await panels(app)).includes(truncated), WAIT_MS);
    await app.screenshot(`tools-banner-check-${from}-${lang}`);
  }
});
