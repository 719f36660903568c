// The viewer in the real window, on media the web view does not handle by itself: videos that show
// no picture get the fallback's words over them as soon as the player knows it has none to show, and
// play on, while a clip whose picture starts after its sound keeps its picture once it comes; a video
// ended without a picture gives way to the fallback; photos whose EXIF orientation is stored in a form
// the web view ignores stand as their thumbnails do, from their thumbnail shown while they load; a
// photo too large for the web view is said so.
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

async function openGallery(app, count) {
  await app.driver.executeScript(`document.querySelector('.nav-entry[data-section="gallery"]').click()`);
  await app.driver.wait(
    () => app.driver.executeScript(`return document.querySelectorAll('.tile').length === arguments[0]`, count),
    WAIT_MS,
  );
}

async function openTile(app, name) {
  await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === arguments[0]).click()`, name);
}

async function closeViewer(app) {
  await app.driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
  await app.driver.wait(() => app.driver.executeScript(`return !document.querySelector('[role="dialog"]')`), WAIT_MS);
}

/**
 * Writes a clip of `seconds` with sound, its picture's codec named by a code no decoder knows: its
 * sound plays behind a player without a picture.
 */
/** Starts the program on the backup in `dirs` and makes its thumbnails with the tool, waiting for its end. */
async function startWithThumbnails(t, dirs) {
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await app.driver.executeScript(
    `window.__e2eDone = null; window.__velmora.listen('tool-done', (p) => { window.__e2eDone = p; });`,
  );
  const started = await app.invoke('tool_start', { name: 'thumbs_missing' });
  assert.equal(started.ok, true, started.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eDone !== null'), WAIT_MS);
  return app;
}

function clipWithoutPicture(dirs, seconds, size, file) {
  const clip = path.join(dirs.root, `clip-${seconds}.mp4`);
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${seconds}`,
    '-f', 'lavfi', '-i', `sine=frequency=440:duration=${seconds}`, '-c:a', 'aac', '-shortest',
    '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', clip,
  ]);
  const bytes = readFileSync(clip);
  const entry = bytes.indexOf('avc1', bytes.indexOf('stsd'));
  assert.ok(entry > 0);
  bytes.write('vlm1', entry, 'latin1');
  writeFileSync(file, bytes);
}

test('a video without a picture gives way to the fallback once the player knows it, or at its end; one that played stays', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2019', '12');
  await mkdir(month, { recursive: true });
  // A phone's short clip.
  clipWithoutPicture(dirs, 1.6, '640x360', path.join(month, 'VID_20191220_170832.mp4'));
  // A long one: the fallback must not wait for its end.
  clipWithoutPicture(dirs, 30, '320x180', path.join(month, 'VID_20191223_080000.mp4'));
  // Sound alone.
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1.6', '-c:a', 'aac',
    path.join(month, 'VID_20191221_090000.mp4'),
  ]);
  // A short clip that plays: its end leaves its last picture, never the fallback.
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=0.8',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart',
    path.join(month, 'VID_20191222_120000.mp4'),
  ]);
  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await openGallery(app, 4);

  for (const name of ['VID_20191220_170832.mp4', 'VID_20191221_090000.mp4']) {
    await openTile(app, name);
    await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('.viewer-fallback')`), WAIT_MS);
    // Why it gave way: the player played, or could, without a picture size, the video ended without a
    // single picture, or the player gave up on it with an error (which one depends on how far the
    // player got on a busy machine); never the long wait without data.
    const why = await app.driver.executeScript(`return document.querySelector('.viewer-fallback').dataset.failure ?? null`);
    assert.ok(['no-picture', 'ended-without-picture', 'error'].includes(why), `${name}: ${why}`);
    await closeViewer(app);
  }

  // The long clip gets the fallback's words because the player knows it has no picture, long before
  // its 30 s end, and plays on beneath them: its time goes on, its controls stay.
  await openTile(app, 'VID_20191223_080000.mp4');
  await app.driver.wait(() => app.driver.executeScript(`return !!document.querySelector('.viewer-fallback')`), WAIT_MS);
  assert.equal(
    await app.driver.executeScript(`return document.querySelector('.viewer-fallback').dataset.failure ?? null`),
    'no-picture',
  );
  const under = await app.driver.executeAsyncScript(
    `const done = arguments[0];
    const video = document.querySelector('video.viewer-media');
    if (!video) return done({ ok: false, fallback: document.querySelector('.viewer-fallback')?.dataset.failure });
    const from = video.currentTime;
    (function look() {
      const now = document.querySelector('video.viewer-media');
      if (now !== video || !document.querySelector('.viewer-fallback')) return done({ ok: false, replaced: now !== video });
      if (video.currentTime > from + 0.5)
        return done({ ok: true, from, time: video.currentTime, paused: video.paused, controls: video.controls,
          open: document.querySelector('.viewer-fallback button')?.textContent });
      setTimeout(look, 50);
    })();`,
  );
  assert.equal(under.ok, true, JSON.stringify(under));
  assert.equal(under.paused, false, JSON.stringify(under));
  assert.equal(under.controls, true, JSON.stringify(under));
  assert.equal(under.open, "Ouvrir avec l'application par défaut");
  await app.screenshot('viewer-no-picture-over-playing-fr');
  await closeViewer(app);

  await openTile(app, 'VID_20191222_120000.mp4');
  const ended = await app.driver.executeAsyncScript(
    `const done = arguments[0];
    (function look() {
      const video = document.querySelector('video.viewer-media');
      if (!video) return done({ ok: false, fallback: document.querySelector('.viewer-fallback')?.dataset.failure });
      if (video.ended) return done({ ok: true, width: video.videoWidth });
      setTimeout(look, 50);
    })();`,
  );
  assert.equal(ended.ok, true, JSON.stringify(ended));
  // Two frames after its end, the page has drawn what the end made of it.
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  assert.equal(await app.driver.executeScript(`return !!document.querySelector('video.viewer-media') && !document.querySelector('.viewer-fallback')`), true);
});

test("a clip whose picture starts seconds after its sound plays on under the fallback's words, then keeps its picture", async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  // A screen recording's way: sound from the start, the first picture 5 s later.
  const late = path.join(month, 'late-picture.mp4');
  execFileSync('ffmpeg', [
    '-v', 'error', '-f', 'lavfi', '-i', 'sine=frequency=440:duration=9',
    '-itsoffset', '5', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=4',
    '-map', '1:v', '-map', '0:a', '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p',
    '-fps_mode', 'passthrough', '-c:a', 'aac', '-movflags', '+faststart', late,
  ]);
  const first = execFileSync('ffprobe', ['-v', 'error', '-select_streams', 'v', '-show_entries', 'packet=pts_time', '-of', 'csv=p=0', late], { encoding: 'utf8' });
  assert.equal(Number(first.split('\n')[0]), 5, first.slice(0, 40));
  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await openGallery(app, 1);
  await openTile(app, 'late-picture.mp4');
  // The same video element until its picture shows and nothing stands over it; the fallback's words
  // may stand over it meanwhile (the player reports no picture size until playback reaches it).
  const seen = await app.driver.executeAsyncScript(
    `const done = arguments[0];
    let video;
    let over = null;
    (function look() {
      const now = document.querySelector('video.viewer-media');
      if (!now || (video && now !== video))
        return done({ ok: false, gone: !now, fallback: document.querySelector('.viewer-fallback')?.dataset.failure ?? null });
      video = now;
      const fallback = document.querySelector('.viewer-fallback');
      if (fallback && over === null) over = { failure: fallback.dataset.failure, time: video.currentTime, paused: video.paused };
      if (video.videoWidth > 0 && video.videoHeight > 0 && !fallback)
        return done({ ok: true, over, time: video.currentTime, width: video.videoWidth, height: video.videoHeight });
      setTimeout(look, 50);
    })();`,
  );
  t.diagnostic(`late picture: ${JSON.stringify(seen)}`);
  assert.equal(seen.ok, true, JSON.stringify(seen));
  assert.deepEqual([seen.width, seen.height], [640, 360]);
  if (seen.over !== null) {
    assert.equal(seen.over.failure, 'no-picture', JSON.stringify(seen));
    assert.equal(seen.over.paused, false, JSON.stringify(seen));
  }
  await app.screenshot('viewer-late-picture-shown');
  // It plays to its end with its picture, and keeps it there.
  const ended = await app.driver.executeAsyncScript(
    `const done = arguments[0];
    const video = document.querySelector('video.viewer-media');
    (function look() {
      if (document.querySelector('video.viewer-media') !== video || document.querySelector('.viewer-fallback'))
        return done({ ok: false, fallback: document.querySelector('.viewer-fallback')?.dataset.failure ?? null });
      if (video.ended) return done({ ok: true, width: video.videoWidth });
      setTimeout(look, 50);
    })();`,
  );
  assert.equal(ended.ok, true, JSON.stringify(ended));
  await app.driver.executeAsyncScript('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done()));');
  assert.equal(await app.driver.executeScript(`return !!document.querySelector('video.viewer-media') && !document.querySelector('.viewer-fallback')`), true);
});

test('a photo whose orientation is stored as a long stands in the viewer as its thumbnail does', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '06');
  await mkdir(month, { recursive: true });
  // 1600 × 1070 stored pixels, to be turned a quarter: 1070 × 1600 upright, more than the window
  // holds, so that it must be fitted the other way round. Its left half red, its right half blue:
  // turned clockwise, red is on top.
  const forms = { short: 'Short', long: 'Long', slong: 'SLong' };
  for (const [name, type] of Object.entries(forms)) {
    const file = path.join(month, `${name}-6.jpg`);
    execFileSync('convert', ['-size', '800x1070', 'xc:red', '-size', '800x1070', 'xc:blue', '+append', file]);
    execFileSync('exiv2', ['-M', `set Exif.Image.Orientation ${type} 6`, file]);
    // The entry is stored in the form asked for.
    const said = execFileSync('exiv2', ['-pv', '-g', 'Exif.Image.Orientation', file], { encoding: 'utf8' });
    assert.match(said, new RegExp(`Orientation\\s+${type}\\s+1\\s+6`), said);
  }
  execFileSync('convert', ['-size', '1600x1070', 'gradient:orange-navy', path.join(month, 'plain.jpg')]);
  const app = await startWithThumbnails(t, dirs);
  await useLanguage(app, 'fr');
  await openGallery(app, 4);
  await app.driver.wait(
    () => app.driver.executeScript(`return [...document.querySelectorAll('.tile img')].length === 4 &&
      [...document.querySelectorAll('.tile img')].every((img) => img.complete && img.naturalWidth > 0)`),
    WAIT_MS,
  );

  for (const name of [...Object.keys(forms).map((form) => `${form}-6.jpg`), 'plain.jpg']) {
    const thumb = await app.driver.executeScript(
      `const img = [...document.querySelectorAll('.tile')].find((b) => b.title === arguments[0]).querySelector('img');
      return { w: img.naturalWidth, h: img.naturalHeight };`,
      name,
    );
    await openTile(app, name);
    // Shown, and turned as the core said (a slow answer lets it show unturned first).
    await app.driver.wait(
      () => app.driver.executeScript(
        `const img = document.querySelector('img.viewer-media');
        return !!img && img.complete && img.naturalWidth > 0 && getComputedStyle(img).visibility === 'visible' &&
          img.hasAttribute('data-turn')`,
      ),
      WAIT_MS,
    );
    // Measured once the picture is decoded, so that it is drawn in the frames that follow.
    const shown = await app.driver.executeAsyncScript(
      `const done = arguments[0];
      const decoded = document.querySelector('img.viewer-media').decode().catch(() => undefined);
      decoded.then(() => requestAnimationFrame(() => requestAnimationFrame(() => {
        const img = document.querySelector('img.viewer-media');
        const box = img.getBoundingClientRect();
        const stage = document.querySelector('.viewer-stage').getBoundingClientRect();
        done({ w: box.width, h: box.height, left: box.left, top: box.top, right: box.right, bottom: box.bottom,
          stage: { left: stage.left, top: stage.top, right: stage.right, bottom: stage.bottom } });
      })));`,
    );
    const expectPortrait = name !== 'plain.jpg';
    assert.equal(thumb.h > thumb.w, expectPortrait, `${name}: thumbnail ${JSON.stringify(thumb)}`);
    // The same proportions as the thumbnail (sides to the nearest pixel), neither unturned nor turned twice.
    assert.ok(
      Math.abs(shown.w / shown.h - thumb.w / thumb.h) < 0.02,
      `${name}: shown ${JSON.stringify(shown)}, thumbnail ${JSON.stringify(thumb)}`,
    );
    // Turned whole within the stage.
    assert.ok(
      shown.left >= shown.stage.left - 1 && shown.right <= shown.stage.right + 1 &&
        shown.top >= shown.stage.top - 1 && shown.bottom <= shown.stage.bottom + 1,
      `${name}: ${JSON.stringify(shown)}`,
    );
    if (expectPortrait) {
      // Turned clockwise: the stored left half (red) on top, the right half (blue) below.
      // A loaded machine may paint the decoded picture a few frames later: the screen is read again
      // until it shows a picture there, then judged.
      const width = await app.driver.executeScript('return window.innerWidth');
      let top;
      let bottom;
      const painted = (rgb) => rgb.some((v) => v > 100);
      await app.driver.wait(async () => {
        const png = await app.screenshot(`viewer-orientation-${name.replace('.jpg', '')}`);
        const scale = Number(execFileSync('identify', ['-format', '%w', png], { encoding: 'utf8' })) / width;
        const x = Math.round(((shown.left + shown.right) / 2) * scale);
        top = pixel(png, x, Math.round((shown.top + shown.h * 0.25) * scale));
        bottom = pixel(png, x, Math.round((shown.top + shown.h * 0.75) * scale));
        return painted(top) && painted(bottom);
      }, WAIT_MS);
      assert.ok(top[0] > 200 && top[2] < 60, `${name}: top ${top}`);
      assert.ok(bottom[2] > 200 && bottom[0] < 60, `${name}: bottom ${bottom}`);
    }
    await closeViewer(app);
  }
});

test('a photo on its way shows its thumbnail, standing as the photo will, and a loading sign until the photo is painted', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '06');
  await mkdir(month, { recursive: true });
  // 1600 × 1070 stored pixels, its left half red and its right half blue, to be turned a quarter
  // clockwise by an orientation entry stored as a long, which the viewer applies itself: red on top.
  const photo = path.join(month, 'turned.jpg');
  execFileSync('convert', ['-size', '800x1070', 'xc:red', '-size', '800x1070', 'xc:blue', '+append', photo]);
  execFileSync('exiv2', ['-M', 'set Exif.Image.Orientation Long 6', photo]);
  const app = await startWithThumbnails(t, dirs);
  const width = await app.driver.executeScript('return window.innerWidth');
  /** The colours a quarter and three quarters down the middle of a picture fitted in an element's box. */
  const halves = async (name, selector) => {
    const box = await app.driver.executeScript(
      `const r = document.querySelector(arguments[0]).getBoundingClientRect();
      return { left: r.left, top: r.top, w: r.width, h: r.height };`,
      selector,
    );
    // Upright, the picture is 1070 × 1600: fitted whole in the box, centred.
    const h = Math.min(box.h, (box.w * 1600) / 1070);
    const top = box.top + (box.h - h) / 2;
    const png = await app.screenshot(name);
    const scale = Number(execFileSync('identify', ['-format', '%w', png], { encoding: 'utf8' })) / width;
    const x = Math.round((box.left + box.w / 2) * scale);
    return [pixel(png, x, Math.round((top + h * 0.25) * scale)), pixel(png, x, Math.round((top + h * 0.75) * scale))];
  };
  // A loaded machine may paint a few frames late: the screen is read again until it shows a picture
  // there, then judged.
  const painted = async (name, selector) => {
    let seen;
    await app.driver.wait(async () => {
      seen = await halves(name, selector);
      return seen.every((rgb) => rgb.some((v) => v > 100));
    }, WAIT_MS);
    return seen;
  };
  const assertRedOverBlue = (what, [top, bottom]) => {
    assert.ok(top[0] > 200 && top[2] < 60, `${what}: top ${top}`);
    assert.ok(bottom[2] > 200 && bottom[0] < 60, `${what}: bottom ${bottom}`);
  };
  for (const [lang, says] of [
    ['fr', 'Chargement de la photo…'],
    ['en', 'Loading the photo…'],
  ]) {
    await useLanguage(app, lang);
    await openGallery(app, 1);
    // The photo's bytes held in the program until the test lets them go.
    assert.equal((await app.invoke('test_asset_hold', { path: photo })).ok, true);
    await openTile(app, 'turned.jpg');
    await app.driver.wait(async () => (await app.invoke('test_asset_held', { path: photo })).value > 0, WAIT_MS);
    await app.driver.wait(
      () => app.driver.executeScript(
        `const thumb = document.querySelector('[data-testid="viewer-placeholder"]');
        return !!thumb && thumb.complete && thumb.naturalWidth > 0`,
      ),
      WAIT_MS,
    );
    assert.equal(
      await app.driver.executeScript(`return document.querySelector('[data-testid="viewer-loading"]')?.textContent ?? null`),
      says,
    );
    // The thumbnail fills the photo's place, upright as the photo will stand.
    assertRedOverBlue('thumbnail', await painted(`viewer-photo-loading-${lang}`, '[data-testid="viewer-placeholder"]'));
    // Still held: the sign stays.
    assert.ok((await app.invoke('test_asset_held', { path: photo })).value > 0);
    assert.equal(await app.driver.executeScript(`return !!document.querySelector('[data-testid="viewer-loading"]')`), true);
    assert.equal((await app.invoke('test_asset_release', { path: photo })).ok, true);
    // The sign and the thumbnail go once the photo is decoded and painted.
    await app.driver.wait(
      () => app.driver.executeScript(
        `const img = document.querySelector('img.viewer-media');
        return !!img && img.complete && img.naturalWidth > 0 && !document.querySelector('[data-testid="viewer-loading"]') &&
          !document.querySelector('[data-testid="viewer-placeholder"]')`,
      ),
      WAIT_MS,
    );
    assertRedOverBlue('photo', await painted(`viewer-photo-painted-${lang}`, 'img.viewer-media'));
    await closeViewer(app);
  }
});

test('a whole photo past what the web view decodes is said too large to be shown here, with the way out', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '07');
  await mkdir(month, { recursive: true });
  // 749 megapixels of grey, written in strips by libvips: a few MiB, and little memory to make. The
  // web view refuses it as it refuses the same size written progressive.
  execFileSync('vips', ['black', `${path.join(month, 'panorama.jpg')}[Q=50]`, '33500', '22360']);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  for (const [lang, says, open] of [
    ['fr', "Cette photo est trop grande pour s'afficher ici. Ouvrez-la avec l'application par défaut du système.", "Ouvrir avec l'application par défaut"],
    ['en', "This photo is too large to be shown here. Open it with the system's default app.", 'Open with the default app'],
  ]) {
    await useLanguage(app, lang);
    await openGallery(app, 1);
    await openTile(app, 'panorama.jpg');
    await app.driver.wait(
      () => app.driver.executeScript(`const p = document.querySelector('.viewer-fallback p'); return p ? p.textContent : null`).then((p) => p === says),
      WAIT_MS,
    );
    assert.equal(await app.driver.executeScript(`return document.querySelector('.viewer-fallback').dataset.failure`), 'too-large');
    assert.equal(await app.driver.executeScript(`return document.querySelector('.viewer-fallback button').textContent`), open);
    await app.screenshot(`viewer-too-large-${lang}`);
    await closeViewer(app);
  }
});

/** The RGB of one pixel of a PNG, read through ImageMagick. */
function pixel(png, x, y) {
  const text = execFileSync('convert', [png, '-format', `%[fx:int(255*p{${x},${y}}.r)],%[fx:int(255*p{${x},${y}}.g)],%[fx:int(255*p{${x},${y}}.b)]`, 'info:'], {
    encoding: 'utf8',
  });
  return text.trim().split(',').map(Number);
}
