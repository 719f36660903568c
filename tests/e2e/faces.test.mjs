// The face analysis driven through the real program: the status, a scan with its pause and resume
// seen in the sidebar's faces indicator, its end event, and clearing the results.
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, holdJob, releaseJob, startVelmora, WAIT_MS } from './harness.mjs';

// A public-domain portrait (Debian python-matplotlib-data, see scripts/install-deps.sh).
const PORTRAIT = '/usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg';
// Enough photos that the scan, resumed through twenty of its gates, is held far from its end.
const PHOTOS = 60;

async function indicatorText(app) {
  return app.driver.executeScript(
    `const link = document.querySelector('.faces-indicator .faces-open'); return link ? link.textContent : null;`,
  );
}

// The indicator texts the page has shown so far, in order, however briefly each one was shown.
async function indicatorHistory(app) {
  return app.driver.executeScript('return window.__e2eFaces.seen.slice()');
}

test('a face scan shows in the indicator, pauses, resumes, ends and is cleared', async (t) => {
  assert.ok(existsSync(PORTRAIT), 'install python-matplotlib-data');
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2021', '03');
  const thumbs = path.join(dirs.backup, 'vignettes', '2021', '03');
  await mkdir(month, { recursive: true });
  await mkdir(thumbs, { recursive: true });
  for (let i = 0; i < PHOTOS; i++) {
    // Each photo differs a little (its size), so each is a photo of its own; its thumbnail is made
    // by the same call.
    const photo = path.join(month, `p${i}.jpg`);
    execFileSync('convert', [PORTRAIT, '-resize', `${100 + i}%`, '-write', photo, '-resize', '320x320', path.join(thumbs, `p${i}.jpg`)]);
  }
  const app = await startVelmora(t, { dirs });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  assert.equal(saved.ok, true, saved.error);

  const idle = await app.driver.executeScript(`return window.__velmora.invoke('faces_status').then(JSON.stringify)`);
  assert.equal(
    idle,
    '{"analyzed":0,"full":false,"progress":{"done":0,"name":"","paused":false,"running":false,"status":"","total":0}}',
  );
  assert.equal(await indicatorText(app), null);

  await app.driver.executeScript(`
    window.__e2eFaces = { done: null, seen: [] };
    window.__velmora.listen('faces-done', (p) => { window.__e2eFaces.done = p; });
    const note = () => {
      const link = document.querySelector('.faces-indicator .faces-open');
      const text = link ? link.textContent : null;
      const seen = window.__e2eFaces.seen;
      if (seen.length === 0 || seen[seen.length - 1] !== text) seen.push(text);
    };
    new MutationObserver(note).observe(document.body, { subtree: true, childList: true, characterData: true });`);
  // The test build holds the scan at its first gate, so the pause finds it running.
  await holdJob(app, 'faces', 0);
  const started = await app.invoke('faces_start', { fast: false });
  if (started.error === 'face models not included in this build') {
    t.skip('this build has no face models');
    return;
  }
  assert.equal(started.ok, true, started.error);
  // Paused at once, before its first photo.
  const paused = await app.invoke('faces_pause', { paused: true });
  assert.equal(paused.ok, true, paused.error);
  // The test program speaks English (harness settings).
  await app.driver.wait(async () => (await indicatorText(app)) === 'Faces: paused', WAIT_MS);
  const again = await app.invoke('faces_start', { fast: true });
  assert.equal(again.ok, false);
  assert.equal(again.error, 'Face detection is already running');
  const refused = await app.invoke('faces_clear');
  assert.equal(refused.error, 'Stop face detection first.');
  assert.equal((await app.invoke('faces_status')).value.progress.paused, true);

  // Resumed through twenty gates (a third of the photos at most), then held again: the scan still
  // runs when the indicator shows its percentage.
  await holdJob(app, 'faces', 20);
  await app.invoke('faces_pause', { paused: false });
  // Resumed: after its pause, the indicator shows a percentage.
  const percentAfterPause = (history) =>
    history.slice(history.lastIndexOf('Faces: paused') + 1).some((text) => /^Faces: \d+%$/.test(text ?? ''));
  const resumed = async () => percentAfterPause(await indicatorHistory(app));
  await app.driver.wait(resumed, WAIT_MS).catch(async (e) => {
    e.message += ` — the indicator showed ${JSON.stringify(await indicatorHistory(app))}`;
    throw e;
  });
  await app.screenshot('faces-scan-running');
  await releaseJob(app, 'faces');
  // The scan itself may take long on a loaded machine: its end is the done event.
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eFaces.done !== null'), 2 * WAIT_MS);
  const done = await app.driver.executeScript('return JSON.stringify(window.__e2eFaces.done)');
  assert.equal(done, `{"analyzed":${PHOTOS},"faces":${PHOTOS}}`);
  await app.driver.wait(async () => (await indicatorText(app)) === null, WAIT_MS);
  const history = await indicatorHistory(app);
  assert.ok(history.includes('Faces: paused') && percentAfterPause(history), JSON.stringify(history));
  assert.equal(history[history.length - 1], null);
  const status = await app.invoke('faces_status');
  assert.equal(status.value.analyzed, PHOTOS);
  assert.equal(status.value.progress.done, PHOTOS);
  assert.ok(existsSync(path.join(dirs.config, 'faces', 'index.bin')));

  const cleared = await app.invoke('faces_clear');
  assert.equal(cleared.ok, true, cleared.error);
  assert.equal(existsSync(path.join(dirs.config, 'faces')), false);
  assert.equal((await app.invoke('faces_status')).value.analyzed, 0);
});
