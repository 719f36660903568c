// The Google Photos view driven as a user would, against the stand-in Google servers, with the test
// playing the browser (the opener writes every address to a file): no client file, a client file
// dropped, the sign-in, a selection picked on the "Google page", the download into the backup (a
// JPEG, a HEIC and an MP4 under YYYY/MM), the expiry texts of a kept selection, a second run that
// keeps nothing twice, and one then two accounts. Screenshots of the main states in both languages.
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import readline from 'node:readline';
import { pathToFileURL } from 'node:url';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, listTree, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';
import { startGoogleStandIn } from './google_stand_in.mjs';

const SHOTS = process.env.VELMORA_SYNC_SHOTS ?? '';

async function waitFor(what, check, timeout = WAIT_MS) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    last = await check().catch((e) => `error: ${e.message}`);
    if (last === true) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`${what}: still ${JSON.stringify(last)}`);
}

async function linesOf(file) {
  return (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);
}

/** The next block's page is open and the view offers to reopen it; otherwise what the test saw. */
async function blockOpen(app, google, id) {
  const shown = await view(app);
  if (google.sessions.has(id) && shown?.stage === 'waiting') return true;
  const status = (await app.invoke('sync_status')).value;
  const log = await app.driver.executeScript(`return document.querySelector('.log-lines')?.textContent ?? ''`);
  return { sessions: [...google.sessions.keys()], shown, status, log: log.split('\n').slice(-6) };
}

/** What the view shows, read in one step: stage, main button, sentence, error, account line. */
async function view(app) {
  return app.driver.executeScript(`
    const q = (id) => document.querySelector('[data-testid="' + id + '"]');
    const v = q('sync-view');
    return v && {
      stage: v.dataset.stage,
      button: q('sync-main-button').innerText,
      disabled: q('sync-main-button').disabled,
      sentence: q('sync-sentence').innerText,
      error: q('sync-error')?.innerText ?? '',
      account: q('sync-account')?.innerText ?? '',
      select: q('sync-account-select') ? [...q('sync-account-select').options].map((o) => o.value) : null,
      zone: q('sync-drop-zone').className,
      lastStatus: q('sync-last-status')?.innerText ?? '',
    };`);
}

async function waitForStage(app, stage, timeout = WAIT_MS) {
  await waitFor(`stage ${stage}`, async () => (await view(app))?.stage === stage || (await view(app)), timeout);
  return view(app);
}

async function click(app, testid) {
  await app.driver.executeScript(`document.querySelector('[data-testid="${testid}"]').click()`);
}

/** Sidebar "Importer", then the Google Photos card of the chooser. */
async function openSyncView(app) {
  await app.driver.executeScript(`[...document.querySelectorAll('.nav-entry')].find((b) => /Import/.test(b.innerText)).click()`);
  await waitFor('chooser', () => app.driver.executeScript(`return !!document.querySelector('[data-testid="import-choice-sync"]')`));
  await click(app, 'import-choice-sync');
  await waitFor('sync view', () => app.driver.executeScript(`return !!document.querySelector('[data-testid="sync-view"]')`));
}

async function openPanels(app) {
  await app.driver.executeScript(`document.querySelectorAll('.sync-panel, .log-panel').forEach((d) => (d.open = true))`);
}

async function savePng(app, file) {
  // Two frames, so that the picture shows the page as it now is.
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  await writeFile(file, Buffer.from(await app.driver.takeScreenshot(), 'base64'));
}

/** A screenshot of the current state in French, then in English (the page reloads for each language). */
async function shots(app, name, stage) {
  if (!SHOTS) return;
  await mkdir(SHOTS, { recursive: true });
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    await openSyncView(app);
    await waitForStage(app, stage);
    await new Promise((r) => setTimeout(r, 500)); // the selection and status answers
    await savePng(app, path.join(SHOTS, `${name}-${lang}.png`));
  }
  await useLanguage(app, 'fr');
  await openSyncView(app);
  await waitForStage(app, stage);
}

/** Plays the browser: takes the next authorization address the program opened and answers it with `code`. */
async function signInInBrowser(google, opened, seenBefore, code) {
  let address;
  await waitFor('authorization address', async () => {
    const line = (await linesOf(opened)).slice(seenBefore).find((l) => l.startsWith(`${google.base}/o/oauth2/v2/auth?`));
    if (line) address = new URL(line);
    return !!line;
  });
  const redirect = new URL(address.searchParams.get('redirect_uri'));
  const state = encodeURIComponent(address.searchParams.get('state'));
  const answer = await fetch(`${redirect}?state=${state}&code=${code}`);
  assert.equal(answer.status, 200);
}

function makeMedia(dir) {
  const jpeg = path.join(dir, 'src-beach.jpg');
  execFileSync('convert', ['-size', '320x240', 'gradient:skyblue-navy', jpeg]);
  const forHeic = path.join(dir, 'src-heic.jpg');
  execFileSync('convert', ['-size', '320x240', 'gradient:teal-yellow', forHeic]);
  const heic = path.join(dir, 'src-phone.heic');
  execFileSync('heif-enc', ['-q', '60', forHeic, '-o', heic]);
  const mp4 = path.join(dir, 'src-clip.mp4');
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=6',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', mp4,
  ]);
  return { jpeg, heic, mp4 };
}

test('the Google Photos view from no client file to photos in the backup', async (t) => {
  const google = await startGoogleStandIn(t, { email: 'one@example.com', emailForCode: { second: 'two@example.com' } });
  const dirs = await freshDirs();
  const media = makeMedia(dirs.root);
  const files = [
    { id: 'p1', key: 'k1', filename: 'beach.jpg', mimeType: 'image/jpeg', createTime: '2023-05-04T10:00:00Z', src: media.jpeg },
    { id: 'p2', key: 'k2', filename: 'phone.heic', mimeType: 'image/heif', createTime: '2022-12-31T12:30:00Z', src: media.heic },
    { id: 'p3', key: 'k3', filename: 'clip.mp4', mimeType: 'video/mp4', createTime: '2024-02-29T08:00:00Z', src: media.mp4 },
  ];
  for (const f of files) google.addItem({ ...f, bytes: await readFile(f.src) });
  google.setExpireTime(new Date(Date.now() + 30 * 3600 * 1000).toISOString()); // 2 days left
  await writeFile(
    path.join(dirs.config, 'settings.json'),
    JSON.stringify({ downloadDir: dirs.backup, onboardingDone: true, reminderDays: 30 }),
  );
  const opened = path.join(dirs.root, 'opened.txt');
  const app = await startVelmora(t, { dirs, env: { ...google.env, VELMORA_TEST_OPENED: opened } });
  await useLanguage(app, 'fr');
  await openSyncView(app);

  // No client file: the button leads to the setup guide.
  let shown = await waitForStage(app, 'no-client');
  assert.equal(shown.button, 'Préparer Google (10 min, une seule fois)');
  assert.match(shown.sentence, /Le tutoriel vous guide en 3 étapes/);
  await shots(app, '1-no-client', 'no-client');

  // Files dragged over the window highlight the drop zone; a PNG alone is refused.
  await openPanels(app);
  await app.driver.executeScript('window.__velmoraBridge.drag(true)');
  assert.match((await view(app)).zone, /\bover\b/);
  if (SHOTS) await savePng(app, path.join(SHOTS, '2-drag-over-fr.png'));
  const clientFile = path.join(dirs.root, 'client_secret_e2e.json');
  await writeFile(clientFile, google.clientFile);
  const png = path.join(dirs.root, 'photo.png');
  execFileSync('convert', ['-size', '8x8', 'xc:red', png]);
  await app.driver.executeScript('window.__velmoraBridge.drop(arguments[0])', [png]);
  await waitFor('drop message', async () => /Déposez le fichier \.json/.test((await view(app)).error));
  assert.doesNotMatch((await view(app)).zone, /\bover\b/);

  // A PNG and the client file dropped together: the client file is loaded.
  await app.driver.executeScript('window.__velmoraBridge.drop(arguments[0])', [png, clientFile]);
  shown = await waitForStage(app, 'no-account');
  assert.equal(shown.button, 'Connecter mon compte Google');
  assert.equal(shown.error, '');
  assert.match(shown.zone, /\bready\b/);
  await shots(app, '3-no-account', 'no-account');

  // Sign-in: the button waits for the browser, which comes back with a code.
  await click(app, 'sync-main-button');
  await waitFor('connecting', async () => (await view(app)).button === 'Validez dans votre navigateur…');
  await signInInBrowser(google, opened, 0, 'first');
  shown = await waitForStage(app, 'pick');
  assert.equal(shown.button, 'Choisir mes photos sur Google');
  assert.equal(shown.account, 'one@example.com');
  assert.equal(shown.select, null);
  assert.match(shown.sentence, /Compte : one@example\.com\./);
  await shots(app, '4-ready', 'pick');

  // Pick: a new session opens the Google page, the run waits for the picking.
  const before = (await linesOf(opened)).length;
  await click(app, 'sync-main-button');
  shown = await waitForStage(app, 'waiting');
  assert.equal(shown.button, 'Rouvrir la page Google');
  assert.equal(google.sessions.size, 1);
  await waitFor('picker page opened', async () =>
    (await linesOf(opened)).slice(before).includes('https://photos.google.com/picker/s1'),
  );
  await shots(app, '5-waiting', 'waiting');

  // The user clicks "Done" on the Google page: the run lists the items and downloads them.
  google.pick('s1');
  await waitFor('files in the backup', async () => {
    const tree = await listTree(dirs.backup);
    if (['2023/05/beach.jpg', '2022/12/phone.heic', '2024/02/clip.mp4'].every((f) => tree.includes(f))) return true;
    const log = await app.driver.executeScript(`return document.querySelector('.log-lines')?.textContent ?? ''`);
    return `${tree.join(', ')} — log: ${log}`;
  }, WAIT_MS);
  // Sessions are chained: once the block is handled, the next block's page is open (the view may
  // still show the wait for the first block: its status comes every 300 ms).
  await waitFor('next block open', () => blockOpen(app, google, 's2'), WAIT_MS);
  shown = await view(app);
  for (const f of files) {
    const key = `${f.createTime.slice(0, 4)}/${f.createTime.slice(5, 7)}/${f.filename}`;
    assert.deepEqual(await readFile(path.join(dirs.backup, key)), await readFile(f.src), key);
  }
  await waitFor('thumbnails', async () => {
    const now = await listTree(dirs.backup);
    return ['vignettes/2023/05/beach.jpg', 'vignettes/2022/12/phone.jpg'].every((f) => now.includes(f)) || now.join(', ');
  }, WAIT_MS);
  const tree = await listTree(dirs.backup);
  assert.ok(!tree.some((f) => f.endsWith('.part')), tree.join(', '));
  assert.ok(google.seen.media.includes('/media/k3=dv') && google.seen.media.includes('/media/k1=d'));
  assert.equal((await app.invoke('sync_status')).value.downloaded, 3);
  assert.equal(shown.button, 'Rouvrir la page Google');
  assert.equal(shown.disabled, false);
  const beforeReopen = (await linesOf(opened)).length;
  await click(app, 'sync-main-button');
  await waitFor('second block page reopened', async () =>
    (await linesOf(opened)).slice(beforeReopen).includes('https://photos.google.com/picker/s2') ||
    [...(await linesOf(opened)), JSON.stringify((await app.invoke('sync_status')).value), [...google.sessions.keys()].join(), await app.driver.executeScript(`return document.querySelector('.log-lines')?.textContent`)],
  );
  await shots(app, '6-next-block', 'waiting');

  // Stopped while waiting: the selection stays, not picked yet, expiring in 30 hours.
  await click(app, 'sync-stop');
  shown = await waitForStage(app, 'unset', WAIT_MS);
  assert.equal(shown.button, 'Reprendre ma sélection');
  assert.equal(shown.sentence, 'Sélection en cours : expire dans 2 jours.');
  await shots(app, '7-selection-unset', 'unset');

  // Picked meanwhile: shown again, the view offers the download, which keeps nothing twice.
  google.pick('s2');
  await openSyncView(app);
  shown = await waitForStage(app, 'set');
  assert.equal(shown.button, 'Télécharger ma sélection');
  assert.equal(shown.sentence, "Sélection prête (expire dans 2 jours) : il ne reste qu'à la télécharger.");
  await shots(app, '8-selection-set', 'set');
  await click(app, 'sync-main-button');
  await waitFor('second block handled', async () => {
    const s = (await app.invoke('sync_status')).value;
    return (s.skipped === 3 && s.downloaded === 0) || s;
  }, WAIT_MS);
  await waitFor('third block open', () => blockOpen(app, google, 's3'), WAIT_MS);
  await click(app, 'sync-stop');
  await waitForStage(app, 'unset', WAIT_MS);
  assert.deepEqual(await listTree(dirs.backup), tree);

  // A second account: the account line becomes a drop-down that switches account.
  const seen = (await linesOf(opened)).length;
  await click(app, 'sync-add-account');
  await signInInBrowser(google, opened, seen, 'second');
  await waitFor('two accounts', async () => (await view(app)).select?.length === 2 || (await view(app)));
  shown = await view(app);
  assert.deepEqual([...shown.select].sort(), ['one@example.com', 'two@example.com']);
  assert.equal(shown.account, '');
  await shots(app, '9-two-accounts', 'unset');
  const current = (await app.invoke('sync_info')).value.account;
  const other = current === 'one@example.com' ? 'two@example.com' : 'one@example.com';
  await app.driver.executeScript(
    `const s = document.querySelector('[data-testid="sync-account-select"]'); s.value = arguments[0]; s.dispatchEvent(new Event('change', { bubbles: true }));`,
    other,
  );
  await waitFor('account switched', async () => (await app.invoke('sync_info')).value.account === other);
  const settings = JSON.parse(await readFile(path.join(dirs.config, 'settings.json'), 'utf8'));
  assert.equal(settings.account, other);
  assert.equal(settings.lastSessionId, '');
});

// A real drag with the pointer: a second window offers the client file; the shell reports the drag
// entering and leaving the program's window, and the drop.
const DRAG_SOURCE = process.env.VELMORA_DRAG_SOURCE ?? path.resolve(import.meta.dirname, '../../build/dev/tests/e2e/e2e_drag_source');

/** A display of the test's own, so that no other test's window lies under the pointer. */
async function ownDisplay(t) {
  const server = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => server.kill());
  const number = await new Promise((resolve, reject) => {
    let text = '';
    server.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.trim());
    });
    server.on('exit', (code) => reject(new Error(`Xvfb ended with code ${code}`)));
  });
  return `:${number}`;
}

test('a file dragged over the window lights the drop zone up, leaving puts it out, dropping loads it', async (t) => {
  const google = await startGoogleStandIn(t);
  const dirs = await freshDirs();
  const clientFile = path.join(dirs.root, 'client_secret_drag.json');
  await writeFile(clientFile, google.clientFile);
  const display = await ownDisplay(t);
  const app = await startVelmora(t, { dirs, env: { ...google.env, DISPLAY: display, XAUTHORITY: '' } });
  await useLanguage(app, 'fr');
  await openSyncView(app);
  await waitForStage(app, 'no-client');
  await openPanels(app);

  // The source window sits beside the program's window (1360 × 880 at the top left of the screen).
  const source = spawn(DRAG_SOURCE, [pathToFileURL(clientFile).href, '1420', '100'], {
    env: app.env,
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => source.kill());
  const answers = readline.createInterface({ input: source.stdout })[Symbol.asyncIterator]();
  const next = async () => (await answers.next()).value;
  const say = async (command, expected) => {
    source.stdin.write(`${command}\n`);
    assert.equal(await next(), expected);
  };
  assert.equal(await next(), 'ready');
  const lit = async () => /\bover\b/.test((await view(app)).zone);

  await say('enter 700 450', 'entered');
  await waitFor('drop zone lit', async () => (await lit()) || (await view(app)).zone);
  await say('move 760 480', 'moved');
  assert.equal(await lit(), true);
  await say('home', 'home');
  await waitFor('drop zone out', async () => !(await lit()) || (await view(app)).zone);
  await say('enter 700 450', 'entered');
  await waitFor('drop zone lit again', async () => (await lit()) || (await view(app)).zone);
  await say('drop', 'dropped');
  const shown = await waitForStage(app, 'no-account');
  assert.equal(await lit(), false);
  assert.match(shown.zone, /\bready\b/);
  assert.equal(shown.error, '');
});
