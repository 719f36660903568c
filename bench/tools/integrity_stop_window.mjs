// A stopped integrity check that found about 10,000 issues, in the real window: from the stop to the
// tool-done event in the page, and to the card that says the check stopped, painted.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/tools/integrity_stop_window.mjs DIR [ROUNDS]
//
// DIR is the folder `bench_stops make` wrote; its `issues` folder (24,300 photos without thumbnails) is
// the backup. The test build holds the check after 10,000 files (each one an issue), so every stop finds
// the same answer to send. Needs a build with the test hooks (VELMORA_BIN as for the end-to-end tests)
// and the end-to-end tests' npm packages (tests/e2e: npm ci).
import path from 'node:path';
import { median } from '../library/window.mjs';
import { byTestId, freshDirs, holdJob, startVelmora, useLanguage, whenHeld } from '../../tests/e2e/harness.mjs';

const dir = process.argv[2];
const rounds = Number(process.argv[3] ?? 7);
if (!dir) {
  console.error('usage: node integrity_stop_window.mjs DIR [ROUNDS]');
  process.exit(2);
}
const passes = 10000;

const dirs = await freshDirs();
const app = await startVelmora(null, { dirs, env: { VELMORA_OPEN: 'backup/tools' } });
try {
  const saved = await app.invoke('settings_update', { patch: { downloadDir: path.join(dir, 'issues') } });
  if (!saved.ok) throw new Error(saved.error);
  await useLanguage(app, 'fr');
  await byTestId(app, 'tools-view');
  await app.driver.manage().setTimeouts({ script: 300000 });

  const runs = [];
  for (let round = 0; round < rounds; round++) {
    await holdJob(app, 'integrity_check', passes);
    await app.driver.executeScript(`
      window.__benchStop = { stop: 0, ended: 0, done: 0, painted: 0, issues: 0, stopped: false };
      const offProgress = window.__velmora.listen('tool-progress', (p) => {
        // The runner's last progress event, sent right before the done event: the job has ended.
        if (Array.isArray(p) && p[0] && p[0].running === false && window.__benchStop.stop > 0) {
          window.__benchStop.ended = performance.now();
          offProgress();
        }
      });
      const off = window.__velmora.listen('tool-done', (p) => {
        window.__benchStop.done = performance.now();
        window.__benchStop.issues = p.result?.issues?.length ?? 0;
        window.__benchStop.stopped = p.result?.stopped === true;
        off();
      });`);
    const button = await app.driver.findElement({
      css: round === 0 ? '[data-testid="integrity-check"]' : '[data-testid="integrity-check-again"]',
    });
    await app.driver.wait(() => button.isEnabled(), 300000);
    await button.click();
    await whenHeld(app, 'integrity_check');
    runs.push(
      await app.driver.executeAsyncScript(`
        const finish = arguments[0];
        const b = window.__benchStop;
        b.stop = performance.now();
        window.__velmora.invoke('tool_stop');
        (function wait() {
          if (b.done > 0 && document.querySelector('[data-testid="integrity-stopped"]')) {
            requestAnimationFrame(() => requestAnimationFrame(() => {
              b.painted = performance.now();
              finish({ ended: b.ended - b.stop, done: b.done - b.stop, painted: b.painted - b.stop, issues: b.issues, stopped: b.stopped });
            }));
            return;
          }
          setTimeout(wait, 1);
        })();`),
    );
  }
  const ended = runs.map((r) => r.ended);
  const done = runs.map((r) => r.done);
  const painted = runs.map((r) => r.painted);
  console.log(JSON.stringify({ runs }));
  console.log(
    `stop → last tool-progress in the page: median ${median(ended).toFixed(0)} ms; ` +
      `→ tool-done: median ${median(done).toFixed(0)} ms, max ${Math.max(...done).toFixed(0)} ms; ` +
      `→ card painted: median ${median(painted).toFixed(0)} ms, max ${Math.max(...painted).toFixed(0)} ms; ` +
      `issues ${median(runs.map((r) => r.issues))}, stopped ${runs.filter((r) => r.stopped).length}/${runs.length}`,
  );
} finally {
  await app.stop();
}
