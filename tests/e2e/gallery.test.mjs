// The gallery in the real window: a backup made from real media (JPEG in every EXIF orientation,
// PNG, HEIC and an FFmpeg-made MP4) shows every item; the viewer opens, moves with the arrow keys,
// plays the video and seeks in it through the asset scheme's range answers.
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, renameSync, writeFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By } from 'selenium-webdriver';
import { freshDirs, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

/** A backup of real media; returns the backup keys. */
async function makeBackup(backup) {
  const keys = [];
  const jpegs = path.join(backup, '2024', '06');
  await mkdir(jpegs, { recursive: true });
  for (let i = 1; i <= 8; i++) {
    // 600 × 300 stored pixels; orientations 5 to 8 show them turned a quarter: 300 × 600 upright.
    const file = path.join(jpegs, `orient-${i}.jpg`);
    execFileSync('convert', ['-size', '600x300', 'gradient:orange-navy', file]);
    execFileSync('exiv2', ['-M', `set Exif.Image.Orientation Short ${i}`, file]);
    keys.push(`2024/06/orient-${i}.jpg`);
  }
  const other = path.join(backup, '2023', '11');
  await mkdir(other, { recursive: true });
  execFileSync('convert', ['-size', '400x400', 'plasma:green-blue', path.join(other, 'square.png')]);
  keys.push('2023/11/square.png');
  execFileSync('convert', ['-size', '640x480', 'gradient:teal-yellow', path.join(other, 'for-heic.jpg')]);
  execFileSync('heif-enc', ['-q', '60', path.join(other, 'for-heic.jpg'), '-o', path.join(other, 'phone.heic')]);
  keys.push('2023/11/for-heic.jpg', '2023/11/phone.heic');
  execFileSync('ffmpeg', [
    // With sound, as a phone's videos have: the viewer starts it however long it takes to load.
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=640x360:rate=25:duration=6',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=6', '-c:a', 'aac', '-shortest',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path.join(other, 'clip.mp4'),
  ]);
  keys.push('2023/11/clip.mp4');
  return keys;
}

/** Runs the thumbnail tool to its end; returns what it said: its done event, its log lines and the program's own notes. */
async function runThumbnails(app) {
  await app.driver.executeScript(
    `window.__e2eDone = null; window.__e2eLog = [];
     window.__velmora.listen('tool-progress', (p) => { window.__e2eLog.push(...p[1]); });
     window.__velmora.listen('tool-done', (p) => { window.__e2eDone = p; });`,
  );
  const started = await app.invoke('tool_start', { name: 'thumbs_missing' });
  assert.equal(started.ok, true, started.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eDone !== null'), WAIT_MS);
  const said = await app.driver.executeScript('return JSON.stringify({ done: window.__e2eDone, log: window.__e2eLog })');
  // With what the program wrote to its error output, where a failed FFmpeg probe says why.
  const output = app.driverLog.split('\n').filter((line) => line.startsWith('velmora:'));
  return `${said}\n${output.join('\n')}`;
}

async function openPhotos(app) {
  await app.driver.executeScript(
    `[...document.querySelectorAll('.nav-entry')].find((b) => b.textContent.includes(arguments[0])).click();`,
    await app.driver.executeScript(`return document.documentElement.lang === 'en' ? 'Gallery' : 'Galerie'`),
  );
  await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.tile').length > 0`), WAIT_MS);
  // Every thumbnail drawn, decoded.
  await app.driver.wait(
    () =>
      app.driver.executeScript(
        `return [...document.querySelectorAll('.tile img')].every((img) => img.complete && img.naturalWidth > 0)`,
      ),
    20000,
  );
}

const viewerLabel = (app) =>
  app.driver.executeScript(`const d = document.querySelector('[role="dialog"]'); return d ? d.getAttribute('aria-label') : null;`);

async function pressKey(app, key) {
  await app.driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: arguments[0] }));`, key);
}

test('the gallery shows real media and the viewer plays and seeks a video', async (t) => {
  const dirs = await freshDirs();
  const keys = await makeBackup(dirs.backup);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  const thumbnails = await runThumbnails(app);
  await useLanguage(app, 'fr');

  const answer = await app.invoke('gallery_load');
  assert.equal(answer.ok, true, answer.error);
  const byKey = Object.fromEntries(answer.value.items.map((i) => [i.p, i]));
  assert.deepEqual(Object.keys(byKey).sort(), [...keys].sort());
  for (let i = 1; i <= 8; i++) {
    // Thumbnails are upright: the quarter-turned orientations are portrait.
    assert.equal(byKey[`2024/06/orient-${i}.jpg`].r, i <= 4 ? 2 : 0.5, `orientation ${i}`);
    assert.equal(byKey[`2024/06/orient-${i}.jpg`].t, true);
  }
  assert.equal(byKey['2023/11/phone.heic'].t, true);
  assert.equal(byKey['2023/11/clip.mp4'].v, true);
  assert.equal(byKey['2023/11/clip.mp4'].t, true, thumbnails);
  assert.ok(Math.abs(byKey['2023/11/clip.mp4'].r - 16 / 9) < 0.01);

  await openPhotos(app);
  const tiles = await app.driver.executeScript(`return [...document.querySelectorAll('.tile')].map((b) => b.title)`);
  assert.equal(tiles.length, keys.length);
  assert.match(
    await app.driver.executeScript(`return document.querySelector('.photos-status').textContent`),
    /12 éléments, 11 photos, 1 vidéo(?!s)/,
  );
  await app.screenshot('gallery-photos-fr');

  // The viewer on the first photo; the arrow keys move within bounds.
  await app.driver.executeScript(`document.querySelector('.tile').click()`);
  assert.equal(await viewerLabel(app), tiles[0]);
  await pressKey(app, 'ArrowLeft');
  assert.equal(await viewerLabel(app), tiles[0]);
  await pressKey(app, 'ArrowRight');
  assert.equal(await viewerLabel(app), tiles[1]);
  await app.driver.wait(
    () => app.driver.executeScript(`const img = document.querySelector('.viewer-media'); return !!img && img.complete && img.naturalWidth > 0`),
    10000,
  );
  await app.screenshot('gallery-viewer-photo-fr');

  // HEIC has no decoder in the web view: the fallback with its thumbnail and the way out.
  for (let i = 0; i < 20 && (await viewerLabel(app)) !== 'phone.heic'; i++) await pressKey(app, 'ArrowRight');
  assert.equal(await viewerLabel(app), 'phone.heic');
  await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('.viewer-fallback')`), WAIT_MS);
  await pressKey(app, 'Escape');
  assert.equal(await viewerLabel(app), null);

  // The video plays, then seeks to 4 s through range answers.
  await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === 'clip.mp4').click()`);
  const played = await app.driver.executeAsyncScript(`
    const [limit, done] = arguments;
    const video = document.querySelector('video.viewer-media');
    const deadline = Date.now() + limit;
    (function wait() {
      if (video.currentTime > 0.3 && !video.paused) return done({ ok: true, duration: video.duration });
      if (video.error) return done({ ok: false, error: video.error.code });
      if (Date.now() > deadline) return done({ ok: false, state: video.readyState, time: video.currentTime });
      setTimeout(wait, 100);
    })();`, WAIT_MS / 2);
  assert.equal(played.ok, true, JSON.stringify(played));
  assert.ok(Math.abs(played.duration - 6) < 0.2, `duration ${played.duration}`);
  const seeked = await app.driver.executeAsyncScript(`
    const [limit, done] = arguments;
    const video = document.querySelector('video.viewer-media');
    video.pause();
    const timer = setTimeout(() => done({ ok: false, time: video.currentTime }), limit);
    video.addEventListener('seeked', () => { clearTimeout(timer); done({ ok: true, time: video.currentTime }); }, { once: true });
    video.currentTime = 4;`, WAIT_MS / 2);
  assert.equal(seeked.ok, true, JSON.stringify(seeked));
  assert.ok(Math.abs(seeked.time - 4) < 0.5, `seeked to ${seeked.time}`);
  await app.screenshot('gallery-viewer-video-fr');
  await pressKey(app, 'Escape');

  // The same in English.
  await useLanguage(app, 'en');
  await openPhotos(app);
  assert.match(
    await app.driver.executeScript(`return document.querySelector('.photos-status').textContent`),
    /12 items, 11 photos, 1 video(?!s)/,
  );
  await app.screenshot('gallery-photos-en');
  await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === 'phone.heic').click()`);
  await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('.viewer-fallback')`), WAIT_MS);
  await app.screenshot('gallery-viewer-fallback-en');
});

/**
 * The environment for a French system locale: fr_FR.UTF-8 when the system has it, else made with
 * localedef under `root` and found through LOCPATH.
 */
function frenchLocaleEnv(root) {
  const env = { LANG: 'fr_FR.UTF-8', LC_ALL: 'fr_FR.UTF-8' };
  const have = execFileSync('locale', ['-a'], { encoding: 'utf8' });
  if (/^fr_FR\.utf-?8$/im.test(have)) return env;
  const locales = path.join(root, 'locales');
  mkdirSync(locales, { recursive: true });
  execFileSync('localedef', ['-i', 'fr_FR', '-f', 'UTF-8', path.join(locales, 'fr_FR.UTF-8')]);
  return { ...env, LOCPATH: locales };
}

test('under a French system locale the ratio cache is written with dots and read back, and a name that is not UTF-8 shows', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '06');
  await mkdir(month, { recursive: true });
  execFileSync('convert', ['-size', '600x300', 'gradient:orange-navy', path.join(month, 'wide.jpg')]);
  execFileSync('convert', ['-size', '300x400', 'gradient:teal-yellow', path.join(month, 'tall.jpg')]);
  // "café.jpg" as an old Latin-1 disk names it: the byte E9, not UTF-8.
  execFileSync('convert', ['-size', '400x300', 'plasma:green-blue', path.join(month, 'latin.jpg')]);
  renameSync(path.join(month, 'latin.jpg'), Buffer.concat([Buffer.from(`${month}/caf`), Buffer.from([0xe9]), Buffer.from('.jpg')]));

  const app = await startVelmora(t, { dirs, env: frenchLocaleEnv(dirs.root) });
  // The program runs with the comma as its decimal separator, as GTK sets it from the locale.
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await runThumbnails(app);

  const cache = path.join(dirs.config, 'gallery-ratios.txt');
  const first = await app.invoke('gallery_load');
  assert.equal(first.ok, true, first.error);
  const written = readFileSync(cache, 'utf8');
  assert.match(written, /wide\.jpg\t2\.0000\n/);
  assert.match(written, /tall\.jpg\t0\.7500\n/);
  assert.doesNotMatch(written, /,/);
  const second = await app.invoke('gallery_load');
  assert.equal(second.ok, true, second.error);
  assert.equal(readFileSync(cache, 'utf8'), written, 'a second load appends nothing');
  assert.deepEqual(
    second.value.items.map((i) => [i.p, i.t, Math.round(i.r * 1000)]),
    first.value.items.map((i) => [i.p, i.t, Math.round(i.r * 1000)]),
  );

  const latin = first.value.items.find((i) => i.k !== undefined);
  assert.ok(latin, JSON.stringify(first.value.items));
  assert.equal(latin.p, '2024/06/caf\uFFFD.jpg');
  assert.equal(latin.k, '2024/06/caf%E9.jpg');
  assert.equal(latin.t, true);
  assert.equal(first.value.items.filter((i) => i.k !== undefined).length, 1);

  // Its thumbnail and the photo itself load in the page.
  await openPhotos(app);
  await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === 'caf\uFFFD.jpg').click()`);
  await app.driver.wait(
    () => app.driver.executeScript(`const img = document.querySelector('.viewer-media'); return !!img && img.complete && img.naturalWidth > 0`),
    20000,
  );
  assert.equal(await app.driver.executeScript(`return document.querySelector('.viewer-media').naturalWidth`), 400);
});

test('a search or a type that finds nothing says so and leads back, never to an import', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '05');
  await mkdir(month, { recursive: true });
  for (const name of ['beach.jpg', 'garden.jpg', 'lake.jpg'])
    execFileSync('convert', ['-size', '120x80', 'xc:teal', path.join(month, name)]);
  const app = await startVelmora(t, { dirs });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  const tiles = () => app.driver.executeScript(`return document.querySelectorAll('.tile').length`);
  const noMatch = () =>
    app.driver.executeScript(`const e = document.querySelector('[data-testid="photos-no-match"]'); return e ? e.innerText : null`);
  const clickButton = (label) =>
    app.driver.executeScript(
      `[...document.querySelectorAll('.photos-view button')].find((b) => b.textContent === arguments[0]).click()`,
      label,
    );

  await useLanguage(app, 'fr');
  await openPhotos(app);
  assert.equal(await tiles(), 3);
  const search = await app.driver.findElement(By.css('.photos-search'));
  await search.sendKeys('zzz');
  await app.driver.wait(async () => (await noMatch()) !== null, WAIT_MS);
  assert.match(await noMatch(), /Rien ne correspond à la recherche ou aux filtres\./);
  assert.doesNotMatch(await app.driver.executeScript(`return document.querySelector('.photos-view').innerText`), /Aucun média/);
  await app.screenshot('gallery-no-match-fr');
  await clickButton('Effacer la recherche');
  await app.driver.wait(async () => (await tiles()) === 3, WAIT_MS);
  assert.equal(await search.getAttribute('value'), '');

  await useLanguage(app, 'en');
  await openPhotos(app);
  await clickButton('Videos');
  await app.driver.wait(async () => (await noMatch()) !== null, WAIT_MS);
  assert.match(await noMatch(), /Nothing matches the search or the filters\./);
  await app.screenshot('gallery-no-match-en');
  await clickButton('Show photos and videos');
  await app.driver.wait(async () => (await tiles()) === 3, WAIT_MS);
});

/** The colour of the screenshot's pixel at (x, y), as [r, g, b]. */
function pixel(png, x, y) {
  const text = execFileSync('convert', [png, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'], {
    encoding: 'utf8',
  });
  return text.trim().split(',').map(Number);
}

test("the viewer's fallback stands on a backdrop that hides the bright photos behind it", async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '06');
  await mkdir(month, { recursive: true });
  for (let i = 1; i <= 8; i++) execFileSync('convert', ['-size', '600x400', 'xc:white', path.join(month, `snow-${i}.jpg`)]);
  // A video the window cannot play: its fallback shows over the white tiles.
  await writeFile(path.join(month, 'film.avi'), 'not a video the web view plays');
  const app = await startVelmora(t, { dirs });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await runThumbnails(app);
  await useLanguage(app, 'fr');
  await openPhotos(app);
  // A white tile away from the middle, where the fallback's text and button stand.
  const spot = await app.driver.executeScript(`
    const tile = [...document.querySelectorAll('.tile')].find((b) => b.title === 'snow-1.jpg').getBoundingClientRect();
    return { x: Math.round(tile.left + 12), y: Math.round(tile.top + 12), w: window.innerWidth };`);
  await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === 'film.avi').click()`);
  await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('.viewer-fallback')`), WAIT_MS);
  const png = await app.screenshot('gallery-viewer-fallback-over-white-fr');
  const scale = Number(execFileSync('identify', ['-format', '%w', png], { encoding: 'utf8' })) / spot.w;
  const over = pixel(png, Math.round(spot.x * scale), Math.round(spot.y * scale));
  // The backdrop's own colour, at a place where nothing but the page's dark background lies under it.
  const bare = pixel(png, Math.round(4 * scale), Math.round(400 * scale));
  for (let c = 0; c < 3; c++) assert.ok(Math.abs(over[c] - bare[c]) <= 2, `behind the backdrop ${over} against ${bare}`);
});

test('a video whose picture the system cannot decode gives way to the fallback instead of spinning for good', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2019', '12');
  await mkdir(month, { recursive: true });
  const clip = path.join(dirs.root, 'clip.mp4');
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=320x240:rate=25:duration=3',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=3', '-c:a', 'aac', '-shortest',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', clip,
  ]);
  // The same clip with its picture's codec named by a code no decoder knows: the sound still plays.
  const bytes = readFileSync(clip);
  for (const [from, to] of [['avc1', 'qqq1'], ['avcC', 'qqqC']]) {
    for (let at = bytes.indexOf(from); at >= 0; at = bytes.indexOf(from, at + 1)) bytes.write(to, at, 'latin1');
  }
  writeFileSync(path.join(month, 'VID_20191220_170832.mp4'), bytes);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  for (const [lang, says] of [
    ['fr', "Cette vidéo ne se lit pas ici. Ouvrez-la avec l'application par défaut du système."],
    ['en', "This video can't play here. Open it with the system's default app."],
  ]) {
    await useLanguage(app, lang);
    await app.driver.executeScript(`document.querySelector('.nav-entry[data-section="gallery"]').click()`);
    await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.tile').length === 1`), WAIT_MS);
    await app.driver.executeScript(`document.querySelector('.tile').click()`);
    // The video, or already its fallback: it gives way two seconds after it could play.
    await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('video.viewer-media, .viewer-fallback')`), WAIT_MS);
    await app.driver.wait(
      () => app.driver.executeScript(`const p = document.querySelector('.viewer-fallback p'); return p ? p.textContent : null`).then((p) => p === says),
      WAIT_MS,
    );
    await app.screenshot(`gallery-viewer-no-picture-${lang}`);
    await pressKey(app, 'Escape');
  }
});
