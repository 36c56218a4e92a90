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

// An answer other than 2xx: its status and the collector's own text (a search's 400 names the
// term it could not read), which the page shows as it is.
class ApiError extends Error {
  constructor(path, status, text) {
    super(path + ': ' + status + ' ' + text);
    this.status = status;
    this.text = text;
  }
}

const RETRIES = 6;          // a 429 is asked again this many times before it is shown
const MAX_WAIT_MS = 30000;  // and never waited on longer than this at a time

// Retry-After in seconds or as an HTTP date; a missing or odd one waits a second.
function retryAfterMs(value) {
  if (value && /^\d+$/.test(value.trim())) return Math.min(MAX_WAIT_MS, parseInt(value, 10) * 1000);
  const when = Date.parse(value || '');
  if (!Number.isNaN(when)) return Math.min(MAX_WAIT_MS, Math.max(0, when - Date.now()));
  return 1000;
}

const sleep = ms => new Promise(done => setTimeout(done, ms));

// A read limited by the collector waits as long as it says, then asks again, instead of
// leaving the page blank; the body says so meanwhile (data-waiting).
async function fetchRetrying(path, options) {
  for (let attempt = 0; ; ++attempt) {
    const response = await fetch(path, options);
    if (response.status !== 429 || attempt >= RETRIES) return response;
    const wait = retryAfterMs(response.headers.get('Retry-After'));
    document.body.dataset.waiting = String(wait);
    await sleep(wait);
    delete document.body.dataset.waiting;
  }
}

async function answerOf(path, response) {
  if (response.status === 401) throw new Unauthorized('view token needed');
  if (!response.ok) throw new ApiError(path, response.status, (await response.text()).trim());
  return response.json();
}

async function api(path) {
  return answerOf(path, await fetchRetrying(path, { headers: headers(), cache: 'no-store' }));
}

// A change of the team's facts (notes, owner, link) goes with the token given for changes
// (the upload token or an admin one) when the collector asked for one; a state change with
// the view token, as reads do.
async function post(path, body, teamChange) {
  const changeToken = teamChange ? sessionStorage.getItem('wcrash-change-token') : null;
  const response = await fetchRetrying(path, {
    method: 'POST', cache: 'no-store', body: JSON.stringify(body),
    headers: Object.assign({ 'Content-Type': 'application/json' },
                           changeToken ? { Authorization: 'Bearer ' + changeToken } : headers())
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

// Version strings in the order people number them: 1.9 before 1.10. One collator for all:
// localeCompare with options makes one per call, which a list of rows of versions feels.
const versionCollator = new Intl.Collator('en', { numeric: true });
function compareVersions(a, b) {
  return versionCollator.compare(a, b);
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

const LIST_DEFAULTS = { q: '', version: '', new_in: '', error_type: '', state: 'open', sort: 'count', offset: 0, limit: PAGE_SIZE };
const SORTS = [['count', 'count'], ['last_seen', 'last seen'], ['first_seen', 'first seen']];
const WEEK_MS = 7 * 86400000;
const VERSIONS_NAMED = 3;  // the newest versions a row names; the bar holds them all

// "#/" alone is the list as the day asks for it: what is new in the newest version while that
// version is less than a week old, else every open group.
function automaticList(hash) {
  return hash === '' || hash === '#' || hash === '#/';
}

function listState(hash) {
  const query = hash.indexOf('?') >= 0 ? hash.slice(hash.indexOf('?') + 1) : '';
  const params = new URLSearchParams(query);
  const state = Object.assign({}, LIST_DEFAULTS);
  for (const key of Object.keys(LIST_DEFAULTS)) if (params.has(key)) state[key] = params.get(key);
  state.offset = Math.max(0, parseInt(state.offset, 10) || 0);
  state.limit = Math.min(1000, Math.max(1, parseInt(state.limit, 10) || PAGE_SIZE));
  if (!SORTS.some(([value]) => value === state.sort)) state.sort = 'count';
  if (!['open', 'regression', 'resolved', 'ignored', 'all'].includes(state.state)) state.state = 'open';
  return state;
}

// The list's hash holds only what differs from the defaults; the plain full list is
// "#/?all", since "#/" alone may open on the newest version.
function listHash(state) {
  const params = new URLSearchParams();
  for (const key of Object.keys(LIST_DEFAULTS)) {
    if (String(state[key]) !== String(LIST_DEFAULTS[key])) params.set(key, state[key]);
  }
  const query = params.toString();
  return '#/?' + (query || 'all');
}

// The filter as /api/groups, /api/daily and the CSV export all take it.
function filterParams(state) {
  const params = new URLSearchParams();
  if (state.q) params.set('q', state.q);
  if (state.new_in) params.set('new_in', state.new_in);
  else if (state.version) params.set('version', state.version);
  if (state.error_type) params.set('error_type', state.error_type);
  params.set('state', state.state);
  return params;
}

function groupsQuery(state) {
  const params = filterParams(state);
  params.set('limit', state.limit);
  params.set('offset', state.offset);
  if (state.sort !== 'count') params.set('sort', state.sort);
  return '/api/groups?' + params.toString();
}

function dailyQuery(state) {
  const params = filterParams(state);
  params.set('days', CHART_DAYS);
  return '/api/daily?' + params.toString();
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

function newestFirst(versions) {
  return versions.slice().sort((a, b) => compareVersions(b.version, a.version));
}

function filterForm(state, facets) {
  const form = el('form');
  form.id = 'filters';
  const searchLabel = el('label', 'Search ');
  const search = el('input');
  search.id = 'search';
  search.type = 'search';
  search.placeholder = 'words "a phrase" -word version:1.2 type:LUA_ERROR is:new owner:ann has:link gpu_model:…';
  search.title = 'press ? for the search terms';
  search.value = state.q;
  searchLabel.appendChild(search);
  const versions = newestFirst(facets.versions).filter(v => v.version !== '');
  const [versionLabel, version] = select('filter-version', 'Version',
    [['', 'all']].concat(newestFirst(facets.versions).map(v => [v.version, (v.version || '(none)') + ' (' + number(v.count) + ')'])),
    state.version);
  const [newInLabel, newIn] = select('filter-new-in', 'New in',
    [['', 'any version']].concat(versions.map(v => [v.version, v.version])), state.new_in);
  const [typeLabel, errorType] = select('filter-error-type', 'Error type',
    [['', 'all']].concat(facets.error_types.map(t => [t.error_type, (t.error_type || '(none)') + ' (' + number(t.count) + ')'])),
    state.error_type);
  const [stateLabel, groupState] = select('filter-state', 'State',
    [['open', 'open'], ['regression', 'regressions'], ['resolved', 'resolved'], ['ignored', 'ignored'], ['all', 'all']],
    state.state);
  const [sortLabel, sort] = select('sort', 'Sort by', SORTS, state.sort);
  const go = el('button', 'Search');
  go.type = 'submit';
  form.append(searchLabel, go, versionLabel, newInLabel, typeLabel, stateLabel, sortLabel);

  const apply = changed => {
    const next = Object.assign({}, state, {
      q: search.value.trim(), version: version.value, new_in: newIn.value, error_type: errorType.value,
      state: groupState.value, sort: sort.value, offset: 0
    });
    // One version at a time: choosing one drops the other.
    if (changed === version) next.new_in = '';
    if (changed === newIn) next.version = '';
    location.hash = listHash(next);
  };
  form.addEventListener('submit', event => {
    event.preventDefault();
    apply(search);
  });
  for (const box of [version, newIn, errorType, groupState, sort]) box.addEventListener('change', () => apply(box));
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

// A bar's length as a share of its track, through the CSS object model (the page's policy
// refuses style attributes in markup, not this).
function barFill(className, fraction) {
  const fill = el('span', null, className);
  fill.style.width = (Math.max(0, Math.min(1, fraction)) * 100).toFixed(2) + '%';
  return fill;
}

// A row's versions in one line whatever their number: a bar of every version's share, oldest
// left, and the newest few named; the full list is the cell's tooltip.
function versionsCell(versions) {
  const cell = el('div', null, 'versions');
  const sorted = newestFirst(versions);
  const total = sorted.reduce((sum, v) => sum + v.count, 0) || 1;
  const track = el('span', null, 'version-bar');
  sorted.slice().reverse().forEach((v, i) => {
    const part = barFill('part part-' + (i % 2), v.count / total);
    part.dataset.version = v.version;
    track.appendChild(part);
  });
  if (sorted.length) track.lastChild.classList.add('newest');
  const named = sorted.slice(0, VERSIONS_NAMED).map(v => (v.version || '(none)') + ' (' + number(v.count) + ')');
  const names = el('span', named.join(', ') + (sorted.length > VERSIONS_NAMED ? ' +' + (sorted.length - VERSIONS_NAMED) : ''), 'version-names');
  cell.append(track, names);
  cell.title = versionsText(newestFirst(versions));
  cell.dataset.versions = versionsText(versions);
  return cell;
}

function firstSeenCell(group) {
  const cell = el('div', shortTime(group.first_seen));
  if (group.first_version) cell.appendChild(el('div', 'in ' + group.first_version, 'muted'));
  return cell;
}

function optionalNumber(n) {
  return typeof n === 'number' ? number(n) : '';
}

function exportLink(id, url, name, text) {
  const a = link(url, text);
  a.id = id;
  a.addEventListener('click', event => {
    event.preventDefault();
    download(url, name).catch(showError);
  });
  return a;
}

// A version chosen (a filter or "new in") adds its own count and users before the totals.
function groupsTable(groups, inVersion) {
  const columns = [];
  const cells = [];
  if (inVersion) {
    columns.push(['In ' + inVersion, 'count in-version'], ['Users in ' + inVersion, 'count users']);
    cells.push(g => optionalNumber(g.count_in_version), g => optionalNumber(g.users_in_version));
  }
  // The all-time users only without a version: beside a version's own they would crowd the row.
  columns.push(['Count', 'count']);
  cells.push(g => number(g.count));
  if (!inVersion) {
    columns.push(['Users', 'count users']);
    cells.push(g => optionalNumber(g.users));
  }
  columns.push(['Group and latest message', 'title'], ['Error type'], ['Versions', 'versions'], ['First seen', 'when'],
               ['Last seen', 'when'], ['State', 'state']);
  cells.push(groupCell, g => g.error_type, g => versionsCell(g.versions), firstSeenCell, g => shortTime(g.last_seen),
             stateBadge);
  const t = table(columns, groups.map(g => cells.map(cell => cell(g))));
  t.id = 'groups';
  t.classList.add('selectable');
  Array.from(t.tBodies[0].rows).forEach((row, i) => {
    row.dataset.group = groups[i].id;
    row.dataset.state = groups[i].state;
  });
  return t;
}

function listHeading(state) {
  if (state.new_in) return 'Reports per day of the groups new in ' + state.new_in;
  const parts = [];
  if (state.version) parts.push('version ' + state.version);
  if (state.error_type) parts.push(state.error_type);
  if (state.q) parts.push('“' + state.q + '”');
  parts.push(state.state === 'all' ? 'every state' : state.state === 'regression' ? 'regressions' : state.state + ' groups');
  return 'Reports per day, ' + parts.join(', ');
}

// The newest version and whether it came out within the week.
function freshVersion(facets) {
  const newest = facets.newest_version;
  if (!newest || !newest.version) return null;
  const since = Date.now() - Date.parse(newest.first_seen);
  return since < WEEK_MS ? newest : null;  // a clock behind the collector's still counts it fresh
}

function newInBanner(state, facets, data) {
  const box = el('section', null, 'new-in');
  box.id = 'new-in';
  const facet = facets.versions.find(v => v.version === state.new_in);
  box.appendChild(el('h2', 'New in ' + state.new_in));
  const facts = [number(data.matching_groups) + (data.matching_groups === 1 ? ' new group' : ' new groups')];
  if (facet) {
    if (facet.first_seen) facts.push('first report ' + shortTime(facet.first_seen) + ' UTC');
    facts.push(number(facet.count) + ' reports in ' + state.new_in);
    if (typeof facet.users === 'number') facts.push(number(facet.users) + ' users');
  }
  const line = el('p', facts.join(' · ') + ' · ', 'muted');
  line.appendChild(link('#/?all', 'all groups'));
  line.lastChild.id = 'all-groups';
  box.appendChild(line);
  return box;
}

async function showGroups(hash, mine) {
  let facets = null;
  let state = listState(hash);
  if (automaticList(hash)) {
    [facets] = await load(mine, ['/api/facets']);
    const fresh = freshVersion(facets);
    if (fresh) state.new_in = fresh.version;
    // The address names what is shown, so that reload and back keep it.
    history.replaceState(null, '', listHash(state));
  }
  const answers = await Promise.all([groupsQuery(state), dailyQuery(state), '/api/health',
    '/api/health/daily?days=' + CHART_DAYS].concat(facets ? [] : ['/api/facets'])
    .map(path => api(path).catch(e => e)));
  if (mine !== routeNumber) throw new Stale('moved on');
  const [data, daily, health, healthDaily] = answers;
  facets = facets || answers[4];
  if (facets instanceof Error) throw facets;
  // A search the collector could not read: the form stays, with its words and why.
  if (data instanceof ApiError && data.status === 400) {
    view.replaceChildren(filterForm(state, facets));
    const why = el('p', data.text, 'error');
    why.id = 'search-error';
    view.appendChild(why);
    return 'groups';
  }
  if (data instanceof Error) throw data;
  summary.textContent = number(data.total_reports) + ' reports in ' + number(data.total_groups) + ' groups';
  view.replaceChildren();
  // Release health first (health.js), when the collector has sessions.
  const healthSection = health instanceof Error || healthDaily instanceof Error ? null : releaseHealth(health, healthDaily);
  if (healthSection) view.appendChild(healthSection);
  if (state.new_in) view.appendChild(newInBanner(state, facets, data));
  if (!(daily instanceof Error)) view.appendChild(chartSection(listHeading(state), dailyChart(daily.days, 'chart-daily', chartWidth(1))));
  view.appendChild(filterForm(state, facets));
  const top = pager(state, data, true);
  const csv = exportLink('export-groups', '/api/groups.csv?' + filterParams(state).toString(), 'groups.csv', 'CSV');
  csv.title = 'every group of this filter as CSV';
  top.appendChild(csv);
  view.appendChild(top);
  if (data.groups.length === 0) {
    view.appendChild(el('p', data.total_groups ? 'No group matches.' : 'No reports yet.', 'muted'));
    return 'groups';
  }
  view.appendChild(groupsTable(data.groups, state.new_in || state.version));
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

// The keys a breakdown is named by, as people read them.
const BREAKDOWN_NAMES = { version: 'Version', os_version: 'OS', gpu_model: 'GPU', cpu_model: 'CPU', total_mem: 'Memory' };
const BREAKDOWN_ALL = 50;  // "all values" asks for this many at most

// One bar per value, most first: the value, a bar of its share of the largest, its count.
function breakdownRows(values) {
  const list = el('ol', null, 'breakdown-values');
  const max = Math.max(1, ...values.map(v => v.count));
  for (const v of values) {
    const item = el('li');
    item.dataset.value = v.value;
    item.dataset.count = v.count;
    item.appendChild(el('span', v.value === '' ? '(none)' : v.value, 'breakdown-value'));
    const track = el('span', null, 'breakdown-track');
    track.appendChild(barFill('breakdown-fill', v.count / max));
    item.appendChild(track);
    item.appendChild(el('span', number(v.count), 'breakdown-count'));
    list.appendChild(item);
  }
  if (values.length === 0) list.appendChild(el('li', 'no values', 'muted'));
  return list;
}

function breakdownSection(groupId, key, values) {
  const section = el('section', null, 'breakdown');
  section.dataset.key = key;
  section.appendChild(el('h3', BREAKDOWN_NAMES[key] || key));
  let rows = breakdownRows(values);
  section.appendChild(rows);
  const more = el('button', 'all values', 'small');
  more.type = 'button';
  more.addEventListener('click', () => {
    more.disabled = true;
    document.body.dataset.state = 'loading';
    api('/api/groups/' + groupId + '/breakdown?key=' + encodeURIComponent(key)).then(answer => {
      const all = breakdownRows(answer.values.slice(0, BREAKDOWN_ALL));
      rows.replaceWith(all);
      rows = all;
      more.remove();
      document.body.dataset.state = 'ready';
    }).catch(error => {
      more.replaceWith(el('span', String(error.message || error), 'error'));
      document.body.dataset.state = 'ready';
    });
  });
  section.appendChild(more);
  return section;
}

function breakdownsBox(groupId, breakdowns) {
  const box = el('div', null, 'breakdowns');
  box.id = 'breakdowns';
  const keys = Object.keys(breakdowns);
  // The usual ones first, in the order people look; the configured fields after them.
  const order = Object.keys(BREAKDOWN_NAMES);
  keys.sort((a, b) => (order.indexOf(a) + 1 || 99) - (order.indexOf(b) + 1 || 99) || a.localeCompare(b));
  for (const key of keys) box.appendChild(breakdownSection(groupId, key, breakdowns[key]));
  return box;
}

// A link is an anchor only when it leads to a web page; any other text stays text.
function issueLinkNode(text) {
  let url = null;
  try {
    url = new URL(text);
  } catch (error) {
    url = null;
  }
  if (!url || (url.protocol !== 'http:' && url.protocol !== 'https:')) return el('span', text);
  const a = link(url.href, text);
  a.rel = 'noopener noreferrer';
  a.target = '_blank';
  return a;
}

// A small form that posts one value and shows the page again, or why not.
function saveForm(id, label, value, placeholder, send) {
  const form = el('form', null, 'save-form');
  form.id = id;
  const input = el('input');
  input.id = id + '-input';
  input.value = value || '';
  input.placeholder = placeholder;
  input.setAttribute('aria-label', label);
  const button = el('button', 'Save');
  button.type = 'submit';
  const message = el('span', null, 'muted');
  message.id = id + '-message';
  form.append(input, button, message);
  form.addEventListener('submit', event => {
    event.preventDefault();
    button.disabled = true;
    message.textContent = 'saving…';
    document.body.dataset.state = 'loading';
    send(input.value.trim()).then(() => route()).catch(error => {
      message.textContent = changeRefused(error);
      message.className = 'error';
      button.disabled = false;
      document.body.dataset.state = 'ready';
    });
  });
  return form;
}

// Why a change was refused; a missing or wrong token opens the form that takes one.
function changeRefused(error) {
  if (!(error instanceof Unauthorized)) return String(error.text || error.message || error);
  const form = document.getElementById('change-token-form');
  if (form) form.hidden = false;
  return 'this change needs the upload token or an admin token';
}

function changeTokenForm() {
  const form = el('form', null, 'save-form');
  form.id = 'change-token-form';
  form.hidden = true;
  const input = el('input');
  input.id = 'change-token';
  input.type = 'password';
  input.autocomplete = 'off';
  input.setAttribute('aria-label', 'upload or admin token');
  const button = el('button', 'Use for changes');
  button.type = 'submit';
  form.append(el('span', 'Token for changes ', 'label'), input, button);
  form.addEventListener('submit', event => {
    event.preventDefault();
    sessionStorage.setItem('wcrash-change-token', input.value);
    input.value = '';
    form.hidden = true;
  });
  return form;
}

function teamBox(group, facts) {
  const box = el('div', null, 'team');
  box.id = 'team';
  const owner = el('div', null, 'team-row');
  owner.appendChild(el('span', 'Owner ', 'label'));
  const ownerText = el('span', facts.owner || 'nobody', facts.owner ? 'owner' : 'owner muted');
  ownerText.id = 'owner';
  owner.appendChild(ownerText);
  owner.appendChild(saveForm('owner-form', 'owner', facts.owner, 'a name',
    text => post('/api/groups/' + group.id + '/owner', { owner: text }, true)));
  const issue = el('div', null, 'team-row');
  issue.appendChild(el('span', 'Issue ', 'label'));
  const linkText = facts.issue_link ? issueLinkNode(facts.issue_link) : el('span', 'none', 'muted');
  linkText.id = 'issue-link';
  issue.appendChild(linkText);
  issue.appendChild(saveForm('link-form', 'issue link', facts.issue_link, 'https://tracker/…',
    text => post('/api/groups/' + group.id + '/link', { link: text }, true)));
  box.append(owner, issue, changeTokenForm());
  return box;
}

function notesBox(group, notes) {
  const box = el('section', null, 'notes');
  box.id = 'notes';
  box.appendChild(el('h2', 'Notes (' + notes.length + ')'));
  const list = el('ol', null, 'note-list');
  for (const note of notes) {
    const item = el('li');
    item.dataset.note = note.id;
    const head = el('div', null, 'note-head');
    head.append(el('span', note.author || '?', 'note-author'), el('span', ' · ' + shortTime(note.time) + ' UTC', 'muted'));
    item.append(head, el('div', note.text, 'note-text'));
    list.appendChild(item);
  }
  box.appendChild(list);
  const form = el('form');
  form.id = 'note-form';
  const text = el('textarea');
  text.id = 'note-text';
  text.rows = 3;
  text.placeholder = 'what the team knows: a cause, a workaround, who looks at it';
  text.setAttribute('aria-label', 'new note');
  const button = el('button', 'Add note');
  button.type = 'submit';
  const message = el('span', null, 'muted');
  message.id = 'note-message';
  form.append(text, button, message);
  form.addEventListener('submit', event => {
    event.preventDefault();
    if (text.value.trim() === '') {
      message.textContent = 'a note needs some text';
      return;
    }
    button.disabled = true;
    message.textContent = 'saving…';
    document.body.dataset.state = 'loading';
    post('/api/groups/' + group.id + '/notes', { text: text.value }, true).then(() => route()).catch(error => {
      message.textContent = changeRefused(error);
      message.className = 'error';
      button.disabled = false;
      document.body.dataset.state = 'ready';
    });
  });
  box.appendChild(form);
  return box;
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
  // The team's facts and the breakdowns, wherever the answer puts them.
  const pick = key => (data[key] !== undefined ? data[key] : g[key]);
  view.replaceChildren(el('p', null), el('h2', titleText(g), 'title'));
  view.firstChild.appendChild(link('#/', '← groups'));
  view.dataset.group = g.id;
  view.appendChild(stateControls(g, facets));
  view.appendChild(teamBox(g, { owner: pick('owner'), issue_link: pick('issue_link') }));
  const example = el('pre', g.example || '');
  example.id = 'example';
  const facts = {
    'latest message': example, 'error type': g.error_type, 'signature': g.signature, 'count': number(g.count)
  };
  if (typeof g.users === 'number') facts['users'] = number(g.users);
  Object.assign(facts, {
    'archives stored': number(g.stored),
    'first seen': shortTime(g.first_seen) + ' UTC' + (g.first_version ? ' in ' + g.first_version : ''),
    'last seen': shortTime(g.last_seen) + ' UTC',
    'versions': versionsText(g.versions)
  });
  view.appendChild(definitionList(facts));
  const charts = el('div', null, 'charts');
  charts.appendChild(chartSection('Reports per day', dailyChart(daily.days, 'chart-daily', chartWidth(0.6))));
  charts.appendChild(chartSection('Reports per version', versionChart(g.versions, 'chart-versions', chartWidth(0.4))));
  view.appendChild(charts);
  const breakdowns = pick('breakdowns');
  if (breakdowns && Object.keys(breakdowns).length) {
    view.appendChild(el('h2', 'Where it happens'));
    view.appendChild(breakdownsBox(g.id, breakdowns));
  }
  view.appendChild(notesBox(g, pick('notes') || []));
  const heading = el('h2', 'Reports ');
  heading.appendChild(exportLink('export-reports', '/api/groups/' + g.id + '/reports.csv', 'group-' + g.id + '-reports.csv', 'CSV'));
  view.appendChild(heading);
  const reports = reportsTable(data.reports);
  reports.id = 'reports';
  reports.classList.add('selectable');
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
  const response = await fetchRetrying(url, { headers: headers() });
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

// The row the keys move, in the page's selectable table (the groups, a group's reports).
let selectedRow = -1;

function selectableRows() {
  const t = view.querySelector('table.selectable');
  return t ? Array.from(t.tBodies[0].rows) : [];
}

function selectRow(index) {
  const rows = selectableRows();
  if (rows.length === 0) return;
  selectedRow = Math.max(0, Math.min(rows.length - 1, index));
  rows.forEach((row, i) => {
    row.classList.toggle('selected', i === selectedRow);
    if (i === selectedRow) row.setAttribute('aria-selected', 'true');
    else row.removeAttribute('aria-selected');
  });
  rows[selectedRow].scrollIntoView({ block: 'nearest' });
}

const help = document.getElementById('help');

function typing(target) {
  return target instanceof HTMLElement && (target.isContentEditable || ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName));
}

document.addEventListener('keydown', event => {
  if (event.ctrlKey || event.metaKey || event.altKey) return;
  if (event.key === 'Escape') {
    if (!help.hidden) help.hidden = true;
    else if (typing(event.target)) event.target.blur();
    return;
  }
  if (typing(event.target)) return;
  // Enter on a focused link or button is that element's own.
  if (event.key === 'Enter' && event.target !== document.body && event.target !== document.documentElement) return;
  if (event.key === '?') help.hidden = !help.hidden;
  else if (!help.hidden) return;
  else if (event.key === 'j') selectRow(selectedRow + 1);
  else if (event.key === 'k') selectRow(selectedRow < 0 ? 0 : selectedRow - 1);
  else if (event.key === 'Enter' && selectedRow >= 0) {
    const target = (selectableRows()[selectedRow] || document).querySelector('a[href]');
    if (target) location.hash = target.getAttribute('href');
  } else if (event.key === '/') {
    const search = document.getElementById('search');
    if (search) search.focus();
  } else return;
  event.preventDefault();
});

document.getElementById('help-close').addEventListener('click', () => { help.hidden = true; });

// Each new page starts at its top with nothing selected; the same page shown again (after a
// save) keeps its place.
let shownHash = null;

function startPlace(hash) {
  if (hash === shownHash) {
    if (selectedRow >= 0) selectRow(selectedRow);
    return;
  }
  shownHash = hash;
  selectedRow = -1;
  if (document.activeElement instanceof HTMLElement && !view.contains(document.activeElement)) document.activeElement.blur();
  window.scrollTo(0, 0);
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
    startPlace(location.hash || '#/');
    document.body.dataset.state = 'ready';
  } catch (error) {
    if (mine !== routeNumber || error instanceof Stale) return;
    startPlace(location.hash || '#/');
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
