// A stand-in for Google's hosts (node:http on 127.0.0.1): the sign-in (authorization page, token, revoke
// and user-information endpoints), the Photos Picker API (sessions and their picked items) and the media
// host that serves the picked files. Started and stopped by the test; records what it was asked.
import http from 'node:http';

/**
 * `email`: the account of every sign-in; `emailForCode`: the account of a sign-in by its authorization
 * code (the test playing the browser chooses the code), for tests with several accounts.
 */
export async function startGoogleStandIn(t, { email = 'e2e@example.com', emailForCode = {} } = {}) {
  const seen = { token: [], revoke: [], userinfo: [], sessions: [], mediaItems: [], media: [], deleted: [] };
  // The Picker side: sessions by id, the items every session hands out once picked, the files by key.
  const picker = {
    created: 0,
    sessions: new Map(),
    items: [],
    files: new Map(),
    expireTime: '2099-01-01T00:00:00Z',
  };
  const refreshFor = (who) => (who === email ? 'e2e-refresh' : `e2e-refresh-${who}`);
  const sessionJson = (id, s) => ({
    id,
    pickerUri: `https://photos.google.com/picker/${id}`,
    pollingConfig: { pollInterval: '1s' },
    mediaItemsSet: s.set,
    expireTime: s.expireTime,
  });
  const idToken = (claims) =>
    ['eyJhbGciOiJSUzI1NiJ9', Buffer.from(JSON.stringify(claims)).toString('base64url'), 'c2ln'].join('.');
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (chunk) => (body += chunk));
    req.on('end', () => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const json = (status, value) => {
        res.writeHead(status, { 'content-type': 'application/json' });
        res.end(JSON.stringify(value));
      };
      if (req.method === 'POST' && url.pathname === '/token') {
        const form = Object.fromEntries(new URLSearchParams(body));
        seen.token.push(form);
        const who = emailForCode[form.code] ?? email;
        json(200, {
          access_token: 'e2e-access',
          refresh_token: refreshFor(who),
          expires_in: 3599,
          scope: 'https://www.googleapis.com/auth/photospicker.mediaitems.readonly openid email',
          id_token: idToken({ email: who, sub: `sub-${who}` }),
        });
      } else if (req.method === 'POST' && url.pathname === '/revoke') {
        seen.revoke.push(Object.fromEntries(new URLSearchParams(body)));
        json(200, {});
      } else if (req.method === 'GET' && url.pathname === '/v1/userinfo') {
        seen.userinfo.push(req.headers.authorization ?? '');
        json(200, { email });
      } else if (req.method === 'GET' && url.pathname === '/o/oauth2/v2/auth') {
        res.writeHead(200, { 'content-type': 'text/html' });
        res.end('<html>sign in</html>');
      } else if (req.method === 'POST' && url.pathname === '/v1/sessions') {
        seen.sessions.push(req.headers.authorization ?? '');
        const id = `s${++picker.created}`;
        picker.sessions.set(id, { set: false, expireTime: picker.expireTime });
        json(200, sessionJson(id, picker.sessions.get(id)));
      } else if (url.pathname.startsWith('/v1/sessions/')) {
        const id = decodeURIComponent(url.pathname.slice('/v1/sessions/'.length));
        const session = picker.sessions.get(id);
        if (req.method === 'DELETE') {
          seen.deleted.push(id);
          picker.sessions.delete(id);
          json(200, {});
        } else if (!session) {
          json(404, { error: { code: 404, status: 'NOT_FOUND' } });
        } else {
          json(200, sessionJson(id, session));
        }
      } else if (req.method === 'GET' && url.pathname === '/v1/mediaItems') {
        const id = url.searchParams.get('sessionId');
        seen.mediaItems.push(id);
        if (!picker.sessions.get(id)?.set) json(400, { error: { code: 400, status: 'FAILED_PRECONDITION' } });
        else json(200, { mediaItems: picker.items.map((item) => ({ ...item, mediaFile: { ...item.mediaFile, baseUrl: `${base}${item.mediaFile.baseUrl}` } })) });
      } else if (req.method === 'GET' && url.pathname.startsWith('/media/')) {
        seen.media.push(url.pathname);
        const file = picker.files.get(url.pathname);
        if (!file) {
          res.writeHead(404);
          res.end();
        } else {
          res.writeHead(200, { 'content-type': file.type, 'content-length': file.bytes.length });
          res.end(file.bytes);
        }
      } else {
        res.writeHead(404);
        res.end();
      }
    });
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  const stop = () => new Promise((resolve) => server.close(() => resolve()));
  if (t) t.after(stop);
  return {
    seen,
    base,
    stop,
    /** The program's environment pointing every Google endpoint here. */
    env: {
      VELMORA_TEST_GOOGLE_AUTH_URL: `${base}/o/oauth2/v2/auth`,
      VELMORA_TEST_GOOGLE_TOKEN_URL: `${base}/token`,
      VELMORA_TEST_GOOGLE_REVOKE_URL: `${base}/revoke`,
      VELMORA_TEST_GOOGLE_USERINFO_URL: `${base}/v1/userinfo`,
      VELMORA_TEST_PICKER_URL: base,
      VELMORA_TEST_MEDIA_URL: base,
    },
    /** The sessions created so far, by id: { set, expireTime }. */
    sessions: picker.sessions,
    /** The expiry given to sessions created from now on. */
    setExpireTime(text) {
      picker.expireTime = text;
    },
    /** Plays the user clicking "Done" on the Google page of a session. */
    pick(id) {
      picker.sessions.get(id).set = true;
    },
    /**
     * Serves a picked file: `key` names it on the media host, `bytes` are its contents; the item's
     * download address is /media/KEY, to which the program adds =d or =dv.
     */
    addItem({ id, key, filename, mimeType, createTime, bytes }) {
      const suffix = mimeType.startsWith('video/') ? '=dv' : '=d';
      picker.files.set(`/media/${key}${suffix}`, { type: mimeType, bytes });
      picker.items.push({ id, createTime, type: mimeType.startsWith('video/') ? 'VIDEO' : 'PHOTO', mediaFile: { baseUrl: `/media/${key}`, mimeType, filename } });
    },
    /** A "Desktop app" client file whose endpoints are this stand-in. */
    clientFile: JSON.stringify({
      installed: {
        client_id: 'e2e.apps.example',
        client_secret: 'e2e-secret',
        auth_uri: `${base}/o/oauth2/v2/auth`,
        token_uri: `${base}/token`,
        redirect_uris: ['http://localhost'],
      },
    }),
  };
}
