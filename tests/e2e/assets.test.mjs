// The asset:// answers as the page sees them: never served stale, and file bodies streamed so that
// many parallel requests on a large video cost the program no memory to speak of.
import { execFileSync } from 'node:child_process';
import { readdir, readFile, readlink, mkdir, rm, writeFile } from 'node:fs/promises';
import { realpathSync } from 'node:fs';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assetUrl, BIN, freshDirs, startVelmora, WAIT_MS } from './harness.mjs';

function fetcher(app) {
  return (url, headers = {}) =>
    app.driver.executeAsyncScript(
      `const [url, headers, done] = arguments;
       fetch(url, { headers }).then(async (r) => done({ status: r.status, body: await r.text(),
                                                         cache: r.headers.get('cache-control') }),
         (e) => done({ status: -1, body: String(e) }));`,
      url,
      headers,
    );
}

function imageWidth(app, url) {
  return app.driver.executeAsyncScript(
    `const [url, done] = arguments; const img = new Image();
     img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1); img.src = url;`,
    url,
  );
}

/** The program's own process (not the driver's, not the web processes'): its peak resident size. */
async function programPeakKiB(dirs) {
  const bin = realpathSync(BIN);
  for (const pid of await readdir('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    try {
      if ((await readlink(`/proc/${pid}/exe`)) !== bin) continue;
      const env = await readFile(`/proc/${pid}/environ`, 'utf8');
      if (!env.split('\0').includes(`VELMORA_CONFIG_DIR=${dirs.config}`)) continue;
      const status = await readFile(`/proc/${pid}/status`, 'utf8');
      return Number(/VmHWM:\s+(\d+)/.exec(status)[1]);
    } catch {
      // gone or not ours
    }
  }
  throw new Error('program process not found');
}

test('asset:// answers are never served stale', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  const note = path.join(month, 'note.txt');
  const image = path.join(month, 'p.png');
  await writeFile(note, 'first');
  execFileSync('convert', ['-size', '1x1', 'xc:red', image]);
  const app = await startVelmora(t, { dirs });
  const fetchAsset = fetcher(app);

  // Refused before the folder is allowed, then served under the same address once it is.
  assert.equal(await imageWidth(app, assetUrl(image)), -1);
  assert.equal((await fetchAsset(assetUrl(note))).status, 403);
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  const loaded = await app.invoke('gallery_load');
  assert.equal(loaded.ok, true, loaded.error);
  assert.equal(await imageWidth(app, assetUrl(image)), 1);
  const first = await fetchAsset(assetUrl(note));
  assert.deepEqual([first.status, first.body], [200, 'first']);
  assert.match(first.cache, /no-store/);

  // Rewritten: a fetch gets the new content under the same address. An image element of the same
  // document keeps what it decoded for an address, so the page puts the load's version in the
  // addresses it builds: a new version reads the file again.
  await writeFile(note, 'second, longer');
  execFileSync('convert', ['-size', '3x1', 'xc:blue', image]);
  assert.deepEqual((await fetchAsset(assetUrl(note))).body, 'second, longer');
  assert.equal(await imageWidth(app, assetUrl(image) + '?v=2'), 3);

  // Removed: not found any more.
  await rm(note);
  await rm(image);
  assert.equal((await fetchAsset(assetUrl(note))).status, 404);
  assert.equal(await imageWidth(app, assetUrl(image) + '?v=3'), -1);
});

test('100 parallel range requests on a 20 MB video keep the program small', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  const video = path.join(month, 'big.mp4');
  const content = Buffer.alloc(20 * 1024 * 1024);
  for (let i = 0; i < content.length; i += 4096) content.writeUInt32BE(i, i);
  await writeFile(video, content);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  assert.equal((await app.invoke('gallery_load')).ok, true);
  const before = await programPeakKiB(dirs);

  // Each request reads the first bytes of its answer and one from the middle, checks them, and
  // cancels the rest, as a player does when it seeks. A loaded machine serves the hundred slowly:
  // what is checked here is that all succeed and what they cost in memory, not how fast they come.
  await app.driver.manage().setTimeouts({ script: WAIT_MS });
  const result = await app.driver.executeAsyncScript(
    `const [url, done] = arguments;
     const one = async (i) => {
       const start = (i * 40960) % (20 * 1024 * 1024);
       const r = await fetch(url, { headers: { Range: 'bytes=' + start + '-' } });
       const reader = r.body.getReader();
       const { value } = await reader.read();
       await reader.cancel();
       const view = new DataView(value.buffer, value.byteOffset, value.byteLength);
       return r.status === 206 && view.getUint32(0) === start;
     };
     Promise.all(Array.from({ length: 100 }, (_, i) => one(i)))
       .then((oks) => done(oks.filter(Boolean).length), (e) => done(String(e)));`,
    assetUrl(video),
  );
  assert.equal(result, 100);
  // The page still gets answers from the core while and after the bodies stream.
  assert.equal((await app.invoke('app_info')).ok, true);
  const after = await programPeakKiB(dirs);
  // Reading each answer into memory costs 100 × 20 MB; streamed answers cost a few buffers each (the
  // bound leaves room for the web process's own caches on a loaded machine).
  assert.ok(after - before < 500 * 1024, `peak resident size grew by ${Math.round((after - before) / 1024)} MiB`);
});

test('videos play from a loopback address that needs its secret and keeps to the asset scope', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2024', '03');
  await mkdir(month, { recursive: true });
  await writeFile(path.join(month, 'v.mp4'), '0123456789');
  await writeFile(path.join(dirs.root, 'outside.mp4'), 'secret');
  const app = await startVelmora(t, { dirs });
  const base = await app.driver.executeScript('return window.__velmoraMediaBase');
  assert.match(base, /^http:\/\/127\.0\.0\.1:\d+\/[0-9a-f]{32}$/);
  const url = (file) => base + assetUrl(file).slice('asset://localhost'.length);

  assert.equal((await fetch(url(path.join(month, 'v.mp4')))).status, 403); // not allowed yet
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  assert.equal((await app.invoke('gallery_load')).ok, true);
  const whole = await fetch(url(path.join(month, 'v.mp4')));
  assert.deepEqual([whole.status, await whole.text(), whole.headers.get('cache-control')], [200, '0123456789', 'no-store']);
  const part = await fetch(url(path.join(month, 'v.mp4')), { headers: { Range: 'bytes=4-6' } });
  assert.deepEqual([part.status, await part.text(), part.headers.get('content-range')], [206, '456', 'bytes 4-6/10']);

  assert.equal((await fetch(url(path.join(dirs.root, 'outside.mp4')))).status, 403);
  const wrongSecret = base.replace(/[0-9a-f]{32}$/, '0'.repeat(32)) + assetUrl(path.join(month, 'v.mp4')).slice(17);
  assert.equal((await fetch(wrongSecret)).status, 404);
  // A page elsewhere reaching the port through a name of its own is refused.
  const port = new URL(base).port;
  const byName = await fetch(url(path.join(month, 'v.mp4')).replace(`127.0.0.1:${port}`, `localhost:${port}`)).catch(() => null);
  assert.ok(byName === null || byName.status === 404);
});
