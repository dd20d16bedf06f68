// The line's page: everything it shows is built as DOM nodes with textContent, never as HTML, so
// a serial number read by a scanner stays text whatever it holds.
'use strict';

const params = new URLSearchParams(location.search);
const token = params.get('token');
const bigScreen = params.get('screen') === 'line';
const $ = (id) => document.getElementById(id);

let lastSummary = null;
let reloadTimer = null;

function apiUrl(path, query) {
  const url = new URL(path, location.href);
  for (const [k, v] of Object.entries(query || {})) {
    if (v !== undefined && v !== null && v !== '') url.searchParams.set(k, v);
  }
  if (token) url.searchParams.set('token', token);
  return url;
}

function el(tag, props, ...children) {
  const node = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (k === 'class') node.className = v;
    else if (k === 'text') node.textContent = v;
    else node.setAttribute(k, v);
  }
  for (const c of children) node.append(c instanceof Node ? c : document.createTextNode(String(c)));
  return node;
}

function svg(tag, attrs) {
  const node = document.createElementNS('http://www.w3.org/2000/svg', tag);
  for (const [k, v] of Object.entries(attrs || {})) node.setAttribute(k, String(v));
  return node;
}

const two = (n) => String(n).padStart(2, '0');
function clock(iso) {
  const d = new Date(iso);
  return `${two(d.getHours())}:${two(d.getMinutes())}`;
}
function stamp(iso) {
  const d = new Date(iso);
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())} ${clock(iso)}:${two(d.getSeconds())}`;
}
function percent(part, whole) {
  return whole > 0 ? `${(100 * part / whole).toFixed(1)} %` : '–';
}

// The period shown, as the server takes it: ISO times with the browser's offset.
function period() {
  const now = new Date();
  const choice = bigScreen ? (params.get('period') || 'day') : $('period').value;
  let from;
  let to;
  if (choice === 'shift') {
    from = new Date(now);
    from.setMinutes(0, 0, 0);
    from.setHours(from.getHours() - 7);
    to = new Date(from.getTime() + 8 * 3600e3);
  } else if (choice === 'range' && $('from').value && $('to').value) {
    from = new Date($('from').value);
    to = new Date($('to').value);
  } else {
    from = new Date(now);
    from.setHours(0, 0, 0, 0);
    to = new Date(from);
    to.setDate(to.getDate() + 1);
  }
  const day = new Date(now);
  day.setHours(0, 0, 0, 0);
  return { from: from.toISOString(), to: to.toISOString(), day: day.toISOString() };
}

function target() {
  const n = Number(bigScreen ? params.get('target') : $('target').value);
  return Number.isFinite(n) && n > 0 ? n : 60;
}

function banner(text) {
  $('banner').hidden = !text;
  $('banner').textContent = text || '';
}

function isFailure(result) { return result !== 'verified'; }

function renderTiles(stations) {
  const tiles = $('tiles');
  tiles.replaceChildren();
  if (!stations.length) tiles.append(el('p', { class: 'empty', text: 'No station has recorded yet.' }));
  for (const s of stations) {
    const silent = s.state === 'silent';
    const kind = silent ? 'silent' : (isFailure(s.last_result) ? 'bad' : 'ok');
    const state = silent ? `not heard of for ${s.silent_minutes} min` : 'recording';
    tiles.append(el('div', { class: `tile ${kind}`, 'data-station': s.station },
      el('div', { class: 'name', text: s.station }),
      el('div', { class: 'state', text: state }),
      el('div', { class: 'last', text: `last: ${s.last_result} at ${clock(s.last_time)}` +
        (s.last_serial ? ` (${s.last_serial})` : '') }),
      el('div', { class: 'today', text: `${s.today} today, ${s.today_verified} verified` })));
  }
}

function renderYields(y) {
  const box = $('yield-figures');
  box.replaceChildren(
    el('div', { class: 'figure', 'data-yield': 'first_pass' },
      el('div', { class: 'value', text: percent(y.first_pass, y.units) }),
      el('div', { text: `first pass (${y.first_pass} of ${y.units})` })),
    el('div', { class: 'figure', 'data-yield': 'final' },
      el('div', { class: 'value', text: percent(y.final, y.units) }),
      el('div', { text: `final (${y.final} of ${y.units})` })));
}

// Every hour of the period, those without a record as zero.
function hoursOf(summary) {
  const counts = new Map(summary.hourly.map((h) => [new Date(h.hour).getTime(), h.verified]));
  const out = [];
  const start = new Date(summary.from);
  start.setUTCMinutes(0, 0, 0);
  const end = Math.min(new Date(summary.to).getTime(), new Date(summary.now).getTime() + 3600e3);
  for (let t = start.getTime(); t < end && out.length < 24 * 31; t += 3600e3) {
    out.push({ t, verified: counts.get(t) || 0 });
  }
  return out;
}

function renderHourly(summary) {
  const hours = hoursOf(summary);
  const goal = target();
  const width = 640;
  const height = bigScreen ? 300 : 220;
  const pad = { left: 36, bottom: 22, top: 10 };
  const top = Math.max(goal, ...hours.map((h) => h.verified), 1) * 1.1;
  const plotH = height - pad.bottom - pad.top;
  const step = (width - pad.left) / Math.max(hours.length, 1);
  const y = (v) => pad.top + plotH - (v / top) * plotH;
  const chart = svg('svg', { viewBox: `0 0 ${width} ${height}`, width: '100%', role: 'img',
    'aria-label': 'encoders verified an hour' });
  hours.forEach((h, i) => {
    const x = pad.left + i * step;
    const bar = svg('rect', { class: h.verified < goal ? 'bar under' : 'bar', x: x + 2, y: y(h.verified),
      width: Math.max(step - 4, 1), height: pad.top + plotH - y(h.verified), 'data-hour': new Date(h.t).toISOString(),
      'data-count': h.verified });
    const tip = svg('title');
    tip.textContent = `${two(new Date(h.t).getHours())}:00 ${h.verified} verified`;
    bar.append(tip);
    chart.append(bar);
    if (hours.length <= 12 || i % Math.ceil(hours.length / 12) === 0) {
      const label = svg('text', { x: x + step / 2, y: height - 6, 'text-anchor': 'middle' });
      label.textContent = two(new Date(h.t).getHours());
      chart.append(label);
    }
  });
  chart.append(svg('line', { class: 'target', x1: pad.left, x2: width, y1: y(goal), y2: y(goal) }));
  const goalLabel = svg('text', { x: 2, y: y(goal) + 4 });
  goalLabel.textContent = String(goal);
  chart.append(goalLabel);
  $('hourly-chart').replaceChildren(chart);
}

function renderFailures(failures) {
  const list = $('failure-list');
  list.replaceChildren();
  if (!failures.length) list.append(el('li', { class: 'empty', text: 'No failure in this period.' }));
  const most = Math.max(1, ...failures.map((f) => f.count));
  for (const f of failures) {
    const bar = el('span', { class: 'bar' });
    bar.style.width = `${Math.round(120 * f.count / most)}px`;
    list.append(el('li', {}, el('span', { class: 'count', text: f.count }), bar,
      el('span', { text: f.detail ? `${f.result}: ${f.detail}` : f.result })));
  }
}

function serialButton(serial) {
  if (!serial) return '';
  const b = el('button', { type: 'button', class: 'link', text: serial });
  b.addEventListener('click', () => { $('serial').value = serial; showHistory(serial); });
  return b;
}

function resultCell(result) {
  return el('td', { class: isFailure(result) ? 'failed' : 'verified', text: result });
}

function latestRow(r, fresh) {
  return el('tr', { class: fresh ? 'new' : '', 'data-run': r.run || '', 'data-attempt': r.attempt || '' },
    el('td', { text: stamp(r.time) }), el('td', { text: r.station }),
    el('td', {}, serialButton(r.serial)), resultCell(r.result),
    el('td', { text: r.detail || '' }), el('td', { text: Number(r.seconds).toFixed(1) }));
}

function renderLatest(latest) {
  $('latest-rows').replaceChildren(...latest.map((r) => latestRow(r, false)));
}

function configurationText(c) {
  if (!c || typeof c !== 'object') return '';
  return [c.device, c.output_code, c.full_scale, c.turns].filter((v) => v !== undefined && v !== null).join(' ');
}

async function showHistory(serial) {
  const url = apiUrl('api/history', { serial });
  const answer = await fetch(url);
  const body = await answer.json();
  if (!answer.ok) { banner(body.error); return; }
  $('history').hidden = false;
  $('history-title').textContent = `History of ${serial}: ${body.attempts.length} attempt(s)`;
  $('history-rows').replaceChildren(...body.attempts.map((r) => el('tr', {},
    el('td', { text: stamp(r.time) }), el('td', { text: r.station }), resultCell(r.result),
    el('td', { text: r.detail || '' }), el('td', { text: configurationText(r.before) }),
    el('td', { text: configurationText(r) }))));
  updateExport();
}

function updateExport() {
  const serial = $('history').hidden ? '' : $('serial').value.trim();
  const p = period();
  $('export').href = apiUrl('api/export.csv', serial ? { serial } : { from: p.from, to: p.to }).toString();
}

async function load() {
  const p = period();
  let answer;
  try {
    answer = await fetch(apiUrl('api/summary', p));
  } catch (e) {
    banner(`line view not reachable since ${clock(new Date().toISOString())}`);
    return;
  }
  const body = await answer.json();
  if (answer.status === 503) {
    banner(`records database not reachable since ${clock(body.unreachable_since)}`);
    return;
  }
  if (!answer.ok) { banner(body.error); return; }
  banner('');
  lastSummary = body;
  render();
}

function render() {
  if (!lastSummary) return;
  renderTiles(lastSummary.stations);
  renderYields(lastSummary.yields);
  renderHourly(lastSummary);
  renderFailures(lastSummary.failures);
  renderLatest(lastSummary.latest);
  updateExport();
  document.body.dataset.loaded = lastSummary.now;
}

function reloadSoon() {
  clearTimeout(reloadTimer);
  reloadTimer = setTimeout(load, 100);
}

function listen() {
  const events = new EventSource(apiUrl('api/events'));
  events.addEventListener('records', (e) => {
    const { records } = JSON.parse(e.data);
    // Shown at once; the figures follow with the next summary.
    const rows = $('latest-rows');
    for (const r of records) rows.prepend(latestRow(r, true));
    reloadSoon();
  });
  events.addEventListener('status', (e) => {
    const s = JSON.parse(e.data);
    if (!s.reachable) banner(`records database not reachable since ${clock(s.since)}`);
    else reloadSoon();
  });
  events.addEventListener('error', () => {
    if (events.readyState === EventSource.CONNECTING) {
      banner(`line view not reachable since ${clock(new Date().toISOString())}`);
    }
  });
}

function start() {
  if (bigScreen) document.body.classList.add('screen-line');
  const saved = localStorage.getItem('ssi-line-target');
  if (saved) $('target').value = saved;
  $('period').addEventListener('change', () => {
    $('range-fields').hidden = $('period').value !== 'range';
    load();
  });
  for (const id of ['from', 'to']) $(id).addEventListener('change', load);
  $('target').addEventListener('change', () => {
    localStorage.setItem('ssi-line-target', $('target').value);
    render();
  });
  $('controls').addEventListener('submit', (e) => {
    e.preventDefault();
    const serial = $('serial').value.trim();
    if (serial) showHistory(serial);
    else { $('history').hidden = true; updateExport(); }
  });
  load();
  listen();
  // Station states age with the clock.
  setInterval(load, 30000);
}

document.addEventListener('DOMContentLoaded', start);
