// The map in the real window: a scan of a backup with geotagged photos puts pins on the map; a click
// on a cluster or a pin shows those photos in the gallery; relief tiles in the data folder are drawn
// through the asset protocol and can be removed.
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFile, mkdir, readdir, readFile, rename } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, Origin, until } from 'selenium-webdriver';
import { byTestId, freshDirs, startVelmora, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

// Degrees, minutes and seconds as the EXIF rationals exiv2 writes.
const dms = (d, m, s) => `${d}/1 ${m}/1 ${s}/1`;

function photo(file, color, gps) {
  execFileSync('convert', ['-size', '120x90', `xc:${color}`, file]);
  if (!gps) return;
  execFileSync('exiv2', [
    '-M', `set Exif.GPSInfo.GPSLatitudeRef Ascii ${gps.latRef}`,
    '-M', `set Exif.GPSInfo.GPSLatitude Rational ${gps.lat}`,
    '-M', `set Exif.GPSInfo.GPSLongitudeRef Ascii ${gps.lonRef}`,
    '-M', `set Exif.GPSInfo.GPSLongitude Rational ${gps.lon}`,
    'mo', file,
  ]);
}

async function makeBackup(backup) {
  const may = path.join(backup, '2023', '05');
  const june = path.join(backup, '2023', '06');
  await mkdir(may, { recursive: true });
  await mkdir(june, { recursive: true });
  // Two photos a few hundred metres apart in Paris (one cluster), one in Madrid, one without a place.
  photo(path.join(may, 'paris-1.jpg'), 'orange', { latRef: 'N', lat: dms(48, 51, 24), lonRef: 'E', lon: dms(2, 21, 3) });
  photo(path.join(may, 'paris-2.jpg'), 'navy', { latRef: 'N', lat: dms(48, 51, 40), lonRef: 'E', lon: dms(2, 21, 30) });
  photo(path.join(june, 'madrid.jpg'), 'teal', { latRef: 'N', lat: dms(40, 25, 0), lonRef: 'W', lon: dms(3, 42, 0) });
  photo(path.join(june, 'nowhere.jpg'), 'gray', null);
}

// Relief tiles of zoom 0 to 6 over western Europe (and the whole world up to zoom 2), all one picture.
async function makeRelief(dataDir) {
  const folder = path.join(dataDir, 'maps', 'relief');
  const sample = path.join(dataDir, 'tile.jpg');
  execFileSync('convert', ['-size', '256x256', 'gradient:#c8d8a0-#8a9a60', sample]);
  const tileX = (lon, z) => Math.floor(((lon + 180) / 360) * 2 ** z);
  const tileY = (lat, z) => {
    const r = (lat * Math.PI) / 180;
    return Math.floor(((1 - Math.log(Math.tan(r) + 1 / Math.cos(r)) / Math.PI) / 2) * 2 ** z);
  };
  for (let z = 0; z <= 6; z++) {
    const [x0, x1] = z <= 2 ? [0, 2 ** z - 1] : [tileX(-25, z), tileX(25, z)];
    const [y0, y1] = z <= 2 ? [0, 2 ** z - 1] : [tileY(62, z), tileY(30, z)];
    for (let x = x0; x <= x1; x++) {
      await mkdir(path.join(folder, String(z), String(x)), { recursive: true });
      for (let y = y0; y <= y1; y++) await copyFile(sample, path.join(folder, String(z), String(x), `${y}.jpg`));
    }
  }
  return folder;
}

async function openMap(app, label = 'Carte') {
  await app.driver.findElement(By.css('.nav-entry[data-section="gallery"]')).click();
  await app.driver.wait(
    () => app.driver.executeScript(`return [...document.querySelectorAll('.segment')].some((b) => b.textContent === arguments[0])`, label),
    WAIT_MS,
  );
  await app.driver.executeScript(`[...document.querySelectorAll('.segment')].find((b) => b.textContent === arguments[0]).click()`, label);
  await byTestId(app, 'map-box');
}

// The pins drawn: the clusters' counts and the number of single pins whose picture has loaded.
async function pins(app) {
  return app.driver.executeScript(`
    const clusters = [...document.querySelectorAll('.marker-cluster')].map((c) => c.innerText.trim());
    const single = [...document.querySelectorAll('img.leaflet-marker-icon')];
    return { clusters, pins: single.length, loaded: single.filter((i) => i.complete && i.naturalWidth === 25).length };`);
}

async function waitForPins(app, expected) {
  let last;
  try {
    await app.driver.wait(async () => {
      last = await pins(app);
      return JSON.stringify(last) === JSON.stringify(expected);
    }, WAIT_MS);
  } catch (error) {
    error.message += ` — pins: ${JSON.stringify(last)}`;
    throw error;
  }
}

async function waitForGallery(app, chip, names) {
  await waitForText(app, '.chip', chip);
  await app.driver.wait(async () => {
    const titles = await app.driver.executeScript(`return [...document.querySelectorAll('.tile')].map((t) => t.title).sort()`);
    return JSON.stringify(titles) === JSON.stringify(names);
  }, WAIT_MS);
}

test('a scan puts pins on the map, and a cluster or a pin opens its photos in the gallery', async (t) => {
  const dirs = await freshDirs();
  await makeBackup(dirs.backup);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await useLanguage(app, 'fr');
  const baseMap = await app.driver.executeAsyncScript(
    `const done = arguments[0]; fetch('/map-base.json').then((r) => done(r.ok), () => done(false));`,
  );

  await openMap(app);
  await waitForText(app, tid('map-scan'), /^Scanner les photos$/);
  await byTestId(app, 'map-relief-install');
  await app.driver.findElement(By.css(tid('map-scan'))).click();
  await waitForText(
    app,
    tid('map-status'),
    /^3 photos géolocalisées sur 4\. Clic sur un groupe ou un point : voir les photos\.$/,
  );
  assert.equal(await app.driver.findElement(By.css(tid('map-scan'))).getText(), 'Rescanner les photos');
  await waitForPins(app, { clusters: ['2'], pins: 1, loaded: 1 });
  if (baseMap) {
    // The embedded base map is drawn with its names, set as text.
    await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.map-label').length > 0`), WAIT_MS);
    const labels = await app.driver.executeScript(`return [...document.querySelectorAll('.map-label-text')].map((e) => e.textContent)`);
    assert.ok(labels.includes('Paris') || labels.includes('France'), labels.join(', '));
  }
  await app.screenshot('map-fr');

  // A real click on the cluster: the gallery shows its two photos.
  await app.driver.findElement(By.css('.marker-cluster')).click();
  await waitForGallery(app, /^Lieu de la carte : 2 photos ✕$/, ['paris-1.jpg', 'paris-2.jpg']);

  // Back on the map with relief tiles installed: the positions come from the last scan, the tiles
  // through the asset protocol, and a click on the single pin shows its photo.
  await makeRelief(dirs.data);
  await openMap(app);
  await waitForText(app, tid('map-scan'), /^Rescanner les photos$/);
  await byTestId(app, 'map-relief-remove');
  await waitForPins(app, { clusters: ['2'], pins: 1, loaded: 1 });
  await app.driver.wait(
    () =>
      app.driver.executeScript(
        `return [...document.querySelectorAll('img.leaflet-tile-loaded')].filter((i) => i.naturalWidth === 256).length > 0`,
      ),
    WAIT_MS,
  );
  assert.match(
    await app.driver.executeScript(`return document.querySelector('img.leaflet-tile').src`),
    /^asset:\/\/localhost\/.*\/maps\/relief\/\d\/\d+\/\d+\.jpg$/,
  );
  await app.screenshot('map-relief-fr');
  await app.driver.findElement(By.css('img.leaflet-marker-icon')).click();
  await waitForGallery(app, /^Lieu de la carte : 1 photo ✕$/, ['madrid.jpg']);

  // Removing the relief (after its question) brings back the offer and the plain map.
  await openMap(app);
  await byTestId(app, 'map-relief-remove');
  await app.driver.executeScript(`window.confirm = () => true;`);
  await app.driver.findElement(By.css(tid('map-relief-remove'))).click();
  await byTestId(app, 'map-relief-install');
  await app.driver.wait(
    () => app.driver.executeScript(`return document.querySelectorAll('img.leaflet-tile').length === 0`),
    WAIT_MS,
  );
  // The tiles are removed off the command's thread once it answered.
  await app.driver.wait(async () => (await readdir(path.join(dirs.data, 'maps'))).length === 0, WAIT_MS);
  assert.deepEqual(await readdir(path.join(dirs.data, 'maps')), []);
});

test('a photo set aside after the scan is neither drawn nor counted when the map comes back', async (t) => {
  const dirs = await freshDirs();
  await makeBackup(dirs.backup);
  const app = await startVelmora(t, { dirs });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await useLanguage(app, 'fr');

  await openMap(app);
  await waitForText(app, tid('map-scan'), /^Scanner les photos$/);
  await app.driver.findElement(By.css(tid('map-scan'))).click();
  await waitForText(app, tid('map-status'), /^3 photos géolocalisées sur 4\./);
  await waitForPins(app, { clusters: ['2'], pins: 1, loaded: 1 });

  // One of the two Paris photos goes to _doublons, as the duplicates tool moves a copy aside.
  const aside = path.join(dirs.backup, '_doublons', '2023', '05');
  await mkdir(aside, { recursive: true });
  await rename(path.join(dirs.backup, '2023', '05', 'paris-2.jpg'), path.join(aside, 'paris-2.jpg'));

  // Away and back: the map reads the positions of the last scan again.
  await app.driver.findElement(By.css('.nav-entry[data-section="home"]')).click();
  await byTestId(app, 'home-pill');
  await openMap(app);
  await waitForText(app, tid('map-status'), /^2 photos géolocalisées sur 3\./);
  await waitForPins(app, { clusters: [], pins: 2, loaded: 2 });
});

// A stand-in update host that fails the relief's download until `serve()`: its manifest answers 503,
// then names a relief archive of one tile, with its checksum and size.
async function startReliefHost(root) {
  const work = path.join(root, 'relief-archive');
  await mkdir(path.join(work, 'relief', '0', '0'), { recursive: true });
  execFileSync('convert', ['-size', '256x256', 'gradient:#c8d8a0-#8a9a60', path.join(work, 'relief', '0', '0', '0.jpg')]);
  execFileSync('zip', ['-q', '-r', path.join(work, 'relief.zip'), 'relief'], { cwd: work });
  const archive = await readFile(path.join(work, 'relief.zip'));
  const sha256 = createHash('sha256').update(archive).digest('hex');
  let serving = false;
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/downloads/version.json') {
      if (!serving) {
        res.writeHead(503).end();
        return;
      }
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ mapRelief: { url: `${base}/downloads/relief.zip`, sha256, sizeBytes: archive.length } }));
      return;
    }
    if (serving && req.url === '/downloads/relief.zip') {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': archive.length });
      res.end(archive);
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, base: `http://127.0.0.1:${server.address().port}`, serve: () => (serving = true) };
}

test('a failed relief download says so in French in the relief card, and trying again installs it', async (t) => {
  const dirs = await freshDirs();
  const host = await startReliefHost(dirs.root);
  t.after(() => {
    host.server.closeAllConnections();
    host.server.close();
  });
  const app = await startVelmora(t, { dirs, env: { VELMORA_TEST_UPDATE_URL: host.base } });
  await useLanguage(app, 'fr');
  await openMap(app);
  await waitForText(app, tid('map-relief-install'), /^Télécharger le relief \(environ 30 Mo\)$/);
  await app.driver.findElement(By.css(tid('map-relief-install'))).click();

  // The failure, worded in French, inside the relief card beside its button; nothing at the top.
  await waitForText(
    app,
    `${tid('map-relief')} ${tid('map-relief-error')}`,
    /^Téléchargement du relief impossible : HTTP 503 Service Unavailable sur http:\/\/127\.0\.0\.1:\d+\/downloads\/version\.json$/,
  );
  assert.equal(await app.driver.executeScript(`return document.querySelector('[data-testid="map-error"]')`), null);
  await waitForText(app, tid('map-relief-install'), /^Réessayer le téléchargement$/);
  await app.screenshot('map-relief-failed-fr');

  // Trying again once the host answers: the tiles are installed and the failure is gone.
  host.serve();
  await app.driver.findElement(By.css(tid('map-relief-install'))).click();
  await byTestId(app, 'map-relief-remove');
  assert.equal(await app.driver.executeScript(`return document.querySelector('[data-testid="map-relief-error"]')`), null);
  assert.deepEqual(await readdir(path.join(dirs.data, 'maps')), ['relief']);
  assert.deepEqual(await readdir(path.join(dirs.data, 'maps', 'relief', '0', '0')), ['0.jpg']);
});

// The base map's labels as the page shows them now.
function shownLabels(app) {
  return app.driver.executeScript(`return [...document.querySelectorAll('.map-label-text')].map((e) => e.textContent)`);
}

// Presses the map's zoom button, once the map made it.
async function zoom(app, way) {
  await (await app.driver.wait(until.elementLocated(By.css(`.leaflet-control-zoom-${way}`)), WAIT_MS)).click();
}

// Waits until a label matches; a timeout says which labels were shown.
async function waitForLabel(app, pattern) {
  let last = [];
  try {
    await app.driver.wait(async () => (last = await shownLabels(app)).some((l) => pattern.test(l)), WAIT_MS);
  } catch (error) {
    error.message += ` — no label matches ${pattern} among: ${last.join(', ')}`;
    throw error;
  }
}

// English words that name a kind of water.
const ENGLISH_WATER = /\b(Lake|Lakes|River|Sea|OCEAN|Ocean|Gulf|Bay|Strait|Channel|Reservoir)\b/;

test('the base map names its seas, lakes and rivers in the interface language', async (t) => {
  const app = await startVelmora(t);
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  await useLanguage(app, 'fr');
  const baseMap = await app.driver.executeAsyncScript(
    `const done = arguments[0]; fetch('/map-base.json').then((r) => done(r.ok), () => done(false));`,
  );
  if (!baseMap) {
    t.skip('no base map in this build');
    return;
  }
  await openMap(app);
  // One step closer than the world: Africa's and Central Asia's lakes and rivers come (each end of a
  // zoom places the labels again).
  await zoom(app, 'in');
  await waitForLabel(app, /^(Lac |Mer d'Aral$|Nil$)/);
  let labels = await shownLabels(app);
  assert.deepEqual(labels.filter((l) => ENGLISH_WATER.test(l)), [], labels.join(', '));
  await app.screenshot('map-names-fr');
  // Back to the world: the oceans, with their accents.
  await zoom(app, 'out');
  await waitForLabel(app, /^OCÉAN ATLANTIQUE NORD$/);
  labels = await shownLabels(app);
  assert.deepEqual(labels.filter((l) => ENGLISH_WATER.test(l)), [], labels.join(', '));

  await useLanguage(app, 'en');
  await openMap(app, 'Map');
  await zoom(app, 'in');
  await waitForLabel(app, /^(Lake |Aral Sea$|Nile$)/);
  await app.screenshot('map-names-en');
  await zoom(app, 'out');
  await waitForLabel(app, /^NORTH ATLANTIC OCEAN$/);
});

test('a pin under the relief card in the map corner is reachable once the card is folded', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2023', '07');
  await mkdir(month, { recursive: true });
  // Paris and São Paulo: fitted to both, the Brazilian pin stands in the map's bottom left corner.
  photo(path.join(month, 'paris.jpg'), 'orange', { latRef: 'N', lat: dms(48, 51, 24), lonRef: 'E', lon: dms(2, 21, 3) });
  photo(path.join(month, 'sao-paulo.jpg'), 'teal', { latRef: 'S', lat: dms(23, 33, 0), lonRef: 'W', lon: dms(46, 38, 0) });
  const app = await startVelmora(t, { dirs });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);
  await useLanguage(app, 'fr');
  await app.driver.executeScript(`localStorage.removeItem('vlm2.map.reliefFolded')`);
  await openMap(app);
  await byTestId(app, 'map-relief-install');
  await app.driver.findElement(By.css(tid('map-scan'))).click();
  await waitForPins(app, { clusters: [], pins: 2, loaded: 2 });
  // The map dragged so that the southern pin stands under the card's middle, as a pin in the corner
  // of a wider set does.
  const southernPin = `[...document.querySelectorAll('img.leaflet-marker-icon')].map((p) => p.getBoundingClientRect())
      .reduce((a, b) => (b.bottom > a.bottom ? b : a))`;
  const offset = await app.driver.executeScript(`
    const pin = ${southernPin};
    const card = document.querySelector('[data-testid="map-relief"]').getBoundingClientRect();
    return { x: Math.round(card.left + card.width / 2 - (pin.left + pin.width / 2)), y: Math.round(card.top + card.height / 2 - (pin.bottom - 12)) };`);
  const box = await app.driver.findElement(By.css(tid('map-box')));
  const actions = app.driver.actions({ async: true });
  await actions.move({ origin: box }).press().move({ origin: Origin.POINTER, x: Math.round(offset.x / 2), y: Math.round(offset.y / 2), duration: 100 })
    .move({ origin: Origin.POINTER, x: offset.x - Math.round(offset.x / 2), y: offset.y - Math.round(offset.y / 2), duration: 100 }).release().perform();
  // What a click at the southern pin reaches: the card, then, folded, the pin.
  const reached = () =>
    app.driver.executeScript(`
      const south = ${southernPin};
      const hit = document.elementFromPoint(south.left + south.width / 2, south.bottom - 12);
      return hit.closest('[data-testid="map-relief"]') ? 'card' : hit.classList.contains('leaflet-marker-icon') ? 'pin' : hit.className;`);
  await app.driver.wait(async () => (await reached()) === 'card', WAIT_MS);
  await app.screenshot('map-card-over-pin-fr');
  await app.driver.findElement(By.css(tid('map-relief-fold'))).click();
  await waitForText(app, tid('map-relief-unfold'), /^Relief$/);
  assert.equal(await reached(), 'pin');
  await app.screenshot('map-card-folded-fr');
  // A real click at that place.
  const at = await app.driver.executeScript(`const south = ${southernPin}; return { x: Math.round(south.left + south.width / 2), y: Math.round(south.bottom - 12) };`);
  await app.driver.actions({ async: true }).move({ origin: Origin.VIEWPORT, x: at.x, y: at.y }).click().perform();
  await waitForGallery(app, /^Lieu de la carte : 1 photo ✕$/, ['sao-paulo.jpg']);
  // The card stays folded when the map comes back, and unfolds on demand.
  await openMap(app);
  await byTestId(app, 'map-relief-unfold');
  await app.driver.findElement(By.css(tid('map-relief-unfold'))).click();
  await byTestId(app, 'map-relief-install');
});

test('a relief download the user cancels reads as a cancel and leaves the card as before it', async (t) => {
  const dirs = await freshDirs();
  // A stand-in host whose archive comes slowly enough to be cancelled: 8 MiB, 64 KiB every 100 ms.
  const size = 8 * 1024 * 1024;
  const sha256 = createHash('sha256').update(Buffer.alloc(size)).digest('hex');
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    if (req.url === '/downloads/version.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ mapRelief: { url: `${base}/downloads/relief.zip`, sha256, sizeBytes: size } }));
      return;
    }
    if (req.url === '/downloads/relief.zip') {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': size });
      let sent = 0;
      const timer = setInterval(() => {
        if (sent >= size || res.destroyed) {
          clearInterval(timer);
          res.end();
          return;
        }
        res.write(Buffer.alloc(64 * 1024));
        sent += 64 * 1024;
      }, 100);
      res.on('close', () => clearInterval(timer));
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => {
    server.closeAllConnections();
    server.close();
  });
  const app = await startVelmora(t, { dirs, env: { VELMORA_TEST_UPDATE_URL: `http://127.0.0.1:${server.address().port}` } });
  await app.driver.manage().window().setRect({ width: 1280, height: 800 });
  await app.driver.executeScript(`localStorage.removeItem('vlm2.map.reliefFolded')`);
  for (const [lang, label, offer, cancel, said] of [
    ['fr', 'Carte', /^Télécharger le relief \(environ 30 Mo\)$/, 'Annuler', /^Téléchargement annulé\.$/],
    ['en', 'Map', /^Download terrain \(about 30 MB\)$/, 'Cancel', /^Download cancelled\.$/],
  ]) {
    await useLanguage(app, lang);
    await openMap(app, label);
    await waitForText(app, tid('map-relief-install'), offer);
    await app.driver.findElement(By.css(tid('map-relief-install'))).click();
    await waitForText(app, tid('map-relief'), /\d+(,\d)? [KkM][oB] \/ 8 M[oB]/);
    await app.driver.executeScript(
      `[...document.querySelectorAll('[data-testid="map-relief"] button')].find((b) => b.textContent === arguments[0])
         .dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))`,
      cancel,
    );
    await waitForText(app, tid('map-relief-cancelled'), said);
    await waitForText(app, tid('map-relief-install'), offer);
    assert.equal(await app.driver.executeScript(`return document.querySelector('.map-relief .error, [data-testid="map-error"]')`), null);
    await app.screenshot(`map-relief-cancelled-${lang}`);
  }
  assert.deepEqual(await readdir(path.join(dirs.data, 'maps')).catch(() => []), []);
});
