// The Help section in the real program: the Google setup guide without and with a client file (the
// file given to the page as the shell hands over dropped files), the ready card with and without an
// account, and About with the program's own folders.
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { freshDirs, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';
import { startGoogleStandIn } from './google_stand_in.mjs';

async function shownView(app, view) {
  await app.driver.wait(until.elementLocated(By.css(`main[data-view="${view}"]`)), WAIT_MS);
}

async function text(app, css) {
  return (await app.driver.wait(until.elementLocated(By.css(css)), WAIT_MS)).getText();
}

async function waitForText(app, css, pattern) {
  let last = '';
  await app.driver
    .wait(async () => {
      const found = await app.driver.findElements(By.css(css));
      last = found.length > 0 ? await found[0].getText() : '';
      return pattern.test(last);
    }, WAIT_MS)
    .catch(() => assert.fail(`${css}: expected ${pattern}, shows ${JSON.stringify(last)}`));
}

const openSteps = (app) =>
  app.driver.executeScript(`return [...document.querySelectorAll('.guide-step.open')].map((s) => s.dataset.step)`);

/** Hands files to the page as the shell does for files dropped onto the window (drag states likewise). */
const dropFiles = (app, paths) => app.driver.executeScript('window.__velmoraBridge.drop(arguments[0])', paths);

async function clickButton(app, label) {
  await (await app.driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()="${label}"]`)), WAIT_MS)).click();
}

test('the guide without a client file: steps, ticks kept, wrong drops explained, a dropped file completes it', async (t) => {
  const google = await startGoogleStandIn(t);
  const dirs = await freshDirs();
  const client = path.join(dirs.root, 'client_secret_123.json');
  await writeFile(client, google.clientFile);
  const web = path.join(dirs.root, 'web_client.json');
  await writeFile(web, JSON.stringify({ web: { client_id: 'x', client_secret: 'y' } }));
  const app = await startVelmora(t, { dirs, env: { ...google.env, VELMORA_OPEN: 'help' } });

  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await shownView(app, 'help/guide');
    await waitForText(app, '.guide-progress strong', lang === 'fr' ? /^Étape 1\/3$/ : /^Step 1\/3$/);
    assert.deepEqual(await openSteps(app), ['1']);
    await app.screenshot(`help-${lang}-guide-start`);
    // Step 3 opened by hand shows the drop zone.
    await (await app.driver.findElement(By.css('.guide-step[data-step="3"] .guide-step-head'))).click();
    await waitForText(app, '[data-testid="guide-drop"]', lang === 'fr' ? /Glissez ici/ : /Drag the client_secret/);
    // Files dragged over the window light the zone up until they leave.
    await app.driver.executeScript('window.__velmoraBridge.drag(true)');
    await app.driver.wait(until.elementLocated(By.css('[data-testid="guide-drop"][data-over="yes"]')), WAIT_MS);
    await app.screenshot(`help-${lang}-guide-drag-over`);
    await app.driver.executeScript('window.__velmoraBridge.drag(false)');
    await app.driver.wait(until.elementLocated(By.css('[data-testid="guide-drop"][data-over="no"]')), WAIT_MS);
    await dropFiles(app, [path.join(dirs.root, 'photo.jpg')]);
    await waitForText(app, '.guide-step-body .error', lang === 'fr' ? /^Déposez le fichier \.json/ : /^Drop the \.json file/);
    await app.screenshot(`help-${lang}-guide-step3-wrong-drop`);
    await (await app.driver.findElement(By.css('.guide-problems summary'))).click();
    await waitForText(app, '.guide-problems', /redirect_uri_mismatch/);
    await app.driver.executeScript(`document.querySelector('.guide-problems').scrollIntoView()`);
    await app.screenshot(`help-${lang}-guide-problems`);
  }

  // The first step ticked by hand: kept across a reload, the second step opens.
  await useLanguage(app, 'fr');
  await shownView(app, 'help/guide');
  await clickButton(app, "C'est fait, étape suivante");
  await waitForText(app, '.guide-progress strong', /^Étape 2\/3$/);
  assert.deepEqual(await openSteps(app), ['2']);
  await useLanguage(app, 'fr');
  await waitForText(app, '.guide-progress strong', /^Étape 2\/3$/);
  assert.equal(await app.driver.executeScript(`return localStorage.getItem('vlm2.guide.done')`), '[true,false]');

  // A web client is refused with the core's text; the steps stay as they were.
  await (await app.driver.findElement(By.css('.guide-step[data-step="3"] .guide-step-head'))).click();
  await dropFiles(app, [web]);
  await waitForText(app, '.guide-step-body .error', /\S/);
  assert.equal(await text(app, '.guide-progress strong'), 'Étape 2/3');

  // The real file: every step done, the ready card leads to the sync view.
  await dropFiles(app, [path.join(dirs.root, 'notes.txt'), client]);
  await waitForText(app, '.guide-progress strong', /^Terminé$/);
  assert.equal((await app.driver.findElements(By.css('.guide-step.done'))).length, 3);
  const info = await app.invoke('sync_info');
  assert.equal(info.value.clientError, null);
  assert.equal(JSON.parse(await readFile(info.value.clientSecretPath, 'utf8')).installed.client_id, 'e2e.apps.example');
  await waitForText(app, '[data-testid="guide-ready"]', /Google est prêt[\s\S]*Dernière chose : connecter votre compte/);
  await app.screenshot('help-fr-guide-ready');
  await useLanguage(app, 'en');
  await waitForText(app, '[data-testid="guide-ready"]', /Google is ready[\s\S]*One last thing/);
  await app.screenshot('help-en-guide-ready');
  await clickButton(app, 'Connect my Google account');
  await shownView(app, 'import/sync');
});

test('the ready card names the connected account', async (t) => {
  const google = await startGoogleStandIn(t);
  const dirs = await freshDirs();
  const opened = path.join(dirs.root, 'opened.txt');
  const client = path.join(dirs.root, 'client.json');
  await writeFile(client, google.clientFile);
  const app = await startVelmora(t, { dirs, env: { ...google.env, VELMORA_OPEN: 'help/guide', VELMORA_TEST_OPENED: opened } });
  assert.equal((await app.invoke('sync_set_client', { path: client })).ok, true);

  // Sign in through the stand-in, playing the browser.
  const connecting = app.invoke('sync_connect');
  let address;
  await app.driver.wait(async () => {
    const line = (await readFile(opened, 'utf8').catch(() => '')).split('\n').find((l) => l.startsWith(google.base));
    if (line) address = new URL(line);
    return !!line;
  }, WAIT_MS);
  const redirect = address.searchParams.get('redirect_uri');
  const state = encodeURIComponent(address.searchParams.get('state'));
  assert.equal((await fetch(`${redirect}?state=${state}&code=abc`)).status, 200);
  assert.deepEqual(await connecting, { ok: true, value: 'e2e@example.com' });

  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await shownView(app, 'help/guide');
    await waitForText(
      app,
      '[data-testid="guide-ready"]',
      lang === 'fr' ? /Compte connecté : e2e@example\.com\./ : /Connected account: e2e@example\.com\./,
    );
    await app.screenshot(`help-${lang}-guide-ready-account`);
  }
  await clickButton(app, 'Go to Sync');
  await shownView(app, 'import/sync');
});

test('About shows the version, the system and the folders in use', async (t) => {
  const dirs = await freshDirs();
  const opened = path.join(dirs.root, 'opened.txt');
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'help/about', VELMORA_TEST_OPENED: opened } });
  const rows = () =>
    app.driver.executeScript(
      `return [...document.querySelectorAll('.about-row')].map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent, !!r.querySelector('a')])`,
    );
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await shownView(app, 'help/about');
    await app.driver.wait(until.elementLocated(By.css('[data-testid="about"]')), WAIT_MS);
    // FFmpeg's row says "…" only until the core answered.
    await app.driver.wait(async () => (await rows())[6]?.[1] !== '…', WAIT_MS);
    const shown = await rows();
    const ffmpeg = (await app.invoke('ffmpeg_available')).value;
    const fr = lang === 'fr';
    assert.deepEqual(shown, [
      ['Version', 'Velmora v2 (2.3.2)', false],
      [fr ? 'Système' : 'System', shown[1][1], false],
      [fr ? 'Vos photos' : 'Your photos', '-', false],
      [fr ? 'Index et historique des imports' : 'Index and import history', dirs.data, true],
      [fr ? 'Réglages' : 'Settings', dirs.config, true],
      [fr ? "Rapports d'import" : 'Import reports', path.join(dirs.data, 'logs'), true],
      [
        fr ? 'FFmpeg (vignettes vidéo)' : 'FFmpeg (video thumbnails)',
        ffmpeg ? (fr ? 'Disponible' : 'Available') : fr ? 'Absent' : 'Not installed',
        false,
      ],
    ]);
    assert.match(shown[1][1], /^linux /);
    await app.screenshot(`help-${lang}-about`);
  }
  // In English the site and the terms open with lang=en.
  await (await app.driver.findElement(By.xpath('//button[contains(., " website")]'))).click();
  await clickButton(app, 'Terms');
  let lines = [];
  await app.driver.wait(async () => {
    lines = (await readFile(opened, 'utf8').catch(() => '')).split('\n').filter(Boolean);
    return lines.length === 2;
  }, WAIT_MS);
  assert.match(lines[0], /^https:\/\/[^/]+\/\?lang=en$/);
  assert.equal(lines[1], lines[0].replace('/?lang=en', '/conditions?lang=en'));
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await (await app.driver.findElement(By.xpath('//button[@role="tab"][normalize-space()="Google tutorial"]'))).click();
  await shownView(app, 'help/guide');
  await (await app.driver.findElement(By.xpath('//button[@role="tab"][normalize-space()="About"]'))).click();
  await app.driver.wait(async () => (await rows())[2]?.[1] === dirs.backup, WAIT_MS);
  assert.equal((await rows())[2][2], true);
});
