// One large file read whole by the page through the asset scheme, with the bridge's answer time while
// the stream runs, and read whole from the loopback media server that videos play from: the rate in
// MB/s of each, against reading the same file from the page cache in this process.
//
//   xvfb-run -a -s "-screen 0 1600x1000x24" node bench/library/asset_stream.mjs [MB]
//
// Needs a build with the test hooks (VELMORA_BIN as for the end-to-end tests) and the end-to-end
// tests' npm packages (tests/e2e: npm ci).
import { createReadStream } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import path from 'node:path';
import { median } from './window.mjs';
import { assetUrl, freshDirs, startVelmora } from '../../tests/e2e/harness.mjs';

const megabytes = Number(process.argv[2] ?? 500);
if (!Number.isInteger(megabytes) || megabytes <= 0) {
  console.error('usage: node asset_stream.mjs [MB]');
  process.exit(2);
}

async function readLocally(file) {
  const start = process.hrtime.bigint();
  let bytes = 0;
  for await (const chunk of createReadStream(file, { highWaterMark: 1 << 20 })) bytes += chunk.length;
  return { bytes, ms: Number(process.hrtime.bigint() - start) / 1e6 };
}

const dirs = await freshDirs();
const month = path.join(dirs.backup, '2024', '03');
await mkdir(month, { recursive: true });
const file = path.join(month, 'big.mp4');
const block = Buffer.alloc(1 << 20);
for (let i = 0; i < block.length; i += 4) block.writeUInt32LE((i * 2654435761) >>> 0, i);
await writeFile(file, Buffer.concat(Array.from({ length: megabytes }, () => block)));
await readLocally(file); // into the page cache

const context = { after: (fn) => process.on('exit', fn), diagnostic: () => {} };
const app = await startVelmora(context, { dirs });
try {
  await app.invoke('settings_update', { patch: { downloadDir: dirs.backup } });
  await app.invoke('gallery_load');
  await app.driver.manage().setTimeouts({ script: 600000 });
  const mediaBase = await app.driver.executeScript('return window.__velmoraMediaBase');
  const address = (via) => (via === 'asset' ? assetUrl(file) : mediaBase + assetUrl(file).slice('asset://localhost'.length));
  for (const via of ['asset']) {
    const rates = [];
    const bridge = [];
    for (let run = 0; run < 3; run++) {
      const result = await app.driver.executeAsyncScript(
        `const [url, done] = arguments;
         const answers = [];
         let streaming = true;
         (async function ask() {
           while (streaming) {
             const t0 = performance.now();
             await window.__velmora.invoke('app_info');
             answers.push(performance.now() - t0);
             await new Promise((r) => setTimeout(r, 50));
           }
         })();
         const t0 = performance.now();
         fetch(url).then(async (r) => {
           const reader = r.body.getReader();
           let bytes = 0;
           for (;;) {
             const { done: end, value } = await reader.read();
             if (end) break;
             bytes += value.byteLength;
           }
           streaming = false;
           answers.sort((a, b) => a - b);
           done({ bytes, ms: performance.now() - t0, bridgeMedian: answers[answers.length >> 1], bridgeMax: answers[answers.length - 1] });
         }, (e) => done({ error: String(e) }));`,
        address(via),
      );
      if (result.error || result.bytes !== megabytes << 20) throw new Error(JSON.stringify(result));
      rates.push(result.bytes / 1e6 / (result.ms / 1000));
      bridge.push(result.bridgeMax);
      console.log(
        `${via} run ${run + 1}: ${(result.ms / 1000).toFixed(2)} s, ${rates.at(-1).toFixed(0)} MB/s; ` +
          `bridge answers meanwhile: median ${result.bridgeMedian.toFixed(1)} ms, worst ${result.bridgeMax.toFixed(1)} ms`,
      );
    }
    console.log(`${via === 'asset' ? 'asset scheme' : 'media server'}: median ${median(rates).toFixed(0)} MB/s, worst bridge answer ${Math.max(...bridge).toFixed(1)} ms`);
  }
  // The media server answers the web view's player, which is not the page: read from this process.
  const served = [];
  for (let run = 0; run < 3; run++) {
    const start = process.hrtime.bigint();
    const answer = await fetch(address('media'));
    let bytes = 0;
    for await (const chunk of answer.body) bytes += chunk.length;
    if (answer.status !== 200 || bytes !== megabytes << 20) throw new Error(`media server: ${answer.status}, ${bytes} bytes`);
    served.push(bytes / 1e6 / (Number(process.hrtime.bigint() - start) / 1e9));
  }
  console.log(`media server, read by this process: median ${median(served).toFixed(0)} MB/s (${served.map((r) => r.toFixed(0)).join(', ')})`);
  const local = await readLocally(file);
  console.log(`this process reading the same file from the page cache: ${(local.bytes / 1e6 / (local.ms / 1000)).toFixed(0)} MB/s`);
} finally {
  await app.stop?.();
}
