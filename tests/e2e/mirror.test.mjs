// The second drive in the real window: a copy to a second folder from the "Second drive" view, the
// status card refreshed after it, and the unplugged warning once that folder is gone or, when it was
// the drive's mount point, only the empty folder stays.
import { execFile } from 'node:child_process';
import { mkdir, readFile, rename, rm, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { promisify } from 'node:util';
import { until } from 'selenium-webdriver';
import { byTestId, freshDirs, listTree, startVelmora, textsOf, useLanguage, WAIT_MS, waitForText } from './harness.mjs';

const execFileAsync = promisify(execFile);

async function press(app, id) {
  const button = await byTestId(app, id);
  await app.driver.wait(until.elementIsEnabled(button), WAIT_MS);
  await button.click();
}

test('a copy to a second folder, the card refreshed after it, then the unplugged warning', async (t) => {
  const dirs = await freshDirs();
  const mirror = path.join(dirs.root, 'second-drive');
  await mkdir(mirror);
  // The second drive as a file system of its own mounted on the mirror folder, where the machine
  // allows it (root); else a plain folder.
  let mounted = false;
  if (process.getuid?.() === 0) {
    mounted = await execFileAsync('mount', ['-t', 'tmpfs', '-o', 'size=4m', 'tmpfs', mirror]).then(
      () => true,
      () => false,
    );
  }
  t.after(async () => {
    if (mounted) await execFileAsync('umount', ['-l', mirror]).catch(() => undefined);
  });
  await mkdir(path.join(dirs.backup, '2024', '03'), { recursive: true });
  await mkdir(path.join(dirs.backup, 'vignettes', '2024', '03'), { recursive: true });
  await mkdir(path.join(dirs.backup, '_doublons', '2024', '03'), { recursive: true });
  await writeFile(path.join(dirs.backup, '2024', '03', 'a.jpg'), 'photo a');
  await writeFile(path.join(dirs.backup, '2024', '03', 'b.mp4'), 'video b, a little longer');
  await writeFile(path.join(dirs.backup, '2024', '03', 'c.jpg.part'), 'half');
  await writeFile(path.join(dirs.backup, 'vignettes', '2024', '03', 'a.jpg'), 'thumb');
  await writeFile(path.join(dirs.backup, '_doublons', '2024', '03', 'a.jpg'), 'duplicate');

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/mirror' } });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, mirrorDir: mirror } });
  assert.equal(saved.ok, true, saved.error);
  await useLanguage(app, 'en');
  await byTestId(app, 'mirror-view');

  // Nothing copied yet: 0 of 3 files, the thumbnail among them; English writes no space before "%".
  await waitForText(app, '[data-testid="mirror-percent"]', /^0%$/);
  await waitForText(app, '[data-testid="mirror-fact-uptodate"] dd', /^0 of 3 files, thumbnails included \(0 B of .+\)$/);
  assert.match((await textsOf(app, '[data-testid="mirror-fact-todo"]'))[0], /3 files .*: 3 not on the mirror, 0 changed/);
  await app.screenshot('mirror-before-en');

  await press(app, 'mirror-copy');
  await waitForText(app, '[data-testid="mirror-result"]', /^Mirror up to date: 3 copied \(.+\), 0 already up to date, 0 failed\.$/);
  // The card is read again after the copy, and the run is recorded.
  await waitForText(app, '[data-testid="mirror-percent"]', /^100%$/);
  await waitForText(app, '[data-testid="mirror-headline"]', /^Everything is copied to the second drive\.$/);
  await waitForText(app, '[data-testid="mirror-fact-last"]', /3 files copied, 0 failed/);
  assert.deepEqual(await listTree(mirror), ['2024/03/a.jpg', '2024/03/b.mp4', 'vignettes/2024/03/a.jpg']);
  assert.equal(await readFile(path.join(mirror, '2024', '03', 'b.mp4'), 'utf8'), 'video b, a little longer');
  const [source, copy] = await Promise.all([
    stat(path.join(dirs.backup, '2024', '03', 'a.jpg'), { bigint: true }),
    stat(path.join(mirror, '2024', '03', 'a.jpg'), { bigint: true }),
  ]);
  assert.equal(copy.mtimeNs, source.mtimeNs);
  const settings = await app.invoke('settings_get');
  assert.match(settings.value.lastMirrorAt, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$/);
  await app.screenshot('mirror-copied-en');

  // The drive is unplugged: the refreshed card says so and keeps the date of the last complete copy,
  // shows neither the last run's result nor its bar, and offers no "open" and no copy. Where the
  // mirror folder was the drive's mount point, the empty folder that stays counts as unplugged too.
  if (mounted) {
    await execFileAsync('umount', [mirror]);
    mounted = false;
    assert.deepEqual(await listTree(mirror), []);
  } else {
    await rm(mirror, { recursive: true });
  }
  await press(app, 'mirror-refresh');
  await waitForText(app, '[data-testid="mirror-unplugged"]', /Drive not connected/);
  assert.match((await textsOf(app, '[data-testid="mirror-unplugged"]'))[0], new RegExp(`The folder ${mirror} cannot be found`));
  assert.match((await textsOf(app, '[data-testid="mirror-fact-last"]'))[0], /3 files copied, 0 failed/);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-open"]'), []);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-result"]'), []);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-progress"]'), []);
  assert.equal(await (await byTestId(app, 'mirror-copy')).isEnabled(), false);
  // A copy started all the same (as the automatic one after a backup would be) writes nothing.
  const started = await app.invoke('tool_start', { name: 'mirror', args: null });
  assert.equal(started.ok, true, started.error);
  await waitForText(app, '[data-testid="mirror-result-error"]', /^Mirror folder not found: .* \(drive unplugged\?\)$/);
  if (await stat(mirror).catch(() => null)) assert.deepEqual(await listTree(mirror), []);
  await app.screenshot('mirror-unplugged-en');
});

test('the backup folder unplugged after a copy: no past bar or result, and no copy', async (t) => {
  const dirs = await freshDirs();
  const mirror = path.join(dirs.root, 'drive2');
  await mkdir(mirror);
  await mkdir(path.join(dirs.backup, '2024', '03'), { recursive: true });
  await writeFile(path.join(dirs.backup, '2024', '03', 'a.jpg'), 'photo a');
  await writeFile(path.join(dirs.backup, '2024', '03', 'b.jpg'), 'photo b');

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/mirror' } });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, mirrorDir: mirror } });
  assert.equal(saved.ok, true, saved.error);
  await useLanguage(app, 'fr');
  await press(app, 'mirror-copy');
  await waitForText(app, '[data-testid="mirror-result"]', /^Miroir à jour : 2 copiés /);
  await waitForText(app, '[data-testid="mirror-progress"]', /2 \/ 2/);

  // The backup's drive goes away.
  await rename(dirs.backup, `${dirs.backup}-unplugged`);
  await press(app, 'mirror-refresh');
  const state = await waitForText(app, '[data-testid="mirror-state"]', /^Dossier de sauvegarde introuvable : /);
  assert.match(state, /\(disque débranché \?\)$/);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-progress"]'), []);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-result"]'), []);
  assert.equal(await (await byTestId(app, 'mirror-copy')).isEnabled(), false);
  await app.screenshot('mirror-backup-missing-fr');

  // A new page finds the finished run in the job's status: still no bar.
  await useLanguage(app, 'en');
  await waitForText(app, '[data-testid="mirror-state"]', /^Backup folder not found: .* \(drive unplugged\?\)$/);
  await waitForText(app, '.hero-title', /^Backup folder not found$/);
  assert.deepEqual(await textsOf(app, '[data-testid="mirror-progress"]'), []);
  assert.equal(await (await byTestId(app, 'mirror-copy')).isEnabled(), false);
  assert.equal((await app.invoke('tool_status')).value.total, 2);
  await app.screenshot('mirror-backup-missing-en');
});

test('a new copy leaves the buttons of the second-drive card where they were, the page scrolled to its end', async (t) => {
  const dirs = await freshDirs();
  const mirror = path.join(dirs.root, 'drive2');
  await mkdir(mirror);
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  for (let i = 0; i < 40; i++) await writeFile(path.join(month, `p${i}.jpg`), `photo ${i}`);

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/mirror' } });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, mirrorDir: mirror } });
  assert.equal(saved.ok, true, saved.error);
  await useLanguage(app, 'fr');
  await press(app, 'mirror-copy');
  await waitForText(app, '[data-testid="mirror-result"]', /^Miroir à jour : 40 copiés /);
  await waitForText(app, '[data-testid="mirror-percent"]', /^100 %$/);
  // Something to copy again, and the page scrolled to its end.
  for (let i = 0; i < 5; i++) await writeFile(path.join(month, `q${i}.jpg`), `photo q${i}`);
  await press(app, 'mirror-refresh');
  await waitForText(app, '[data-testid="mirror-fact-todo"]', /5 fichiers/);
  const scrolled = await app.driver.executeScript(`
    let box = document.querySelector('[data-testid="mirror-copy"]').parentElement;
    while (box && box.scrollHeight <= box.clientHeight) box = box.parentElement;
    if (!box) return false;
    box.scrollTop = box.scrollHeight;
    return box.scrollTop > 0;`);
  assert.equal(scrolled, true, 'the page scrolls at this window size');
  await app.screenshot('mirror-before-second-copy-fr');

  // Where the copy button stands at every change of the page, from the press to the new result.
  await app.driver.executeScript(`
    const button = document.querySelector('[data-testid="mirror-copy"]');
    window.__e2eTops = [Math.round(button.getBoundingClientRect().top)];
    window.__e2eWatch = new MutationObserver(() => window.__e2eTops.push(Math.round(button.getBoundingClientRect().top)));
    window.__e2eWatch.observe(document.querySelector('[data-testid="mirror-view"]'), { childList: true, subtree: true, characterData: true, attributes: true });`);
  await press(app, 'mirror-copy');
  await waitForText(app, '[data-testid="mirror-result"]', /^Miroir à jour : 5 copiés /);
  await waitForText(app, '[data-testid="mirror-percent"]', /^100 %$/);
  const tops = await app.driver.executeScript('window.__e2eWatch.disconnect(); return window.__e2eTops;');
  assert.ok(tops.length > 1, 'the page changed');
  assert.deepEqual([...new Set(tops)], [tops[0]], `the copy button moved: ${tops.join(' ')}`);
  await app.screenshot('mirror-after-second-copy-fr');
});

// Every button of the view where it stands in the page, by its test id: the window's place plus how
// far the page is scrolled (a click through the driver scrolls its button into view, as a user's does not).
async function buttonRects(app) {
  return app.driver.executeScript(`
    const out = {};
    for (const b of document.querySelectorAll('[data-testid="mirror-view"] button[data-testid]')) {
      const r = b.getBoundingClientRect();
      let left = r.left, top = r.top;
      for (let e = b.parentElement; e; e = e.parentElement) {
        left += e.scrollLeft;
        top += e.scrollTop;
      }
      out[b.dataset.testid] = [Math.round(left), Math.round(top), Math.round(r.width), Math.round(r.height)];
    }
    return out;`);
}

function sameWhereBoth(before, after, what) {
  for (const id of Object.keys(before))
    if (id in after) assert.deepEqual(after[id], before[id], `${what}: ${id} moved from ${before[id]} to ${after[id]}`);
}

for (const [lang, width, height] of [
  ['fr', 1024, 700],
  ['en', 1280, 800],
]) {
  test(`the second drive's buttons stay where they are from the press to the result (${lang}, ${width}×${height})`, async (t) => {
    const dirs = await freshDirs();
    const mirror = path.join(dirs.root, 'drive2');
    await mkdir(mirror);
    const month = path.join(dirs.backup, '2024', '03');
    await mkdir(month, { recursive: true });
    for (let i = 0; i < 48; i++) await writeFile(path.join(month, `photo-${i}.jpg`), `photo ${i} `.repeat(50));

    const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/mirror' } });
    await app.driver.manage().window().setRect({ width, height });
    const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, mirrorDir: mirror } });
    assert.equal(saved.ok, true, saved.error);
    await useLanguage(app, lang);
    await waitForText(app, '[data-testid="mirror-percent"]', /^0\s?%$/);
    await app.driver.wait(until.elementIsEnabled(await byTestId(app, 'mirror-copy')), WAIT_MS);
    const before = await buttonRects(app);
    await app.screenshot(`mirror-before-copy-${lang}-${width}`);

    // The real copy, to its end and the status read again after it.
    await (await byTestId(app, 'mirror-copy')).click();
    await waitForText(app, '[data-testid="mirror-result"]', lang === 'fr' ? /^Miroir à jour : 48 copiés / : /^Mirror up to date: 48 copied /);
    await waitForText(app, '[data-testid="mirror-percent"]', /^100\s?%$/);
    await app.driver.wait(until.elementIsEnabled(await byTestId(app, 'mirror-refresh')), WAIT_MS);
    const ended = await buttonRects(app);
    sameWhereBoth(before, ended, 'once the copy ended and the status was read again');
    assert.ok('mirror-stop-place' in ended, 'the stop keeps its place once the copy ended');
    // Each status read after a result turns "Actualiser" into "Calcul…" for a moment: the button is
    // as wide under that label (a copy of it, given the other label, beside it), so nothing moves.
    const widths = await app.driver.executeScript(
      `const button = document.querySelector('[data-testid="mirror-refresh"]');
      const copy = button.cloneNode(true);
      copy.removeAttribute('data-testid');
      const label = copy.querySelector('span');
      if (label) {
        copy.dataset.otherLabel = label.textContent;
        label.textContent = arguments[0];
      } else copy.textContent = arguments[0];
      button.after(copy);
      const both = [button.getBoundingClientRect().width, copy.getBoundingClientRect().width];
      copy.remove();
      return both;`,
      lang === 'fr' ? 'Calcul…' : 'Checking…',
    );
    assert.equal(Math.round(widths[1]), Math.round(widths[0]), `the refresh button while reading: ${widths}`);
    await app.screenshot(`mirror-copied-${lang}-${width}`);

    // A copy under way, told to the page as the core tells it (the real one is over: nothing to race):
    // the stop shows in its kept place, and nothing else moves.
    const emit = (name, payload) =>
      app.driver.executeScript('window.__velmoraBridge.emit(arguments[0], arguments[1])', name, payload);
    const copying = { name: 'mirror', paused: false, total: 48, status: `${lang === 'fr' ? 'Copie vers' : 'Copying to'} ${mirror}` };
    await emit('tool-progress', [{ ...copying, running: true, done: 3 }, []]);
    await byTestId(app, 'mirror-stop');
    const running = await buttonRects(app);
    assert.deepEqual(running['mirror-stop'], ended['mirror-stop-place']);
    sameWhereBoth(ended, running, 'while a copy runs');
    await app.driver.executeScript(`document.querySelector('[data-testid="mirror-progress"]').scrollIntoView({ block: 'nearest' })`);
    await app.screenshot(`mirror-running-${lang}-${width}`);
    await emit('tool-progress', [{ ...copying, running: false, done: 48 }, []]);
    await emit('tool-done', { name: 'mirror', result: { copied: 0, bytes: 0, skipped: 48, failed: 0 } });
    await waitForText(app, '[data-testid="mirror-result"]', lang === 'fr' ? /0 copié/ : /0 copied/);
    await app.driver.wait(until.elementIsEnabled(await byTestId(app, 'mirror-refresh')), WAIT_MS);
    sameWhereBoth(ended, await buttonRects(app), 'after a second result');
  });
}
