// Calls to the service's API with the session's token; the token lives in sessionStorage only,
// so it is gone when the browser session ends.

const kTokenKey = 'vantrel.token';

export const session = {
  get token() {
    return sessionStorage.getItem(kTokenKey) ?? '';
  },
  set token(value) {
    if (value) sessionStorage.setItem(kTokenKey, value);
    else sessionStorage.removeItem(kTokenKey);
  },
  // 'open' without tokens, else the role found for the token: 'read' or 'write' (write or admin).
  role: 'open',
  tokensInForce: false,
};

export class ApiError extends Error {
  constructor(status, message, body) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

const listeners = new Set();
// Called with the status of every 401, so the page can ask for a token again.
export function onUnauthorized(fn) {
  listeners.add(fn);
}

export function headers(extra = {}) {
  const out = { ...extra };
  if (session.token) out.Authorization = `Bearer ${session.token}`;
  return out;
}

export function query(params) {
  const q = new URLSearchParams();
  for (const [k, v] of Object.entries(params)) {
    if (v !== '' && v != null) q.set(k, String(v));
  }
  const s = q.toString();
  return s ? `?${s}` : '';
}

export async function request(path, { method = 'GET', body, type, accept, signal, extra: more } = {}) {
  const extra = { ...more };
  if (type) extra['Content-Type'] = type;
  if (accept) extra.Accept = accept;
  const res = await fetch(path, { method, headers: headers(extra), body, signal, cache: 'no-store' });
  if (res.status === 401) for (const fn of listeners) fn(res.status);
  return res;
}

// The JSON answer of a successful request; an ApiError with the service's message otherwise.
// body[data-busy] counts the requests under way, dropping only after the caller has drawn the
// answer, so a page (or a test) can tell when what it shows is settled.
let busy = 0;
function markBusy(delta) {
  busy += delta;
  document.body.dataset.busy = String(busy);
}

export async function json(path, options) {
  markBusy(1);
  try {
    return await jsonOnce(path, options);
  } finally {
    setTimeout(() => markBusy(-1), 0);
  }
}

async function jsonOnce(path, options) {
  const res = await request(path, options);
  const text = await res.text();
  let data = null;
  try {
    data = text ? JSON.parse(text) : null;
  } catch {
    data = null;
  }
  if (!res.ok) {
    const message = data && typeof data.error === 'string' ? data.error : text.trim() || res.statusText;
    throw new ApiError(res.status, message, data);
  }
  return { data, res };
}

let probed = null;
// The departments and accounts the access check read ([departments, accounts], either may be
// null), once: the first page drawn needs no second read.
export function takeProbed() {
  const p = probed;
  probed = null;
  return p;
}

// Finds whether tokens are in force and what the token may do. The write check is a dry run of
// an empty batch: it stores nothing.
export async function probeAccess() {
  // The accounts are read beside the departments: the first page needs both.
  const accounts = fetch('/api/v1/gl-accounts', { headers: headers(), cache: 'no-store' });
  const res = await fetch('/api/v1/departments', { headers: headers(), cache: 'no-store' });
  if (res.status === 401) {
    session.tokensInForce = true;
    return 'signin';
  }
  if (!res.ok) throw new ApiError(res.status, (await res.text()).trim());
  probed = Promise.all([res.json(), accounts.then((a) => (a.ok ? a.json() : null))]).catch(() => null);
  session.tokensInForce = Boolean(session.token);
  if (!session.token) {
    session.role = 'open';
    return 'ok';
  }
  const write = await fetch('/api/v1/budgets/batch?dry_run=true', {
    method: 'POST',
    headers: headers({ 'Content-Type': 'application/json' }),
    body: '[]',
    cache: 'no-store',
  });
  session.role = write.status === 403 ? 'read' : 'write';
  return 'ok';
}

export function canWrite() {
  return session.role !== 'read';
}

// Reads a text/event-stream answer with fetch (EventSource cannot send the token), calling
// onEvent({event, data, id}) for each event. Resolves when the stream ends.
export async function readEventStream(res, onEvent, signal) {
  const reader = res.body.getReader();
  const decoder = new TextDecoder();
  let buffer = '';
  let event = { event: 'message', data: [], id: null };
  const dispatch = () => {
    if (event.data.length > 0) onEvent({ event: event.event, data: event.data.join('\n'), id: event.id });
    event = { event: 'message', data: [], id: null };
  };
  const line = (text) => {
    if (text === '') {
      dispatch();
      return;
    }
    if (text.startsWith(':')) return;
    const colon = text.indexOf(':');
    const name = colon < 0 ? text : text.slice(0, colon);
    let val = colon < 0 ? '' : text.slice(colon + 1);
    if (val.startsWith(' ')) val = val.slice(1);
    if (name === 'event') event.event = val;
    else if (name === 'data') event.data.push(val);
    else if (name === 'id') event.id = val;
  };
  for (;;) {
    if (signal?.aborted) return;
    const { value, done } = await reader.read();
    if (done) {
      // A CR held back above ends its line; an unfinished last event is dropped, as the
      // event-stream format has it.
      if (buffer.endsWith('\r')) line(buffer.slice(0, -1));
      return;
    }
    buffer += decoder.decode(value, { stream: true });
    let nl;
    while ((nl = buffer.search(/\r\n|\r|\n/)) >= 0) {
      // A CR that ends the read may be the first half of a CR LF: wait for the next read.
      if (buffer[nl] === '\r' && nl === buffer.length - 1) break;
      const text = buffer.slice(0, nl);
      buffer = buffer.slice(nl + (buffer.startsWith('\r\n', nl) ? 2 : 1));
      line(text);
    }
  }
}
