// Auto-update configuration: packages by type, Cellix versions, the rule of each Tovax version with its
// special rules (pickers from the option document), and the generated workbooks.
import { html, useEffect, useState } from './vendor/htm-preact.js';
import { call, download, notify } from './api.js';
import { t } from './i18n.js';
import { Pager, words } from './ui.js';

const types = ['system', 'tovax', 'subDevice', 'others'];
const emsText = (list) => (list || []).map((e) => `${e.version}:${e.remark || ''}`).join('\n');
const emsList = (text) => text.split('\n').map((l) => l.trim()).filter(Boolean).map((l) => {
  const at = l.indexOf(':');
  return at < 0 ? { version: l, remark: '' } : { version: l.slice(0, at).trim(), remark: l.slice(at + 1).trim() };
});
// URL-safe Base64 without padding of the UTF-8 name, as the download route takes it.
const nameToken = (name) => btoa(String.fromCharCode(...new TextEncoder().encode(name)))
  .replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');

// Several of `choices`, kept in the order they were picked.
function Picker({ name, choices, value, onChange }) {
  const toggle = (c) => onChange(value.includes(c) ? value.filter((x) => x !== c) : [...value, c]);
  return html`<div class="row picker" data-picker=${name}>${choices.map((c) => html`<label class="check">
    <input type="checkbox" checked=${value.includes(c)} onChange=${() => toggle(c)} />${c}${value.includes(c) ? ` (${value.indexOf(c) + 1})` : ''}</label>`)}</div>`;
}

function Packages({ option, reload }) {
  const [f, setF] = useState({ type: 'system', id: '', title: '', inv: '' });
  const set = (k) => (e) => setF({ ...f, [k]: e.target.value });
  const create = async (e) => {
    e.preventDefault();
    try {
      await call('POST', `autoUpdateConfig/packageInfo/create/${f.type}`, { body: { id: f.id, title: f.title, invVersion: words(f.inv) } });
      notify('info', t('created'));
      setF({ ...f, id: '', title: '', inv: '' });
      reload();
    } catch { /* shown */ }
  };
  const remove = async (type, id) => {
    try {
      await call('DELETE', `autoUpdateConfig/packageInfo/delete/${type}/${encodeURIComponent(id)}`);
      reload();
    } catch { /* shown */ }
  };
  return html`<section><h2>${t('packages')}</h2>
    <form id="package-form" class="row" onSubmit=${create}>
      <label>${t('type')}<select name="type" value=${f.type} onChange=${set('type')}>${types.map((x) => html`<option value=${x}>${x}</option>`)}</select></label>
      <label>${t('fileName')}<input name="id" value=${f.id} onInput=${set('id')} required /></label>
      <label>${t('titleField')}<input name="title" value=${f.title} onInput=${set('title')} /></label>
      <label>${t('invVersions')}<input name="inv" value=${f.inv} onInput=${set('inv')} /></label>
      <button class="primary" type="submit">${t('create')}</button></form>
    <table>${types.map((type) => html`<tr><th>${type}</th><td>${(option?.packages?.[type] || []).map((id) => html`
      <span class="tag">${id} <button class="link" onClick=${() => remove(type, id)}>×</button></span> `)}</td></tr>`)}</table>
  </section>`;
}

function CellixVersions({ list, reload }) {
  const [f, setF] = useState({ id: '', name: '', remark: '' });
  const set = (k) => (e) => setF({ ...f, [k]: e.target.value });
  const save = async (e) => {
    e.preventDefault();
    try {
      await call('POST', `autoUpdateConfig/cellixVersion/${encodeURIComponent(f.id)}`, { body: f });
      setF({ id: '', name: '', remark: '' });
      reload();
    } catch { /* shown */ }
  };
  const remove = async (id) => {
    try { await call('DELETE', `autoUpdateConfig/cellixVersion/${encodeURIComponent(id)}`); reload(); } catch { /* shown */ }
  };
  return html`<section><h2>${t('cellixVersions')}</h2>
    <form id="cellix-form" class="row" onSubmit=${save}>
      <label>${t('version')}<input name="id" value=${f.id} onInput=${set('id')} required /></label>
      <label>${t('name')}<input name="name" value=${f.name} onInput=${set('name')} /></label>
      <label>${t('remark')}<input name="remark" value=${f.remark} onInput=${set('remark')} /></label>
      <button class="primary" type="submit">${t('save')}</button></form>
    <table>${list.map((c) => html`<tr><td>${c.id}</td><td>${c.name}</td><td>${c.remark}</td>
      <td><button class="danger" onClick=${() => remove(c.id)}>${t('delete')}</button></td></tr>`)}</table>
  </section>`;
}

// A Tovax version that is not in the option document yet has no rule to read: it starts empty.
function Rule({ tovax, known, option, cellix, reload }) {
  const allPackages = types.flatMap((x) => option?.packages?.[x] || []);
  const cellixIds = cellix.map((c) => c.id);
  const [rule, setRule] = useState(null);
  const [special, setSpecial] = useState({ title: '', ems: '', cellix: [], order: [], useDefault: false });
  const empty = { ems: '', cellix: [], order: [], specialType: [] };
  const load = () => (!known ? Promise.resolve(setRule(empty)) : call('GET', 'autoUpdateConfig/config', { query: { tovax } }).then((r) => {
    const d = r?.config?.defaultType || {};
    setRule({ ems: emsText(d.emsVersions), cellix: d.cellixVersions || [], order: d.updateOrder || [],
      specialType: r?.config?.specialType || [] });
  }, () => setRule(empty)));
  useEffect(() => { load(); }, [tovax, known]);
  if (!rule) return null;
  const save = async () => {
    try {
      await call('POST', `autoUpdateConfig/config/${encodeURIComponent(tovax)}`, { body: { config: {
        defaultType: { emsVersions: emsList(rule.ems), cellixVersions: rule.cellix, updateOrder: rule.order },
        specialType: rule.specialType } } });
      notify('info', t('saved'));
      reload();
    } catch { /* shown */ }
  };
  const remove = async () => {
    try { await call('DELETE', `autoUpdateConfig/config/${encodeURIComponent(tovax)}`); reload(); } catch { /* shown */ }
  };
  const addSpecial = async (e) => {
    e.preventDefault();
    try {
      await call('POST', `autoUpdateConfig/config/special/${encodeURIComponent(tovax)}`, { body: {
        title: special.title, emsVersions: emsList(special.ems), cellixVersions: special.cellix,
        specialUpdateOrder: special.order, useDefaultUpdate: special.useDefault } });
      setSpecial({ title: '', ems: '', cellix: [], order: [], useDefault: false });
      load();
    } catch { /* shown */ }
  };
  const removeSpecial = async (id) => {
    try { await call('DELETE', `autoUpdateConfig/config/special/${encodeURIComponent(tovax)}/${id}`); load(); } catch { /* shown */ }
  };
  return html`<div class="rule" data-rule=${tovax}>
    <h3>${tovax}</h3>
    <label>${t('emsVersions')}<textarea name="ems" value=${rule.ems} onInput=${(e) => setRule({ ...rule, ems: e.target.value })}></textarea></label>
    <label>${t('cellixVersions')}</label><${Picker} name="cellix" choices=${cellixIds} value=${rule.cellix} onChange=${(v) => setRule({ ...rule, cellix: v })} />
    <label>${t('updateOrder')}</label><${Picker} name="order" choices=${allPackages} value=${rule.order} onChange=${(v) => setRule({ ...rule, order: v })} />
    <div class="row"><button id="rule-save" class="primary" onClick=${save}>${t('save')}</button>
      <button class="danger" onClick=${remove}>${t('delete')}</button></div>
    <h3>${t('specialRules')}</h3>
    <table>${rule.specialType.map((s) => html`<tr><td>${s.title}</td><td>${(s.cellixVersions || []).join(', ')}</td>
      <td>${(s.specialUpdateOrder || []).join(' → ')}</td><td><button class="danger" onClick=${() => removeSpecial(s.id)}>${t('delete')}</button></td></tr>`)}</table>
    <form class="form" onSubmit=${addSpecial}>
      <label>${t('titleField')}<input value=${special.title} onInput=${(e) => setSpecial({ ...special, title: e.target.value })} required /></label>
      <label>${t('emsVersions')}<textarea value=${special.ems} onInput=${(e) => setSpecial({ ...special, ems: e.target.value })}></textarea></label>
      <${Picker} name="special-cellix" choices=${cellixIds} value=${special.cellix} onChange=${(v) => setSpecial({ ...special, cellix: v })} />
      <${Picker} name="special-order" choices=${allPackages} value=${special.order} onChange=${(v) => setSpecial({ ...special, order: v })} />
      <div class="row"><label class="check"><input type="checkbox" checked=${special.useDefault}
        onChange=${(e) => setSpecial({ ...special, useDefault: e.target.checked })} />${t('useDefault')}</label>
        <button type="submit">${t('create')}</button></div>
    </form>
  </div>`;
}

function Workbooks() {
  const [page, setPage] = useState({ data: [], total: 0 });
  const [pageNum, setPageNum] = useState(1);
  const size = 10;
  const load = () => call('GET', 'autoUpdateConfig/configFile', { query: { page: pageNum, size } })
    .then((p) => setPage({ data: p?.data || [], total: p?.total || 0 }), () => setPage({ data: [], total: 0 }));
  useEffect(() => { load(); }, [pageNum]);
  const generate = async () => {
    try { await call('POST', 'autoUpdateConfig/configFile/create'); notify('info', t('created')); load(); } catch { /* shown */ }
  };
  return html`<section><h2>${t('workbooks')} <button id="workbook-generate" class="primary" onClick=${generate}>${t('generate')}</button></h2>
    <table class="workbooks"><tr><th>${t('fileName')}</th><th>${t('lastModified')}</th><th></th></tr>
      ${page.data.map((w) => html`<tr><td>${w.fileName}</td><td>${w.lastModified}</td><td>
        <button data-workbook=${w.fileName} onClick=${() => download(`autoUpdateConfig/configFile/download/${nameToken(w.fileName)}`, {}, w.fileName)}>${t('download')}</button></td></tr>`)}</table>
    <${Pager} pageNum=${pageNum} pageSize=${size} total=${page.total} onPage=${setPageNum} />
  </section>`;
}

export function AutoUpdatePage() {
  const [option, setOption] = useState(null);
  const [cellix, setCellix] = useState([]);
  const [tovax, setTovax] = useState('');
  const [newTovax, setNewTovax] = useState('');
  const reload = () => {
    call('GET', 'autoUpdateConfig/option').then(setOption, () => {});
    call('GET', 'autoUpdateConfig/cellixVersion').then((l) => setCellix(l || []), () => {});
  };
  useEffect(reload, []);
  const versions = [...new Set([...(option?.tovaxVersions || []), ...(tovax ? [tovax] : [])])];
  return html`<div>
    <div class="grid2"><${Packages} option=${option} reload=${reload} /><${CellixVersions} list=${cellix} reload=${reload} /></div>
    <section><h2>${t('rules')}</h2>
      <div class="row">${versions.map((v) => html`<button class=${v === tovax ? 'primary' : ''} data-tovax=${v} onClick=${() => setTovax(v)}>${v}</button>`)}
        <input id="tovax-new" placeholder=${t('tovax')} value=${newTovax} onInput=${(e) => setNewTovax(e.target.value)} />
        <button id="tovax-add" onClick=${() => { if (newTovax.trim()) { setTovax(newTovax.trim()); setNewTovax(''); } }}>${t('create')}</button></div>
      ${tovax && html`<${Rule} key=${tovax + cellix.length + JSON.stringify(option?.packages)} tovax=${tovax} known=${(option?.tovaxVersions || []).includes(tovax)} option=${option} cellix=${cellix} reload=${reload} />`}
    </section>
    <${Workbooks} />
  </div>`;
}
