// The Home screen and the Backup section in the real program: the months of a backup made from real
// media, marks that outlive a restart, "Compléter" and the clipboard, and Home's round button.
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { freshDirs, listTree, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

function jpeg(file, color, exifDate) {
  execFileSync('convert', ['-size', '64x48', `xc:${color}`, file]);
  execFileSync('exiv2', ['-M', `set Exif.Photo.DateTimeOriginal Ascii ${exifDate}`, 'mo', file]);
}

// A one-second video whose container says when it was made.
function video(file, isoDate) {
  execFileSync('ffmpeg', ['-loglevel', 'error', '-f', 'lavfi', '-i', 'testsrc=size=64x48:rate=5', '-t', '1',
    '-pix_fmt', 'yuv420p', '-metadata', `creation_time=${isoDate}`, file]);
}

async function importFolder(app, source, backup) {
  await app.driver.executeScript(`
    window.__e2eDone = null;
    window.__velmora.listen('folder-done', (p) => { window.__e2eDone = p; });`);
  const started = await app.invoke('import_start', {
    kind: 'folder',
    request: { sources: [source], downloadDir: backup, includeEdited: true, dryRun: false, threads: 2, folderMode: true },
  });
  assert.equal(started.ok, true, started.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eDone !== null'), WAIT_MS);
}

async function openSection(app, section) {
  await app.driver.findElement(By.css(`.nav-entry[data-section="${section}"]`)).click();
}

async function cellText(app, month) {
  return app.driver.executeScript(
    `const c = document.querySelector('td[data-month="' + arguments[0] + '"]'); return c ? c.innerText.trim() : null;`,
    month,
  );
}

async function waitForCell(app, month, pattern) {
  let last = null;
  try {
    await app.driver.wait(async () => pattern.test((last = await cellText(app, month)) ?? ''), WAIT_MS);
  } catch (e) {
    e.message += ` (cell ${month}: ${JSON.stringify(last)})`;
    throw e;
  }
}

async function rightClick(app, month) {
  const cell = await app.driver.findElement(By.css(`td[data-month="${month}"]`));
  await app.driver.actions().contextClick(cell).perform();
  return app.driver.wait(until.elementLocated(By.css('[data-testid="coverage-menu"]')), WAIT_MS);
}

async function menuItem(app, label) {
  const items = await app.driver.findElements(By.css('.context-item'));
  for (const item of items) if ((await item.getText()) === label) return item;
  throw new Error(`no menu item ${label}`);
}

test('a backup made from real media shows its months; a mark outlives a restart; Compléter copies the month', async (t) => {
  const dirs = await freshDirs();
  const source = path.join(dirs.root, 'Phone');
  await mkdir(source, { recursive: true });
  jpeg(path.join(source, 'beach.jpg'), 'blue', '2021:07:14 10:20:30');
  jpeg(path.join(source, 'boat.jpg'), 'green', '2021:07:15 09:00:00');
  jpeg(path.join(source, 'snow.jpg'), 'white', '2021:10:02 08:00:00');
  video(path.join(source, 'party.mp4'), '2021-10-03T20:00:00Z');

  const app = await startVelmora(t, { dirs, keepDirs: true });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await importFolder(app, source, dirs.backup);
  const tree = await listTree(dirs.backup);
  assert.ok(tree.includes('2021/07/beach.jpg') && tree.includes('2021/10/party.mp4'), tree.join(', '));

  await openSection(app, 'backup');
  await waitForCell(app, '2021-07', /^2\s*2p 0v$/);
  await waitForCell(app, '2021-10', /^2\s*1p 1v$/);
  await waitForCell(app, '2021-08', /^0$/);
  const gaps = await app.driver.executeScript(
    `return [...document.querySelectorAll('.gap')].map((g) => g.getAttribute('data-from'))`);
  assert.deepEqual(gaps.slice(0, 2), ['2021-08', '2021-11']);
  await app.screenshot('backup-coverage-fr');

  // Mark August complete from its menu: the file holds it.
  await rightClick(app, '2021-08');
  await app.screenshot('backup-coverage-menu-fr');
  await (await menuItem(app, 'Marquer « complet »')).click();
  await app.driver.wait(async () => /✓|0/.test((await cellText(app, '2021-08')) ?? '') &&
    (await app.driver.executeScript(`return document.querySelector('td[data-month="2021-08"]').className`)).includes('complete'), WAIT_MS);
  const marks = await readFile(path.join(dirs.data, 'coverage-marks.properties'), 'latin1');
  assert.equal(marks, '#Marques de couverture Velmora\n2021-08=complete\n');

  // "Compléter" on September: its name goes to the clipboard and the Google Photos view opens.
  await rightClick(app, '2021-09');
  await (await menuItem(app, 'Compléter avec la Synchronisation')).click();
  await app.driver.wait(
    () => app.driver.executeScript(`return document.querySelector('main').dataset.view === 'import/sync'`), WAIT_MS);
  const clip = await app.invoke('test_clipboard_text');
  assert.deepEqual(clip, { ok: true, value: 'septembre 2021' });
  await app.stop();

  // After a restart the mark is still there, and shows in English too.
  const again = await startVelmora(t, { dirs });
  await useLanguage(again, 'en');
  await openSection(again, 'backup');
  await waitForCell(again, '2021-07', /^2\s*2p 0v$/);
  const classes = await again.driver.executeScript(`return document.querySelector('td[data-month="2021-08"]').className`);
  assert.match(classes, /complete/);
  const tip = await again.driver.executeScript(`return document.querySelector('td[data-month="2021-08"]').title`);
  assert.match(tip, /^August 2021\nno files\nMarked complete$/);
  await again.screenshot('backup-coverage-en');
  await openSection(again, 'home');
  await again.driver.wait(until.elementLocated(By.css('[data-testid="home-card-photos"]')), WAIT_MS);
  await again.driver.wait(async () => /4 files/.test(await again.driver.findElement(By.css('[data-testid="home-card-photos"]')).getText()), WAIT_MS);
  await again.screenshot('home-en');
});

test("Home's round button imports the new Takeout zips", async (t) => {
  const dirs = await freshDirs();
  const zips = path.join(dirs.root, 'Takeout zips');
  await mkdir(zips, { recursive: true });
  const base = path.join(dirs.root, 'base.jpg');
  execFileSync('convert', ['-size', '32x24', 'xc:teal', base]);
  execFileSync('python3', ['-c', `
import json, sys, zipfile
base = open(sys.argv[1], 'rb').read()
with zipfile.ZipFile(sys.argv[2], 'w') as out:
    for name, ts in (('IMG_1.jpg', 1556712000), ('IMG_2.jpg', 1597233600)):
        entry = 'Takeout/Google Photos/Trip/' + name
        out.writestr(entry, base + name.encode())
        out.writestr(entry + '.json', json.dumps({'photoTakenTime': {'timestamp': str(ts)}}))
`, base, path.join(zips, 'takeout-001.zip')]);

  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, sourceDir: zips } });
  assert.equal(saved.ok, true, saved.error);
  // The Home screen reads the settings when it is shown.
  await openSection(app, 'settings');
  await openSection(app, 'home');
  const pill = await app.driver.wait(until.elementLocated(By.css('[data-testid="home-pill"]')), WAIT_MS);
  await app.driver.wait(async () => /pas encore chez vous/.test(await pill.getText()), WAIT_MS);
  const hint = await app.driver.findElement(By.css('[data-testid="home-hint"]')).getText();
  assert.equal(hint, 'Un clic : les nouveaux zips sont importés et rangés par mois.');
  assert.match(await app.driver.findElement(By.css('[data-testid="home-card-google"]')).getText(), /À configurer/);
  await app.screenshot('home-fr');

  await app.driver.executeScript(`
    window.__e2eDone = null;
    window.__velmora.listen('takeout-done', (p) => { window.__e2eDone = p; });`);
  await app.driver.findElement(By.css('[data-testid="home-button"]')).click();
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eDone !== null'), WAIT_MS);
  const tree = await listTree(dirs.backup);
  assert.ok(tree.includes('2019/05/IMG_1.jpg') && tree.includes('2020/08/IMG_2.jpg'), tree.join(', '));
  // The done event reloads the summary: the files are counted and the zip is no longer new.
  await app.driver.wait(async () => /2 fichiers/.test(
    await app.driver.findElement(By.css('[data-testid="home-card-photos"]')).getText()), WAIT_MS);
  const after = await app.driver.findElement(By.css('[data-testid="home-hint"]')).getText();
  assert.equal(after, 'Un clic : importez vos photos depuis Google Takeout, un disque ou une clé USB.');
  await app.screenshot('home-after-import-fr');
  await rm(base, { force: true });
});

test('an unplugged backup folder is reported and nothing is created', async (t) => {
  const dirs = await freshDirs();
  const gone = path.join(dirs.root, 'usb', 'Photos');
  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: gone } })).ok, true);
  await openSection(app, 'backup');
  const title = await app.driver.wait(until.elementLocated(By.css('.hero-title')), WAIT_MS);
  await app.driver.wait(async () => (await title.getText()) === 'Dossier de sauvegarde introuvable', WAIT_MS);
  await app.driver.wait(until.elementLocated(By.css('[data-testid="coverage-empty"]')), WAIT_MS);
  await app.screenshot('backup-unplugged-fr');
  await assert.rejects(readFile(path.join(dirs.root, 'usb')), /ENOENT/);
});

test('a month chosen in the coverage opens the gallery scrolled to that month', async (t) => {
  const dirs = await freshDirs();
  // Three years of months with a dozen photos each: the gallery is many screens tall, newest first.
  const one = path.join(dirs.root, 'one.jpg');
  execFileSync('convert', ['-size', '64x48', 'xc:orange', one]);
  const photo = await readFile(one);
  for (let year = 2019; year <= 2021; year++) {
    for (let month = 1; month <= 12; month++) {
      const folder = path.join(dirs.backup, String(year), String(month).padStart(2, '0'));
      await mkdir(folder, { recursive: true });
      for (let i = 0; i < 12; i++) await writeFile(path.join(folder, `p${i}.jpg`), photo);
    }
  }

  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await openSection(app, 'backup');
  await waitForCell(app, '2019-03', /^12/);

  // Its menu (opened as a right click would), then "Voir les photos de mars 2019".
  await app.driver.executeScript(`
    const cell = document.querySelector('td[data-month="2019-03"]');
    const box = cell.getBoundingClientRect();
    cell.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
      clientX: box.left + 5, clientY: box.top + 5 }));`);
  await app.driver.wait(until.elementLocated(By.css('[data-testid="coverage-menu"]')), WAIT_MS);
  await (await menuItem(app, 'Voir les photos de mars 2019')).click();
  await app.driver.wait(
    () => app.driver.executeScript(`return document.querySelector('.month-header[data-month="2019-03"]') !== null`),
    20000,
  );
  // The chosen month's header sits at the top of the scrolled area, far below the newest month.
  const place = await app.driver.executeScript(`
    const header = document.querySelector('.month-header[data-month="2019-03"]');
    let area = header.parentElement;
    while (area && area.scrollHeight <= area.clientHeight) area = area.parentElement;
    return { scrollTop: area.scrollTop, headerTop: parseFloat(header.style.top), height: area.clientHeight };`);
  assert.ok(place.scrollTop > 2 * place.height, JSON.stringify(place));
  assert.ok(Math.abs(place.scrollTop - place.headerTop) < 2, JSON.stringify(place));
  await app.screenshot('gallery-focus-month-fr');
});
