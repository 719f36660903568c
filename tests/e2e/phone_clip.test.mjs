// A phone's short clip starts every time it is opened in the viewer: 1.6 s of 1080p H.264 with AAC
// sound at a phone's bit rate, its index at the end of the file, as phones write them. The web
// view's player reads such a clip whole while it asks for the index at the end, and now and then
// kept it at "current data" for good, so that it never started by itself.
import { execFileSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, startVelmora, useLanguage, WAIT_MS } from './harness.mjs';

const OPENINGS = 12;

test('a short phone clip with its index at the end starts at every opening', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2019', '12');
  await mkdir(month, { recursive: true });
  execFileSync('ffmpeg', [
    '-v', 'error',
    '-f', 'lavfi', '-i', 'testsrc2=size=1920x1080:rate=25:duration=1.6',
    '-f', 'lavfi', '-i', 'sine=frequency=440:duration=1.6',
    // Noise keeps the bit rate at a phone's 14 Mb/s; no faststart: the index stays at the end.
    '-vf', 'noise=alls=40:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '14M',
    '-maxrate', '14M', '-bufsize', '4M', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest',
    path.join(month, 'VID_20191220_170832.mp4'),
  ]);
  const app = await startVelmora(t, { dirs });
  await useLanguage(app, 'fr');
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await app.driver.executeScript(
    `[...document.querySelectorAll('.nav-entry')].find((b) => b.textContent.includes('Galerie')).click();`,
  );
  await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.tile').length === 1`), WAIT_MS);

  for (let i = 0; i < OPENINGS; i++) {
    await app.driver.executeScript(`document.querySelector('.tile').click()`);
    // Played means at least 0.3 s of it went by: the clip may end between two looks.
    const result = await app.driver.executeAsyncScript(
      `const [limit, done] = arguments;
      const deadline = Date.now() + limit;
      (function look() {
        const video = document.querySelector('video.viewer-media');
        const played = video && video.played.length > 0 ? video.played.end(video.played.length - 1) : 0;
        if (played > 0.3) return done({ ok: true });
        if (video && video.error) return done({ ok: false, error: video.error.code });
        if (Date.now() > deadline) {
          const buffered = video ? [...Array(video.buffered.length).keys()].map((k) => [video.buffered.start(k), video.buffered.end(k)]) : null;
          return done({ ok: false, readyState: video && video.readyState, paused: video && video.paused,
            networkState: video && video.networkState, time: video && video.currentTime, buffered });
        }
        setTimeout(look, 100);
      })();`,
      WAIT_MS / 2,
    );
    assert.equal(result.ok, true, `opening ${i + 1}: ${JSON.stringify(result)}`);
    await app.driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
    await app.driver.wait(() => app.driver.executeScript(`return !document.querySelector('video.viewer-media')`), WAIT_MS);
  }
});
