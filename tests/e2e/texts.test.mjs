// Texts a user reads, in the real window at 1280×800 and 1024×700 and in both languages: the Gallery
// without a backup folder shows its prompt alone; the coverage's range says « d'avril »; the viewer's
// fallback names the default application and does not blame the format of a damaged HEIC; the second
// drive says that its counts hold the thumbnails and writes its percentage as the language does.
import { execFileSync } from 'node:child_process';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { By, until } from 'selenium-webdriver';
import { byTestId, freshDirs, startVelmora, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

const SIZES = [
  [1280, 800],
  [1024, 700],
];

async function setSize(app, width, height) {
  await app.driver.manage().window().setRect({ width, height });
  await app.driver.wait(() => app.driver.executeScript('return innerWidth === arguments[0]', width), WAIT_MS);
}

async function openSection(app, section) {
  await app.driver.findElement(By.css(`.nav-entry[data-section="${section}"]`)).click();
}

// The elements of the selector that reach past the window's right edge, or cut their own text.
async function overflowing(app, selector) {
  return app.driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])]
       .filter((e) => e.getBoundingClientRect().right > innerWidth + 1 || e.scrollWidth > e.clientWidth + 1)
       .map((e) => e.innerText.trim());`,
    selector,
  );
}

test('without a backup folder the Gallery shows its prompt alone', async (t) => {
  const dirs = await freshDirs();
  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'gallery/photos' } });
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    for (const [width, height] of SIZES) {
      await setSize(app, width, height);
      await byTestId(app, 'no-backup-folder');
      const shown = await app.driver.executeScript(`return {
        controls: document.querySelectorAll('.photos-search, .photos-types, .photos-zoom, .photos-status, input[type="range"]').length,
        bar: document.querySelector('.photos-bar').innerText.trim(),
      }`);
      assert.deepEqual(shown, { controls: 0, bar: lang === 'fr' ? 'Galerie' : 'Gallery' });
      await app.screenshot(`texts-gallery-no-folder-${width}x${height}-${lang}`);
    }
  }
});

test('the coverage range, the viewer fallback of a damaged HEIC and the second drive, in both languages', async (t) => {
  const dirs = await freshDirs();
  const month = path.join(dirs.backup, '2023', '04');
  await mkdir(month, { recursive: true });
  execFileSync('convert', ['-size', '400x300', 'gradient:orange-navy', path.join(month, 'a.jpg')]);
  execFileSync('convert', ['-size', '640x480', 'gradient:teal-yellow', path.join(dirs.root, 'for-heic.jpg')]);
  execFileSync('heif-enc', ['-q', '60', path.join(dirs.root, 'for-heic.jpg'), '-o', path.join(month, 'whole.heic')]);
  // The same HEIC cut short, as a copy that stopped half-way leaves it.
  const heic = await readFile(path.join(month, 'whole.heic'));
  await writeFile(path.join(month, 'cut.heic'), heic.subarray(0, Math.floor(heic.length / 2)));
  const mirror = path.join(dirs.root, 'second-drive');
  await mkdir(mirror);

  const app = await startVelmora(t, { dirs, env: { VELMORA_OPEN: 'home' } });
  const saved = await app.invoke('settings_update', { patch: { downloadDir: dirs.backup, mirrorDir: mirror } });
  assert.equal(saved.ok, true, saved.error);

  // Thumbnails, then the copy to the second drive, each to its end.
  await app.driver.executeScript(
    `window.__e2eDone = {}; window.__velmora.listen('tool-done', (p) => { window.__e2eDone[p.name] = p; });`,
  );
  for (const name of ['thumbs_missing', 'mirror']) {
    const started = await app.invoke('tool_start', { name, args: null });
    assert.equal(started.ok, true, started.error);
    await app.driver.wait(() => app.driver.executeScript('return !!window.__e2eDone[arguments[0]]', name), WAIT_MS);
  }
  const listed = await app.invoke('gallery_load');
  assert.equal(listed.ok, true, listed.error);
  const thumbs = Object.fromEntries(listed.value.items.map((i) => [i.p, i.t]));
  // The cut file makes no thumbnail: nothing of it can be shown.
  assert.deepEqual(thumbs, { '2023/04/a.jpg': true, '2023/04/whole.heic': true, '2023/04/cut.heic': false });

  // The table runs to the current month.
  const now = new Date();
  const current = (locale) => `${new Intl.DateTimeFormat(locale, { month: 'long' }).format(now)} ${now.getFullYear()}`;
  const words = {
    fr: {
      range: new RegExp(`^D'avril 2023 à ${current('fr-FR')} : `),
      damaged:
        "Cette photo ne s'affiche pas : le fichier est peut-être abîmé ou incomplet. Essayez de l'ouvrir avec l'application par défaut du système.",
      format: "Ce format ne s'affiche pas ici. Ouvrez la photo avec l'application par défaut du système.",
      open: "Ouvrir avec l'application par défaut",
      mirrorTab: 'Second disque',
      percent: /^100 %$/,
      // 3 photos and the thumbnails of the 2 that have one.
      upToDate: /^5 fichiers sur 5, vignettes comprises \(.+ sur .+\)$/,
    },
    en: {
      range: new RegExp(`^From April 2023 to ${current('en-US')}: `),
      damaged: "This photo can't be shown: the file may be damaged or incomplete. Try opening it with the system's default app.",
      format: "This format can't be shown here. Open the photo with the system's default app.",
      open: 'Open with the default app',
      mirrorTab: 'Second drive',
      percent: /^100%$/,
      upToDate: /^5 of 5 files, thumbnails included \(.+ of .+\)$/,
    },
  };
  for (const lang of ['fr', 'en']) {
    await useLanguage(app, lang);
    const w = words[lang];
    for (const [width, height] of SIZES) {
      await setSize(app, width, height);
      const size = `${width}x${height}-${lang}`;

      await openSection(app, 'backup');
      await waitForText(app, tid('coverage-summary'), w.range);
      await app.screenshot(`texts-coverage-${size}`);

      await openSection(app, 'gallery');
      await app.driver.wait(() => app.driver.executeScript(`return document.querySelectorAll('.tile').length === 3`), WAIT_MS);
      for (const [name, said] of [
        ['cut.heic', w.damaged],
        ['whole.heic', w.format],
      ]) {
        await app.driver.executeScript(`[...document.querySelectorAll('.tile')].find((b) => b.title === arguments[0]).click()`, name);
        await waitForText(app, `${tid('viewer-fallback')} p`, new RegExp(`^${said.replace(/[.?()]/g, '\\$&')}$`));
        const labels = await app.driver.executeScript(
          `return [...document.querySelectorAll('.viewer-fallback button, .viewer-bar button')].map((b) => b.innerText.trim())`,
        );
        assert.equal(labels.filter((l) => l === w.open).length, 2, labels.join(' | '));
        // The longer label keeps the bar inside the window, every label whole.
        assert.deepEqual(await overflowing(app, '.viewer-bar, .viewer-bar *'), [], `viewer bar ${size}`);
        await app.screenshot(`texts-viewer-${name.replace('.', '-')}-${size}`);
        await app.driver.executeScript(`window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }))`);
        await app.driver.wait(() => app.driver.executeScript(`return !document.querySelector('[role="dialog"]')`), WAIT_MS);
      }

      await openSection(app, 'backup');
      await app.driver.executeScript(
        `[...document.querySelectorAll('.subtab')].find((b) => b.textContent === arguments[0]).click()`,
        w.mirrorTab,
      );
      await waitForText(app, tid('mirror-percent'), w.percent);
      await waitForText(app, `${tid('mirror-fact-uptodate')} dd`, w.upToDate);
      assert.deepEqual(await overflowing(app, '.mirror-facts, .mirror-facts *'), [], `mirror facts ${size}`);
      await app.screenshot(`texts-mirror-${size}`);
    }
  }
  await app.driver.wait(until.elementLocated(By.css(tid('mirror-view'))), WAIT_MS);
});
