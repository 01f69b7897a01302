// The page's script: the panel from the event stream, the strip chart, the
// keys. Without it the page still shows the screen and the numbers, and
// reloads itself.
#include "platform/web/private/pages.h"

// The script fills elements that page_html creates, so the ids in both must stay equal, as must
// the rounding and units of units() and farads_text, which write the same cells. It reads the keys
// of status_json and the first two fields of each rows_json entry. Readings that arrive as null or
// "over" are not numbers and are left out of the chart. If Chart.js did not load, chart stays null
// and redraw returns at once, while the screen, keys and numbers go on working.
std::string page_js() {
  // The raw string ends at its delimiter, so the script must not contain that sequence. The chart
  // keeps references to points, mean and the limit arrays; they are changed in place, since a new
  // array would not be drawn. A frame event "7 1234.5 AAAA" has spaces at 1 and 8, giving number
  // 7, time 1234.5 and image AAAA. The latency subtracts the meter's clock from the browser's, so
  // it means something only when both agree. A window 1400 wide gives floor(1368 / 640) = 2, a
  // 1280 by 960 screen; narrow windows stay at scale 1.
  return R"JS('use strict';
(function () {
  const token = document.body.dataset.token || '';
  const q = token ? '?token=' + encodeURIComponent(token) : '';
  const img = document.getElementById('screen');
  const note = document.getElementById('note');
  const kept = 4096;

  // Whole pixels only: the largest scale that fits the window.
  function fit() {
    const k = Math.max(1, Math.floor((document.documentElement.clientWidth - 32) / 640));
    img.style.width = 640 * k + 'px';
    img.style.height = 480 * k + 'px';
  }
  window.addEventListener('resize', fit);
  fit();

  document.getElementById('keys').addEventListener('submit', function (ev) {
    ev.preventDefault();
    const key = ev.submitter ? ev.submitter.value : '';
    const body = new URLSearchParams({key: key, js: '1'});
    if (token) body.set('token', token);
    fetch('/key', {method: 'POST', body: body}).then(function (r) {
      if (r.ok) { note.textContent = ''; return; }
      return r.text().then(function (t) { note.textContent = t; });
    }).catch(function (e) { note.textContent = String(e); });
  });

  function units(f) {
    if (typeof f !== 'number') return f === 'over' ? 'over range' : 'none';
    const u = [[1e-3, 'mF'], [1e-6, 'uF'], [1e-9, 'nF'], [1e-12, 'pF']];
    for (const [s, n] of u) if (Math.abs(f) >= s || s === 1e-12) return +(f / s).toPrecision(6) + ' ' + n;
  }

  const points = [];
  const limitLow = [], limitHigh = [], mean = [];
  let chart = null;
  if (window.Chart) {
    chart = new Chart(document.getElementById('chart'), {
      type: 'line',
      data: {datasets: [
        {label: 'reading', data: points, borderColor: '#2a7', backgroundColor: '#2a7', pointRadius: 1.5, borderWidth: 1},
        {label: 'mean', data: mean, borderColor: '#888', pointRadius: 0, borderWidth: 1, borderDash: [2, 2]},
        {label: 'low limit', data: limitLow, borderColor: '#c33', pointRadius: 0, borderWidth: 1, borderDash: [6, 4]},
        {label: 'high limit', data: limitHigh, borderColor: '#c33', pointRadius: 0, borderWidth: 1, borderDash: [6, 4]}]},
      options: {animation: false, parsing: false, normalized: true, maintainAspectRatio: false,
        scales: {x: {type: 'linear', title: {display: true, text: 'seconds'}},
                 y: {title: {display: true, text: 'capacitance'}, ticks: {callback: function (v) { return units(v); }}}}}
    });
  }
  let status = null;

  function across(into, y) {
    into.length = 0;
    if (typeof y !== 'number' || points.length === 0) return;
    into.push({x: points[0].x, y: y}, {x: points[points.length - 1].x, y: y});
  }
  function redraw() {
    if (!chart) return;
    const lim = status && status.limits.on;
    across(limitLow, lim ? status.limits.low : null);
    across(limitHigh, lim ? status.limits.high : null);
    across(mean, status && status.stats.count ? status.stats.mean : null);
    chart.update('none');
  }
  function cell(id, text) { document.getElementById(id).textContent = text; }

  const events = new EventSource('/events' + q);
  // "NUMBER DRAWN_MS PNG": the frame's number, when the meter handed it over.
  events.addEventListener('frame', function (ev) {
    const a = ev.data.indexOf(' '), b = ev.data.indexOf(' ', a + 1);
    img.src = 'data:image/png;base64,' + ev.data.slice(b + 1);
    img.dataset.frame = ev.data.slice(0, a);
    img.dataset.latency = (performance.timeOrigin + performance.now() - Number(ev.data.slice(a + 1, b))).toFixed(2);
  });
  events.addEventListener('readings', function (ev) {
    for (const [s, f] of JSON.parse(ev.data)) if (typeof f === 'number') points.push({x: s, y: f});
    if (points.length > kept) points.splice(0, points.length - kept);
    document.body.dataset.points = points.length;
    redraw();
  });
  events.addEventListener('status', function (ev) {
    status = JSON.parse(ev.data);
    const st = status.stats;
    cell('reading', status.shown_text);
    cell('measuring', status.measuring ? 'yes' : 'no');
    cell('range', (status.auto_range ? 'auto' : 'manual') + (status.unit ? ' ' + status.unit : ''));
    cell('factor', String(status.factor));
    cell('count', String(st.count));
    cell('mean', st.count ? units(st.mean) : 'none');
    cell('sdev', st.count ? units(st.sdev) : 'none');
    cell('min', st.count ? units(st.min) : 'none');
    cell('max', st.count ? units(st.max) : 'none');
    cell('limits', status.limits.on ? units(status.limits.low) + ' to ' + units(status.limits.high) : 'off');
    redraw();
  });
  events.onerror = function () { note.textContent = 'connection to the meter lost; trying again'; };
  events.onopen = function () { note.textContent = ''; };
})();
)JS";
}
