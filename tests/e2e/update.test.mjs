// The self-update of an installed copy, end to end: a copy of the program placed where an installed
// one lives (under a test XDG_DATA_HOME), a signed zip served by a stand-in on 127.0.0.1, the notice,
// "Installer maintenant", the progress, the old program's exit and the new program's start.
//
// The "new" program is the same binary: the test build reads its version from the file named by
// VELMORA_TEST_VERSION_FILE beside it, so the copy in the zip (which carries that file) is 2.4.0
// while the installed copy (which has none) is the build's own version. Its self-check therefore
// answers for 2.4.0 exactly as a real new version would. VELMORA_TEST_LAUNCHES records each start
// (pid, version, arguments) and each exit through the event loop.
import { execFileSync } from 'node:child_process';
import { createReadStream, existsSync, readFileSync } from 'node:fs';
import { copyFile, chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import http from 'node:http';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import zlib from 'node:zlib';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { BIN, byTestId, freshDirs, programEnv, startVelmora, tid, useLanguage, waitForText, WAIT_MS } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const SIGN = path.resolve(here, '../../scripts/sign-update.sh');
const NEW_VERSION = '2.4.0';
const VERSION_FILE = 'release-version';

/** A zip of the files, stored without compression (method 0), written to `target`. */
async function writeStoredZip(target, files) {
  const locals = [];
  const centrals = [];
  let offset = 0;
  for (const { name, data, mode } of files) {
    const nameBytes = Buffer.from(name, 'utf8');
    const crc = zlib.crc32(data);
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6); // UTF-8 names
    local.writeUInt16LE(0, 8);
    local.writeUInt32LE(crc >>> 0, 14);
    local.writeUInt32LE(data.length, 18);
    local.writeUInt32LE(data.length, 22);
    local.writeUInt16LE(nameBytes.length, 26);
    locals.push(local, nameBytes, data);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE((3 << 8) | 20, 4); // made by Unix
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt32LE(crc >>> 0, 16);
    central.writeUInt32LE(data.length, 20);
    central.writeUInt32LE(data.length, 24);
    central.writeUInt16LE(nameBytes.length, 28);
    central.writeUInt32LE(((0o100000 | mode) << 16) >>> 0, 38);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, nameBytes);
    offset += local.length + nameBytes.length + data.length;
  }
  const centralSize = centrals.reduce((n, b) => n + b.length, 0);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(files.length, 8);
  end.writeUInt16LE(files.length, 10);
  end.writeUInt32LE(centralSize, 12);
  end.writeUInt32LE(offset, 16);
  await writeFile(target, Buffer.concat([...locals, ...centrals, end]));
}

/** The manifest and the zip on 127.0.0.1; the zip's last bytes wait until `release()` is called. */
async function startStandIn(zipPath, entryFor) {
  let release;
  const released = new Promise((r) => (release = r));
  const size = (await stat(zipPath)).size;
  const server = http.createServer(async (req, res) => {
    if (req.url === '/downloads/version.json') {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ released: '2026-12-01', linux: entryFor(server.address().port) }));
      return;
    }
    if (req.url === `/downloads/${path.basename(zipPath)}`) {
      res.writeHead(200, { 'content-type': 'application/zip', 'content-length': size });
      const half = Math.floor(size / 2);
      // The first half at once, the rest once the test has seen the progress on the page.
      createReadStream(zipPath, { end: half - 1 })
        .on('end', async () => {
          await released;
          createReadStream(zipPath, { start: half }).pipe(res);
        })
        .pipe(res, { end: false });
      return;
    }
    res.writeHead(404).end();
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, release, port: server.address().port };
}

function launches(file) {
  if (!existsSync(file)) return [];
  return readFileSync(file, 'utf8')
    .split('\n')
    .filter(Boolean)
    .map((line) => line.split(' '));
}

function alive(pid) {
  try {
    const state = execFileSync('ps', ['-o', 'stat=', '-p', String(pid)], { encoding: 'utf8' }).trim();
    return state !== '' && !state.startsWith('Z');
  } catch {
    return false;
  }
}

test('an installed copy downloads a signed update, installs it beside itself and hands over', async (t) => {
  const dirs = await freshDirs();
  const dataHome = programEnv(dirs).XDG_DATA_HOME;
  const root = path.join(dataHome, 'Velmora2');
  const installed = path.join(root, 'app');
  await mkdir(installed, { recursive: true });
  await copyFile(BIN, path.join(installed, 'velmora'));
  await chmod(path.join(installed, 'velmora'), 0o755);
  await writeFile(path.join(installed, 'old-copy.txt'), 'the copy installed before the update\n');

  // The signed zip: the program and its version file (the build finds its libraries through its
  // build-tree run path, so the zip needs no lib/ folder here).
  const zipName = `velmora-linux-x64-${NEW_VERSION}.zip`;
  const zipPath = path.join(dirs.root, zipName);
  await writeStoredZip(zipPath, [
    { name: 'velmora', data: await readFile(BIN), mode: 0o755 },
    { name: VERSION_FILE, data: Buffer.from(`${NEW_VERSION}\n`), mode: 0o644 },
  ]);
  const keyPath = path.join(dirs.root, 'update-key.pem');
  const publicKey = execFileSync(SIGN, ['new-key', keyPath], { encoding: 'utf8' }).trim();
  assert.match(publicKey, /^[0-9a-f]{64}$/);
  let entryText = null;
  const standIn = await startStandIn(zipPath, (port) => {
    entryText ??= execFileSync(
      SIGN,
      ['sign', keyPath, zipPath, NEW_VERSION, `http://127.0.0.1:${port}/downloads/${zipName}`],
      { encoding: 'utf8' },
    );
    return JSON.parse(`{${entryText}}`).linux;
  });
  t.after(() => {
    standIn.release();
    standIn.server.closeAllConnections();
    standIn.server.close();
  });

  // Registered before the program starts, so it runs before the harness removes the folders.
  let newPid = null;
  t.after(() => {
    if (newPid === null) return;
    try {
      process.kill(-newPid, 'SIGKILL'); // its own session and group
    } catch {
      // already gone
    }
  });
  const record = path.join(dirs.root, 'launches.txt');
  const base = `http://127.0.0.1:${standIn.port}`;
  const app = await startVelmora(t, {
    dirs,
    binary: path.join(installed, 'velmora'),
    env: {
      VELMORA_TEST_UPDATE_URL: base,
      VELMORA_TEST_SITE_URL: base,
      VELMORA_TEST_UPDATE_PUBKEY: publicKey,
      VELMORA_TEST_VERSION_FILE: VERSION_FILE,
      VELMORA_TEST_LAUNCHES: record,
    },
  });
  const [oldStart] = launches(record);
  assert.equal(oldStart[0], 'start');
  const oldPid = oldStart[1];
  assert.notEqual(oldStart[2], NEW_VERSION);

  await useLanguage(app, 'fr');
  // The notice comes with the first check, 8 s after the page shows.
  const notice = await byTestId(app, 'update-notice');
  await waitForText(app, tid('update-notice'), new RegExp(`Velmora ${NEW_VERSION.replace(/\./g, '\\.')} est disponible\\.`));
  assert.match(await notice.getText(), /Vos photos et vos réglages sont conservés\./);
  await app.screenshot('update-notice');
  const install = await app.driver.findElement({ css: `${tid('update-notice')} .btn.primary` });
  assert.equal(await install.getText(), 'Installer maintenant');
  await install.click();

  // Half the zip has arrived: the bar and its percentage show; then the rest may come.
  await waitForText(app, tid('update-notice'), /Téléchargement… [1-9]\d* %/);
  await app.screenshot('update-progress');
  standIn.release();

  // The old program ends through its event loop with code 0, and the new one starts after it with
  // --after-update, reporting the new version.
  await new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT_MS;
    const look = () => {
      const lines = launches(record);
      const exited = lines.find((l) => l[0] === 'exit' && l[1] === oldPid);
      const started = lines.find((l) => l[0] === 'start' && l[1] !== oldPid);
      if (started) newPid = Number(started[1]);
      if (exited && started) return resolve();
      if (Date.now() > deadline) return reject(new Error(`no hand-over; launches: ${JSON.stringify(lines)}`));
      setTimeout(look, 100);
    };
    look();
  });
  const lines = launches(record);
  assert.deepEqual(lines.find((l) => l[0] === 'exit' && l[1] === oldPid), ['exit', oldPid, '0']);
  const newStart = lines.find((l) => l[0] === 'start' && l[1] !== oldPid);
  assert.deepEqual(newStart.slice(2), [NEW_VERSION, '--after-update']);

  // app holds the new program, app.prev the old one; nothing is left beside them.
  assert.equal(await readFile(path.join(installed, VERSION_FILE), 'utf8'), `${NEW_VERSION}\n`);
  assert.ok(!existsSync(path.join(installed, 'old-copy.txt')));
  assert.ok(existsSync(path.join(root, 'app.prev', 'velmora')));
  assert.ok(existsSync(path.join(root, 'app.prev', 'old-copy.txt')));
  assert.ok(!existsSync(path.join(root, 'app.prev', VERSION_FILE)));
  assert.ok(!existsSync(path.join(root, 'app.new')));
  // The downloads are the user's alone; the new program's start removes the zip, of no use now.
  assert.equal((await stat(path.join(dirs.config, 'update'))).mode & 0o777, 0o700);
  await new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT_MS;
    const look = () =>
      !existsSync(path.join(dirs.config, 'update', zipName))
        ? resolve()
        : Date.now() > deadline
          ? reject(new Error('the zip is still there'))
          : setTimeout(look, 100);
    look();
  });

  // The old process is gone, and the new one outlived it: it waited for the instance lock instead of
  // handing its arguments to the old one (which would have ended it at once).
  await new Promise((resolve, reject) => {
    const deadline = Date.now() + WAIT_MS;
    const look = () => (!alive(oldPid) ? resolve() : Date.now() > deadline ? reject(new Error('old program still runs')) : setTimeout(look, 100));
    look();
  });
  assert.ok(alive(newPid), 'the new program runs');
});

test('the copy an update replaced, still running, says that the update waits for a restart', async (t) => {
  const dirs = await freshDirs();
  const previous = path.join(programEnv(dirs).XDG_DATA_HOME, 'Velmora2', 'app.prev');
  await mkdir(previous, { recursive: true });
  await copyFile(BIN, path.join(previous, 'velmora'));
  await chmod(path.join(previous, 'velmora'), 0o755);
  // A manifest that offers a newer version: the old copy must not offer it again.
  const requests = [];
  const server = http.createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ linux: { version: '99.0.0', url: 'http://127.0.0.1/downloads/x.zip' } }));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  t.after(() => server.close());
  const base = `http://127.0.0.1:${server.address().port}`;
  const app = await startVelmora(t, {
    dirs,
    binary: path.join(previous, 'velmora'),
    env: { VELMORA_TEST_UPDATE_URL: base, VELMORA_TEST_SITE_URL: base },
  });
  await useLanguage(app, 'fr');
  await byTestId(app, 'update-notice');
  await waitForText(app, tid('update-notice'), /La mise à jour est installée\./);
  const notice = await app.driver.findElement({ css: tid('update-notice') });
  assert.match(await notice.getText(), /Redémarrez Velmora pour utiliser la nouvelle version\./);
  assert.doesNotMatch(await notice.getText(), /Télécharger|Installer maintenant/);
  assert.deepEqual(requests, []);
});

test('an update the user cancels while it downloads reads as a cancel and offers the install again', async (t) => {
  const dirs = await freshDirs();
  const installed = path.join(programEnv(dirs).XDG_DATA_HOME, 'Velmora2', 'app');
  await mkdir(installed, { recursive: true });
  await copyFile(BIN, path.join(installed, 'velmora'));
  await chmod(path.join(installed, 'velmora'), 0o755);
  const zipName = `velmora-linux-x64-${NEW_VERSION}.zip`;
  const zipPath = path.join(dirs.root, zipName);
  await writeStoredZip(zipPath, [
    { name: 'velmora', data: await readFile(BIN), mode: 0o755 },
    { name: VERSION_FILE, data: Buffer.from(`${NEW_VERSION}\n`), mode: 0o644 },
  ]);
  const keyPath = path.join(dirs.root, 'update-key.pem');
  const publicKey = execFileSync(SIGN, ['new-key', keyPath], { encoding: 'utf8' }).trim();
  let entryText = null;
  // The second half of the zip never comes: the download waits there until it is cancelled.
  const standIn = await startStandIn(zipPath, (port) => {
    entryText ??= execFileSync(
      SIGN,
      ['sign', keyPath, zipPath, NEW_VERSION, `http://127.0.0.1:${port}/downloads/${zipName}`],
      { encoding: 'utf8' },
    );
    return JSON.parse(`{${entryText}}`).linux;
  });
  t.after(() => {
    standIn.release();
    standIn.server.closeAllConnections();
    standIn.server.close();
  });
  const base = `http://127.0.0.1:${standIn.port}`;
  const app = await startVelmora(t, {
    dirs,
    binary: path.join(installed, 'velmora'),
    env: { VELMORA_TEST_UPDATE_URL: base, VELMORA_TEST_SITE_URL: base, VELMORA_TEST_UPDATE_PUBKEY: publicKey, VELMORA_TEST_VERSION_FILE: VERSION_FILE },
  });
  await useLanguage(app, 'fr');
  await waitForText(app, tid('update-notice'), /est disponible\./);
  await app.driver.findElement({ css: `${tid('update-notice')} .btn.primary` }).click();
  await waitForText(app, tid('update-notice'), /Téléchargement… [1-9]\d* %/);
  await app.driver.executeScript(
    `[...document.querySelectorAll('[data-testid="update-notice"] button')].find((b) => b.textContent === 'Annuler')
       .dispatchEvent(new MouseEvent('mousedown', { bubbles: true, button: 0 }))`,
  );
  await waitForText(app, `${tid('update-notice')} .update-action .secondary`, /^Mise à jour annulée\.$/);
  await waitForText(app, `${tid('update-notice')} .update-action .btn.primary`, /^Installer maintenant$/);
  assert.equal(await app.driver.executeScript(`return document.querySelector('[data-testid="update-notice"] .error')`), null);
  await app.screenshot('update-cancelled-fr');
});
