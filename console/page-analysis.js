// Site analysis: records (create, edit, list, delete), their run state refreshed while a task is running,
// and a record's event timeline and runtime series as charts.
import { html, useEffect, useMemo, useState } from './vendor/htm-preact.js';
import { call, notify } from './api.js';
import { t } from './i18n.js';
import { Chart, Pager, today, usePolling } from './ui.js';

const kinds = ['offline', 'online', 'event', 'alarm', 'mode_change'];
const busy = (p) => p === 'pending' || p === 'running';

function RecordForm({ record, onSaved, onCancel }) {
  const [f, setF] = useState(record ? {
    sn: record.sn, description: record.description || '', start: record.timePeriod?.[0] || today(),
    end: record.timePeriod?.[1] || today(), timeline: record.item?.includes('时间线') ?? true,
    runtime: record.item?.includes('运行时') ?? true,
  } : { sn: '', description: '', start: today(), end: today(), timeline: true, runtime: true });
  const set = (k) => (e) => setF({ ...f, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const submit = async (e) => {
    e.preventDefault();
    const body = { sn: f.sn.trim(), description: f.description, timePeriod: [f.start, f.end],
      Options: { enableTimeline: f.timeline, enableRuntime: f.runtime } };
    try {
      if (record) await call('POST', `sitesAnalysis/manage/config/${record.id}`, { body: { ...body, id: record.id } });
      else await call('POST', 'sitesAnalysis/manage/config', { body });
      notify('info', record ? t('saved') : t('created'));
      onSaved();
    } catch { /* shown */ }
  };
  return html`<form id="analysis-form" onSubmit=${submit}>
    <div class="row">
      <label>${t('sn')}<input name="sn" value=${f.sn} onInput=${set('sn')} required /></label>
      <label>${t('start')}<input name="start" type="date" value=${f.start} onInput=${set('start')} required /></label>
      <label>${t('end')}<input name="end" type="date" value=${f.end} onInput=${set('end')} required /></label>
    </div>
    <label>${t('description')}<input name="description" value=${f.description} onInput=${set('description')} /></label>
    <div class="row">
      <label class="check"><input type="checkbox" checked=${f.timeline} onChange=${set('timeline')} />${t('timeline')}</label>
      <label class="check"><input type="checkbox" checked=${f.runtime} onChange=${set('runtime')} />${t('runtime')}</label>
      <button class="primary" type="submit">${t('save')}</button><button type="button" onClick=${onCancel}>${t('cancel')}</button>
    </div>
  </form>`;
}

// Times in the API are UTC texts; the charts show them as UTC too.
// The runtime texts are JSON objects; every numeric member becomes a series.
function runtimeOption(runtime) {
  const rows = runtime.map((r) => {
    try { return [r.time, JSON.parse(r.data_201)]; } catch { return [r.time, {}]; }
  });
  const keys = [...new Set(rows.flatMap(([, d]) => Object.keys(d).filter((k) => typeof d[k] === 'number')))];
  return {
    useUTC: true, tooltip: { trigger: 'axis' }, legend: { top: 0 }, grid: { left: 50, right: 20, top: 40, bottom: 30 },
    xAxis: { type: 'time' }, yAxis: { type: 'value' },
    series: keys.map((k) => ({ name: k, type: 'line', showSymbol: rows.length < 50,
      data: rows.filter(([, d]) => typeof d[k] === 'number').map(([time, d]) => [time.replace(' ', 'T') + 'Z', d[k]]) })),
  };
}

function timelineOption(timeline) {
  return {
    useUTC: true, tooltip: { formatter: (p) => `${p.value[0]}<br>${p.value[1]}<br>${p.value[2] ?? ''}` },
    grid: { left: 90, right: 20, top: 20, bottom: 30 },
    xAxis: { type: 'time' }, yAxis: { type: 'category', data: kinds },
    series: [{ type: 'scatter', symbolSize: 10,
      data: timeline.map((i) => [i.time.replace(' ', 'T') + 'Z', i.type, i.info]) }],
  };
}

function RecordData({ id }) {
  const [rec, setRec] = useState(null);
  const load = () => call('GET', `sitesAnalysis/data/${id}`).then(setRec, () => {});
  useEffect(() => { load(); }, [id]);
  usePolling(load, 3000, rec && busy(rec.progress), [id]);
  const timeline = rec?.data?.timeline || [];
  const runtime = rec?.data?.runtime || [];
  const tOption = useMemo(() => timelineOption(timeline), [rec]);
  const rOption = useMemo(() => runtimeOption(runtime), [rec]);
  if (!rec) return html`<p class="muted">${t('loading')}</p>`;
  return html`<div class="analysis-data" data-progress=${rec.progress}>
    <h2>${rec.sn} <span class="progress-${rec.progress}">${rec.progress}</span></h2>
    <h3>${t('timeline')}</h3>
    ${timeline.length ? html`<${Chart} name="timeline" option=${tOption} height=${260} />
      <table class="timeline"><tr><th>time</th><th>${t('type')}</th><th>info</th></tr>
      ${timeline.map((i) => html`<tr><td>${i.time}</td><td>${i.type}</td><td>${i.info ?? ''}</td></tr>`)}</table>`
      : html`<p class="muted">${t('none')}</p>`}
    <h3>${t('runtime')}</h3>
    ${runtime.length ? html`<${Chart} name="runtime" option=${rOption} height=${260} />` : html`<p class="muted">${t('none')}</p>`}
  </div>`;
}

export function AnalysisPage() {
  const [page, setPage] = useState({ data: [], total: 0 });
  const [pageNum, setPageNum] = useState(1);
  const [editing, setEditing] = useState(null); // null, 'new' or a record
  const [open, setOpen] = useState(null);
  const pageSize = 10;
  const load = () => call('GET', 'sitesAnalysis/manage/analysisList', { query: { pageNum, pageSize } })
    .then((p) => setPage({ data: p?.data || [], total: p?.total || 0 }), () => {});
  useEffect(() => { load(); }, [pageNum]);
  usePolling(load, 3000, page.data.some((r) => busy(r.progress)), [pageNum]);
  const remove = async (r) => {
    try {
      await call('DELETE', `sitesAnalysis/manage/config/${r.id}`);
      notify('info', t('deleted'));
      if (open === r.id) setOpen(null);
      load();
    } catch { /* shown */ }
  };
  return html`<div>
    <section><h2>${t('analysis')}</h2>
      <button id="analysis-new" class="primary" onClick=${() => setEditing('new')}>${t('create')}</button>
      ${editing && html`<${RecordForm} key=${editing === 'new' ? 'new' : editing.id} record=${editing === 'new' ? null : editing}
        onSaved=${() => { setEditing(null); load(); }} onCancel=${() => setEditing(null)} />`}
      <table class="records"><tr><th>${t('sn')}</th><th>${t('description')}</th><th>${t('day')}</th>
        <th>${t('progress')}</th><th>${t('trigger')}</th><th></th></tr>
        ${page.data.map((r) => html`<tr class=${open === r.id ? 'selected' : ''} data-record=${r.id}>
          <td>${r.sn}</td><td>${r.description}</td><td>${(r.timePeriod || []).join(' ~ ')}</td>
          <td class="progress-${r.progress}" data-progress=${r.progress}>${r.progress}</td><td>${r.trigger}</td>
          <td><button data-open=${r.id} onClick=${() => setOpen(r.id)}>${t('open')}</button>
            <button onClick=${() => setEditing(r)}>${t('edit')}</button>
            <button class="danger" onClick=${() => remove(r)}>${t('delete')}</button></td></tr>`)}</table>
      <${Pager} pageNum=${pageNum} pageSize=${pageSize} total=${page.total} onPage=${setPageNum} />
    </section>
    ${open && html`<section><${RecordData} id=${open} key=${open} /></section>`}
  </div>`;
}
