// The photos view in the real window with a large backup: time from "Rafraîchir" to the answer and
// from the answer to the first painted rows, then the frame rate while scrolling.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/library/gallery_window.mjs BACKUP
//
// BACKUP is a tree made by `bench_gallery make`. Needs a build with the test hooks (VELMORA_BIN as
// for the end-to-end tests) and the end-to-end tests' npm packages (tests/e2e: npm ci).
import { answerShim, median, stillFrameRate } from './window.mjs';
import { startVelmora, freshDirs, useLanguage } from '../../tests/e2e/harness.mjs';

const backup = process.argv[2];
if (!backup) {
  console.error('usage: node gallery_window.mjs BACKUP');
  process.exit(2);
}

const dirs = await freshDirs();
const app = await startVelmora(null, { dirs });
try {
  await useLanguage(app, 'fr');
  await app.driver.executeScript(answerShim('items'));
  const saved = await app.invoke('settings_update', { patch: { downloadDir: backup } });
  if (!saved.ok) throw new Error(saved.error);
  // The view's first load fills the ratio cache when the tree is new; the timed loads are warm.
  await app.driver.manage().setTimeouts({ script: 120000 });

  const runs = [];
  for (let run = 0; run < 5; run++) {
    // Each run shows the view afresh and presses "Rafraîchir".
    runs.push(
      await app.driver.executeAsyncScript(`
        const done = arguments[0];
        const entry = (text) => [...document.querySelectorAll('.nav-entry')].find((b) => b.textContent.includes(text));
        entry('Accueil').click();
        setTimeout(() => {
          entry('Galerie').click();
          const refreshButton = () => [...document.querySelectorAll('.photos-bar button')].find((b) => b.textContent === 'Rafraîchir');
          (function ready() {
            // The view's own first load (the list is not kept yet) must end before the timed one.
            if (!refreshButton()) return setTimeout(ready, 20);
            window.__benchAnswer = 0;
            const start = performance.now();
            refreshButton().click();
            const status = document.querySelector('.photos-status');
            (function wait() {
              if (window.__benchAnswer > 0 && refreshButton() && document.querySelector('.tile')) {
                requestAnimationFrame(() => requestAnimationFrame(() => {
                  const painted = performance.now();
                  done({ answer: window.__benchAnswer - start, rows: painted - window.__benchAnswer, status: status.textContent });
                }));
                return;
              }
              setTimeout(wait, 1);
            })();
          })();
        }, 100);`),
    );
  }

  // The same window left still: the frame rate that the machine gives the page at all.
  const idle = await stillFrameRate(app);

  // Scrolling: 40 px a frame through the list for 5 s, frames counted with requestAnimationFrame.
  const scroll = await app.driver.executeAsyncScript(`
    const done = arguments[0];
    const area = document.querySelector('.photos-scroll');
    let frames = 0;
    let worst = 0;
    let last = performance.now();
    const start = last;
    (function step(now) {
      frames++;
      worst = Math.max(worst, now - last);
      last = now;
      area.scrollTop += 40;
      if (now - start < 5000) requestAnimationFrame(step);
      else done({ fps: (frames - 1) / ((now - start) / 1000), worstFrameMs: worst, tiles: document.querySelectorAll('.tile').length,
                  scrolled: area.scrollTop, height: area.scrollHeight });
    })(start);`);

  console.log(runs[0].status);
  console.log(`Rafraîchir → answer: median ${median(runs.map((r) => r.answer)).toFixed(0)} ms (${runs.map((r) => r.answer.toFixed(0)).join(', ')})`);
  console.log(`answer → first painted rows: median ${median(runs.map((r) => r.rows)).toFixed(0)} ms (${runs.map((r) => r.rows.toFixed(0)).join(', ')})`);
  console.log(`still: ${idle.toFixed(1)} frames/s`);
  console.log(`scrolling: ${scroll.fps.toFixed(1)} frames/s, worst frame ${scroll.worstFrameMs.toFixed(1)} ms, ${scroll.tiles} tiles drawn, ${scroll.scrolled} of ${scroll.height} px`);
} finally {
  await app.stop();
}
