// The Google sign-in in the real program: the page's bridge calls sync_connect, the test plays the
// browser (the opener writes the authorization address to a file) against a stand-in for Google.
import { readFile, stat, writeFile } from 'node:fs/promises';
import path from 'node:path';
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { freshDirs, startVelmora, WAIT_MS } from './harness.mjs';
import { startGoogleStandIn } from './google_stand_in.mjs';

async function waitForLine(file, prefix, timeoutMs = WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    const text = await readFile(file, 'utf8').catch(() => '');
    const line = text.split('\n').find((l) => l.startsWith(prefix));
    if (line) return line;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error(`no address starting with ${prefix} in ${file}`);
}

const modeOf = async (file) => (await stat(file)).mode & 0o777;

test('sync_connect through the bridge signs the account in and keeps both files private', async (t) => {
  const google = await startGoogleStandIn(t);
  const dirs = await freshDirs();
  const opened = path.join(dirs.root, 'opened.txt');
  const app = await startVelmora(t, { dirs, env: { ...google.env, VELMORA_TEST_OPENED: opened } });

  const clientFile = path.join(dirs.root, 'client.json');
  await writeFile(clientFile, google.clientFile);
  const set = await app.invoke('sync_set_client', { path: clientFile });
  assert.equal(set.ok, true, set.error);

  const connecting = app.invoke('sync_connect');
  const address = new URL(await waitForLine(opened, `${google.base}/o/oauth2/v2/auth?`));
  assert.equal(address.searchParams.get('client_id'), 'e2e.apps.example');
  assert.equal(address.searchParams.get('code_challenge_method'), 'S256');
  const redirect = new URL(address.searchParams.get('redirect_uri'));
  assert.equal(redirect.hostname, '127.0.0.1');

  // The browser asks for its icon first, then comes back with a wrong state, then the right one.
  assert.equal((await fetch(new URL('/favicon.ico', redirect))).status, 404);
  const wrong = await fetch(`${redirect}?state=not-the-state&code=abc`);
  assert.equal(wrong.status, 400);
  const callback = await fetch(`${redirect}?state=${encodeURIComponent(address.searchParams.get('state'))}&code=abc`);
  assert.equal(callback.status, 200);
  assert.match(await callback.text(), /Connexion terminée|Signed in/);

  const answer = await connecting;
  assert.deepEqual(answer, { ok: true, value: 'e2e@example.com' });
  assert.equal(google.seen.token.length, 1);
  assert.equal(google.seen.token[0].code, 'abc');
  assert.equal(google.seen.token[0].code_verifier.length, 64);

  const info = await app.invoke('sync_info');
  assert.equal(info.ok, true, info.error);
  assert.deepEqual(info.value.accounts, ['e2e@example.com']);
  assert.equal(info.value.account, 'e2e@example.com');
  assert.equal(info.value.clientError, null);
  assert.equal(info.value.scopeMissing, false);
  assert.equal(await modeOf(path.join(dirs.data, 'accounts.json')), 0o600);
  assert.equal(await modeOf(path.join(dirs.data, 'client_secret.json')), 0o600);
  const stored = await readFile(path.join(dirs.data, 'accounts.json'), 'utf8');
  assert.equal(JSON.parse(stored)[0].refreshToken, 'e2e-refresh');

  // Disconnecting revokes the refresh token at the stand-in and empties the list.
  const gone = await app.invoke('sync_disconnect', { email: 'e2e@example.com' });
  assert.equal(gone.ok, true, gone.error);
  assert.deepEqual(google.seen.revoke, [{ token: 'e2e-refresh' }]);
  const after = await app.invoke('sync_info');
  assert.deepEqual(after.value.accounts, []);
  assert.equal(after.value.account, '');
});

test('sync_cancel_connect ends a waiting sign-in', async (t) => {
  const google = await startGoogleStandIn(t);
  const dirs = await freshDirs();
  const opened = path.join(dirs.root, 'opened.txt');
  const app = await startVelmora(t, { dirs, env: { ...google.env, VELMORA_TEST_OPENED: opened } });
  const clientFile = path.join(dirs.root, 'client.json');
  await writeFile(clientFile, google.clientFile);
  assert.equal((await app.invoke('sync_set_client', { path: clientFile })).ok, true);
  // The sign-in waits once it has opened the authorization address: the cancel is sent then.
  await app.driver.executeScript(`
    window.__e2eConnect = null;
    window.__velmora.invoke('sync_connect').then(
      (v) => { window.__e2eConnect = { ok: true, value: v }; },
      (e) => { window.__e2eConnect = { ok: false, error: String(e) }; });`);
  await waitForLine(opened, `${google.base}/o/oauth2/v2/auth?`);
  const cancelled = await app.invoke('sync_cancel_connect');
  assert.equal(cancelled.ok, true, cancelled.error);
  await app.driver.wait(() => app.driver.executeScript('return window.__e2eConnect !== null'), WAIT_MS);
  const answer = await app.driver.executeScript('return window.__e2eConnect');
  assert.equal(answer.ok, false);
  assert.match(answer.error, /Connexion annulée|Sign-in cancelled/);
  assert.equal(google.seen.token.length, 0);
});
