// The shell seen from the page: rendering, commands, events from threads, local files, navigation
// and the second launch.
import { execFileSync, spawn } from 'node:child_process';
import { mkdir, readdir, readFile, symlink, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { assetUrl, BIN, startVelmora, WAIT_MS } from './harness.mjs';

// A 1×1 PNG.
const PIXEL = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==',
  'base64',
);

test('the page renders and the bridge answers', async (t) => {
  const app = await startVelmora(t);
  const info = await app.invoke('app_info');
  assert.equal(info.ok, true, info.error);
  assert.equal(info.value.version, '2.3.2');
  assert.equal(info.value.appDir, app.dirs.config);
  assert.equal(await app.driver.getTitle().then((title) => title.length > 0), true);
  const visible = await app.driver.executeScript('return document.body.innerText.trim().length');
  assert.ok(visible > 0, 'the page shows text');
  await app.screenshot('shell-home');
});

test('settings_update from the page writes settings.json', async (t) => {
  const app = await startVelmora(t);
  const answer = await app.invoke('settings_update', { patch: { threads: 7, reminderDays: 12 } });
  assert.equal(answer.ok, true, answer.error);
  const saved = JSON.parse(await readFile(path.join(app.dirs.config, 'settings.json'), 'utf8'));
  assert.equal(saved.threads, 7);
  assert.equal(saved.reminderDays, 12);
});

test('bad messages and unknown commands are answered or dropped, never fatal', async (t) => {
  const app = await startVelmora(t);
  const unknown = await app.invoke('no_such_command');
  assert.deepEqual(unknown, { ok: false, error: 'Command no_such_command not found' });
  const wrongCase = await app.invoke('App_Info');
  assert.equal(wrongCase.error, 'Command App_Info not found');

  // Straight to the handler: a non-JSON body, no id, a non-string body, a text cut inside a character
  // (a lone surrogate, which JSON.stringify writes as an escape that no decoder takes), a huge body with
  // an id.
  const settled = await app.driver.executeAsyncScript(`
    const [limit, done] = arguments;
    const handler = window.webkit.messageHandlers.velmora;
    const seen = [];
    const bridge = window.__velmoraBridge;
    const original = bridge.settle;
    bridge.settle = (id, ok, value) => { if (id >= 900000) seen.push([id, ok, value]); else original.call(bridge, id, ok, value); };
    handler.postMessage('not json');
    handler.postMessage(JSON.stringify({ cmd: 'app_info', args: {} }));
    handler.postMessage({ id: 900001, cmd: 'app_info', args: {} });
    handler.postMessage(JSON.stringify({ id: 900002, cmd: 'app_info', args: [] }));
    handler.postMessage(JSON.stringify({ id: 900003, cmd: 'faces_rename', args: { id: 'p1', name: 'Zoé 😀'.slice(0, 5) } }));
    handler.postMessage('{"id":900004,"cmd":"settings_update","args":{"patch":{"x":"' + 'a'.repeat(17 * 1024 * 1024) + '"}}}');
    const finish = () => { bridge.settle = original; done(seen); };
    const wait = (deadline) => (seen.length >= 4 || Date.now() > deadline ? setTimeout(finish, 300) : setTimeout(() => wait(deadline), 50));
    wait(Date.now() + limit);`, WAIT_MS / 2);
  assert.deepEqual(
    settled.map(([id, ok]) => [id, ok]),
    [
      [900001, false],
      [900002, false],
      [900003, false],
      [900004, false],
    ],
  );
  assert.match(settled[2][2], /^malformed message: /);
  assert.match(settled[3][2], /too large/);
  const still = await app.invoke('app_info');
  assert.equal(still.ok, true);
});

test('a deeply nested message is answered with an error and the program lives on', async (t) => {
  const app = await startVelmora(t);
  const settled = await app.driver.executeAsyncScript(`
    const [limit, done] = arguments;
    const handler = window.webkit.messageHandlers.velmora;
    const seen = [];
    const bridge = window.__velmoraBridge;
    const original = bridge.settle;
    bridge.settle = (id, ok, value) => { if (id >= 900000) seen.push([id, ok, value]); else original.call(bridge, id, ok, value); };
    const depth = 1000000;
    handler.postMessage('{"id":900011,"cmd":"settings_update","args":{"patch":' + '['.repeat(depth) + ']'.repeat(depth) + '}}');
    let deep = 0;
    for (let i = 0; i < 5000; i++) deep = [deep];
    handler.postMessage({ id: 900012, cmd: 'settings_update', args: { patch: deep } });
    const finish = () => { bridge.settle = original; done(seen); };
    const wait = (deadline) => (seen.length >= 1 || Date.now() > deadline ? setTimeout(finish, 500) : setTimeout(() => wait(deadline), 50));
    wait(Date.now() + limit);`, WAIT_MS / 2);
  assert.deepEqual(settled, [[900011, false, 'message nested too deeply']]);
  const still = await app.invoke('app_info');
  assert.equal(still.ok, true);
});

test('an event sent from a worker thread reaches the page', async (t) => {
  const app = await startVelmora(t);
  await app.driver.executeScript(`
    window.__e2eEvents = [];
    window.__velmora.listen('e2e-ping', (payload) => window.__e2eEvents.push(payload));`);
  const payload = { n: 3, text: 'été \u2028 "quoted" </script>' };
  const answer = await app.invoke('test_emit_from_worker', { event: 'e2e-ping', payload });
  assert.equal(answer.ok, true, answer.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eEvents.length > 0'), WAIT_MS);
  assert.deepEqual(await app.driver.executeScript('return window.__e2eEvents'), [payload]);
});

test('asset:// serves allowed files only', async (t) => {
  const dirs = await (await import('./harness.mjs')).freshDirs();
  const allowed = path.join(dirs.backup, 'Été 2024');
  const outside = path.join(dirs.root, 'private');
  await mkdir(allowed, { recursive: true });
  await mkdir(outside, { recursive: true });
  await writeFile(path.join(allowed, 'note #1.txt'), 'hello asset');
  await writeFile(path.join(allowed, 'pixel.png'), PIXEL);
  await writeFile(path.join(outside, 'secret.txt'), 'secret');
  await symlink(path.join(outside, 'secret.txt'), path.join(allowed, 'link.txt'));
  const app = await startVelmora(t, { dirs, env: { VELMORA_TEST_DIALOG: allowed } });

  const fetchAsset = (url, headers = {}) =>
    app.driver.executeAsyncScript(
      `const [url, headers, done] = arguments;
       fetch(url, { headers }).then(async (r) => done({ status: r.status, body: await r.text() }),
         (e) => done({ status: -1, body: String(e) }));`,
      url,
      headers,
    );

  // A fetch from the page succeeds only when the answer carries Access-Control-Allow-Origin:
  // app://localhost (else it fails with status -1 here), refusals included.
  // Nothing is allowed before the user picks the folder.
  assert.equal((await fetchAsset(assetUrl(path.join(allowed, 'note #1.txt')))).status, 403);
  const picked = await app.invoke('plugin:dialog|open', { directory: true, multiple: false });
  assert.deepEqual(picked, { ok: true, value: allowed });

  const ok = await fetchAsset(assetUrl(path.join(allowed, 'note #1.txt')));
  assert.deepEqual([ok.status, ok.body], [200, 'hello asset']);
  const part = await fetchAsset(assetUrl(path.join(allowed, 'note #1.txt')), { Range: 'bytes=6-10' });
  assert.deepEqual([part.status, part.body], [206, 'asset']);
  const tail = await fetchAsset(assetUrl(path.join(allowed, 'note #1.txt')), { Range: 'bytes=-5' });
  assert.deepEqual([tail.status, tail.body], [206, 'asset']);
  const past = await fetchAsset(assetUrl(path.join(allowed, 'note #1.txt')), { Range: 'bytes=50-' });
  assert.equal(past.status, 416);

  const loaded = await app.driver.executeAsyncScript(
    `const [url, done] = arguments; const img = new Image();
     img.onload = () => done(img.naturalWidth); img.onerror = () => done(-1); img.src = url;`,
    assetUrl(path.join(allowed, 'pixel.png')),
  );
  assert.equal(loaded, 1);

  const refused = {
    outside: assetUrl(path.join(outside, 'secret.txt')),
    symlink: assetUrl(path.join(allowed, 'link.txt')),
    dotdot: assetUrl(allowed) + '/%2E%2E/%2E%2E/private/secret.txt',
    slash: assetUrl(allowed) + '/..%2F..%2Fprivate%2Fsecret.txt',
    nul: assetUrl(path.join(allowed, 'note #1.txt')) + '%00',
  };
  for (const [name, url] of Object.entries(refused)) {
    const answer = await fetchAsset(url);
    assert.ok([400, 403, 404].includes(answer.status), `${name}: ${answer.status}`);
    assert.notEqual(answer.body, 'secret', name);
  }
  await app.screenshot('shell-assets');
});

test('the web view never leaves app://localhost', async (t) => {
  const app = await startVelmora(t);
  await app.driver.executeScript('window.__stay = 1; location.href = "https://example.com/";');
  await new Promise((r) => setTimeout(r, 700));
  assert.equal(await app.driver.executeScript('return window.__stay'), 1);
  assert.match(await app.driver.getCurrentUrl(), /^app:\/\/localhost\//);
  assert.equal(await app.driver.executeScript('return window.open("https://example.com/")'), null);
  const framed = await app.driver.executeAsyncScript(`
    const done = arguments[0]; const f = document.createElement('iframe');
    f.src = 'https://example.com/'; document.body.appendChild(f);
    setTimeout(() => { let href = null; try { href = f.contentWindow.location.href; } catch (e) { href = 'cross-origin'; } f.remove(); done(href); }, 700);`);
  assert.notEqual(framed, 'cross-origin');
});

test('a second launch focuses the running window and exits 0', async (t) => {
  const app = await startVelmora(t);
  const started = Date.now();
  const code = await new Promise((resolve) => {
    const second = spawn(BIN, ['--startup'], { env: app.env, stdio: 'ignore' });
    const timer = setTimeout(() => second.kill('SIGKILL'), WAIT_MS);
    second.on('exit', (c) => {
      clearTimeout(timer);
      resolve(c);
    });
  });
  assert.equal(code, 0);
  assert.ok(Date.now() - started < WAIT_MS);
  await app.driver.wait(() => app.driver.executeScript('return document.hasFocus()'), WAIT_MS);
  const info = await app.invoke('app_info');
  assert.equal(info.ok, true);
  await app.screenshot('shell-second-launch');
});

// The program started for this test: the process whose environment holds its own configuration folder.
async function programPid(configDir) {
  for (const entry of await readdir('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const environ = await readFile(`/proc/${entry}/environ`, 'latin1');
      const exe = await readFile(`/proc/${entry}/cmdline`, 'latin1');
      if (environ.split('\0').includes(`VELMORA_CONFIG_DIR=${configDir}`) && exe.startsWith(BIN)) return Number(entry);
    } catch {
      // gone or not ours
    }
  }
  return null;
}

// The window-manager hints of the program's top-level windows, found by their process id.
function windowHints(pid) {
  const tree = execFileSync('xwininfo', ['-root', '-children'], { encoding: 'utf8' });
  const hints = [];
  for (const [, id] of tree.matchAll(/^\s+(0x[0-9a-f]+) "Velmora v2"/gm)) {
    let props;
    try {
      props = execFileSync('xprop', ['-id', id, '_NET_WM_PID', 'WM_HINTS'], { encoding: 'utf8', stdio: 'pipe' });
    } catch {
      continue; // a window of an earlier program that closed since the listing: not ours
    }
    if (props.includes(`_NET_WM_PID(CARDINAL) = ${pid}`)) hints.push(props);
  }
  return hints;
}

test('--startup maps the window minimized; a normal start does not', async (t) => {
  for (const [args, state] of [
    [['--startup'], 'Initial state is Iconic State.'],
    [[], 'Initial state is Normal State.'],
  ]) {
    const app = await startVelmora(t, { args });
    const pid = await programPid(app.dirs.config);
    assert.ok(pid, 'the program process is found');
    const hints = windowHints(pid);
    assert.equal(hints.length, 1, `one window for ${args}`);
    assert.ok(hints[0].includes(state), hints[0]);
    const info = await app.invoke('app_info');
    assert.equal(info.ok, true);
    await app.stop();
  }
});
