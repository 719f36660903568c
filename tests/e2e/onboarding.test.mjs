// The onboarding assistant in the real program: shown on a fresh profile, both methods walked to their
// end, "Suivant" held back without a backup folder, "Passer", and Settings showing it again.
import { readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { freshDirs, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

async function readSettings(app) {
  return JSON.parse(await readFile(path.join(app.dirs.config, 'settings.json'), 'utf8'));
}

async function waitForSettings(app, expected) {
  let last;
  await app.driver
    .wait(async () => {
      try {
        last = await readSettings(app);
      } catch {
        return false;
      }
      return Object.entries(expected).every(([k, v]) => last[k] === v);
    }, WAIT_MS)
    .catch(() => assert.fail(`settings.json: expected ${JSON.stringify(expected)}, holds ${JSON.stringify(last)}`));
}

const dialog = (app) => app.driver.wait(until.elementLocated(By.css('[role="dialog"]')), WAIT_MS);

async function onStep(app, step) {
  await app.driver.wait(until.elementLocated(By.css(`[role="dialog"][data-step="${step}"]`)), WAIT_MS);
}

async function press(app, id) {
  await (await app.driver.wait(until.elementLocated(By.css(`[data-testid="${id}"]`)), WAIT_MS)).click();
}

async function chooseMethod(app, method) {
  await (await app.driver.findElement(By.css(`.method-card[data-method="${method}"]`))).click();
  await app.driver.wait(until.elementLocated(By.css(`[role="dialog"][data-method="${method}"]`)), WAIT_MS);
}

async function nextEnabled(app) {
  return (await app.driver.findElement(By.css('[data-testid="wizard-next"]'))).isEnabled();
}

async function fieldValue(app, name) {
  return (await app.driver.findElement(By.css(`[role="dialog"] input[name="${name}"]`))).getAttribute('value');
}

async function waitForField(app, name, value) {
  await app.driver.wait(async () => (await fieldValue(app, name)) === value, WAIT_MS);
}

async function shownView(app, view) {
  await app.driver.wait(until.elementLocated(By.css(`main[data-view="${view}"]`)), WAIT_MS);
  await app.driver.wait(until.elementLocated(By.css('.frame[data-wizard="hidden"]')), WAIT_MS);
  assert.equal((await app.driver.findElements(By.css('[role="dialog"]'))).length, 0);
}

test('simple method: folder first, then monitoring, ends on the Takeout import', async (t) => {
  const dirs = await freshDirs();
  const app = await startVelmora(t, { dirs, firstStart: true, env: { VELMORA_TEST_DIALOG: dirs.backup } });
  await useLanguage(app, 'fr');
  await dialog(app);
  await onStep(app, 'method');
  assert.equal(await (await dialog(app)).getAttribute('aria-label'), 'Bienvenue dans Velmora');
  await press(app, 'wizard-next');
  await onStep(app, 'folder');
  assert.equal(await nextEnabled(app), false);
  await press(app, 'choose-folder');
  await waitForField(app, 'downloadDir', dirs.backup);
  await waitForSettings(app, { downloadDir: dirs.backup });
  assert.equal(await nextEnabled(app), true);
  await press(app, 'wizard-next');
  await onStep(app, 'monitoring');
  await (await app.driver.findElement(By.css('[role="dialog"] input[name="integrityMonthly"]'))).click();
  await waitForSettings(app, { integrityMonthly: true });
  await press(app, 'wizard-next');
  await onStep(app, 'firstImport');
  await press(app, 'wizard-finish');
  await shownView(app, 'import/takeout');
  await waitForSettings(app, { onboardingDone: true, downloadDir: dirs.backup });
  const autostart = await app.invoke('autostart_get');
  assert.deepEqual(autostart, { ok: true, value: false });
});

test('advanced method: "Passer" without a folder ends on the sync view; Settings shows it again', async (t) => {
  const dirs = await freshDirs();
  const client = path.join(dirs.root, 'client_secret_e2e.json');
  await writeFile(
    client,
    JSON.stringify({ installed: { client_id: 'e2e.apps.example', client_secret: 'e2e-secret', redirect_uris: ['http://localhost'] } }),
  );
  const app = await startVelmora(t, { dirs, firstStart: true, env: { VELMORA_TEST_DIALOG: client } });
  await useLanguage(app, 'fr');
  await onStep(app, 'method');
  await chooseMethod(app, 'advanced');
  await press(app, 'wizard-next');
  await onStep(app, 'folder');
  assert.equal(await nextEnabled(app), false);
  await press(app, 'wizard-skip');
  await shownView(app, 'import/sync');
  await waitForSettings(app, { onboardingDone: true, downloadDir: '' });

  // Settings: the assistant again, now with a backup folder; the client file is loaded on its step.
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await (await app.driver.findElement(By.css('.nav-entry[data-section="settings"]'))).click();
  const again = await app.driver.wait(
    until.elementLocated(By.xpath(`//button[text()="Revoir l'assistant de démarrage"]`)),
    WAIT_MS,
  );
  await again.click();
  await onStep(app, 'method');
  await chooseMethod(app, 'advanced');
  await press(app, 'wizard-next');
  await onStep(app, 'folder');
  await waitForField(app, 'downloadDir', dirs.backup);
  assert.equal(await nextEnabled(app), true);
  await press(app, 'wizard-next');
  await onStep(app, 'client');
  assert.equal(await fieldValue(app, 'clientSecretPath'), '');
  await press(app, 'load-client');
  await app.driver.wait(async () => (await fieldValue(app, 'clientSecretPath')) !== '', WAIT_MS);
  const stored = await fieldValue(app, 'clientSecretPath');
  assert.equal(path.dirname(stored), dirs.data);
  assert.equal(JSON.parse(await readFile(stored, 'utf8')).installed.client_id, 'e2e.apps.example');
  await press(app, 'wizard-next');
  await onStep(app, 'monitoring');
  await (await app.driver.findElement(By.css('[role="dialog"] input[name="autostart"]'))).click();
  await (await app.driver.findElement(By.css('[role="dialog"] input[name="takeoutAuto"]'))).click();
  await waitForSettings(app, { takeoutAuto: true });
  // Start at login waits for the end of the assistant.
  assert.deepEqual(await app.invoke('autostart_get'), { ok: true, value: false });
  await press(app, 'wizard-next');
  await onStep(app, 'firstSelection');
  await press(app, 'wizard-finish');
  await shownView(app, 'import/sync');
  assert.deepEqual(await app.invoke('autostart_get'), { ok: true, value: true });
});

test('"Passer" on the first step ends the simple method on the Takeout import', async (t) => {
  const app = await startVelmora(t, { firstStart: true });
  await useLanguage(app, 'fr');
  await onStep(app, 'method');
  await press(app, 'wizard-skip');
  await shownView(app, 'import/takeout');
  await waitForSettings(app, { onboardingDone: true });
});

test('pictures of every step in both languages', async (t) => {
  const dirs = await freshDirs();
  const app = await startVelmora(t, { dirs, firstStart: true, env: { VELMORA_TEST_DIALOG: dirs.backup } });
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await onStep(app, 'method');
    await app.screenshot(`wizard-${lang}-1-method-simple`);
    await chooseMethod(app, 'advanced');
    await app.screenshot(`wizard-${lang}-1-method-advanced`);
    await press(app, 'wizard-next');
    await onStep(app, 'folder');
    if (lang === 'fr') {
      assert.equal(await nextEnabled(app), false);
      await app.screenshot(`wizard-${lang}-2-folder-empty`);
      await press(app, 'choose-folder');
      await waitForField(app, 'downloadDir', dirs.backup);
    }
    await app.screenshot(`wizard-${lang}-2-folder`);
    await press(app, 'wizard-next');
    await onStep(app, 'client');
    await app.screenshot(`wizard-${lang}-3-client`);
    await press(app, 'wizard-next');
    await onStep(app, 'monitoring');
    await app.screenshot(`wizard-${lang}-4-monitoring`);
    await press(app, 'wizard-next');
    await onStep(app, 'firstSelection');
    await app.screenshot(`wizard-${lang}-5-first-selection`);
    for (let i = 0; i < 4; i++) await press(app, 'wizard-back');
    await onStep(app, 'method');
    await chooseMethod(app, 'simple');
    for (let i = 0; i < 3; i++) await press(app, 'wizard-next');
    await onStep(app, 'firstImport');
    await app.screenshot(`wizard-${lang}-4-first-import`);
  }
});
