// The collector's web view. Every text that comes from a report is put in the page with
// textContent, never as markup.
'use strict';

const view = document.getElementById('view');
const summary = document.getElementById('summary');
const tokenForm = document.getElementById('token-form');
const tokenInput = document.getElementById('token-input');

function el(tag, text, className) {
  const node = document.createElement(tag);
  if (text !== undefined && text !== null) node.textContent = String(text);
  if (className) node.className = className;
  return node;
}

function link(href, text) {
  const a = el('a', text);
  a.href = href;
  return a;
}

function headers() {
  const token = sessionStorage.getItem('wcrash-view-token');
  return token ? { Authorization: 'Bearer ' + token } : {};
}

class Unauthorized extends Error {}

async function api(path) {
  const response = await fetch(path, { headers: headers(), cache: 'no-store' });
  if (response.status === 401) throw new Unauthorized('view token needed');
  if (!response.ok) throw new Error(path + ': ' + response.status + ' ' + (await response.text()).trim());
  return response.json();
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

function definitionList(object) {
  const dl = el('dl');
  const keys = Object.keys(object);
  if (keys.length === 0) return el('p', 'none', 'muted');
  for (const key of keys) {
    dl.appendChild(el('dt', key));
    dl.appendChild(el('dd', object[key]));
  }
  return dl;
}

async function showGroups() {
  const data = await api('/api/groups');
  summary.textContent = data.total_reports + ' reports in ' + data.total_groups + ' groups';
  view.replaceChildren(el('h2', 'Groups by count'));
  if (data.groups.length === 0) {
    view.appendChild(el('p', 'No reports yet.', 'muted'));
    return 'groups';
  }
  view.appendChild(table(
    [['Count', 'count'], ['Stored', 'count'], ['Error type'], ['First line', 'title'], ['First seen'], ['Last seen'], ['Versions']],
    data.groups.map(g => [g.count, g.stored, g.error_type, link('#/groups/' + g.id, titleText(g)),
                          g.first_seen, g.last_seen, versionsText(g.versions)])));
  view.querySelector('table').id = 'groups';
  return 'groups';
}

async function showGroup(id) {
  const data = await api('/api/groups/' + id);
  const g = data.group;
  view.replaceChildren(el('p', null), el('h2', titleText(g), 'title'));
  view.firstChild.appendChild(link('#/', '← all groups'));
  view.appendChild(definitionList({
    'error type': g.error_type, 'signature': g.signature, 'count': g.count, 'archives stored': g.stored,
    'first seen': g.first_seen, 'last seen': g.last_seen, 'versions': versionsText(g.versions)
  }));
  view.appendChild(el('h2', 'Reports'));
  view.appendChild(table(
    [['Report'], ['Received'], ['File'], ['Size', 'count'], ['Archive'], ['Version'], ['From']],
    data.reports.map(r => [link('#/reports/' + r.id, '#' + r.id), r.received, r.file_name, r.size,
                           archiveText(r), r.version, r.remote_address])));
  return 'group';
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

// A frame as people read it: function and file:line when the symbols resolved it, else
// module+offset; inlined calls first, each on its own line.
function frameCells(frame, index) {
  const where = el('div');
  if (frame.source.length === 0) where.appendChild(el('span', (frame.module || '?') + '+' + frame.offset, 'unresolved'));
  frame.source.forEach((s, i) => {
    const line = el('div', null, i < frame.source.length - 1 ? 'inlined' : null);
    line.appendChild(el('span', s.function || '?', 'function'));
    if (s.file) line.appendChild(el('span', ' ' + s.file + ':' + s.line, 'muted'));
    where.appendChild(line);
  });
  return [index, frame.module, where, frame.address, frame.trust + (frame.system ? ', system' : '')];
}

function framesTable(frames) {
  return table([['#', 'num'], ['module'], ['function, file:line'], ['address'], ['found by']],
    frames.map(frameCells));
}

function showCrash(crash) {
  view.appendChild(el('h2', 'Native crash'));
  const facts = {
    'exception': crash.code_name + ' (' + crash.code + ')', 'address': crash.address, 'thread': crash.thread,
    'system': crash.os + ', ' + crash.cpu, 'symbols': crash.symbolicated ? 'resolved' : 'not uploaded yet'
  };
  if (crash.warnings.length) facts['reader warnings'] = crash.warnings.join('; ');
  view.appendChild(definitionList(facts));
  crash.threads.forEach(thread => {
    view.appendChild(el('h3', (thread.crashed ? 'Crashed thread ' : 'Thread ') + thread.id));
    const frames = framesTable(thread.frames);
    if (thread.crashed) frames.id = 'crash-stack';
    view.appendChild(frames);
  });
  view.appendChild(el('h3', 'Modules'));
  const modules = table([['name'], ['base'], ['size', 'num'], ['version'], ['debug id']],
    crash.modules.map(m => [m.name, m.base, m.size, m.version, m.debug_id]));
  modules.id = 'modules';
  view.appendChild(modules);
}

async function showReport(id) {
  const r = await api('/api/reports/' + id);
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
  else {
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

function showError(error) {
  view.replaceChildren(el('p', String(error.message || error), 'error'));
}

async function route() {
  document.body.dataset.state = 'loading';
  const hash = location.hash || '#/';
  let match;
  try {
    let shown;
    if ((match = /^#\/groups\/(\d+)$/.exec(hash))) shown = await showGroup(match[1]);
    else if ((match = /^#\/reports\/(\d+)$/.exec(hash))) shown = await showReport(match[1]);
    else shown = await showGroups();
    tokenForm.hidden = true;
    document.body.dataset.view = shown;
    document.body.dataset.state = 'ready';
  } catch (error) {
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
