// The one way the console talks to the server. It adds the access token (held in this module only, never in
// the browser's storage), reads the envelope {code, message, data, traceId, timestamp}, and reports the
// envelope's message of every failure to the message area before throwing it to the caller.

const apiBase = new URL('../api/', location.href);
let token = '';
let refreshTimer = 0;
const messageListeners = new Set();
const tokenListeners = new Set();

export class ApiError extends Error {
  constructor(message, status, envelope) {
    super(message);
    this.status = status;
    this.envelope = envelope;
  }
}

// Messages for the page's message area: kind is "error" or "info".
export function onMessage(fn) {
  messageListeners.add(fn);
  return () => messageListeners.delete(fn);
}
export function notify(kind, text) {
  for (const fn of messageListeners) fn({ kind, text, at: Date.now() });
}

export function onToken(fn) {
  tokenListeners.add(fn);
  return () => tokenListeners.delete(fn);
}
export function hasToken() {
  return token !== '';
}
export function bearerProtocol() {
  return 'bearer.' + token;
}

// The token's own expiry ("exp", seconds), or 0 when it cannot be read.
function expiry(t) {
  try {
    const part = t.split('.')[1].replace(/-/g, '+').replace(/_/g, '/');
    return JSON.parse(atob(part)).exp || 0;
  } catch {
    return 0;
  }
}

export function setToken(t) {
  token = t || '';
  clearTimeout(refreshTimer);
  const exp = expiry(token);
  if (token && exp) {
    // A minute before the token expires (at least 5 s from now) the session route hands out a new one.
    const wait = Math.max(5000, (exp - 60) * 1000 - Date.now());
    refreshTimer = setTimeout(refresh, Math.min(wait, 2 ** 31 - 1));
  }
  for (const fn of tokenListeners) fn(token);
}

export async function refresh() {
  try {
    setToken(await call('POST', 'auth/refresh', { quiet: true }));
  } catch (e) {
    notify('error', e.message);
    setToken('');
  }
}

export function apiUrl(path, query) {
  const url = new URL(path, apiBase);
  for (const [k, v] of Object.entries(query || {})) {
    if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, v);
  }
  return url;
}

// A request to /api/<path>. Answers the envelope's data; `raw` answers the Response itself (downloads).
// `quiet` leaves the message area alone (the caller deals with the failure).
export async function call(method, path, { query, body, quiet = false, raw = false } = {}) {
  const headers = {};
  if (token) headers.Authorization = 'Bearer ' + token;
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  let res;
  try {
    res = await fetch(apiUrl(path, query), {
      method, headers, credentials: 'same-origin',
      body: body === undefined ? undefined : JSON.stringify(body),
    });
  } catch (e) {
    return fail(new ApiError(`${method} ${path}: ${e.message}`, 0, null), quiet);
  }
  if (raw && res.ok) return res;
  if (res.status === 204) return null;
  const text = await res.text();
  let envelope = null;
  try {
    envelope = JSON.parse(text);
  } catch {
    envelope = null;
  }
  if (res.ok && envelope && envelope.code === 0) return envelope.data;
  // The access check answers {"code": 401, "msg": ...}; plain-text refusals come from the frame.
  const message = (envelope && (envelope.message || envelope.msg)) || text || `HTTP ${res.status}`;
  return fail(new ApiError(message, res.status, envelope), quiet);
}

function fail(err, quiet) {
  if (!quiet) notify('error', err.message);
  throw err;
}

function fileName(res, fallback) {
  const cd = res.headers.get('Content-Disposition') || '';
  const star = /filename\*=UTF-8''([^;]+)/i.exec(cd);
  if (star) return decodeURIComponent(star[1]);
  const plain = /filename="((?:[^"\\]|\\.)*)"/i.exec(cd);
  return plain ? plain[1].replace(/\\(.)/g, '$1') : fallback;
}

// Fetches a file with the token and hands it to the browser as a download.
export async function download(path, query, fallbackName) {
  const res = await call('GET', path, { query, raw: true });
  const blob = await res.blob();
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = fileName(res, fallbackName);
  document.body.append(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 60000);
}

// The readiness probe: public, outside /api, and not an envelope.
export async function readiness() {
  const res = await fetch(new URL('../readyz', location.href));
  return { status: res.status, body: await res.json() };
}

export function webSocketUrl(path) {
  const url = apiUrl(path);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  return url;
}
