// A settings file that the real program cannot read for a passing reason (every read of it fails with an
// I/O error): Home and Settings keep their titles and say in a card which file could not be read, that
// nothing will be saved over it and what to do, in both languages; the onboarding assistant does not open
// over it; the map and People say it when shown, People with no empty strip above its line; the Backup
// section neither asks for a folder nor counts an empty backup, and says it once, in its banner, with the
// file and what to do; the Google setup guide says it the same way; and nothing is saved over the file.
import { lstat, readdir, readlink, symlink } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { WAIT_MS, freshDirs, startVelmora, tid, useLanguage, waitForText } from './harness.mjs';

// Lets the page draw what the answers so far changed.
async function drawn(app) {
  await app.driver.executeAsyncScript(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));',
  );
}

async function count(app, selector) {
  return (await app.driver.findElements(By.css(selector))).length;
}

test('a settings file that cannot be read is said, never taken for a first start', async (t) => {
  const dirs = await freshDirs();
  const file = path.join(dirs.config, 'settings.json');
  // The process's own memory file, whose first page is never mapped: every read of settings.json fails
  // with an I/O error (EIO), whatever rights the user running the tests has.
  await symlink('/proc/self/mem', file);
  const app = await startVelmora(t, { dirs, firstStart: true });

  const escaped = file.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
  for (const [lang, why, title, heading, what, todo, settingsTitle] of [
    [
      'fr',
      /^Impossible de lire les réglages : .*\(os error 5\)$/,
      /^Accueil$/,
      /^Impossible de lire vos réglages$/,
      new RegExp(`^Velmora n'a pas pu lire son fichier de réglages : ${escaped}$`),
      /^Vérifiez le disque qui le contient, puis redémarrez Velmora\. Rien ne sera enregistré par-dessus d'ici là\.$/,
      /^Réglages$/,
    ],
    [
      'en',
      /^Could not read the settings: .*\(os error 5\)$/,
      /^Home$/,
      /^Could not read your settings$/,
      new RegExp(`^Velmora could not read its settings file: ${escaped}$`),
      /^Check the disk that holds it, then restart Velmora\. Nothing will be saved over it until then\.$/,
      /^Settings$/,
    ],
  ]) {
    // The new page's frame has asked for the settings once its version shows (useLanguage waits for it).
    await useLanguage(app, lang);
    await waitForText(app, tid('home-settings-error'), why);
    // Home keeps its page: its title, and in place of the status a card that names the file and what
    // to do, the system's reason after them.
    await waitForText(app, tid('home-title'), title);
    await waitForText(app, `${tid('home-settings-card')} .card-title`, heading);
    await waitForText(app, tid('home-settings-what'), what);
    await waitForText(app, tid('home-settings-todo'), todo);
    assert.equal(await count(app, `${tid('home-settings-card')} ${tid('home-settings-error')}`), 1);
    assert.equal(await count(app, tid('home-pill')), 0);
    // Answered after the frame's own question: the assistant's decision is made and drawn by now.
    const asked = await app.invoke('settings_get');
    assert.equal(asked.ok, false);
    assert.match(asked.error, why);
    await drawn(app);
    assert.equal(await app.driver.findElement(By.css('.frame')).getAttribute('data-wizard'), 'hidden');
    assert.equal(await count(app, '[role="dialog"]'), 0);
    assert.equal(await count(app, tid('home-button')), 0);

    // Settings keeps its title and says the same, in the same card, rather than one raw line; it shows
    // none of the file's values.
    await app.driver.findElement(By.css('.nav-entry[data-section="settings"]')).click();
    await waitForText(app, tid('settings-unread-error'), why);
    await waitForText(app, tid('settings-title'), settingsTitle);
    await waitForText(app, `${tid('settings-unread-card')} .card-title`, heading);
    await waitForText(app, tid('settings-unread-what'), what);
    await waitForText(app, tid('settings-unread-todo'), todo);
    assert.equal(await count(app, `${tid('settings-unread-card')} ${tid('settings-unread-error')}`), 1);
    assert.equal(await count(app, 'input[name="threads"], input[name="takeoutAuto"]'), 0);
    await app.screenshot(`unreadable-settings-${lang}`);
    await app.driver.findElement(By.css('.nav-entry[data-section="home"]')).click();
    await waitForText(app, tid('home-settings-error'), why);
  }

  // The map says it as soon as it is shown, before any press of its scan.
  await app.driver.findElement(By.css('.nav-entry[data-section="gallery"]')).click();
  await app.driver.wait(
    () => app.driver.executeScript(`return [...document.querySelectorAll('.segment')].some((b) => b.textContent === 'Map')`),
    WAIT_MS,
  );
  await app.driver.executeScript(`[...document.querySelectorAll('.segment')].find((b) => b.textContent === 'Map').click()`);
  // What the Map, People, Backup and the guide say, in English.
  const said =
    /^Velmora could not read its settings \(settings\.json\)\. Check the disk that holds them, then restart Velmora\.\s*Could not read the settings: .*\(os error 5\)$/;
  await waitForText(app, tid('map-error'), said);
  assert.equal(await count(app, tid('no-backup-folder')), 0);

  // People says it in its card, its line at the top of the card with no empty strip above it.
  await app.driver.executeScript(`[...document.querySelectorAll('.segment')].find((b) => b.textContent === 'People').click()`);
  await waitForText(app, tid('people-settings-error'), said);
  const above = await app.driver.executeScript(`
    const card = document.querySelector('[data-testid="faces-card"]');
    const line = document.querySelector('[data-testid="people-settings-error"]');
    const style = getComputedStyle(card);
    return line.getBoundingClientRect().top - card.getBoundingClientRect().top
      - parseFloat(style.paddingTop) - parseFloat(style.borderTopWidth);`);
  assert.ok(Math.abs(above) < 1, `${above} px above People's line`);
  await app.screenshot('unreadable-settings-people-en');

  // The Backup section says it once, in its banner, with the file and what to do: neither the months
  // nor the banner repeat the bare reason, nothing offers a folder, no empty table, never "reading".
  await app.driver.findElement(By.css('.nav-entry[data-section="backup"]')).click();
  await waitForText(app, `.hero ${tid('backup-settings-error')}`, said);
  await waitForText(app, '.hero-title', /^Could not read your backup$/);
  // The months' own reading has answered (its button no longer reads "Scanning…").
  await app.driver.wait(
    () => app.driver.executeScript(`const b = document.querySelector('[data-testid="coverage-refresh"]'); return !!b && !b.disabled;`),
    WAIT_MS,
  );
  await drawn(app);
  assert.equal(await count(app, '.coverage p.error'), 0);
  assert.equal(await count(app, '.hero-text'), 0);
  const backupText = await app.driver.executeScript(`return document.querySelector('.backup-section').innerText`);
  assert.equal(backupText.split('Could not read the settings').length, 2, backupText);
  assert.equal(await count(app, tid('no-backup-folder')), 0);
  assert.equal(await count(app, 'td[data-month]'), 0);
  await app.screenshot('unreadable-settings-backup-en');

  // The Google setup guide, which reads the accounts: the same sentence, not a guide with nothing loaded.
  await app.driver.findElement(By.css('.nav-entry[data-section="help"]')).click();
  await waitForText(app, tid('guide-settings-error'), said);
  assert.equal(await count(app, tid('guide-info-error')), 0);

  // A change the page might send is refused, and the file stays what it was.
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, false);
  assert.ok((await lstat(file)).isSymbolicLink());
  assert.equal(await readlink(file), '/proc/self/mem');
  assert.deepEqual(await readdir(dirs.config).then((names) => names.filter((n) => n.startsWith('settings.json'))), [
    'settings.json',
  ]);
});
