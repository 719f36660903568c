// A stand-in for Google's sign-in hosts (node:http on 127.0.0.1): authorization page, token, revoke and
// user-information endpoints. Started and stopped by the test; records what it was asked.
import http from 'node:http';

export async function startGoogleStandIn(t, { email = 'e2e@example.com' } = {}) {
  const seen = { token: [], revoke: [], userinfo: [] };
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
        seen.token.push(Object.fromEntries(new URLSearchParams(body)));
        json(200, {
          access_token: 'e2e-access',
          refresh_token: 'e2e-refresh',
          expires_in: 3599,
          scope: 'https://www.googleapis.com/auth/photospicker.mediaitems.readonly openid email',
          id_token: idToken({ email, sub: 'e2e-sub' }),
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
