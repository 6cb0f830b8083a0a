// The background task queue and the readiness of each store.
import { html, useEffect, useState } from './vendor/htm-preact.js';
import { call, readiness } from './api.js';
import { t } from './i18n.js';

export function TasksPage() {
  const [tasks, setTasks] = useState(null);
  const [ready, setReady] = useState(null);
  const load = () => {
    call('GET', 'backgroundTask/info').then((d) => setTasks(d || []), () => setTasks(null));
    readiness().then(setReady, (e) => setReady({ status: 0, body: { status: e.message, checks: {} } }));
  };
  useEffect(load, []);
  return html`<div class="grid2">
    <section><h2>${t('backgroundTasks')} <button id="tasks-refresh" onClick=${load}>${t('refresh')}</button></h2>
      <table class="tasks"><tr><th>id</th><th>${t('status')}</th><th>${t('retry')}</th><th>${t('payload')}</th></tr>
        ${(tasks || []).map((x) => html`<tr><td>${x.id}</td><td>${x.status}</td><td>${x.retry}</td><td><code>${x.payload}</code></td></tr>`)}</table>
      ${tasks && tasks.length === 0 && html`<p class="muted">${t('none')}</p>`}
    </section>
    <section><h2>${t('health')}</h2>
      ${ready && html`<p data-ready=${ready.body.status}>${ready.body.status} (HTTP ${ready.status})</p>
        <table class="checks">${Object.entries(ready.body.checks || {}).map(([k, v]) => html`<tr><th>${k}</th><td class=${v === 'ok' ? 'progress-complete' : 'progress-error'}>${v}</td></tr>`)}</table>`}
    </section>
  </div>`;
}
