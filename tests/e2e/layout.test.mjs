// The layout in the real window, at 1280×800 and 1024×700 and in both languages: no text of Home's
// cards, of the coverage table or of the gallery's toolbar is cut, the coverage's menu stays inside the
// window, the filter's chip does not move the toolbar's controls, and the switch above the gallery's
// views keeps its place from one view to the next.
import { execFileSync } from 'node:child_process';
import { mkdir } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { byTestId, freshDirs, startVelmora, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

const SIZES = [
  [1280, 800],
  [1024, 700],
];

function photo(file, color, gps) {
  execFileSync('convert', ['-size', '120x90', `xc:${color}`, file]);
  if (!gps) return;
  execFileSync('exiv2', [
    '-M', 'set Exif.GPSInfo.GPSLatitudeRef Ascii N',
    '-M', 'set Exif.GPSInfo.GPSLatitude Rational 48/1 51/1 24/1',
    '-M', 'set Exif.GPSInfo.GPSLongitudeRef Ascii E',
    '-M', 'set Exif.GPSInfo.GPSLongitude Rational 2/1 21/1 3/1',
    'mo', file,
  ]);
}

// A backup from November 2003 to December 2026: the longest month labels of both languages.
async function makeBackup(backup) {
  const old = path.join(backup, '2003', '11');
  const recent = path.join(backup, '2026', '12');
  await mkdir(old, { recursive: true });
  await mkdir(recent, { recursive: true });
  photo(path.join(old, 'old.jpg'), 'orange', false);
  photo(path.join(recent, 'paris.jpg'), 'navy', true);
}

// The texts of the main area that are cut: an element that hides what overflows it, or makes it
// scroll sideways, and is narrower than its content; and a field narrower than its placeholder. The
// placeholder is measured as the field's text, in the room the field really gives it (a search field
// keeps room for its clear button even while empty).
async function cutTexts(app) {
  return app.driver.executeScript(`
    const cut = [];
    for (const e of document.querySelectorAll('main, main *')) {
      const box = e.getBoundingClientRect();
      if (box.width === 0 || e.closest('.photos-scroll, .leaflet-container')) continue;
      const style = getComputedStyle(e);
      const hides = style.overflowX !== 'visible' || style.textOverflow === 'ellipsis';
      if (hides && e.scrollWidth > e.clientWidth + 1 && e.innerText.trim() !== '') {
        cut.push(e.innerText.trim().replace(/\\s+/g, ' ').slice(0, 80));
      }
      if (e.tagName === 'INPUT' && e.placeholder && e.value === '') {
        e.value = e.placeholder;
        const over = e.scrollWidth > e.clientWidth;
        e.value = '';
        if (over) cut.push('placeholder: ' + e.placeholder);
      }
    }
    return cut;`);
}

async function boxOf(app, selector) {
  return app.driver.executeScript(
    `const b = document.querySelector(arguments[0]).getBoundingClientRect(); return { left: b.left, top: b.top };`,
    selector,
  );
}

// The left and top of the gallery's toolbar controls, and how many rows the toolbar takes.
async function toolbar(app) {
  return app.driver.executeScript(`
    const at = (s) => { const b = document.querySelector(s).getBoundingClientRect(); return [Math.round(b.left), Math.round(b.top)]; };
    const tops = new Set([...document.querySelector('.photos-bar').children].map((c) => Math.round(c.getBoundingClientRect().top)));
    return { types: at('.photos-types'), search: at('.photos-search'), zoom: at('.photos-zoom'), rows: tops.size };`);
}

async function chooseView(app, label) {
  await app.driver.executeScript(
    `[...document.querySelectorAll('.page > .segmented .segment')].find((b) => b.textContent === arguments[0]).click()`,
    label,
  );
}

test('nothing is cut and shared controls keep their place at 1280×800 and 1024×700', async (t) => {
  const dirs = await freshDirs();
  await makeBackup(dirs.backup);
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'home' } });
  assert.equal((await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } })).ok, true);

  let scanned = false;
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    const words = lang === 'fr'
      ? { period: /Novembre 2003 – décembre 2026/, map: 'Carte', people: 'Personnes', photos: 'Photos', chip: /^Lieu de la carte : 1 photo ✕$/ }
      : { period: /November 2003 – December 2026/, map: 'Map', people: 'People', photos: 'Photos', chip: /^Map place: 1 photo ✕$/ };
    for (const [width, height] of SIZES) {
      await app.driver.manage().window().setRect({ width, height });
      await app.driver.wait(() => app.driver.executeScript('return innerWidth === arguments[0]', width), WAIT_MS);
      const size = `${width}x${height}-${lang}`;

      await app.driver.findElement(By.css('.nav-entry[data-section="home"]')).click();
      await waitForText(app, tid('home-card-photos-line'), words.period);
      await app.screenshot(`layout-home-${size}`);
      assert.deepEqual(await cutTexts(app), [], `home ${size}`);

      // The coverage's menu, opened on the last month of the table, stays inside the window.
      await app.driver.findElement(By.css('.nav-entry[data-section="backup"]')).click();
      await app.driver.wait(until.elementLocated(By.css('td[data-month="2026-12"]')), WAIT_MS);
      // A right click at the cell's lower right corner, where the pointer leaves the least room.
      await app.driver.executeScript(`
        const cell = document.querySelector('td[data-month="2026-12"]');
        const b = cell.getBoundingClientRect();
        cell.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: b.right - 2, clientY: b.bottom - 2 }));`);
      await byTestId(app, 'coverage-menu');
      let menuBox;
      await app.driver
        .wait(async () => {
          menuBox = await app.driver.executeScript(`
            const b = document.querySelector('[data-testid="coverage-menu"]').getBoundingClientRect();
            return { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: innerWidth, height: innerHeight };`);
          return menuBox.left >= 0 && menuBox.top >= 0 && menuBox.right <= menuBox.width && menuBox.bottom <= menuBox.height;
        }, WAIT_MS)
        .catch(() => assert.fail(`coverage menu ${size}: ${JSON.stringify(menuBox)}`));
      await app.screenshot(`layout-coverage-menu-${size}`);
      // The whole table shows, its totals included, without scrolling sideways.
      const table = await app.driver.executeScript(`
        const box = document.querySelector('.coverage-scroll').getBoundingClientRect();
        const totals = [...document.querySelectorAll('.coverage-table .total')].map((c) => c.getBoundingClientRect());
        return { right: box.right, totals: totals.length, beyond: totals.filter((b) => b.right > box.right + 0.5).length };`);
      assert.ok(table.totals > 1, `coverage totals ${size}`);
      assert.equal(table.beyond, 0, `coverage totals beyond the table's box ${size}: ${JSON.stringify(table)}`);
      assert.deepEqual(await cutTexts(app), [], `coverage ${size}`);
      await app.driver.findElement(By.css('.nav-entry[data-section="home"]')).click();

      await app.driver.findElement(By.css('.nav-entry[data-section="gallery"]')).click();
      await chooseView(app, words.photos);
      // A filter left by the previous round is cleared first.
      await app.driver.executeScript(`document.querySelector('.chip')?.click()`);
      await waitForText(app, '.photos-status', /^2 /);
      const plain = await toolbar(app);
      const switchOnPhotos = await boxOf(app, '.page > .segmented');
      assert.deepEqual(await cutTexts(app), [], `gallery ${size}`);

      await chooseView(app, words.map);
      if (!scanned) {
        // The map's positions, read once: a pin then leads to the gallery with a filter.
        await (await byTestId(app, 'map-scan')).click();
        scanned = true;
      }
      await app.driver.wait(async () => (await app.driver.findElements(By.css('img.leaflet-marker-icon'))).length > 0, WAIT_MS);
      assert.deepEqual(await boxOf(app, '.page > .segmented'), switchOnPhotos, `switch on the map ${size}`);
      await app.driver.findElement(By.css('img.leaflet-marker-icon')).click();
      await waitForText(app, '.chip', words.chip);
      await app.screenshot(`layout-gallery-chip-${size}`);
      assert.deepEqual(await toolbar(app), plain, `toolbar with a chip ${size}`);
      assert.deepEqual(await cutTexts(app), [], `gallery with a chip ${size}`);

      await chooseView(app, words.people);
      await app.driver.findElement(By.css('[data-testid="people-view"]'));
      await app.screenshot(`layout-people-${size}`);
      assert.deepEqual(await boxOf(app, '.page > .segmented'), switchOnPhotos, `switch on People ${size}`);
      assert.deepEqual(await cutTexts(app), [], `people ${size}`);
    }
  }
});
