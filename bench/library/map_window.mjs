// The map view in the real window with many photo positions: time from the positions' answer to the
// pins drawn, then the frame rate with the window still and while the map is dragged.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/library/map_window.mjs [COUNT]
//
// COUNT positions (100,000 by default) are written as the last scan's cache file, so the view's first
// question answers them. Needs a build with the test hooks (VELMORA_BIN as for the end-to-end tests)
// and the end-to-end tests' npm packages (tests/e2e: npm ci).
import { writeFile } from 'node:fs/promises';
import path from 'node:path';
import { answerShim, median, stillFrameRate } from './window.mjs';
import { startVelmora, freshDirs, useLanguage } from '../../tests/e2e/harness.mjs';

const count = Number(process.argv[2] ?? 100000);
if (!Number.isInteger(count) || count <= 0) {
  console.error('usage: node map_window.mjs [COUNT]');
  process.exit(2);
}

// Photos gathered around 60 places, as a life's photos are: a few dense towns, trips farther away.
function cache(n) {
  let seed = 12345;
  const random = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  const places = Array.from({ length: 60 }, () => [random() * 120 - 50, random() * 340 - 170]);
  const points = [];
  for (let i = 0; i < n; i++) {
    const [lat, lon] = places[Math.floor(random() ** 2 * places.length)];
    const spread = random() < 0.8 ? 0.05 : 2;
    const month = String(1 + (i % 12)).padStart(2, '0');
    points.push({
      lat: Math.max(-89, Math.min(89, lat + (random() - 0.5) * spread)),
      lon: Math.max(-179, Math.min(179, lon + (random() - 0.5) * spread)),
      m: `2020-${month}`,
      p: `2020/${month}/IMG_${String(i).padStart(6, '0')}.jpg`,
    });
  }
  return JSON.stringify({ points, root: '/bench/backup', scanned: n, scannedAt: '2024-01-01T10:00:00+01:00' });
}

const dirs = await freshDirs();
await writeFile(path.join(dirs.config, 'geo-cache.json'), cache(count));
const app = await startVelmora(null, { dirs });
try {
  await useLanguage(app, 'fr');
  await app.driver.executeScript(answerShim('points'));
  await app.driver.manage().setTimeouts({ script: 120000 });

  const runs = [];
  for (let run = 0; run < 5; run++) {
    // Each run shows the view afresh: the map, the base map's drawing and the pins are made again.
    runs.push(
      await app.driver.executeAsyncScript(`
        const done = arguments[0];
        const entry = (text) => [...document.querySelectorAll('.nav-entry')].find((b) => b.textContent.includes(text));
        const segment = (text) => [...document.querySelectorAll('.segment')].find((b) => b.textContent === text);
        entry('Accueil').click();
        setTimeout(() => {
          window.__benchAnswer = 0;
          const start = performance.now();
          entry('Galerie').click();
          (function choose() {
            const map = segment('Carte');
            if (!map) return setTimeout(choose, 5);
            if (!map.classList.contains('current')) map.click();
            let first = 0;
            (function wait() {
              if (first === 0 && window.__benchAnswer > 0 && document.querySelector('.marker-cluster')) first = performance.now();
              const box = document.querySelector('.map-box');
              if (window.__benchAnswer > 0 && box && box.dataset.pins === '${count}') {
                requestAnimationFrame(() => requestAnimationFrame(() => {
                  const painted = performance.now();
                  done({
                    answer: window.__benchAnswer - start,
                    first: first - window.__benchAnswer,
                    pins: painted - window.__benchAnswer,
                    clusters: document.querySelectorAll('.marker-cluster').length,
                    status: document.querySelector('[data-testid="map-status"]')?.textContent ?? '',
                  });
                }));
                return;
              }
              setTimeout(wait, 1);
            })();
          })();
        }, 300);`),
    );
  }

  // The same window left still: the frame rate that the machine gives the page at all.
  const idle = await stillFrameRate(app);

  // Dragging: the pointer held down on the map and moved back and forth, one move per frame, for 6 s.
  const pan = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const box = document.querySelector('.map-box .leaflet-container') ?? document.querySelector('.map-box');
    const rect = box.getBoundingClientRect();
    const x0 = rect.left + rect.width / 2;
    const y0 = rect.top + rect.height / 2;
    const mouse = (type, target, x, y) =>
      target.dispatchEvent(new MouseEvent(type, { bubbles: true, cancelable: true, clientX: x, clientY: y, button: 0, buttons: 1, view: window }));
    mouse('mousedown', box, x0, y0);
    let frames = 0;
    let worst = 0;
    let last = performance.now();
    const start = last;
    (function step(now) {
      frames++;
      worst = Math.max(worst, now - last);
      last = now;
      const t = (now - start) / 1000;
      mouse('mousemove', document, x0 + 400 * Math.sin(t * 2), y0 + 150 * Math.sin(t * 3));
      if (now - start < 6000) requestAnimationFrame(step);
      else {
        mouse('mouseup', document, x0, y0);
        done({ fps: (frames - 1) / ((now - start) / 1000), worstFrameMs: worst,
               clusters: document.querySelectorAll('.marker-cluster').length });
      }
    })(start);`);

  console.log(runs[0].status);
  console.log(`view shown → answer: median ${median(runs.map((r) => r.answer)).toFixed(0)} ms (${runs.map((r) => r.answer.toFixed(0)).join(', ')})`);
  console.log(`answer → first clusters: median ${median(runs.map((r) => r.first)).toFixed(0)} ms (${runs.map((r) => r.first.toFixed(0)).join(', ')})`);
  console.log(`answer → pins drawn: median ${median(runs.map((r) => r.pins)).toFixed(0)} ms (${runs.map((r) => r.pins.toFixed(0)).join(', ')}), ${runs[0].clusters} clusters`);
  console.log(`still: ${idle.toFixed(1)} frames/s`);
  console.log(`dragging: ${pan.fps.toFixed(1)} frames/s, worst frame ${pan.worstFrameMs.toFixed(1)} ms, ${pan.clusters} clusters shown`);
} finally {
  await app.stop();
}
