// Small pieces the pages share: the message area, paging, charts, day texts.
import { html, useEffect, useRef, useState } from './vendor/htm-preact.js';
import * as echarts from './vendor/echarts.js';
import { onMessage } from './api.js';
import { t } from './i18n.js';

export function Messages() {
  const [items, setItems] = useState([]);
  useEffect(() => onMessage((m) => {
    setItems((old) => [...old.slice(-4), m]);
    // Errors stay until they are clicked away; other messages go by themselves.
    if (m.kind !== 'error') setTimeout(() => setItems((old) => old.filter((x) => x !== m)), 4000);
  }), []);
  const dismiss = (m) => setItems((old) => old.filter((x) => x !== m));
  return html`<div class="messages">${items.map((m) => html`<div class="message ${m.kind}" role="alert"
    title="×" onClick=${() => dismiss(m)}>${m.text}</div>`)}</div>`;
}

export function Pager({ pageNum, pageSize, total, onPage }) {
  const last = Math.max(1, Math.ceil((total || 0) / pageSize));
  return html`<div class="pager">
    <button disabled=${pageNum <= 1} onClick=${() => onPage(pageNum - 1)}>${t('previous')}</button>
    <span>${pageNum} / ${last} · ${t('total')} ${total || 0}</span>
    <button disabled=${pageNum >= last} onClick=${() => onPage(pageNum + 1)}>${t('next')}</button>
  </div>`;
}

// An ECharts chart drawn as SVG; `name` marks it for tests and styles.
export function Chart({ option, name, height = 320 }) {
  const el = useRef(null);
  const chart = useRef(null);
  useEffect(() => {
    chart.current = echarts.init(el.current, null, { renderer: 'svg' });
    const resize = () => chart.current.resize();
    addEventListener('resize', resize);
    return () => {
      removeEventListener('resize', resize);
      chart.current.dispose();
    };
  }, []);
  useEffect(() => {
    chart.current.setOption(option, true);
  }, [option]);
  return html`<div class="chart" data-chart=${name} ref=${el} style=${{ height: height + 'px' }}></div>`;
}

export function today() {
  return new Date().toISOString().slice(0, 10);
}

// "a, b c" -> ["a", "b", "c"]
export function words(text) {
  return text.split(/[\s,，]+/).filter(Boolean);
}

// Runs `fn` now and every `ms` while `active` holds.
export function usePolling(fn, ms, active, deps) {
  useEffect(() => {
    if (!active) return undefined;
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  }, [active, ...deps]);
}

export function KeyValues({ value }) {
  if (!value || typeof value !== 'object') return html`<p class="muted">${t('none')}</p>`;
  return html`<table class="kv">${Object.entries(value).map(([k, v]) => html`<tr><th>${k}</th><td>${
    v !== null && typeof v === 'object' ? JSON.stringify(v) : String(v ?? '')}</td></tr>`)}</table>`;
}
