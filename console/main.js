// The console's frame: sign-in gate, navigation by the address's hash, the language switch, the global
// WebSocket's state, and the message area.
import { html, render, useEffect, useState } from './vendor/htm-preact.js';
import { bearerProtocol, hasToken, onToken, webSocketUrl } from './api.js';
import { finishSignIn, restoreSession, signOut, startSignIn } from './auth.js';
import { currentLang, switchLang, t } from './i18n.js';
import { Messages } from './ui.js';
import { MonitorPage } from './page-monitor.js';
import { AnalysisPage } from './page-analysis.js';
import { BatchPage } from './page-batch.js';
import { ShutdownPage } from './page-shutdown.js';
import { AutoUpdatePage } from './page-autoupdate.js';
import { TerminalPage } from './page-terminal.js';
import { TasksPage } from './page-tasks.js';

const pages = [
  ['monitor', MonitorPage], ['analysis', AnalysisPage], ['batch', BatchPage], ['shutdown', ShutdownPage],
  ['autoUpdate', AutoUpdatePage], ['terminal', TerminalPage], ['tasks', TasksPage],
];

function currentPage() {
  const name = location.hash.replace(/^#\/?/, '');
  return pages.some(([n]) => n === name) ? name : 'monitor';
}

// The global WebSocket with the token as its subprotocol; reconnects while signed in.
function useGlobalSocket(signedIn) {
  const [state, setState] = useState('disconnected');
  useEffect(() => {
    if (!signedIn) return undefined;
    let ws = null;
    let timer = 0;
    let stopped = false;
    const open = () => {
      setState('connecting');
      ws = new WebSocket(webSocketUrl('ws/global/console'), [bearerProtocol()]);
      ws.onopen = () => setState('connected');
      ws.onclose = () => {
        setState('disconnected');
        if (!stopped && hasToken()) timer = setTimeout(open, 5000);
      };
    };
    open();
    return () => {
      stopped = true;
      clearTimeout(timer);
      if (ws) ws.close();
    };
  }, [signedIn]);
  return state;
}

function App() {
  const [phase, setPhase] = useState('starting');
  const [page, setPage] = useState(currentPage());
  const [, setLang] = useState(currentLang());
  const signedIn = phase === 'in';
  const wsState = useGlobalSocket(signedIn);

  useEffect(() => {
    const off = onToken((tok) => setPhase(tok ? 'in' : 'out'));
    (async () => {
      const ok = (await finishSignIn()) || (await restoreSession());
      setPhase(ok ? 'in' : 'out');
    })();
    const onHash = () => setPage(currentPage());
    addEventListener('hashchange', onHash);
    return () => {
      off();
      removeEventListener('hashchange', onHash);
    };
  }, []);

  const Page = pages.find(([n]) => n === page)[1];
  return html`
    <header>
      <h1>${t('title')}</h1>
      ${signedIn && html`<nav>${pages.map(([n]) => html`
        <a href="#/${n}" class=${n === page ? 'active' : ''} data-nav=${n}>${t(n)}</a>`)}</nav>`}
      <div class="tools">
        ${signedIn && html`<span class="ws ${wsState}" data-ws=${wsState}>${t('wsState')}: ${t(wsState)}</span>`}
        <button id="lang-switch" class="link" onClick=${() => setLang(switchLang())}>${t('lang')}</button>
        ${signedIn && html`<button id="sign-out" onClick=${signOut}>${t('signOut')}</button>`}
      </div>
    </header>
    <${Messages} />
    <main>
      ${phase === 'starting' && html`<p class="muted">${t('loading')}</p>`}
      ${phase === 'out' && html`<section class="signin"><p>${t('signInHint')}</p>
        <button id="sign-in" class="primary" onClick=${startSignIn}>${t('signIn')}</button></section>`}
      ${signedIn && html`<${Page} key=${page} />`}
    </main>`;
}

document.documentElement.lang = currentLang();
const root = document.getElementById('app');
root.textContent = '';
render(html`<${App} />`, root);
