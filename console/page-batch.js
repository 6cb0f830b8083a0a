// Batch download: create a collection (sites, days, kinds), follow its progress and reasons, browse its
// files, and download one file, one member of a stored archive, or everything as one ZIP.
import { html, useEffect, useState } from './vendor/htm-preact.js';
import { call, download, notify } from './api.js';
import { t } from './i18n.js';
import { Pager, today, usePolling, words } from './ui.js';

const flags = ['powerFlow', 'eventAlarm', 'alarmSnapshot', 'faultRecord', 'updateLog', 'settings'];
const busy = (p) => p === 'pending' || p === 'running';
const baseName = (key) => key.split('/').pop();

function CreateForm({ onCreated }) {
  const [f, setF] = useState({ sn: '', description: '', start: today(), end: today(), mqtt: '', ems: '',
    ...Object.fromEntries(flags.map((k) => [k, k === 'powerFlow'])) });
  const set = (k) => (e) => setF({ ...f, [k]: e.target.type === 'checkbox' ? e.target.checked : e.target.value });
  const submit = async (e) => {
    e.preventDefault();
    const Options = { ...Object.fromEntries(flags.map((k) => [k, f[k]])), mqttLogs: words(f.mqtt), emsLogs: words(f.ems) };
    try {
      await call('POST', 'batchDownload/manage/config', { body: { sn: words(f.sn), description: f.description,
        timePeriod: [f.start, f.end], Options } });
      notify('info', t('created'));
      onCreated();
    } catch { /* shown */ }
  };
  return html`<form id="batch-form" onSubmit=${submit}>
    <div class="row">
      <label>${t('sites')}<input name="sn" value=${f.sn} onInput=${set('sn')} required /></label>
      <label>${t('start')}<input name="start" type="date" value=${f.start} onInput=${set('start')} /></label>
      <label>${t('end')}<input name="end" type="date" value=${f.end} onInput=${set('end')} /></label>
      <label>${t('description')}<input name="description" value=${f.description} onInput=${set('description')} /></label>
    </div>
    <div class="row">${flags.map((k) => html`<label class="check"><input type="checkbox" name=${k} checked=${f[k]} onChange=${set(k)} />${k}</label>`)}
      <label>MQTT<input name="mqtt" value=${f.mqtt} onInput=${set('mqtt')} placeholder="101 201" /></label>
      <label>EMS<input name="ems" value=${f.ems} onInput=${set('ems')} /></label>
      <button class="primary" type="submit">${t('create')}</button></div>
  </form>`;
}

function Members({ file }) {
  const [root, setRoot] = useState(null);
  useEffect(() => { call('GET', 'batchDownload/manage/fileTree', { query: { file } }).then(setRoot, () => {}); }, [file]);
  const node = (n) => html`<li>${n.isDir ? html`<span>${n.name}/</span>` : html`<button class="link"
      onClick=${() => download('batchDownload/manage/fileDownload', { file, inner: n.path }, n.name)}>${n.name}</button>`}
    ${n.children?.length > 0 && html`<ul>${n.children.map(node)}</ul>`}</li>`;
  return root ? html`<ul class="members">${(root.children || []).map(node)}</ul>` : null;
}

function FileTree({ id }) {
  const [tree, setTree] = useState(null);
  const [opened, setOpened] = useState({});
  useEffect(() => { call('GET', 'batchDownload/manage/path', { query: { id } }).then(setTree, () => {}); }, [id]);
  const node = (n) => html`<li>${n.isFile ? html`<button class="link" data-file=${n.name}
      onClick=${() => download('batchDownload/manage/fileDownload', { file: n.name }, baseName(n.name))}>${baseName(n.name)}</button>
      ${n.name.endsWith('.tar.gz') && html` <button data-members=${n.name} onClick=${() => setOpened({ ...opened, [n.name]: !opened[n.name] })}>${t('members')}</button>
        ${opened[n.name] && html`<${Members} file=${n.name} />`}`}`
    : html`<span>${n.name}</span><ul>${(n.children || []).map(node)}</ul>`}</li>`;
  if (!tree) return html`<p class="muted">${t('loading')}</p>`;
  return html`<div class="tree"><ul>${tree.map(node)}</ul></div>`;
}

export function BatchPage() {
  const [page, setPage] = useState({ data: [], total: 0 });
  const [pageNum, setPageNum] = useState(1);
  const [creating, setCreating] = useState(false);
  const [open, setOpen] = useState(null);
  const pageSize = 10;
  const load = () => call('GET', 'batchDownload/manage/list', { query: { pageNum, pageSize } })
    .then((p) => setPage({ data: p?.data || [], total: p?.total || 0 }), () => {});
  useEffect(() => { load(); }, [pageNum]);
  usePolling(load, 2000, page.data.some((r) => busy(r.progress)), [pageNum]);
  const remove = async (r) => {
    try {
      await call('DELETE', `batchDownload/manage/config/${r.id}`);
      notify('info', t('deleted'));
      if (open?.id === r.id) setOpen(null);
      load();
    } catch { /* shown */ }
  };
  const current = open && page.data.find((r) => r.id === open.id);
  return html`<div>
    <section><h2>${t('batch')}</h2>
      <button id="batch-new" class="primary" onClick=${() => setCreating(!creating)}>${t('create')}</button>
      ${creating && html`<${CreateForm} onCreated=${() => { setCreating(false); load(); }} />`}
      <table class="records"><tr><th>${t('sites')}</th><th>${t('description')}</th><th>${t('day')}</th>
        <th>${t('progress')}</th><th>${t('failReasons')}</th><th></th></tr>
        ${page.data.map((r) => html`<tr class=${open?.id === r.id ? 'selected' : ''} data-record=${r.id}>
          <td>${(r.sn || []).join(', ')}</td><td>${r.description}</td><td>${(r.timePeriod || []).join(' ~ ')}</td>
          <td class="progress-${r.progress}" data-progress=${r.progress}>${r.progress}</td>
          <td>${(r.failReasons || []).map((x) => html`<div>${x}</div>`)}</td>
          <td><button data-open=${r.id} onClick=${() => setOpen(r)}>${t('files')}</button>
            <button data-zip=${r.id} onClick=${() => download(`batchDownload/data/${r.id}`, {}, `BatchDownload_${r.id}.zip`)}>${t('downloadZip')}</button>
            <button class="danger" onClick=${() => remove(r)}>${t('delete')}</button></td></tr>`)}</table>
      <${Pager} pageNum=${pageNum} pageSize=${pageSize} total=${page.total} onPage=${setPageNum} />
    </section>
    ${open && html`<section><h2>${t('files')}</h2><${FileTree} id=${open.id} key=${open.id + (current?.progress || '')} /></section>`}
  </div>`;
}
