// OpenID Connect server for the tests: npm "oidc-provider" with one public
// client "zvx" (PKCE S256 required, loopback redirect), one-time codes and a
// scripted login that a test drives with a plain HTTP client.
//
//   node oidc-server.mjs [--port N] [--host 127.0.0.1] [--redirect URI]...
//                        [--user NAME] [--password TEXT] [--ttl SECONDS]
//   environment: ZVX_OIDC_PORT, ZVX_OIDC_HOST, ZVX_OIDC_REDIRECT (comma list)
//
// Prints one line "listening <port> <issuer>" once it accepts requests.
// Issuer: http://<host>:<port>/sso/realms/kalvo
//   authorize  <issuer>/protocol/openid-connect/auth
//   token      <issuer>/protocol/openid-connect/token
//   login      <issuer>/interaction/<uid>  (GET: form, POST: username, password)
import http from 'node:http';
import { parseArgs } from 'node:util';
import Provider from 'oidc-provider';

const { values: args } = parseArgs({
  options: {
    port: { type: 'string' },
    host: { type: 'string' },
    redirect: { type: 'string', multiple: true },
    user: { type: 'string', default: 'dr.test' },
    password: { type: 'string', default: 'secret' },
    ttl: { type: 'string', default: '3600' },
  },
});

const host = args.host ?? process.env.ZVX_OIDC_HOST ?? '127.0.0.1';
const port = Number(args.port ?? process.env.ZVX_OIDC_PORT ?? 0);
const redirects = args.redirect
  ?? (process.env.ZVX_OIDC_REDIRECT ?? 'http://127.0.0.1:50321').split(',').filter(Boolean);
const accessTokenTtl = Number(args.ttl);
const prefix = '/sso/realms/kalvo';

const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => {
      body += chunk;
      if (body.length > 65536) reject(new Error('form too large'));
    });
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

function loginForm(res, uid, status, note) {
  res.statusCode = status;
  res.setHeader('Content-Type', 'text/html; charset=utf-8');
  res.setHeader('Cache-Control', 'no-store');
  res.end(`<!DOCTYPE html><html><body>${note ? `<p>${escapeHtml(note)}</p>` : ''}
<form method="post" action="${prefix}/interaction/${escapeHtml(uid)}">
<input name="username"><input name="password" type="password"><button>Sign in</button>
</form></body></html>`);
}

const server = http.createServer();
server.listen(port, host, () => {
  const boundPort = server.address().port;
  const issuer = `http://${host}:${boundPort}${prefix}`;

  const provider = new Provider(issuer, {
    clients: [{
      client_id: 'zvx',
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
      redirect_uris: redirects,
    }],
    pkce: { methods: ['S256'], required: () => true },
    scopes: ['openid', 'email', 'profile', 'offline_access'],
    claims: { openid: ['sub'], email: ['email'], profile: ['name'] },
    features: { devInteractions: { enabled: false } },
    cookies: { keys: ['zorvex-test-cookie-key'] },
    ttl: { AccessToken: accessTokenTtl, AuthorizationCode: 60, Interaction: 600, Session: 3600, Grant: 3600 },
    interactions: { url: (ctx, interaction) => `${prefix}/interaction/${interaction.uid}` },
    routes: {
      authorization: '/protocol/openid-connect/auth',
      token: '/protocol/openid-connect/token',
      userinfo: '/protocol/openid-connect/userinfo',
      jwks: '/protocol/openid-connect/certs',
      end_session: '/protocol/openid-connect/logout',
      revocation: '/protocol/openid-connect/revoke',
      introspection: '/protocol/openid-connect/token/introspect',
    },
    async findAccount(ctx, id) {
      return { accountId: id, claims: async () => ({ sub: id, email: `${id}@practice.test`, name: 'Dr. Test' }) };
    },
    async issueRefreshToken(ctx, client) {
      return client.grantTypeAllowed('refresh_token');
    },
  });
  provider.on('server_error', (ctx, error) => console.error('oidc server error:', error));
  const callback = provider.callback();

  async function interaction(req, res, uid) {
    let details;
    try {
      details = await provider.interactionDetails(req, res);
    } catch (error) {
      res.statusCode = 400;
      res.end(`unknown or expired interaction: ${error.message}`);
      return;
    }
    if (details.uid !== uid) {
      res.statusCode = 400;
      res.end('interaction mismatch');
      return;
    }
    if (req.method === 'GET') {
      loginForm(res, uid, 200);
      return;
    }
    if (req.method !== 'POST') {
      res.statusCode = 405;
      res.end();
      return;
    }
    const form = await readForm(req);
    if (form.get('username') !== args.user || form.get('password') !== args.password) {
      loginForm(res, uid, 401, 'wrong user name or password');
      return;
    }
    const { params } = details;
    const grant = new provider.Grant({ accountId: args.user, clientId: params.client_id });
    grant.addOIDCScope(String(params.scope ?? 'openid'));
    const grantId = await grant.save();
    await provider.interactionFinished(req, res, {
      login: { accountId: args.user },
      consent: { grantId },
    }, { mergeWithLastSubmission: false });
  }

  server.on('request', (req, res) => {
    if (!req.url.startsWith(prefix)) {
      res.statusCode = 404;
      res.end();
      return;
    }
    const rest = req.url.slice(prefix.length) || '/';
    const match = /^\/interaction\/([A-Za-z0-9_-]+)$/.exec(rest.split('?')[0]);
    if (match) {
      interaction(req, res, match[1]).catch((error) => {
        console.error('login failed:', error);
        if (!res.headersSent) res.statusCode = 500;
        res.end();
      });
      return;
    }
    // Mounted under the issuer's path: the provider reads the prefix back
    // from originalUrl.
    req.originalUrl = req.url;
    req.url = rest;
    callback(req, res);
  });

  console.log(`listening ${boundPort} ${issuer}`);
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)));
