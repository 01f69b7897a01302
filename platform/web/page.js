// The page's script: the panel from the event stream, fitted to the window;
// the readout, state and statistics; the strip chart of the run; the keys,
// from the buttons and the keyboard. Without it the page still shows the
// screen and the numbers, and reloads itself.
'use strict';
(function () {
  const body = document.body;
  const $ = function (id) { return document.getElementById(id); };
  const img = $('screen');
  const panel = $('panel');
  const note = $('note');
  const conn = $('conn');
  const name = body.dataset.name || '';

  // ---- Units as the panel names them ----------------------------------------
  const kUnits = [[1e-6, 'µF'], [1e-9, 'nF'], [1e-12, 'pF']];
  function unitFor(f) {
    for (const u of kUnits) if (Math.abs(f) >= u[0]) return u;
    return kUnits[2];
  }
  function farads(f) {
    if (f === 'over') return 'over range';
    if (typeof f !== 'number') return 'none';
    const u = unitFor(f);
    return +(f / u[0]).toPrecision(6) + ' ' + u[1];
  }

  // ---- Writing only what changed --------------------------------------------
  function cell(id, text) {
    const el = $(id);
    if (el && el.textContent !== text) el.textContent = text;
  }
  function setClass(el, name, on) {
    if (el && el.classList.contains(name) !== on) el.classList.toggle(name, on);
  }

  // ---- The picture, fitted ---------------------------------------------------
  // The panel's part of the screen (black margins cropped), found on a
  // quarter-size copy of each new picture.
  // At the panel, its box to start with, so the page does not jump when the
  // first picture is looked at.
  const kPanelBox = {x: 96, y: 108, w: 448, h: 264};
  const atPanel = /^(MEASURING|STOPPED)$/.test(body.dataset.state || '');
  let crop = atPanel ? Object.assign({}, kPanelBox) : {x: 0, y: 0, w: 640, h: 480};
  const probe = document.createElement('canvas');
  probe.width = 160;
  probe.height = 120;
  const probeCtx = probe.getContext('2d', {willReadFrequently: true});
  function findCrop() {
    if (!probeCtx || !img.naturalWidth) return;
    probeCtx.drawImage(img, 0, 0, 160, 120);
    const px = probeCtx.getImageData(0, 0, 160, 120).data;
    let x0 = 160, y0 = 120, x1 = -1, y1 = -1;
    for (let y = 0; y < 120; y++) {
      for (let x = 0; x < 160; x++) {
        const k = (y * 160 + x) * 4;
        if (px[k] + px[k + 1] + px[k + 2] > 24) {
          if (x < x0) x0 = x;
          if (x > x1) x1 = x;
          if (y < y0) y0 = y;
          if (y > y1) y1 = y;
        }
      }
    }
    let next = {x: 0, y: 0, w: 640, h: 480};
    if (x1 >= 0) {
      // A little more than the quarter-size copy could tell.
      const l = Math.max(0, x0 * 4 - 8), t = Math.max(0, y0 * 4 - 8);
      const r = Math.min(640, x1 * 4 + 12), b = Math.min(480, y1 * 4 + 12);
      // Text alone on a black screen (a prompt) is shown with its screen.
      if ((r - l) * (b - t) > 640 * 480 / 4) next = {x: l, y: t, w: r - l, h: b - t};
    }
    if (next.x !== crop.x || next.y !== crop.y || next.w !== crop.w || next.h !== crop.h) {
      crop = next;
      fit();
    }
  }
  function fit() {
    if (body.classList.contains('bigmode')) return;
    const vw = document.documentElement.clientWidth - 16;
    const header = document.querySelector('header');
    const vh = window.innerHeight - (header ? header.getBoundingClientRect().bottom : 0) - 16;
    // Beside the keys where there is room for both, above them otherwise.
    const beside = vw >= 900;
    const availW = beside ? vw - 320 : vw;
    const availH = beside ? vh : Math.max(160, vh * 0.5);
    let k = Math.min(availW / crop.w, availH / crop.h);
    // Whole scales keep the pixels crisp; below 1x the picture is smoothed.
    const crisp = k >= 1;
    if (crisp) k = Math.floor(k);
    setClass(img, 'crisp', crisp);
    const w = Math.floor(crop.w * k), h = Math.floor(crop.h * k);
    panel.style.width = w + 'px';
    panel.style.height = h + 'px';
    img.style.width = 640 * k + 'px';
    img.style.height = 480 * k + 'px';
    img.style.marginLeft = -crop.x * k + 'px';
    img.style.marginTop = -crop.y * k + 'px';
    img.dataset.scale = String(k);
  }
  let fitTimer = 0;
  window.addEventListener('resize', function () {
    clearTimeout(fitTimer);
    fitTimer = setTimeout(fit, 50);
  });
  img.addEventListener('load', findCrop);
  fit();

  // ---- Keys -------------------------------------------------------------------
  function post(path, fields) {
    const form = new URLSearchParams(fields);
    form.set('js', '1');
    return fetch(path, {method: 'POST', body: form}).then(function (r) {
      if (r.ok) return true;
      return r.text().then(function (t) { note.textContent = t.trim(); return false; });
    }).catch(function (e) { note.textContent = String(e); return false; });
  }
  const keyNames = {'Enter': 'Enter', 'F1': 'F1 (automatic range)', 'F2': 'F2 (manual range)',
    'F3': 'F3 (µF)', 'F4': 'F4 (nF)', 'F5': 'F5 (pF)', '<': '< (reading −0.1 %)', ',': ', (reading −0.01 %)',
    '.': '. (reading +0.01 %)', '>': '> (reading +0.1 %)', 'C-F1': 'Help', 'End': 'End'};
  function press(key) {
    return post('/key', {key: key}).then(function (ok) {
      if (ok) note.textContent = 'Sent ' + (keyNames[key] || key) + '.';
      if (ok && key === 'End') $('end').open = false;
    });
  }
  $('keys').addEventListener('submit', function (ev) {
    ev.preventDefault();
    if (ev.submitter && ev.submitter.value) press(ev.submitter.value);
  });
  const clear = $('clear');
  clear.form.addEventListener('submit', function (ev) {
    ev.preventDefault();
    post('/clear', {}).then(function (ok) { if (ok) note.textContent = 'Statistics cleared.'; });
  });
  // The panel's keys on the page's keyboard, as in its window.
  document.addEventListener('keydown', function (ev) {
    if (ev.altKey || ev.metaKey || ev.isComposing) return;
    const t = ev.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.isContentEditable)) return;
    let key = '';
    if (/^F[1-5]$/.test(ev.key)) key = ev.ctrlKey ? (ev.key === 'F1' ? 'C-F1' : '') : ev.key;
    else if (ev.ctrlKey) return;
    else if (ev.key === 'Enter') {
      // Enter on a focused control is that control's.
      if (t && t.closest && t.closest('button, a, summary')) return;
      key = 'Enter';
    } else if (',.<>'.indexOf(ev.key) >= 0 && ev.key.length === 1) key = ev.key;
    else if (state === 'PROMPT' && (ev.key === '1' || ev.key === '2')) key = ev.key;
    else if (state === 'QUESTION' && 'yYnN'.indexOf(ev.key) >= 0 && ev.key.length === 1) key = ev.key.toLowerCase();
    if (!key) return;
    ev.preventDefault();
    press(key);
  });

  // ---- The chart --------------------------------------------------------------
  // Points as the server sends them:
  // [seq, t_first_ms, t_last_ms, cycles, readings, mean, min, max, sdev, flags]
  const kKept = 8192;
  const kOver = 1, kOpen = 2, kRangeChange = 4;
  let points = [];
  let run = '';
  let lastSeq = 0;
  let status = null;
  let state = body.dataset.state || '';
  let paused = false;
  let windowMs = 60000;
  const windows = {'10 s': 10000, '1 min': 60000, '10 min': 600000, '1 h': 3600000, 'all': Infinity};

  function merge(a, b) {
    const n = a[4] + b[4];
    let mean = null, min = null, max = null, sdev = null;
    if (a[4] === 0) { mean = b[5]; min = b[6]; max = b[7]; sdev = b[8]; }
    else if (b[4] === 0) { mean = a[5]; min = a[6]; max = a[7]; sdev = a[8]; }
    else {
      const d = b[5] - a[5];
      mean = a[5] + d * b[4] / n;
      const m2 = (a[8] * a[8]) * (a[4] - 1) + (b[8] * b[8]) * (b[4] - 1) + d * d * a[4] * b[4] / n;
      sdev = n > 1 ? Math.sqrt(m2 / (n - 1)) : 0;
      min = Math.min(a[6], b[6]);
      max = Math.max(a[7], b[7]);
    }
    return [b[0], a[1], b[2], a[3] + b[3], n, mean, min, max, sdev, a[9] | b[9]];
  }
  // Bounded as the server's history is: the oldest half merged pairwise.
  function bound() {
    if (points.length < kKept) return;
    const half = points.length >> 1, out = [];
    let k = 0;
    for (; k + 1 < half; k += 2) out.push(merge(points[k], points[k + 1]));
    for (; k < points.length; k++) out.push(points[k]);
    points = out;
  }

  let chart = null;
  const ds = {value: [], low: [], high: [], mean: [], limLow: [], limHigh: [], nul: [], over: [], open: [], range: []};
  let yUnit = kUnits[1];

  function clockText(ms, withMs) {
    const d = new Date(ms);
    const two = function (n) { return (n < 10 ? '0' : '') + n; };
    let s = two(d.getHours()) + ':' + two(d.getMinutes()) + ':' + two(d.getSeconds());
    if (withMs) s += '.' + String(d.getMilliseconds()).padStart(3, '0').slice(0, 1);
    return s;
  }
  // As many decimals as the step between ticks needs, so no two read alike.
  function tickText(v, ticks) {
    let step = 0;
    if (ticks && ticks.length > 1) step = Math.abs(ticks[1].value - ticks[0].value);
    const scaled = step / yUnit[0];
    const decimals = scaled > 0 ? Math.max(0, Math.min(9, Math.ceil(-Math.log10(scaled) + 1e-9))) : 3;
    return (v / yUnit[0]).toFixed(decimals) + ' ' + yUnit[1];
  }

  function makeChart() {
    const css = getComputedStyle(document.documentElement);
    const fg = css.getPropertyValue('--fg').trim() || '#111';
    const grid = css.getPropertyValue('--line').trim() || '#bbb';
    const line = function (label, data, color, dash, extra) {
      return Object.assign({label: label, data: data, borderColor: color, backgroundColor: color, pointRadius: 0,
        borderWidth: 1, borderDash: dash || [], spanGaps: false}, extra || {});
    };
    chart = new Chart($('chart'), {
      type: 'line',
      data: {datasets: [
        line('each cycle (mean of a point)', ds.value, '#1f9d55', [], {borderWidth: 1.5, pointRadius: 1.5}),
        line('min', ds.low, 'rgba(31,157,85,0.25)', [], {borderWidth: 0, hidden: false}),
        line('max', ds.high, 'rgba(31,157,85,0.25)', [], {borderWidth: 0, fill: '-1'}),
        line('mean', ds.mean, '#888', [2, 2]),
        line('low limit', ds.limLow, '#d33', [6, 4]),
        line('high limit', ds.limHigh, '#d33', [6, 4]),
        line('null', ds.nul, '#36c', [1, 3]),
        line('over range', ds.over, '#d33', [], {showLine: false, pointRadius: 5, pointStyle: 'triangle'}),
        line('open circuit', ds.open, '#c80', [], {showLine: false, pointRadius: 5, pointStyle: 'crossRot'}),
        line('range change', ds.range, '#36c', [], {showLine: false, pointRadius: 6, pointStyle: 'line',
          rotation: 90})]},
      options: {animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        interaction: {mode: 'nearest', intersect: false},
        plugins: {legend: {labels: {color: fg, boxWidth: 12,
          // Only what the chart shows now: no empty line's name.
          filter: function (item, data) {
            return item.text !== 'min' && item.text !== 'max' && data.datasets[item.datasetIndex].data.length > 0;
          }}},
          tooltip: {callbacks: {title: function (items) { return items.length ? clockText(items[0].parsed.x, true) : ''; },
            label: function (item) { return item.dataset.label + ': ' + farads(item.parsed.y); }}}},
        scales: {
          x: {type: 'linear', ticks: {color: fg, maxRotation: 0, autoSkip: true,
            callback: function (v, i, ticks) {
              const span = ticks.length > 1 ? ticks[ticks.length - 1].value - ticks[0].value : 0;
              return clockText(v, span < 10000);
            }}, grid: {color: grid}, title: {display: true, text: 'time of day', color: fg}},
          y: {ticks: {color: fg, callback: function (v, i, ticks) { return tickText(v, ticks); }},
            grid: {color: grid}, title: {display: true, text: 'capacitance', color: fg}}}}
    });
    chartSoon();
  }
  function noChart() {
    $('chartctl').hidden = true;
    $('chartnote').textContent = 'No chart: the meter\'s computer has no chart.js (Debian\'s libjs-chart.js). ' +
      'The figures and the CSV work without it.';
  }
  // Chart.js after the page's own script: the panel and the figures first.
  if (body.dataset.chart) {
    const script = document.createElement('script');
    script.src = body.dataset.chart;
    script.onload = function () { if (typeof window.Chart === 'function') makeChart(); else noChart(); };
    script.onerror = noChart;
    document.head.appendChild(script);
  } else {
    noChart();
  }

  function firstAtOrAfter(t) {
    let lo = 0, hi = points.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (points[mid][2] < t) lo = mid + 1; else hi = mid;
    }
    return lo;
  }
  function across(into, y, x0, x1) {
    into.length = 0;
    if (typeof y === 'number' && isFinite(y)) into.push({x: x0, y: y}, {x: x1, y: y});
  }
  let chartDue = 0, chartTimer = 0;
  function drawChart() {
    chartTimer = 0;
    if (!chart || paused || !points.length) return;
    chartDue = performance.now() + 250;
    const end = points[points.length - 1][2];
    const from = windowMs === Infinity ? 0 : firstAtOrAfter(end - windowMs);
    for (const k in ds) ds[k].length = 0;
    let lo = Infinity, hi = -Infinity, prev = null;
    for (let k = from; k < points.length; k++) {
      const p = points[k];
      const x = (p[1] + p[2]) / 2;
      if (p[4] > 0) {
        ds.value.push({x: x, y: p[5]});
        ds.low.push({x: x, y: p[6]});
        ds.high.push({x: x, y: p[7]});
        if (p[6] < lo) lo = p[6];
        if (p[7] > hi) hi = p[7];
      } else {
        // A gap where no cycle gave a value.
        ds.value.push({x: x, y: null});
        ds.low.push({x: x, y: null});
        ds.high.push({x: x, y: null});
      }
      prev = p;
    }
    const x0 = points[from] ? points[from][1] : end, x1 = end;
    if (!isFinite(lo)) { lo = 0; hi = 1e-9; }
    // Fitted to the values, with a margin; a flat trace gets a band around it.
    let span = hi - lo;
    if (span <= Math.abs(hi) * 1e-9 || span === 0) span = Math.max(Math.abs(hi) * 1e-4, 1e-15);
    const yMin = lo - span * 0.08, yMax = hi + span * 0.08;
    yUnit = unitFor(Math.max(Math.abs(yMin), Math.abs(yMax)));
    for (let k = from; k < points.length; k++) {
      const p = points[k], x = (p[1] + p[2]) / 2;
      if (p[9] & kOver) ds.over.push({x: x, y: yMax});
      if (p[9] & kOpen) ds.open.push({x: x, y: yMin});
      if (p[9] & kRangeChange) ds.range.push({x: x, y: p[4] > 0 ? p[5] : yMin});
    }
    if (status) {
      // The statistics are after the null; the trace is before it.
      across(ds.mean, status.stats.count ? status.stats.mean + (status.null || 0) : null, x0, x1);
      if (status.limits.on) {
        across(ds.limLow, status.limits.low, x0, x1);
        across(ds.limHigh, status.limits.high, x0, x1);
      }
      if (status.null) across(ds.nul, status.null, x0, x1);
    }
    chart.options.scales.x.min = x0;
    chart.options.scales.x.max = x1 > x0 ? x1 : x0 + 1000;
    chart.options.scales.y.min = yMin;
    chart.options.scales.y.max = yMax;
    chart.update('none');
  }
  // A few times a second at most, whatever the stream brings.
  function chartSoon() {
    if (!chart || chartTimer) return;
    chartTimer = setTimeout(function () { requestAnimationFrame(drawChart); },
      Math.max(0, chartDue - performance.now()));
  }
  document.querySelectorAll('button.win').forEach(function (b) {
    b.addEventListener('click', function () {
      windowMs = windows[b.dataset.window];
      document.querySelectorAll('button.win').forEach(function (o) { o.setAttribute('aria-pressed', String(o === b)); });
      chartSoon();
    });
  });
  $('pause').addEventListener('click', function () {
    paused = !paused;
    this.setAttribute('aria-pressed', String(paused));
    this.textContent = paused ? 'Resume' : 'Pause';
    if (!paused) chartSoon();
  });
  const big = $('bigmode');
  big.hidden = false;
  big.addEventListener('click', function () {
    const on = !body.classList.contains('bigmode');
    body.classList.toggle('bigmode', on);
    big.setAttribute('aria-pressed', String(on));
    if (!on) fit();
  });

  // ---- The readout ------------------------------------------------------------
  function showStatus(st) {
    status = st;
    state = st.state;
    if (body.dataset.state !== state) body.dataset.state = state;
    cell('state', state);
    cell('statew', state);
    cell('reading', st.shown_text);
    cell('bigreading', st.shown_text);
    cell('measuring', st.measuring ? 'yes' : 'no');
    cell('range', (st.auto_range ? 'auto' : 'manual') + (st.unit ? ' ' + st.unit : ''));
    cell('port', st.port ? st.port + ' ' + st.port_path + (st.port_by_id ? ' (' + st.port_by_id + ')' : '') : 'none yet');
    cell('factor', typeof st.factor === 'number' ? String(st.factor) : 'not known yet');
    const s = st.stats;
    cell('count', String(s.count));
    cell('mean', s.count ? farads(s.mean) : 'none');
    cell('sdev', s.count ? farads(s.sdev) : 'none');
    cell('min', s.count ? farads(s.min) : 'none');
    cell('max', s.count ? farads(s.max) : 'none');
    const lim = st.limits;
    cell('limits', lim.on ? farads(lim.low) + ' to ' + farads(lim.high) + (lim.fail ? ': outside' : ': inside') : 'off');
    setClass($('limits'), 'fail', lim.on && lim.fail);
    setClass($('limits'), 'pass', lim.on && !lim.fail);
    setClass($('big'), 'fail', lim.on && lim.fail);
    setClass($('big'), 'pass', lim.on && !lim.fail);
    const title = 'tovraks' + (name ? ' ' + name : '') + (st.port ? ' · ' + st.port : '') + ' · ' + st.shown_text;
    if (document.title !== title) document.title = title;
    chartSoon();
  }
  function stale(on) {
    setClass($('figures'), 'stale', on);
    setClass($('big'), 'stale', on);
  }

  // ---- The event stream ---------------------------------------------------------
  let events = null, retryMs = 1000, ended = false;
  function lastId() { return run ? run + ':' + lastSeq : ''; }
  function connect() {
    const last = lastId();
    const url = '/events' + (last ? '?last=' + encodeURIComponent(last) : '');
    events = new EventSource(url);
    events.addEventListener('run', function (ev) {
      const r = JSON.parse(ev.data);
      if (r.run !== run) {
        // Another run (the meter restarted): a new chart.
        if (run) note.textContent = 'The meter restarted: a new chart begins.';
        points = [];
        lastSeq = 0;
        run = r.run;
        body.dataset.run = run;
      }
      ended = false;
      retryMs = 1000;
      conn.textContent = '';
      stale(false);
    });
    events.addEventListener('points', function (ev) {
      for (const p of JSON.parse(ev.data)) {
        // A point the page has is never added again.
        if (p[0] <= lastSeq) continue;
        points.push(p);
        lastSeq = p[0];
      }
      bound();
      body.dataset.points = String(points.length);
      chartSoon();
    });
    events.addEventListener('status', function (ev) { showStatus(JSON.parse(ev.data)); });
    // "NUMBER DRAWN_MS PNG": the frame's number, when the meter handed it over.
    events.addEventListener('frame', function (ev) {
      const a = ev.data.indexOf(' '), b = ev.data.indexOf(' ', a + 1);
      img.src = 'data:image/png;base64,' + ev.data.slice(b + 1);
      img.dataset.frame = ev.data.slice(0, a);
      img.dataset.latency = (performance.timeOrigin + performance.now() - Number(ev.data.slice(a + 1, b))).toFixed(2);
    });
    events.addEventListener('ended', function () {
      ended = true;
      conn.textContent = 'The meter has ended; this page reconnects by itself when it is back.';
      cell('state', 'ENDED');
      stale(true);
    });
    events.onopen = function () { if (!ended) conn.textContent = ''; };
    events.onerror = function () {
      stale(true);
      if (!ended) conn.textContent = 'Connection to the meter lost; trying again.';
      // A stream the browser gave up on is made anew, resuming where it was.
      if (events.readyState === EventSource.CLOSED) {
        events.close();
        tokenAsked();
        setTimeout(connect, retryMs);
        retryMs = Math.min(10000, retryMs * 2);
      }
    };
  }
  // A meter that refuses the page's cookie (it restarted and made a new
  // token) asks for the token on its page: say so, with the way there.
  function tokenAsked() {
    fetch('/', {method: 'HEAD', cache: 'no-store'}).then(function (r) {
      if (r.status !== 403) return;
      conn.textContent = 'The meter asks for its token again (a new start made a new one): ';
      const a = document.createElement('a');
      a.href = '/';
      a.textContent = 'give the token';
      conn.appendChild(a);
    }).catch(function () {});
  }
  connect();

  // For whoever looks in (the tests): the chart and its data.
  window.tovraks = {
    get chart() { return chart; },
    points: function () { return points; },
    run: function () { return run; },
    yTicks: function () { return chart ? chart.scales.y.ticks.map(function (t) { return t.label; }) : []; },
    xTicks: function () { return chart ? chart.scales.x.ticks.map(function (t) { return t.label; }) : []; },
    redraw: drawChart
  };
})();
