/* statsvault's dashboard: signs in with a folder's or an account's login
 * (kept in this page's memory only, never stored), lists the folder's
 * cameras with their state, draws per area the people of a day and of the
 * week before it, the whole folder's people-minutes per day, and downloads
 * minute rows of any range as CSV. Every time is shown in the camera's own
 * time zone (tz.js). Text from the server only ever goes in as text. */
(function () {
  'use strict';

  const $ = (id) => document.getElementById(id);
  const DAY = 86400;
  const POLL_MS = 3000;
  let auth = null;
  let cameras = [];
  let selected = null;
  let poller = null;
  const charts = []; /* the selected camera's */
  let chainChart = null;

  function basic(user, password) {
    const bytes = new TextEncoder().encode(`${user}:${password}`);
    let bin = '';
    bytes.forEach((b) => { bin += String.fromCharCode(b); });
    return `Basic ${btoa(bin)}`;
  }

  async function get(path) {
    const r = await fetch(path, { headers: { Authorization: auth }, cache: 'no-store', credentials: 'omit' });
    if ([401, 403, 429].includes(r.status)) throw Object.assign(new Error('signed out'), { status: r.status });
    if (!r.ok) throw new Error(`${path}: ${r.status} ${(await r.text()).slice(0, 200)}`);
    return r;
  }
  const json = async (path) => (await get(path)).json();

  function el(tag, attrs, ...children) {
    const e = document.createElement(tag);
    for (const [k, v] of Object.entries(attrs || {})) {
      if (k === 'class') e.className = v;
      else e.setAttribute(k, v);
    }
    for (const c of children) e.append(c instanceof Node ? c : document.createTextNode(String(c)));
    return e;
  }

  /* A camera's wall clock. */
  const east = (cam, t) => window.svTz.offset(cam.timezone, cam.utc_offset, t);
  const pad = (n) => String(n).padStart(2, '0');
  function wall(cam, t) {
    const d = new Date((t + east(cam, t)) * 1000);
    return `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())} ${pad(d.getUTCHours())}:${pad(d.getUTCMinutes())}:${pad(d.getUTCSeconds())}`;
  }
  /* The epoch time of a camera's wall-clock text "YYYY-MM-DD[THH:MM]". */
  function fromWall(cam, text) {
    const m = /^(\d{4})-(\d{2})-(\d{2})(?:T(\d{2}):(\d{2}))?/.exec(text);
    if (!m) return null;
    const naive = Date.UTC(+m[1], +m[2] - 1, +m[3], +(m[4] || 0), +(m[5] || 0)) / 1000;
    let t = naive - east(cam, naive);
    t = naive - east(cam, t); /* again, across a change of offset */
    return t;
  }
  function interval(s) {
    if (!s) return 'unknown';
    return s < 120 ? `${s} s` : `${Math.round(s / 60)} min`;
  }

  /* uPlot draws times in UTC of the shifted values, so a camera's times are
   * shifted by its offset and drawn as they read on the camera. */
  function chart(target, title, xs, series, opts = {}) {
    const width = Math.max(320, target.clientWidth || 520);
    const u = new uPlot({
      title, width, height: opts.height || 200,
      cursor: { points: { show: true } },
      tzDate: (ts) => uPlot.tzDate(new Date(ts * 1e3), 'Etc/UTC'),
      scales: { x: opts.range ? { time: true, range: () => opts.range } : { time: true } },
      axes: [{ stroke: '#9aa7b7', grid: { stroke: '#2c3642' } }, { stroke: '#9aa7b7', grid: { stroke: '#2c3642' } }],
      series: [{}, ...series.map((s, i) => ({
        label: s.label, stroke: ['#3fa7ff', '#36c28a', '#f2b84b', '#e4572e', '#17bebb'][i % 5], width: 1.5,
        paths: opts.bars ? uPlot.paths.bars({ size: [0.7, 40] }) : undefined, fill: opts.bars ? 'rgba(63,167,255,.35)' : undefined,
      }))],
    }, [xs, ...series.map((s) => s.values)], target);
    target.dataset.points = String(xs.length);
    if (!opts.keep) charts.push(u);
    return u;
  }

  function clearCharts() {
    while (charts.length) charts.pop().destroy();
  }

  /* Every minute row of [from, to), following the pages. */
  async function minuteRows(cam, from, to) {
    const areas = new Map();
    let next = from;
    for (let page = 0; page < 100 && next !== null && next < to; page++) {
      const r = await json(`/read/minutes?camera=${encodeURIComponent(cam.camera)}&from=${next}&to=${to}`);
      for (const a of r.areas) {
        if (!areas.has(a.name)) areas.set(a.name, []);
        areas.get(a.name).push(...a.rows);
      }
      next = r.next_from;
    }
    return areas;
  }

  async function showCamera(cam) {
    selected = cam.camera;
    for (const tr of $('camera-rows').children) tr.setAttribute('aria-selected', String(tr.dataset.camera === selected));
    $('camera-card').hidden = false;
    $('camera-title').textContent = `${cam.name || cam.camera} (${cam.timezone || 'UTC'})`;
    const now = Math.floor(Date.now() / 1000);
    if (!$('day').value || $('day').dataset.camera !== cam.camera) {
      $('day').value = wall(cam, now).slice(0, 10);
      $('day').dataset.camera = cam.camera;
    }
    const dayStart = fromWall(cam, $('day').value);
    if (dayStart === null) return;
    const weekStart = dayStart - 6 * DAY, dayEnd = dayStart + DAY;
    const rows = await minuteRows(cam, weekStart, dayEnd);
    clearCharts();
    const box = $('area-charts');
    box.replaceChildren();
    const areas = cam.areas.length ? cam.areas : [...rows.keys()].map((name) => ({ name, former_names: [] }));
    for (const area of areas) {
      const list = rows.get(area.name) || [];
      const card = el('div', { class: 'area', 'data-area': area.name },
        el('h3', {}, area.name, area.former_names && area.former_names.length
          ? el('span', { class: 'former' }, ` (was ${area.former_names.join(', ')})`) : ''));
      const dayBox = el('div', { class: 'chart-day' }), weekBox = el('div', { class: 'chart-week' });
      card.append(dayBox, weekBox);
      box.append(card);
      const today = withGaps(list.filter(([t]) => t >= dayStart && t < dayEnd), 120);
      const shift = (t) => t + east(cam, t);
      chart(dayBox, `People, ${$('day').value}`, today.map(([t]) => shift(t)),
        [{ label: 'people', values: today.map(([, p]) => p) }], { range: [shift(dayStart), shift(dayEnd)] });
      /* The week: the mean count of each hour with data. */
      const hours = new Map();
      for (const [t, p] of list) {
        const h = Math.floor((t + east(cam, t)) / 3600) * 3600;
        const s = hours.get(h) || [0, 0];
        hours.set(h, [s[0] + p, s[1] + 1]);
      }
      const hourly = withGaps([...hours.keys()].sort((a, b) => a - b)
        .map((h) => [h, +(hours.get(h)[0] / hours.get(h)[1]).toFixed(2)]), 3600);
      chart(weekBox, 'People, mean per hour over the week', hourly.map(([h]) => h),
        [{ label: 'mean people', values: hourly.map(([, v]) => v) }],
        { range: [shift(weekStart), shift(dayEnd)] });
    }
  }

  /* [time, value] pairs with a [time, null] put where the camera sent nothing
   * for longer than `step` seconds: the line stops there instead of drawing
   * a slope across the time the camera was off. */
  function withGaps(points, step) {
    const out = [];
    for (const p of points) {
      if (out.length && p[0] - out[out.length - 1][0] > step) out.push([out[out.length - 1][0] + step, null]);
      out.push(p);
    }
    return out;
  }

  async function showChain() {
    const totals = new Map();
    for (const cam of cameras) {
      if (cam.state === 'never') continue;
      const r = await json(`/read/daily?camera=${encodeURIComponent(cam.camera)}`);
      for (const d of r.days) {
        const s = totals.get(d.day) || { sum: 0, cameras: new Set() };
        s.sum += d.people_minutes;
        s.cameras.add(cam.camera);
        totals.set(d.day, s);
      }
    }
    const days = [...totals.keys()].sort();
    $('chain-rows').replaceChildren(...days.slice().reverse().map((d) =>
      el('tr', {}, el('td', {}, d), el('td', {}, totals.get(d).sum), el('td', {}, totals.get(d).cameras.size))));
    const target = $('chain-chart');
    if (chainChart) chainChart.destroy();
    target.replaceChildren();
    const xs = days.map((d) => Date.UTC(+d.slice(0, 4), +d.slice(5, 7) - 1, +d.slice(8, 10)) / 1000);
    const last = xs.length ? xs[xs.length - 1] : Math.floor(Date.now() / 1000);
    chainChart = chart(target, 'People-minutes per day (each camera\'s own days)', xs,
      [{ label: 'people-minutes', values: days.map((d) => totals.get(d).sum) }],
      { bars: true, keep: true, height: 220, range: [Math.min(xs[0] ?? last, last - 30 * DAY) - DAY / 2, last + DAY / 2] });
  }

  function renderCameras() {
    $('camera-rows').replaceChildren(...cameras.map((cam) => {
      const tr = el('tr', { class: 'pick', 'data-camera': cam.camera, tabindex: '0', 'aria-selected': String(cam.camera === selected) },
        el('td', {}, cam.name || '—'), el('td', {}, cam.camera),
        el('td', {}, el('span', { class: `state ${cam.state}`, 'data-state': cam.state }, cam.state)),
        el('td', {}, cam.updated ? wall(cam, cam.updated) : '—'),
        el('td', {}, interval(cam.interval)),
        el('td', {}, cam.last_saved ? wall(cam, cam.last_saved) : '—'));
      const open = () => showCamera(cam).catch(failed);
      tr.addEventListener('click', open);
      tr.addEventListener('keydown', (e) => { if (e.key === 'Enter') open(); });
      return tr;
    }));
    const pick = $('csv-camera'), keep = pick.value;
    pick.replaceChildren(...cameras.map((c) => el('option', { value: c.camera }, `${c.name || c.camera} (${c.camera})`)));
    if (keep) pick.value = keep;
    /* The list's own refresh, in this browser's clock: the cameras' times
     * are in their zones, so the hint says whose time this is. */
    const now = new Date();
    $('cameras-updated').textContent =
      `as of ${pad(now.getHours())}:${pad(now.getMinutes())}:${pad(now.getSeconds())} (this browser's time)`;
  }

  async function refresh() {
    cameras = (await json('/read/cameras')).cameras;
    renderCameras();
  }

  async function downloadCsv(e) {
    e.preventDefault();
    const cam = cameras.find((c) => c.camera === $('csv-camera').value);
    const from = cam && fromWall(cam, $('csv-from').value), to = cam && fromWall(cam, $('csv-to').value);
    if (!cam || from === null || to === null || from >= to) {
      $('csv-status').textContent = 'Choose a camera and a range.';
      return;
    }
    const parts = [];
    let next = from, rows = 0;
    /* A read covers at most 31 days, and comes in pages. */
    while (next !== null && next < to) {
      const end = Math.min(to, next + 31 * DAY);
      const r = await get(`/read/minutes?format=csv&camera=${encodeURIComponent(cam.camera)}&from=${next}&to=${end}`);
      const text = await r.text();
      const body = parts.length ? text.slice(text.indexOf('\r\n') + 2) : text;
      parts.push(body);
      rows += body.split('\r\n').length - 1 - (parts.length === 1 ? 1 : 0);
      const more = r.headers.get('X-Next-From');
      next = more ? Number(more) : end;
      $('csv-status').textContent = `${rows} rows…`;
    }
    const a = el('a', { href: URL.createObjectURL(new Blob(parts, { type: 'text/csv' })),
      download: `${cam.camera}-${$('csv-from').value}-${$('csv-to').value}.csv`.replace(/[^\w.-]+/g, '_') });
    document.body.append(a);
    a.click();
    a.remove();
    $('csv-status').textContent = `${rows} rows downloaded.`;
  }

  function failed(err) {
    if (err && err.status) return signOut('Signed out: the login is no longer accepted.');
    $('csv-status').textContent = String(err && err.message ? err.message : err);
  }

  function signOut(message) {
    auth = null;
    clearInterval(poller);
    clearCharts();
    if (chainChart) chainChart.destroy();
    chainChart = null;
    $('board').hidden = true;
    $('sign-out').hidden = true;
    $('signin').hidden = false;
    $('who').textContent = '';
    $('signin-error').textContent = message || '';
  }

  async function signIn(e) {
    e.preventDefault();
    auth = basic($('user').value, $('password').value);
    $('password').value = '';
    try {
      const me = await json('/read/me');
      $('who').textContent = me.account ? `${me.account} (${me.role}) in ${me.folder}` : `folder ${me.folder}`;
      $('signin').hidden = true;
      $('board').hidden = false;
      $('sign-out').hidden = false;
      await refresh();
      const now = Math.floor(Date.now() / 1000);
      if (cameras.length) {
        $('csv-from').value = wall(cameras[0], now - DAY).slice(0, 16).replace(' ', 'T');
        $('csv-to').value = wall(cameras[0], now).slice(0, 16).replace(' ', 'T');
      }
      poller = setInterval(() => refresh().catch(failed), POLL_MS);
      await showChain();
    } catch (err) {
      signOut(err.status === 429 ? 'Too many failed sign-ins; try again later.'
        : err.status ? 'Unknown folder or account, or wrong password.' : String(err.message || err));
    }
  }

  $('signin-form').addEventListener('submit', signIn);
  $('sign-out').addEventListener('click', () => signOut(''));
  $('csv-form').addEventListener('submit', (e) => downloadCsv(e).catch(failed));
  $('day').addEventListener('change', () => {
    const cam = cameras.find((c) => c.camera === selected);
    if (cam) showCamera(cam).catch(failed);
  });
})();
