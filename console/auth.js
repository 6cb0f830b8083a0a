// Sign-in through the identity service: the console sends the browser to the service's authorize page,
// which comes back to the console with a code and the state; the code goes to POST /api/auth/login, which
// sets the session cookie and answers the access token. A reload asks GET /api/auth/session for it.
import { call, notify, setToken } from './api.js';

const stateKey = 'vt-console-signin-state';

export async function restoreSession() {
  try {
    const t = await call('GET', 'auth/session', { quiet: true });
    if (t) setToken(t);
    return Boolean(t);
  } catch {
    return false;
  }
}

export async function startSignIn() {
  const cfg = await call('GET', 'auth/config');
  const state = crypto.randomUUID();
  // The state only ties the answer to this tab's request; it is no secret.
  sessionStorage.setItem(stateKey, state);
  const back = new URL('./', location.href);
  const url = new URL(cfg.authorizeEndpoint);
  url.search = new URLSearchParams({
    client_id: cfg.clientId, response_type: 'code', redirect_uri: back.href, scope: 'read', state,
  }).toString();
  location.assign(url.href);
}

// True when the page was opened by the identity service with a code and the sign-in succeeded.
export async function finishSignIn() {
  const q = new URLSearchParams(location.search);
  const code = q.get('code');
  if (!code) return false;
  const state = q.get('state') || '';
  const expected = sessionStorage.getItem(stateKey);
  sessionStorage.removeItem(stateKey);
  history.replaceState(null, '', location.pathname + location.hash);
  if (!expected || expected !== state) {
    notify('error', 'sign-in state mismatch');
    return false;
  }
  try {
    setToken(await call('POST', 'auth/login', { body: { code, state } }));
    return true;
  } catch {
    return false;
  }
}

export async function signOut() {
  try {
    await call('POST', 'auth/logout');
  } finally {
    setToken('');
  }
}
