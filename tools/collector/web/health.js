// Release health on the group list: a row per version (sessions, crash-free sessions and
// users, each rate against the version before in points), and a line per version of its
// crash-free sessions per day. Built with the page's helpers (app.js: el, svg, number, table,
// chartSection, chartWidth) when the list is shown; nothing when no session was counted.
'use strict';

const HEALTH_VERSIONS_CHARTED = 6;  // the newest ones; the table lists them all

// A rate from 0 to 1 as "99.12 %"; none as a dash.
function healthPercent(rate) {
  return rate === null || rate === undefined ? '–' : (rate * 100).toFixed(2) + ' %';
}

// The change from the version before in percentage points: "+0.40 pts", "-1.25 pts".
function healthPoints(rate, before) {
  if (rate === null || rate === undefined || before === null || before === undefined) return '';
  const points = (rate - before) * 100;
  const text = Math.abs(points).toFixed(2) + ' pts';
  if (Number(text.split(' ')[0]) === 0) return '±' + text;
  return (points > 0 ? '+' : '-') + text;
}

function healthChange(rate, before) {
  const text = healthPoints(rate, before);
  const span = el('span', text, 'health-change');
  if (text.startsWith('+')) span.classList.add('better');
  else if (text.startsWith('-')) span.classList.add('worse');
  return span;
}

// The versions newest first, each beside the one before it (in version order) that had sessions.
function healthRows(versions) {
  const counted = versions.filter(v => v.sessions > 0);
  return counted.map((v, i) => ({ now: v, before: i > 0 ? counted[i - 1] : null })).reverse();
}

function healthTable(versions) {
  const rows = healthRows(versions);
  const t = table(
    [['Version'], ['Sessions', 'num'], ['Crash-free sessions', 'num'], ['vs before', 'num'], ['Users', 'num'],
     ['Crash-free users', 'num'], ['vs before', 'num']],
    rows.map(({ now, before }) => [
      now.version || '(none)', number(now.sessions), healthPercent(now.crash_free_sessions),
      healthChange(now.crash_free_sessions, before && before.crash_free_sessions), number(now.users),
      healthPercent(now.crash_free_users), healthChange(now.crash_free_users, before && before.crash_free_users)]));
  t.id = 'health';
  Array.from(t.tBodies[0].rows).forEach((row, i) => { row.dataset.version = rows[i].now.version; });
  return t;
}

// Crash-free sessions per day, one line per version (a gap where a day had none), the
// rate's axis from the lowest tenth that holds every point up to 100 %.
function healthChart(daily, width) {
  const height = 200, left = 52, right = 24, top = 14, bottom = 34, legend = 18;
  const plotWidth = width - left - right, plotHeight = height - top - bottom - legend;
  const lines = daily.filter(v => v.days.some(d => d.sessions > 0)).slice(-HEALTH_VERSIONS_CHARTED).reverse();
  const rates = lines.flatMap(v => v.days.filter(d => d.crash_free_sessions !== null).map(d => d.crash_free_sessions));
  const low = Math.max(0, Math.min(0.9, Math.floor(Math.min(1, ...rates) * 10) / 10));
  const days = lines.length ? lines[0].days : [];
  const step = days.length > 1 ? plotWidth / (days.length - 1) : plotWidth;
  const x = i => left + i * step;
  const y = rate => top + (1 - (rate - low) / (1 - low)) * plotHeight;
  const chart = svg('svg', { id: 'chart-health', class: 'chart health', viewBox: '0 0 ' + width + ' ' + height, role: 'img' });
  chart.appendChild(svg('title', {}, 'Crash-free sessions per day and version'));
  for (const fraction of [0, 0.5, 1]) {
    const rate = low + fraction * (1 - low);
    chart.appendChild(svg('line', { class: 'grid', x1: left, x2: width - right, y1: y(rate), y2: y(rate) }));
    const percent = Math.round(rate * 1000) / 10;
    chart.appendChild(svg('text', { class: 'axis', x: left - 6, y: y(rate) + 4, 'text-anchor': 'end' }, percent + ' %'));
  }
  const labelEvery = Math.max(1, Math.ceil(days.length / 10));
  days.forEach((d, i) => {
    if ((days.length - 1 - i) % labelEvery !== 0) return;
    chart.appendChild(svg('text', { class: 'axis', x: x(i), y: top + plotHeight + 16, 'text-anchor': 'middle' }, d.day.slice(5)));
  });
  lines.forEach((v, series) => {
    const group = svg('g', { class: 'series series-' + series, 'data-version': v.version });
    // Runs of days with sessions, each one polyline.
    let run = [];
    const flush = () => {
      if (run.length > 1) group.appendChild(svg('polyline', { class: 'line', points: run.join(' ') }));
      run = [];
    };
    v.days.forEach((d, i) => {
      if (d.crash_free_sessions === null) return flush();
      run.push(x(i).toFixed(1) + ',' + y(d.crash_free_sessions).toFixed(1));
      const dot = svg('circle', { class: 'point', cx: x(i), cy: y(d.crash_free_sessions), r: 2.5,
                                  'data-day': d.day, 'data-rate': d.crash_free_sessions });
      dot.appendChild(svg('title', {}, v.version + ', ' + d.day + ': ' + healthPercent(d.crash_free_sessions) +
                                       ' of ' + number(d.sessions) + ' sessions crash-free'));
      group.appendChild(dot);
    });
    flush();
    const legendX = left + series * Math.max(90, plotWidth / HEALTH_VERSIONS_CHARTED);
    group.appendChild(svg('rect', { class: 'swatch', x: legendX, y: height - legend + 2, width: 10, height: 10 }));
    group.appendChild(svg('text', { class: 'axis legend', x: legendX + 14, y: height - legend + 11 }, v.version || '(none)'));
    chart.appendChild(group);
  });
  return chart;
}

// The section for the top of the list, from /api/health and /api/health/daily; null when no
// version has sessions.
function releaseHealth(health, daily) {
  if (!health.versions.some(v => v.sessions > 0)) return null;
  const section = el('section', null, 'health-box');
  section.id = 'release-health';
  section.appendChild(el('h3', 'Release health'));
  section.appendChild(healthTable(health.versions));
  section.appendChild(chartSection('Crash-free sessions per day', healthChart(daily.versions, chartWidth(1) - 30)));
  return section;
}
