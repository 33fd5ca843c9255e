// The dashboard's shell: sign-in when tokens are in force, the page named by the location's
// hash, and the navigation that marks the current page.
import { onUnauthorized, probeAccess, session } from './api.js';
import { clear, field, h } from './dom.js';
import { alertsPage } from './pages/alerts.js';
import { dataPage } from './pages/data.js';
import { forecastPage } from './pages/forecast.js';
import { variancePage } from './pages/variance.js';

const pages = { variance: variancePage, alerts: alertsPage, forecast: forecastPage, data: dataPage };
const main = document.getElementById('main');
const sessionBox = document.getElementById('session');
let leave = [];

// A message about the page's last action (a failed download, say), read out by screen readers.
function status(text) {
  document.getElementById('status').textContent = text;
}

function signIn(message) {
  delete document.body.dataset.ready;
  const token = h('input', { type: 'password', name: 'token', autocomplete: 'off', required: true });
  const form = h('form', { class: 'signin', 'aria-labelledby': 'signin-h' },
    h('h2', { id: 'signin-h' }, 'Sign in'),
    h('p', null, 'This service asks for an API token. It is kept for this browser session only.'),
    message ? h('p', { class: 'error', role: 'alert' }, message) : null,
    field('API token', token),
    h('button', { type: 'submit' }, 'Sign in'));
  form.addEventListener('submit', (e) => {
    e.preventDefault();
    session.token = token.value.trim();
    start();
  });
  clear(main, form);
  clear(sessionBox);
  token.focus();
}

function showSession() {
  if (!session.tokensInForce) {
    clear(sessionBox);
    return;
  }
  const out = h('button', { type: 'button', id: 'signout' }, 'Sign out');
  out.addEventListener('click', () => {
    session.token = '';
    start();
  });
  clear(sessionBox, h('span', { id: 'role' }, session.role === 'read' ? 'Read only' : 'Read and write'), ' ', out);
}

async function route() {
  delete document.body.dataset.ready;
  for (const fn of leave) fn();
  leave = [];
  const name = location.hash.replace(/^#\/?/, '') || 'variance';
  const page = pages[name] ?? variancePage;
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.page === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  const root = h('div', { class: `page page-${name}` });
  clear(main, root);
  try {
    await page(root, { status, onLeave: (fn) => leave.push(fn) });
    document.body.dataset.ready = name;
    // The time from navigation to the page drawn with its data, for anyone measuring.
    performance.mark('vantrel-ready');
  } catch (err) {
    clear(root, h('p', { class: 'error', role: 'alert' }, err.message));
  }
}

async function start() {
  try {
    const access = await probeAccess();
    if (access === 'signin') {
      signIn(session.token ? 'The token was not accepted.' : '');
      return;
    }
  } catch (err) {
    clear(main, h('p', { class: 'error', role: 'alert' }, `The service cannot be reached: ${err.message}`));
    return;
  }
  showSession();
  await route();
}

onUnauthorized(() => signIn('The token is no longer accepted.'));
window.addEventListener('hashchange', route);
start();
