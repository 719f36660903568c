// Duplicates found and set aside from the tools view of the Backup section, in the real window: the
// search lists the groups, a group is resolved with another copy checked than the proposed one, the
// result line tells what moved, and the other group stays offered.
import { execFileSync } from 'node:child_process';
import { copyFile, mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { until } from 'selenium-webdriver';
import {
  byTestId,
  freshDirs,
  holdJob,
  listTree,
  startVelmora,
  textsOf,
  useLanguage,
  waitForText,
  WAIT_MS,
  whenHeld,
} from './harness.mjs';

const groupTexts = (app) => textsOf(app, '[data-testid="dup-group"]');

// An element of the group whose text holds `name`, found in the page in one step.
async function inGroup(app, name, selector, index) {
  const found = await app.driver.executeScript(
    `const group = [...document.querySelectorAll('[data-testid="dup-group"]')].find((g) => g.innerText.includes(arguments[0]));
     return group ? group.querySelectorAll(arguments[1])[arguments[2]] : null;`,
    name,
    selector,
    index,
  );
  assert.ok(found, `${selector} #${index} of the group ${name}`);
  return found;
}

test('find, keep the copy that was not proposed, set the other aside, and read the result', async (t) => {
  const dirs = await freshDirs();
  const july = path.join(dirs.backup, '2021', '07');
  const august = path.join(dirs.backup, '2021', '08');
  const unknown = path.join(dirs.backup, 'unknown');
  for (const dir of [july, august, unknown]) await mkdir(dir, { recursive: true });
  // Two exact copies in one month, and a photo with a recompressed undated copy.
  execFileSync('convert', ['-size', '640x480', 'plasma:', path.join(july, 'IMG_0001.jpg')]);
  await copyFile(path.join(july, 'IMG_0001.jpg'), path.join(july, 'IMG_0001 (1).jpg'));
  execFileSync('convert', ['-size', '400x300', 'plasma:', '-quality', '90', path.join(august, 'IMG_0002.jpg')]);
  execFileSync('convert', [path.join(august, 'IMG_0002.jpg'), '-quality', '80', path.join(unknown, 'IMG_0002 - Copie.jpg')]);
  const original = await readFile(path.join(july, 'IMG_0001.jpg'));

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);
  await useLanguage(app, 'fr');
  await byTestId(app, 'tools-view');

  const find = await byTestId(app, 'dup-find');
  await app.driver.wait(until.elementIsEnabled(find), WAIT_MS);
  await find.click();
  await waitForText(app, '[data-testid="dup-summary"]', /^2 groupes, .+ récupérables, dont 1 copie strictement identique\.$/);
  const groups = await groupTexts(app);
  assert.equal(groups.length, 2, groups.join('|'));
  const exact = groups.find((g) => g.includes('copies exactes')) ?? '';
  // Same pixels, same size, both dated: the proposed copy is the original, whose name carries no
  // copy suffix, though " (1)" sorts before ".jpg".
  assert.match(exact, /^IMG_0001\.jpg/, exact);
  assert.ok(exact.includes('640×480'), exact);
  assert.ok(groups.some((g) => g.startsWith('IMG_0002.jpg') && g.includes('versions différentes')), groups.join('|'));
  await app.screenshot('tools-duplicates-found-fr');

  // Check the copy that was not proposed, then resolve this group alone.
  await waitForText(app, '[data-testid="thumbs-count"]', /, sur 4 fichiers\.$/);
  const second = await inGroup(app, 'IMG_0001 (1).jpg', '[data-testid="dup-choice"]', 1);
  await second.click();
  await app.driver.wait(async () => app.driver.executeScript('return arguments[0].checked', second), WAIT_MS);
  const resolveOne = await inGroup(app, 'IMG_0001 (1).jpg', '[data-testid="dup-resolve-one"]', 0);
  await app.driver.wait(until.elementIsEnabled(resolveOne), WAIT_MS);
  await resolveOne.click();

  await waitForText(
    app,
    '[data-testid="dup-resolved"]',
    /^1 copie déplacée dans _doublons \(.+\)\. Relancez la recherche pour voir l'état à jour\.$/,
  );
  // The set-aside's bar says what it counts, and the thumbnails card counts the files left.
  assert.deepEqual(await textsOf(app, '[data-testid="card-duplicates"] .progress-status'), [
    "Mise à l'écart des doublons, groupes traités : 1 / 1",
  ]);
  await waitForText(app, '[data-testid="thumbs-count"]', /, sur 3 fichiers\.$/);
  const tree = await listTree(dirs.backup);
  assert.ok(tree.includes('2021/07/IMG_0001 (1).jpg'), tree.join(', '));
  assert.ok(!tree.includes('2021/07/IMG_0001.jpg'), tree.join(', '));
  assert.ok(tree.includes('_doublons/2021/07/IMG_0001.jpg'), tree.join(', '));
  assert.deepEqual(await readFile(path.join(july, 'IMG_0001 (1).jpg')), original);
  // The resolved group is gone from the list; the other one is still offered.
  const left = await groupTexts(app);
  assert.equal(left.length, 1, left.join('|'));
  assert.ok(left[0].startsWith('IMG_0002.jpg'), left[0]);
  await app.screenshot('tools-duplicates-resolved-fr');

  // The last group set aside with "all": the card says every group was handled, not that none was found.
  const all = await byTestId(app, 'dup-resolve-all');
  await app.driver.wait(until.elementIsEnabled(all), WAIT_MS);
  await all.click();
  await waitForText(app, '[data-testid="dup-summary"]', /^Tous les groupes ont été traités\.$/);
  assert.equal((await groupTexts(app)).length, 0);
  await waitForText(app, '[data-testid="thumbs-count"]', /, sur 2 fichiers\.$/);
  const after = await listTree(dirs.backup);
  assert.ok(after.includes('_doublons/unknown/IMG_0002 - Copie.jpg'), after.join(', '));
  assert.ok(after.includes('2021/08/IMG_0002.jpg'), after.join(', '));
});

// Every click on Stop stops the search, whenever it comes: at once after the start, once the search
// says what it does, and while it compares. The test build holds the search at its gates until the
// stop, so it still runs at each click: at its first gate, then, for the comparison, one gate at a
// time through the listing of many files in one folder, and past five of the eight reads of the pairs
// of large identical files (sparse, so they take no room), so that at least one pair is being compared
// whole while the others wait. The button stays where it first showed while the progress events redraw
// the card, and each search answers that it stopped.
test('every click on Stop stops the search, at once after the start and later', async (t) => {
  const dirs = await freshDirs();
  const many = path.join(dirs.backup, '2020', '01');
  const big = path.join(dirs.backup, '2021', '07');
  for (const dir of [many, big]) await mkdir(dir, { recursive: true });
  execFileSync('sh', ['-c', 'seq -f "IMG_%05g.jpg" 1 20000 | xargs touch', 'make-listing'], { cwd: many });
  for (let i = 1; i <= 4; i++)
    for (const name of [`VID_${i}.mp4`, `VID_${i} (1).mp4`])
      execFileSync('truncate', ['-s', '4G', path.join(big, name)]);

  // The backup folder is set before the start: the first search starts while the section's banner
  // still reads the backup, as it does for a user who opens the tools and starts at once.
  const settings = { onboardingDone: true, reminderDays: 30, downloadDir: dirs.backup };
  await writeFile(path.join(dirs.config, 'settings.json'), JSON.stringify(settings));
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
  await byTestId(app, 'tools-view');
  // The done payloads, and every place the duplicates card's Stop button was drawn at.
  await app.driver.executeScript(`
    window.__e2eStop = { done: [], places: [] };
    window.__velmora.listen('tool-done', (p) => window.__e2eStop.done.push(p));
    new MutationObserver(() => {
      const stop = document.querySelector('[data-testid="card-duplicates"] [data-testid="tool-stop"]');
      if (!stop) return;
      // Its place in the page, whatever the page's scrolling.
      let [x, y] = [0, 0];
      for (let e = stop; e; e = e.offsetParent) [x, y] = [x + e.offsetLeft, y + e.offsetTop];
      window.__e2eStop.places.push([x, y, stop.offsetWidth, stop.offsetHeight].join(','));
    }).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });`);
  const statusLine = '[data-testid="card-duplicates"] .progress-status';
  const moments = [
    { when: 'at once after the start', ready: async () => true },
    {
      when: 'once the search says what it does',
      ready: async () => ((await textsOf(app, statusLine))[0] ?? '').trim() !== '',
    },
    {
      when: 'while it compares',
      reach: async () => {
        // Through the listing one gate at a time, until the search knows the files it compares; then
        // five of its eight reads: it cannot end without the three others.
        await whenHeld(app, 'duplicates_find');
        while ((await app.invoke('tool_status')).value.total === 0) {
          await holdJob(app, 'duplicates_find', 1);
          await whenHeld(app, 'duplicates_find');
        }
        await holdJob(app, 'duplicates_find', 5);
      },
      ready: async () => /\d \/ \d+$/.test(((await textsOf(app, statusLine))[0] ?? '').trim()),
    },
  ];
  for (const [round, moment] of moments.entries()) {
    const find = await byTestId(app, 'dup-find');
    await app.driver.wait(until.elementIsEnabled(find), WAIT_MS);
    await app.driver.executeScript('window.__e2eStop.places = [];');
    await holdJob(app, 'duplicates_find', 0);
    await find.click();
    const stop = await byTestId(app, 'tool-stop');
    if (moment.reach) await moment.reach();
    await app.driver.wait(moment.ready, WAIT_MS);
    if (round === moments.length - 1) await app.screenshot('tools-duplicates-running');
    await stop.click();
    await app.driver.wait(
      () => app.driver.executeScript('return window.__e2eStop.done.length > arguments[0]', round),
      WAIT_MS,
    );
    const [done, places] = await app.driver.executeScript(
      'return [window.__e2eStop.done[arguments[0]], window.__e2eStop.places]',
      round,
    );
    assert.equal(done.name, 'duplicates_find', moment.when);
    assert.equal(done.result?.stopped, true, `${moment.when}: ${JSON.stringify(done)}`);
    assert.ok(places.length > 0, moment.when);
    assert.deepEqual([...new Set(places)], [places[0]], `${moment.when}: the button moved`);
    // The card says the search stopped, and never that there are no duplicates.
    await byTestId(app, 'dup-stopped');
    const summary = (await textsOf(app, '[data-testid="dup-summary"]')).join('|');
    assert.doesNotMatch(summary, /Aucun doublon|No duplicates/, moment.when);
  }
  await app.screenshot('tools-duplicates-stopped');
});
