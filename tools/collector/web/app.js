// The collector's web view. Every text that comes from a report is put in the page with
// textContent, never as markup; the charts are SVG elements built here, no library.
'use strict';

const view = document.getElementById('view');
const summary = document.getElementById('summary');
const tokenForm = document.getElementById('token-form');
const tokenInput = document.getElementById('token-input');

const SVG = 'http://www.w3.org/2000/svg';
const CHART_DAYS = 30;
const PAGE_SIZE = 50;
const REPORTS_PAGE = 25;  // a group's reports, newest first; the charts count them all
const numberFormat = new Intl.NumberFormat('en-US');

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function svg(tag, attributes, text) {
  const node = document.createElementNS(SVG, tag);
  for (const [name, value] of Object.entries(attributes || {})) node.setAttribute(name, String(value));
  if (text !== undefined && text !== null) node.textContent = String(text);
  return node;
}

function link(href, text) {
  const a = el('a', text);
  a.href = href;
  return a;
}

function number(n) {
  return numberFormat.format(n);
}

function headers() {
  const token = sessionStorage.getItem('wcrash-view-token');
  return token ? { Authorization: 'Bearer ' + token } : {};
}

class Unauthorized extends Error {}

async function answerOf(path, response) {
  if (response.status === 401) throw new Unauthorized('view token needed');
  if (!response.ok) throw new Error(path + ': ' + response.status + ' ' + (await response.text()).trim());
  return response.json();
}

async function api(path) {
  return answerOf(path, await fetch(path, { headers: headers(), cache: 'no-store' }));
}

async function post(path, body) {
  const response = await fetch(path, {
    method: 'POST', cache: 'no-store', body: JSON.stringify(body),
    headers: Object.assign({ 'Content-Type': 'application/json' }, headers())
  });
  return answerOf(path, response);
}

function table(columns, rows) {
  const t = el('table');
  const head = t.createTHead().insertRow();
  for (const [label, className] of columns) head.appendChild(el('th', label, className));
  const body = t.createTBody();
  for (const cells of rows) {
    const row = body.insertRow();
    cells.forEach((cell, i) => {
      const td = row.insertCell();
      if (columns[i][1]) td.className = columns[i][1];
      if (cell instanceof Node) td.appendChild(cell);
      else td.textContent = cell === undefined || cell === null ? '' : String(cell);
    });
  }
  return t;
}

function versionsText(versions) {
  return versions.map(v => v.version + ' (' + v.count + ')').join(', ');
}

function titleText(group) {
  return group.title === '' ? '(empty first line)' : group.title;
}

// "2026-12-31T13:05:09Z" as "2026-12-31 13:05".
function shortTime(iso) {
  const match = /^(\d{4}-\d\d-\d\d)T(\d\d:\d\d)/.exec(iso || '');
  return match ? match[1] + ' ' + match[2] : (iso || '');
}

// Version strings in the order people number them: 1.9 before 1.10.
function compareVersions(a, b) {
  return a.localeCompare(b, 'en', { numeric: true });
}

function definitionList(object) {
  const dl = el('dl');
  const keys = Object.keys(object);
  if (keys.length === 0) return el('p', 'none', 'muted');
  for (const key of keys) {
    dl.appendChild(el('dt', key));
    const value = object[key];
    dl.appendChild(value instanceof Node ? wrap('dd', value) : el('dd', value));
  }
  return dl;
}

function wrap(tag, child) {
  const node = el(tag);
  node.appendChild(child);
  return node;
}

function stateBadge(group) {
  const texts = {
    open: 'open',
    resolved: 'resolved in ' + (group.resolved_in || '?'),
    ignored: 'ignored',
    regression: 'regression after ' + (group.resolved_in || '?')
  };
  const badge = el('span', texts[group.state] || group.state, 'badge state-' + group.state);
  badge.dataset.state = group.state;
  return badge;
}

// ---- charts ----

// Reports per day as vertical bars, one per day, with the count above each bar that has one
// and a date under every few bars.
// `width` is about the width it gets on the page, so that its text keeps its size.
function dailyChart(days, id, width) {
  const height = 190, left = 36, right = 8, top = 16, bottom = 34;
  const plotWidth = width - left - right, plotHeight = height - top - bottom;
  const max = Math.max(1, ...days.map(d => d.count));
  const chart = svg('svg', { id, class: 'chart', viewBox: '0 0 ' + width + ' ' + height, role: 'img' });
  chart.appendChild(svg('title', {}, 'Reports per day, ' + (days.length ? days[0].day + ' to ' + days[days.length - 1].day : 'none')));
  for (const fraction of [0, 0.5, 1]) {
    const y = top + plotHeight - fraction * plotHeight;
    chart.appendChild(svg('line', { class: 'grid', x1: left, x2: width - right, y1: y, y2: y }));
    chart.appendChild(svg('text', { class: 'axis', x: left - 4, y: y + 4, 'text-anchor': 'end' }, number(Math.round(max * fraction))));
  }
  const step = days.length ? plotWidth / days.length : plotWidth;
  const labelEvery = Math.max(1, Math.ceil(days.length / 10));
  days.forEach((d, i) => {
    const barHeight = d.count / max * plotHeight;
    const x = left + i * step;
    const bar = svg('rect', {
      class: 'bar', x: x + step * 0.12, y: top + plotHeight - barHeight,
      width: Math.max(1, step * 0.76), height: barHeight, 'data-day': d.day, 'data-count': d.count
    });
    bar.appendChild(svg('title', {}, d.day + ': ' + number(d.count) + (d.count === 1 ? ' report' : ' reports')));
    chart.appendChild(bar);
    if (d.count > 0 && step >= 16) {
      chart.appendChild(svg('text', { class: 'value', x: x + step / 2, y: top + plotHeight - barHeight - 3, 'text-anchor': 'middle' },
        number(d.count)));
    }
    if ((days.length - 1 - i) % labelEvery === 0) {
      chart.appendChild(svg('text', { class: 'axis', x: x + step / 2, y: height - bottom + 16, 'text-anchor': 'middle' },
        d.day.slice(5)));
    }
  });
  return chart;
}

// One horizontal bar per version, newest version first.
function versionChart(versions, id, width) {
  const sorted = versions.slice().sort((a, b) => compareVersions(b.version, a.version));
  const row = 24, left = 90, right = 60;
  const height = Math.max(1, sorted.length) * row + 8;
  const max = Math.max(1, ...sorted.map(v => v.count));
  const chart = svg('svg', { id, class: 'chart versions', viewBox: '0 0 ' + width + ' ' + height, role: 'img' });
  chart.appendChild(svg('title', {}, 'Reports per version'));
  sorted.forEach((v, i) => {
    const y = 4 + i * row;
    const barWidth = v.count / max * (width - left - right);
    chart.appendChild(svg('text', { class: 'axis', x: left - 8, y: y + row / 2 + 4, 'text-anchor': 'end' }, v.version || '(none)'));
    const bar = svg('rect', { class: 'bar', x: left, y: y + 3, width: Math.max(1, barWidth), height: row - 6,
                              'data-version': v.version, 'data-count': v.count });
    bar.appendChild(svg('title', {}, (v.version || '(none)') + ': ' + number(v.count)));
    chart.appendChild(bar);
    chart.appendChild(svg('text', { class: 'value', x: left + barWidth + 6, y: y + row / 2 + 4 }, number(v.count)));
  });
  return chart;
}

// The width the view gives a chart box's drawing: all of it, or a share of a row of two.
function chartWidth(share) {
  const full = Math.max(480, view.clientWidth || 1200);
  return Math.round(share === 1 ? full - 28 : (full - 16) * share - 28);
}

function chartSection(heading, chart) {
  const section = el('section', null, 'chart-box');
  section.appendChild(el('h3', heading));
  section.appendChild(chart);
  return section;
}

// ---- the group list ----

const LIST_DEFAULTS = { q: '', version: '', error_type: '', state: 'open', sort: 'count', offset: 0, limit: PAGE_SIZE };

function listState(hash) {
  const query = hash.indexOf('?') >= 0 ? hash.slice(hash.indexOf('?') + 1) : '';
  const params = new URLSearchParams(query);
  const state = Object.assign({}, LIST_DEFAULTS);
  for (const key of Object.keys(LIST_DEFAULTS)) if (params.has(key)) state[key] = params.get(key);
  state.offset = Math.max(0, parseInt(state.offset, 10) || 0);
  state.limit = Math.min(1000, Math.max(1, parseInt(state.limit, 10) || PAGE_SIZE));
  if (!['count', 'last_seen'].includes(state.sort)) state.sort = 'count';
  if (!['open', 'regression', 'resolved', 'ignored', 'all'].includes(state.state)) state.state = 'open';
  return state;
}

// The list's hash holds only what differs from the defaults, so that the plain "#/" is the
// default list.
function listHash(state) {
  const params = new URLSearchParams();
  for (const key of Object.keys(LIST_DEFAULTS)) {
    if (String(state[key]) !== String(LIST_DEFAULTS[key])) params.set(key, state[key]);
  }
  const query = params.toString();
  return '#/' + (query ? '?' + query : '');
}

function groupsQuery(state) {
  const params = new URLSearchParams({ limit: state.limit, offset: state.offset, sort: state.sort });
  if (state.q) params.set('q', state.q);
  if (state.version) params.set('version', state.version);
  if (state.error_type) params.set('error_type', state.error_type);
  if (state.state !== 'all') params.set('state', state.state);
  return '/api/groups?' + params.toString();
}

function select(id, label, options, value) {
  const wrapper = el('label', label + ' ');
  const box = el('select');
  box.id = id;
  for (const [optionValue, text] of options) {
    const option = el('option', text);
    option.value = optionValue;
    box.appendChild(option);
  }
  box.value = value;
  wrapper.appendChild(box);
  return [wrapper, box];
}

function filterForm(state, facets) {
  const form = el('form');
  form.id = 'filters';
  const searchLabel = el('label', 'Search ');
  const search = el('input');
  search.id = 'search';
  search.type = 'search';
  search.placeholder = 'signature, message, version, field value';
  search.value = state.q;
  searchLabel.appendChild(search);
  const [versionLabel, version] = select('filter-version', 'Version',
    [['', 'all']].concat(facets.versions.slice().sort((a, b) => compareVersions(b.version, a.version))
      .map(v => [v.version, (v.version || '(none)') + ' (' + number(v.count) + ')'])), state.version);
  const [typeLabel, errorType] = select('filter-error-type', 'Error type',
    [['', 'all']].concat(facets.error_types.map(t => [t.error_type, (t.error_type || '(none)') + ' (' + number(t.count) + ')'])),
    state.error_type);
  const [stateLabel, groupState] = select('filter-state', 'State',
    [['open', 'open'], ['regression', 'regressions'], ['resolved', 'resolved'], ['ignored', 'ignored'], ['all', 'all']],
    state.state);
  const [sortLabel, sort] = select('sort', 'Sort by', [['count', 'count'], ['last_seen', 'last seen']], state.sort);
  const go = el('button', 'Search');
  go.type = 'submit';
  form.append(searchLabel, go, versionLabel, typeLabel, stateLabel, sortLabel);

  const apply = () => {
    location.hash = listHash(Object.assign({}, state, {
      q: search.value.trim(), version: version.value, error_type: errorType.value, state: groupState.value,
      sort: sort.value, offset: 0
    }));
  };
  form.addEventListener('submit', event => {
    event.preventDefault();
    apply();
  });
  for (const box of [version, errorType, groupState, sort]) box.addEventListener('change', apply);
  return form;
}

// The top pager's parts carry ids; the bottom one repeats it without them.
function pager(state, data, withIds) {
  const nav = el('nav', null, 'pager');
  const shown = data.groups.length;
  const from = shown ? data.offset + 1 : 0;
  const info = el('span', shown
    ? number(from) + '–' + number(data.offset + shown) + ' of ' + number(data.matching_groups)
    : 'no group matches' + (data.matching_groups ? ' on this page' : ''));
  if (withIds) info.id = 'page-info';
  const pages = Math.max(1, Math.ceil(data.matching_groups / state.limit));
  const page = Math.floor(data.offset / state.limit) + 1;
  const pageText = el('span', 'page ' + number(page) + ' of ' + number(pages), 'muted');
  const step = (id, text, offset, enabled) => {
    const a = link(listHash(Object.assign({}, state, { offset })), text);
    if (withIds) a.id = id;
    if (!enabled) {
      a.removeAttribute('href');
      a.setAttribute('aria-disabled', 'true');
      a.className = 'disabled';
    }
    return a;
  };
  nav.append(
    step('first', '« first', 0, data.offset > 0),
    step('prev', '‹ prev', Math.max(0, data.offset - state.limit), data.offset > 0),
    info, pageText,
    step('next', 'next ›', data.offset + state.limit, data.offset + shown < data.matching_groups),
    step('last', 'last »', (pages - 1) * state.limit, data.offset + shown < data.matching_groups));
  return nav;
}

function groupCell(group) {
  const cell = el('div');
  cell.appendChild(link('#/groups/' + group.id, titleText(group)));
  if (group.example) cell.appendChild(el('div', group.example, 'example'));
  return cell;
}

async function showGroups(hash, mine) {
  const state = listState(hash);
  const [data, facets, daily, health, healthDaily] = await load(mine, [groupsQuery(state), '/api/facets',
    '/api/daily?days=' + CHART_DAYS, '/api/health', '/api/health/daily?days=' + CHART_DAYS]);
  summary.textContent = number(data.total_reports) + ' reports in ' + number(data.total_groups) + ' groups';
  view.replaceChildren(chartSection('Reports per day, all groups', dailyChart(daily.days, 'chart-daily', chartWidth(1))));
  const healthSection = releaseHealth(health, healthDaily);  // health.js
  if (healthSection) view.prepend(healthSection);
  view.appendChild(filterForm(state, facets));
  view.appendChild(pager(state, data, true));
  if (data.groups.length === 0) {
    view.appendChild(el('p', data.total_groups ? 'No group matches.' : 'No reports yet.', 'muted'));
    return 'groups';
  }
  const groups = table(
    [['Count', 'count'], ['Group and latest message', 'title'], ['Error type'], ['Versions'], ['Last seen', 'when'], ['State', 'state']],
    data.groups.map(g => [number(g.count), groupCell(g), g.error_type, versionsText(g.versions), shortTime(g.last_seen),
                          stateBadge(g)]));
  groups.id = 'groups';
  Array.from(groups.tBodies[0].rows).forEach((row, i) => {
    row.dataset.group = data.groups[i].id;
    row.dataset.state = data.groups[i].state;
  });
  view.appendChild(groups);
  view.appendChild(pager(state, data, false));
  return 'groups';
}

// ---- one group ----

function stateControls(group, facets) {
  const form = el('form');
  form.id = 'state-form';
  form.appendChild(el('span', 'State: ', 'label'));
  form.appendChild(stateBadge(group));
  const message = el('span', null, 'muted');
  message.id = 'state-message';
  const versions = new Set(facets.versions.map(v => v.version).concat(group.versions.map(v => v.version)));
  const known = Array.from(versions).filter(v => v !== '').sort(compareVersions);
  const input = el('input');
  input.id = 'resolve-version';
  input.setAttribute('list', 'known-versions');
  input.size = 10;
  input.value = group.state === 'resolved' && group.resolved_in ? group.resolved_in : (known[known.length - 1] || '');
  const list = el('datalist');
  list.id = 'known-versions';
  for (const version of known.slice().reverse()) {
    const option = el('option');
    option.value = version;
    list.appendChild(option);
  }
  const button = (id, text, body) => {
    const b = el('button', text);
    b.type = 'button';
    b.id = id;
    b.addEventListener('click', () => {
      const request = body();
      if (!request) return;
      form.querySelectorAll('button').forEach(other => { other.disabled = true; });
      message.textContent = 'saving…';
      post('/api/groups/' + group.id + '/state', request).then(() => route()).catch(error => {
        message.textContent = String(error.message || error);
        message.className = 'error';
        form.querySelectorAll('button').forEach(other => { other.disabled = false; });
      });
    });
    return b;
  };
  const open = button('state-open', 'Open', () => ({ state: 'open' }));
  const resolved = button('state-resolved', 'Resolved in version', () => {
    const version = input.value.trim();
    if (version === '') {
      message.textContent = 'name the version that has the fix';
      return null;
    }
    return { state: 'resolved', version };
  });
  const ignored = button('state-ignored', 'Ignored', () => ({ state: 'ignored' }));
  open.disabled = group.state === 'open';
  ignored.disabled = group.state === 'ignored';
  form.append(open, resolved, input, list, ignored, message);
  form.addEventListener('submit', event => {
    event.preventDefault();
    resolved.click();
  });
  return form;
}

async function showGroup(id, mine) {
  const groupPath = '/api/groups/' + id + '?limit=' + REPORTS_PAGE;
  const dailyPath = '/api/daily?days=' + CHART_DAYS + '&group=' + id;
  const [data, facets, daily] = await Promise.all([groupPath, '/api/facets', dailyPath].map(path => api(path).catch(e => e)));
  // A group that a regrouping emptied: its reports and state went to another one.
  if (data && data.merged_into) {
    location.replace('#/groups/' + data.merged_into);
    throw new Stale('merged');
  }
  for (const answer of [data, facets, daily]) if (answer instanceof Error) throw answer;
  if (mine !== routeNumber) throw new Stale('moved on');
  const g = data.group;
  view.replaceChildren(el('p', null), el('h2', titleText(g), 'title'));
  view.firstChild.appendChild(link('#/', '← all groups'));
  view.dataset.group = g.id;
  view.appendChild(stateControls(g, facets));
  const example = el('pre', g.example || '');
  example.id = 'example';
  view.appendChild(definitionList({
    'latest message': example, 'error type': g.error_type, 'signature': g.signature, 'count': number(g.count),
    'archives stored': number(g.stored), 'first seen': shortTime(g.first_seen) + ' UTC',
    'last seen': shortTime(g.last_seen) + ' UTC',
    'versions': versionsText(g.versions)
  }));
  const charts = el('div', null, 'charts');
  charts.appendChild(chartSection('Reports per day', dailyChart(daily.days, 'chart-daily', chartWidth(0.6))));
  charts.appendChild(chartSection('Reports per version', versionChart(g.versions, 'chart-versions', chartWidth(0.4))));
  view.appendChild(charts);
  view.appendChild(el('h2', 'Reports'));
  const reports = reportsTable(data.reports);
  reports.id = 'reports';
  view.appendChild(reports);
  if (data.reports.length === REPORTS_PAGE) view.appendChild(olderReports(g.id, reports, data.reports));
  return 'group';
}

function reportRows(reports) {
  return reports.map(r => [link('#/reports/' + r.id, '#' + r.id), shortTime(r.received) + ' UTC', r.file_name, r.size,
                           archiveText(r), r.version, r.remote_address]);
}

function reportsTable(reports) {
  return table([['Report'], ['Received'], ['File'], ['Size', 'count'], ['Archive'], ['Version'], ['From']],
               reportRows(reports));
}

// Reports come newest first, a page at a time; the button fetches the page before the last shown.
function olderReports(groupId, reportsTableNode, shown) {
  const p = el('p');
  const more = el('button', 'Older reports');
  more.type = 'button';
  more.id = 'older-reports';
  let oldest = shown[shown.length - 1].id;
  // The body's state says loading meanwhile, as a route does.
  more.addEventListener('click', () => {
    more.disabled = true;
    document.body.dataset.state = 'loading';
    api('/api/groups/' + groupId + '?limit=' + REPORTS_PAGE + '&before=' + oldest).then(page => {
      const extra = reportsTable(page.reports);
      for (const row of Array.from(extra.tBodies[0].rows)) reportsTableNode.tBodies[0].appendChild(row);
      if (page.reports.length < REPORTS_PAGE) more.replaceWith(el('span', 'no older reports', 'muted'));
      else {
        oldest = page.reports[page.reports.length - 1].id;
        more.disabled = false;
      }
      document.body.dataset.state = 'ready';
    }).catch(error => {
      showError(error);
      document.body.dataset.state = 'error';
    });
  });
  p.appendChild(more);
  return p;
}

// A pruned archive was removed by the group cap or the disk budget; a missing one went
// by other hands.
function archiveText(r) {
  if (r.pruned) return 'pruned (' + r.archive_status + ')';
  return r.missing ? 'file missing' : r.archive_status;
}

async function download(url, name) {
  const response = await fetch(url, { headers: headers() });
  if (!response.ok) throw new Error('download failed: ' + response.status);
  const blob = await response.blob();
  const a = document.createElement('a');
  a.href = URL.createObjectURL(blob);
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(a.href), 10000);
}

// ---- one report ----

// A frame as people read it: function and file:line when the symbols resolved it, else
// module+offset; inlined calls first, each on its own line.
function frameCells(frame, index) {
  const functions = el('div');
  const places = el('div');
  if (frame.source.length === 0) {
    functions.appendChild(el('span', (frame.module || '?') + '+' + frame.offset, 'unresolved'));
  }
  frame.source.forEach((s, i) => {
    const inlined = i < frame.source.length - 1 ? 'inlined' : null;
    functions.appendChild(el('div', s.function || '?', inlined ? 'function inlined' : 'function'));
    places.appendChild(el('div', s.file ? s.file + ':' + s.line : '', inlined));
  });
  return [index, frame.module, functions, places, frame.address, frame.trust + (frame.system ? ', system' : '')];
}

function framesTable(frames) {
  const t = table([['#', 'num'], ['module'], ['function'], ['file:line', 'place'], ['address'], ['found by']],
                  frames.map(frameCells));
  Array.from(t.tBodies[0].rows).forEach((row, i) => {
    if (frames[i].system) row.className = 'system';
  });
  return t;
}

function showCrash(crash) {
  view.appendChild(el('h2', 'Native crash'));
  if (crash.pending) {
    const note = el('p', 'The minidump is not analysed yet: reload in a moment.');
    note.id = 'analysis-pending';
    view.appendChild(note);
    return;
  }
  const facts = {
    'exception': crash.code_name + ' (' + crash.code + ')', 'address': crash.address, 'thread': crash.thread,
    'system': crash.os + ', ' + crash.cpu, 'symbols': crash.symbolicated ? 'resolved' : 'not uploaded yet'
  };
  if (crash.out_of_address_space) facts['cause'] = 'out of address space: the largest free block was too small';
  if (crash.budget_reached) facts['analysis'] = 'stopped at its work budget: not every thread is walked';
  if (crash.warnings.length) facts['reader warnings'] = crash.warnings.join('; ');
  const exception = definitionList(facts);
  exception.id = 'exception';
  view.appendChild(exception);
  const crashed = crash.threads.filter(t => t.crashed);
  const others = crash.threads.filter(t => !t.crashed);
  for (const thread of crashed) {
    view.appendChild(el('h3', 'Crashed thread ' + thread.id));
    const frames = framesTable(thread.frames);
    frames.id = 'crash-stack';
    view.appendChild(frames);
  }
  if (others.length) {
    const details = el('details');
    details.id = 'other-threads';
    details.appendChild(el('summary', 'Other threads (' + others.length + ')'));
    for (const thread of others) {
      details.appendChild(el('h3', 'Thread ' + thread.id));
      details.appendChild(framesTable(thread.frames));
    }
    view.appendChild(details);
  }
  view.appendChild(el('h3', 'Modules'));
  const modules = table([['name'], ['base'], ['size', 'num'], ['version'], ['debug id'], ['code id']],
    crash.modules.map(m => [m.name, m.base, m.size, m.version, m.debug_id, m.code_id || '']));
  modules.id = 'modules';
  view.appendChild(modules);
}

function bytesText(n) {
  if (typeof n !== 'number') return String(n);
  const mib = n / 1048576;
  return number(n) + ' bytes' + (mib >= 1 ? ' (' + mib.toFixed(1) + ' MiB)' : '');
}

function showAddressSpace(space) {
  view.appendChild(el('h2', 'Address space'));
  const names = [['committed', 'committed'], ['reserved', 'reserved'], ['free', 'free'],
                 ['largest_free', 'largest free block'], ['free_blocks_1mib', 'free blocks of 1 MiB and more']];
  const facts = {};
  for (const [key, label] of names) {
    if (key in space) facts[label] = key === 'free_blocks_1mib' ? String(space[key]) : bytesText(space[key]);
  }
  const list = definitionList(facts);
  list.id = 'address-space';
  view.appendChild(list);
}

function showBreadcrumbs(crumbs) {
  view.appendChild(el('h2', 'Breadcrumbs (' + crumbs.length + ', oldest first)'));
  const t = table([['time (ms)', 'num'], ['category'], ['message', 'place']],
                  crumbs.map(c => [c.time, c.category, c.message]));
  t.id = 'breadcrumbs';
  view.appendChild(t);
}

function showAttachments(attachments, missing) {
  view.appendChild(el('h2', 'Attachments'));
  const box = el('div');
  box.id = 'attachments';
  for (const a of attachments) {
    const heading = el('h3', a.name + ' — ' + bytesText(a.size) + ' ');
    const save = link(a.url, 'download');
    save.addEventListener('click', event => {
      event.preventDefault();
      download(a.url, a.name).catch(showError);
    });
    heading.appendChild(save);
    box.appendChild(heading);
    if (a.text === null) box.appendChild(el('p', 'not shown: it could not be read here', 'muted'));
    else {
      if (a.text_cut) box.appendChild(el('p', 'only its end is shown:', 'muted'));
      box.appendChild(el('pre', a.text, 'attachment'));
    }
  }
  for (const m of missing) box.appendChild(el('p', 'attachment ' + m.slot + ' missing at the crash: ' + m.path, 'missing'));
  view.appendChild(box);
}

async function showReport(id, mine) {
  const [r] = await load(mine, ['/api/reports/' + id]);
  view.replaceChildren(el('p', null), el('h2', 'Report #' + r.id + ' — ' + r.file_name));
  view.firstChild.appendChild(link('#/groups/' + r.group_id, '← its group'));
  const facts = {
    'received': r.received, 'from': r.remote_address, 'uploaded as': r.uploaded_name, 'size': r.size + ' bytes',
    'MD5': r.md5, 'archive': archiveText(r) + (r.damage ? ': ' + r.damage : ''), 'entries': r.entries.join(', '),
    'error type': r.error_type, 'version': r.version
  };
  view.appendChild(definitionList(facts));
  if (r.archive_url) {
    const p = el('p');
    const a = link(r.archive_url, 'Download the archive');
    a.id = 'download';
    a.addEventListener('click', event => {
      event.preventDefault();
      download(r.archive_url, r.file_name).catch(showError);
    });
    p.appendChild(a);
    view.appendChild(p);
  }
  if (r.crash) showCrash(r.crash);
  if (r.address_space) showAddressSpace(r.address_space);
  if (r.breadcrumbs && r.breadcrumbs.length) showBreadcrumbs(r.breadcrumbs);
  if ((r.attachments && r.attachments.length) || (r.missing_attachments && r.missing_attachments.length)) {
    showAttachments(r.attachments || [], r.missing_attachments || []);
  }
  if (r.suppressed) {
    const held = el('p', r.suppressed + ' more reports of this machine were held back before this one', 'muted');
    held.id = 'suppressed';
    view.appendChild(held);
  }
  if (!r.crash) {
    view.appendChild(el('h2', 'Script text (first lines)'));
    const script = el('pre', r.script);
    script.id = 'script';
    view.appendChild(script);
  }
  view.appendChild(el('h2', 'Form fields'));
  view.appendChild(definitionList(r.fields));
  view.appendChild(el('h2', 'Device'));
  view.appendChild(definitionList(r.device));
  return 'report';
}

// The modules that crashes ran through without a debug file, most crashes first: what a
// studio still has to upload.
async function showMissingSymbols(mine) {
  const [missing] = await load(mine, ['/api/symbols/missing']);
  view.replaceChildren(el('h2', 'Symbols still owed'));
  if (missing.modules.length === 0) {
    view.appendChild(el('p', 'Every module that crashes ran through has its debug file.', 'muted'));
    return 'symbols';
  }
  view.appendChild(el('p', 'Upload these with wcrash symbols upload; their frames then name functions.', 'muted'));
  const modules = table(
    [['Module'], ['Debug id'], ['Code id'], ['Debug file'], ['Crashes', 'num'], ['Groups', 'num']],
    missing.modules.map(m => [m.name, m.debug_id, m.code_id, m.debug_file, number(m.crashes), number(m.groups)]));
  modules.id = 'missing-symbols';
  view.appendChild(modules);
  return 'symbols';
}

function showError(error) {
  view.replaceChildren(el('p', String(error.message || error), 'error'));
}

// A later route wins: answers that arrive after the hash moved on are dropped.
let routeNumber = 0;
class Stale extends Error {}

async function load(mine, paths) {
  const answers = await Promise.all(paths.map(api));
  if (mine !== routeNumber) throw new Stale('moved on');
  return answers;
}

async function route() {
  const mine = ++routeNumber;
  document.body.dataset.state = 'loading';
  const hash = location.hash || '#/';
  let match;
  try {
    let shown;
    delete view.dataset.group;
    if ((match = /^#\/groups\/(\d+)$/.exec(hash))) shown = await showGroup(match[1], mine);
    else if ((match = /^#\/reports\/(\d+)$/.exec(hash))) shown = await showReport(match[1], mine);
    else if (hash === '#/symbols') shown = await showMissingSymbols(mine);
    else shown = await showGroups(hash, mine);
    tokenForm.hidden = true;
    document.body.dataset.view = shown;
    document.body.dataset.state = 'ready';
  } catch (error) {
    if (mine !== routeNumber || error instanceof Stale) return;
    if (error instanceof Unauthorized) {
      tokenForm.hidden = false;
      view.replaceChildren(el('p', 'This collector needs a view token.', 'muted'));
      document.body.dataset.state = 'token';
    } else {
      showError(error);
      document.body.dataset.state = 'error';
    }
  }
}

tokenForm.addEventListener('submit', event => {
  event.preventDefault();
  sessionStorage.setItem('wcrash-view-token', tokenInput.value);
  tokenInput.value = '';
  route();
});
window.addEventListener('hashchange', route);
route();
