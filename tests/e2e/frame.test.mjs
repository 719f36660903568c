// The interface frame in the real program: the first page, the language, the Settings fields written
// through to settings.json, and a picture of the frame in each language.
import { readFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Key, until } from 'selenium-webdriver';
import { startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

async function shownView(app, view) {
  await app.driver.wait(until.elementLocated(By.css(`main[data-view="${view}"]`)), WAIT_MS);
}

async function sidebarLabels(app) {
  return app.driver.executeScript(
    `return [...document.querySelectorAll('.nav-entry')].map((b) => b.textContent)`,
  );
}

async function readSettings(app) {
  return JSON.parse(await readFile(path.join(app.dirs.config, 'settings.json'), 'utf8'));
}

async function waitForSetting(app, key, value) {
  let last;
  await app.driver.wait(async () => {
    try {
      last = (await readSettings(app))[key];
    } catch {
      return false;
    }
    return last === value;
  }, WAIT_MS).catch(() => assert.fail(`${key}: expected ${value}, settings.json holds ${last}`));
}

test('the first start shows home and the assistant; VELMORA_OPEN opens its page without it', async (t) => {
  // Stopped by hand before the second start (stop() is not meant to run twice).
  const first = await startVelmora(null, { firstStart: true });
  try {
    await shownView(first, 'home');
    await first.driver.wait(until.elementLocated(By.css('.frame[data-wizard="shown"]')), WAIT_MS);
  } finally {
    await first.stop();
  }

  const opened = await startVelmora(t, { firstStart: true, env: { VELMORA_OPEN: 'backup/tools' } });
  await shownView(opened, 'backup/tools');
  // The assistant decision comes after the page's settings_get: once a later settings_get has been
  // answered (the commands are answered in order) and two frames drawn, it has been made.
  await opened.driver.wait(until.elementLocated(By.css('.product-version')), WAIT_MS);
  await opened.driver.executeAsyncScript(`
    const done = arguments[0];
    const drawn = () => requestAnimationFrame(() => requestAnimationFrame(() => done()));
    window.__velmora.invoke('settings_get').then(drawn, drawn);`);
  assert.equal(await opened.driver.findElement(By.css('.frame')).getAttribute('data-wizard'), 'hidden');
  const current = await opened.driver.findElement(By.css('.nav-entry.current')).getAttribute('data-section');
  assert.equal(current, 'backup');

  // Choosing the section shown returns to its default sub-view; import without one shows its chooser.
  await opened.driver.findElement(By.css('.nav-entry[data-section="backup"]')).click();
  await shownView(opened, 'backup/coverage');
  await opened.driver.findElement(By.css('.nav-entry[data-section="import"]')).click();
  await shownView(opened, 'import/');
});

test('the frame speaks the stored language and names the running system', async (t) => {
  const app = await startVelmora(t, { env: { VELMORA_OPEN: 'settings' } });
  await useLanguage(app, 'en');
  await shownView(app, 'settings');
  assert.deepEqual(await sidebarLabels(app), ['Home', 'Backup', 'Import', 'Gallery', 'Help', 'Settings']);
  assert.equal(await app.driver.findElement(By.css('nav')).getAttribute('aria-label'), 'Main menu');
  const version = await app.driver.findElement(By.css('.product-version')).getText();
  assert.equal(version, 'Velmora v2 (2.3.2)');
  await app.driver.wait(until.elementLocated(By.css('input[name="threads"]')), WAIT_MS);
  const text = await app.driver.executeScript('return document.body.innerText');
  assert.match(text, /Start Velmora when Linux starts \(minimized\)/);
  assert.doesNotMatch(text, /Windows/);
  // The core was told the language too: its own messages come in English.
  assert.deepEqual(await app.invoke('open_url', { url: 'mailto:x' }), { ok: false, error: 'address refused' });
  await app.screenshot('frame-settings-en');

  await useLanguage(app, 'fr');
  assert.deepEqual(await sidebarLabels(app), ['Accueil', 'Sauvegarde', 'Importer', 'Galerie', 'Aide', 'Réglages']);
  await app.driver.wait(until.elementLocated(By.css('input[name="threads"]')), WAIT_MS);
  const french = await app.driver.executeScript('return document.body.innerText');
  assert.match(french, /Lancer Velmora au démarrage de Linux \(réduit\)/);
  assert.deepEqual(await app.invoke('open_url', { url: 'mailto:x' }), { ok: false, error: 'adresse refusée' });
  await app.screenshot('frame-settings-fr');
});

test('settings fields are clamped and written to settings.json', async (t) => {
  const app = await startVelmora(t, { env: { VELMORA_OPEN: 'settings' } });
  const field = async (name) => app.driver.wait(until.elementLocated(By.css(`input[name="${name}"]`)), WAIT_MS);
  const typeInto = async (name, text) => {
    const input = await field(name);
    await input.click();
    await input.sendKeys(Key.chord(Key.CONTROL, 'a'), Key.BACK_SPACE);
    if (text !== '') await input.sendKeys(text);
    await input.sendKeys(Key.TAB);
  };

  await typeInto('threads', '0');
  await waitForSetting(app, 'threads', 4);
  await typeInto('threads', '20');
  await waitForSetting(app, 'threads', 16);
  assert.equal(await (await field('threads')).getAttribute('value'), '16');
  await typeInto('reminderDays', '400');
  await waitForSetting(app, 'reminderDays', 365);
  await typeInto('reminderDays', '');
  await waitForSetting(app, 'reminderDays', 0);
  await typeInto('reminderDays', '45');
  await waitForSetting(app, 'reminderDays', 45);

  await (await app.driver.findElement(By.css('input[name="takeoutAuto"]'))).click();
  await waitForSetting(app, 'takeoutAuto', true);
});

test('choosing a language in the settings reloads the page back on the settings screen', async (t) => {
  const app = await startVelmora(t, { env: { VELMORA_OPEN: 'home' } });
  await useLanguage(app, 'fr');
  await app.driver.findElement(By.css('.nav-entry[data-section="settings"]')).click();
  await shownView(app, 'settings');
  const select = await app.driver.wait(until.elementLocated(By.css('main select')), WAIT_MS);
  await app.driver.executeScript('window.__e2eOldPage = true');
  await select.findElement(By.css('option[value="en"]')).click();
  await app.driver.wait(
    () =>
      app.driver
        .executeScript(`return !window.__e2eOldPage && document.documentElement.lang === 'en' && !!document.querySelector('.product-version')`)
        .catch(() => false),
    WAIT_MS,
  );
  await shownView(app, 'settings');
  assert.equal(await app.driver.findElement(By.css('.nav-entry.current')).getAttribute('data-section'), 'settings');
  await app.driver.wait(until.elementLocated(By.css('input[name="threads"]')), WAIT_MS);
  await app.screenshot('frame-settings-after-language-en');
});

test('a picture of the frame in each language', async (t) => {
  const app = await startVelmora(t, { env: { VELMORA_OPEN: 'home' } });
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await shownView(app, 'home');
    await app.screenshot(`frame-home-${lang}`);
    await app.driver.findElement(By.css('.nav-entry[data-section="gallery"]')).click();
    await shownView(app, 'gallery/photos');
    await app.screenshot(`frame-gallery-${lang}`);
  }
});
