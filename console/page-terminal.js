// Device terminal: the connected devices, page by page, and a terminal per device whose lines go to the
// device through the terminal route; the answer is written back into the terminal.
import { html, useEffect, useRef, useState } from './vendor/htm-preact.js';
import { Terminal } from './vendor/xterm.js';
import { call } from './api.js';
import { t } from './i18n.js';
import { Pager } from './ui.js';

function DeviceTerminal({ device }) {
  const el = useRef(null);
  useEffect(() => {
    const term = new Terminal({ convertEol: true, cursorBlink: true, rows: 18 });
    term.open(el.current);
    const prompt = () => term.write(`\r\n${device.sn}$ `);
    term.write(`${device.sn} (${device.uuid})`);
    prompt();
    let line = '';
    let running = false;
    const sub = term.onData(async (data) => {
      if (running) return;
      for (const ch of data) {
        if (ch === '\r') {
          const cmd = line.trim();
          line = '';
          term.write('\r\n');
          if (!cmd) { prompt(); continue; }
          running = true;
          try {
            term.write(await call('POST', `xlog/terminal/${encodeURIComponent(device.uuid)}`, { body: cmd }));
          } catch (e) {
            term.write(`\x1b[31m${e.message}\x1b[0m`);
          }
          running = false;
          prompt();
        } else if (ch === '\x7f') {
          if (line) { line = line.slice(0, -1); term.write('\b \b'); }
        } else if (ch >= ' ') {
          line += ch;
          term.write(ch);
        }
      }
    });
    term.focus();
    return () => { sub.dispose(); term.dispose(); };
  }, [device.uuid]);
  return html`<div class="terminal" data-terminal=${device.uuid} ref=${el}></div>`;
}

export function TerminalPage() {
  const [page, setPage] = useState({ data: [], total: 0 });
  const [pageNum, setPageNum] = useState(1);
  const [device, setDevice] = useState(null);
  const pageSize = 20;
  const load = () => call('GET', 'xlog/manage/siteList', { query: { pageNum, pageSize } })
    .then((p) => setPage({ data: p?.data || [], total: p?.total || 0 }), () => {});
  useEffect(() => { load(); }, [pageNum]);
  return html`<div class="columns">
    <section><h2>${t('devices')} <button id="devices-refresh" onClick=${load}>${t('refresh')}</button></h2>
      <table class="devices">${page.data.map((d) => html`<tr class=${device?.uuid === d.uuid ? 'selected' : ''}>
        <td><button class="link" data-device=${d.sn} onClick=${() => setDevice(d)}>${d.sn}</button><div class="muted">${d.uuid}</div></td></tr>`)}</table>
      <${Pager} pageNum=${pageNum} pageSize=${pageSize} total=${page.total} onPage=${setPageNum} />
    </section>
    <section>${device ? html`<${DeviceTerminal} device=${device} key=${device.uuid} />` : html`<p class="muted">${t('none')}</p>`}</section>
  </div>`;
}
