// Shutdown statistics: the dashboard of a day (its week and year as charts) and the shut-down sites of a day.
import { html, useEffect, useMemo, useState } from './vendor/htm-preact.js';
import { call } from './api.js';
import { t } from './i18n.js';
import { Chart } from './ui.js';

const groups = [['dayTotal', 'all'], ['usTotal', 'us'], ['auTotal', 'au']];

export function ShutdownPage() {
  const [date, setDate] = useState('');
  const [board, setBoard] = useState(null);
  const [sites, setSites] = useState(null);
  useEffect(() => { call('GET', 'dashboard/shutdownStatistics/date').then((d) => setDate(d || ''), () => {}); }, []);
  useEffect(() => {
    if (!date) return;
    call('GET', 'dashboard/shutdownStatistics', { query: { date } }).then(setBoard, () => setBoard(null));
    call('GET', 'shutdownManage/infoMap', { query: { date } }).then(setSites, () => setSites(null));
  }, [date]);
  const bars = (key, labels) => ({
    tooltip: { trigger: 'axis' }, legend: { top: 0 }, grid: { left: 40, right: 20, top: 40, bottom: 30 },
    xAxis: { type: 'category', data: labels }, yAxis: { type: 'value', minInterval: 1 },
    series: groups.map(([g, label]) => ({ name: t(label), type: 'bar', data: board?.[g]?.[key] || [] })),
  });
  const week = useMemo(() => bars('weekly', ['-6', '-5', '-4', '-3', '-2', '-1', '0']), [board]);
  const year = useMemo(() => bars('year', Array.from({ length: 12 }, (_, i) => String(i + 1))), [board]);
  return html`<div>
    <section><h2>${t('shutdown')} <input type="date" value=${date} onChange=${(e) => setDate(e.target.value)} /></h2>
      ${board ? html`<table><tr><th></th><th>${t('dayCount')}</th><th>growth</th><th>month</th></tr>
        ${groups.map(([g, label]) => html`<tr><td>${t(label)}</td><td>${board[g]?.count}</td><td>${board[g]?.growth}</td><td>${board[g]?.monthCount}</td></tr>`)}</table>
        <div class="grid2"><div><h3>${t('week')}</h3><${Chart} name="shutdown-week" option=${week} height=${260} /></div>
          <div><h3>${t('year')}</h3><${Chart} name="shutdown-year" option=${year} height=${260} /></div></div>`
        : html`<p class="muted">${t('none')}</p>`}
    </section>
    <section><h2>${t('shutdownSites')}</h2>
      <table><tr><th>${t('sn')}</th><th>time</th><th>${t('analysis')}</th></tr>
        ${Object.entries(sites || {}).map(([sn, s]) => html`<tr><td>${sn}</td><td>${(s.shutdownTimeList || []).map((x) => x.time ?? x).join(', ')}</td>
          <td><a href="#/analysis">${s.siteAnalysisId}</a></td></tr>`)}</table>
    </section>
  </div>`;
}
