// Sites monitor: the monitor configurations (list, create, edit, panels, delete) and per site its base
// information, mode, alarms and the day's power flow.
import { html, useEffect, useMemo, useState } from './vendor/htm-preact.js';
import { call, notify } from './api.js';
import { t } from './i18n.js';
import { Chart, KeyValues, Pager, today, words } from './ui.js';

const panels = ['state', 'soc', 'cellix', 'alarm', 'version', 'tariffs', 'others'];
const emptyForm = () => ({ name: '', description: '', sites: '', page: Object.fromEntries(panels.map((p) => [p, true])) });

function ConfigForm({ initial, editing, onSaved, onCancel }) {
  const [form, setForm] = useState(initial);
  const set = (k) => (e) => setForm({ ...form, [k]: e.target.value });
  const submit = async (e) => {
    e.preventDefault();
    const pageConfig = Object.fromEntries(panels.map((p) => [p, { enable: Boolean(form.page[p]) }]));
    const body = { name: form.name, description: form.description, siteList: words(form.sites), pageConfig };
    try {
      await call('POST', editing ? `sitesMonitor/manage/config/${encodeURIComponent(form.name)}` : 'sitesMonitor/manage/config', { body });
      notify('info', t('saved'));
      onSaved(form.name);
    } catch { /* shown by the API module */ }
  };
  return html`<form id="monitor-form" onSubmit=${submit}>
    <label>${t('name')}<input name="name" value=${form.name} onInput=${set('name')} disabled=${editing} required /></label>
    <label>${t('description')}<input name="description" value=${form.description} onInput=${set('description')} /></label>
    <label>${t('sites')}<textarea name="sites" value=${form.sites} onInput=${set('sites')}></textarea></label>
    <div class="row">${panels.map((p) => html`<label class="check"><input type="checkbox" checked=${form.page[p]}
      onChange=${(e) => setForm({ ...form, page: { ...form.page, [p]: e.target.checked } })} />${p}</label>`)}</div>
    <div class="row"><button class="primary" type="submit">${t('save')}</button>
      <button type="button" onClick=${onCancel}>${t('cancel')}</button></div>
  </form>`;
}

function SiteDetail({ site }) {
  const [day, setDay] = useState(today());
  const [info, setInfo] = useState(null);
  const [mode, setMode] = useState(null);
  const [alarms, setAlarms] = useState(null);
  const [flow, setFlow] = useState(null);
  const base = `sitesMonitor/site/${encodeURIComponent(site)}`;
  useEffect(() => {
    call('GET', `${base}/info`).then((r) => setInfo(r?.result?.[0] ?? null), () => {});
    call('GET', `${base}/modeInfo`).then((r) => setMode(r?.result ?? null), () => {});
    call('GET', `${base}/alarmList`).then((r) => setAlarms(r?.result ?? []), () => {});
  }, [site]);
  useEffect(() => {
    setFlow(null);
    call('GET', `${base}/powerFlow/${day}`).then((r) => setFlow(r?.result ?? null), () => {});
  }, [site, day]);
  const option = useMemo(() => {
    if (!flow) return null;
    const series = [['powerSunArray', 'PV'], ['powerLoadArray', 'Load'], ['powerUtiArray', 'Grid'],
      ['powerSarnexArray', 'Battery'], ['powerGenArray', 'Generator'], ['socArray', 'SOC']]
      .filter(([k]) => Array.isArray(flow[k]))
      .map(([k, name]) => ({ name, type: 'line', showSymbol: false, data: flow[k], yAxisIndex: k === 'socArray' ? 1 : 0 }));
    return {
      tooltip: { trigger: 'axis' }, legend: { top: 0 }, grid: { left: 50, right: 50, top: 40, bottom: 30 },
      xAxis: { type: 'category', data: flow.deviceTimeArray || [] },
      yAxis: [{ type: 'value', name: 'kW' }, { type: 'value', name: 'SOC %', max: 100 }], series,
    };
  }, [flow]);
  return html`<div class="site-detail" data-site=${site}>
    <h2>${site}</h2>
    <div class="grid2">
      <div><h3>${t('baseInfo')}</h3><${KeyValues} value=${info} /></div>
      <div><h3>${t('mode')}</h3>
        ${mode && Array.isArray(mode.list) ? html`<table><tr><th>id</th><th>${t('name')}</th><th>SOC</th></tr>
          ${mode.list.map((m) => html`<tr class=${m.id === mode.currendId ? 'selected' : ''}><td>${m.id}</td><td>${m.name}</td><td>${m.soc}</td></tr>`)}</table>`
          : html`<${KeyValues} value=${mode} />`}</div>
    </div>
    <h3>${t('powerFlow')} <input type="date" value=${day} onChange=${(e) => setDay(e.target.value)} /></h3>
    ${option ? html`<${Chart} name="power-flow" option=${option} />` : html`<p class="muted">${t('none')}</p>`}
    <h3>${t('alarms')}</h3>
    <table class="alarms"><tr><th>time</th><th>code</th><th>${t('name')}</th><th>level</th></tr>
      ${(alarms || []).map((a) => html`<tr><td>${a.time}</td><td>${a.alarmCode}</td><td>${a.logNameEn || a.logName}</td><td>${a.level}</td></tr>`)}</table>
  </div>`;
}

// The configuration's panel switches, each saved at once through the page-config route.
function Panels({ config, onSaved }) {
  const toggle = async (p, on) => {
    const body = Object.fromEntries(panels.map((x) => [x, { enable: x === p ? on : Boolean(config.pageConfig?.[x]?.enable) }]));
    try {
      await call('POST', `sitesMonitor/manage/pageConfig/${encodeURIComponent(config.name)}`, { body });
      onSaved(config.name);
    } catch { /* shown */ }
  };
  return html`<div class="row panels"><strong>${t('panels')}</strong>${panels.map((p) => html`<label class="check">
    <input type="checkbox" data-panel=${p} checked=${Boolean(config.pageConfig?.[p]?.enable)}
      onChange=${(e) => toggle(p, e.target.checked)} />${p}</label>`)}</div>`;
}

function ConfigSites({ config }) {
  const [pageNum, setPageNum] = useState(1);
  const [rows, setRows] = useState([]);
  const [total, setTotal] = useState(0);
  const [site, setSite] = useState(null);
  const pageSize = 10;
  useEffect(() => {
    setSite(null);
    if (!config.siteList || config.siteList.length === 0) return;
    call('POST', 'sitesMonitor/site/infoList', { body: { siteList: config.siteList, pageSize, pageNum } })
      .then((r) => { setRows(r?.result || []); setTotal(r?.total ?? config.siteList.length); }, () => setRows([]));
  }, [config.name, (config.siteList || []).join('\n'), pageNum]);
  const serials = rows.length ? rows.map((r) => r.sarnexSn || r.id) : (config.siteList || []);
  return html`<div>
    <h3>${t('sites')}</h3>
    <table class="sites"><tr><th>${t('sn')}</th><th>country</th><th>version</th></tr>
      ${serials.map((sn, i) => html`<tr class=${sn === site ? 'selected' : ''}><td>
        <button class="link" data-site-link=${sn} onClick=${() => setSite(sn)}>${sn}</button></td>
        <td>${rows[i]?.country ?? ''}</td><td>${rows[i]?.version ?? ''}</td></tr>`)}</table>
    <${Pager} pageNum=${pageNum} pageSize=${pageSize} total=${total} onPage=${setPageNum} />
    ${site && html`<${SiteDetail} site=${site} key=${site} />`}
  </div>`;
}

export function MonitorPage() {
  const [configs, setConfigs] = useState([]);
  const [selected, setSelected] = useState(null);
  const [form, setForm] = useState(null);
  const load = async (select) => {
    try {
      const list = (await call('GET', 'sitesMonitor/manage/config')) || [];
      setConfigs(list);
      if (select !== undefined) setSelected(list.find((c) => c.name === select) || null);
    } catch { /* shown */ }
  };
  useEffect(() => { load(); }, []);
  const remove = async (c) => {
    try {
      await call('DELETE', `sitesMonitor/manage/config/${encodeURIComponent(c.name)}`);
      notify('info', t('deleted'));
      load(null);
    } catch { /* shown */ }
  };
  const editOf = (c) => ({ name: c.name, description: c.description || '', sites: (c.siteList || []).join('\n'),
    page: Object.fromEntries(panels.map((p) => [p, Boolean(c.pageConfig?.[p]?.enable)])) });
  return html`<div class="columns">
    <section><h2>${t('configs')}</h2>
      <button id="monitor-new" class="primary" onClick=${() => setForm({ initial: emptyForm(), editing: false })}>${t('create')}</button>
      <table class="configs">${configs.map((c) => html`<tr class=${selected?.name === c.name ? 'selected' : ''}>
        <td><button class="link" data-config=${c.name} onClick=${() => setSelected(c)}>${c.name}</button><div class="muted">${c.description}</div></td>
        <td><button onClick=${() => setForm({ initial: editOf(c), editing: true })}>${t('edit')}</button>
          <button class="danger" onClick=${() => remove(c)}>${t('delete')}</button></td></tr>`)}</table>
    </section>
    <section>
      ${form && html`<${ConfigForm} key=${form.initial.name + form.editing} initial=${form.initial} editing=${form.editing}
        onSaved=${(name) => { setForm(null); load(name); }} onCancel=${() => setForm(null)} />`}
      ${!form && selected && html`<${Panels} config=${selected} onSaved=${load} />`}
      ${!form && selected && html`<${ConfigSites} config=${selected} key=${selected.name} />`}
    </section>
  </div>`;
}
