// The history view: the newest transfer records.

import { invoke, noop, onEvent } from '../lib/bridge.js';
import { $, h, icon, remote, renderInto } from '../lib/dom.js';
import { formatBytes, formatTime, list, num, shownText, str } from '../lib/format.js';
import { state } from '../lib/state.js';
import { showToast } from '../lib/widgets.js';

function row(rec, i) {
  const send = rec.direction === 'send';
  const nameId = 'history-name-' + i;
  const right = rec.saveDir
    ? h('button', { type: 'button', class: 'btn small', 'data-open-path': str(rec.saveDir), 'aria-describedby': nameId }, '打开目录')
    : h('span', { class: 'badge ' + (rec.status === 'partial' ? 'warn' : 'success') }, rec.status === 'partial' ? '部分完成' : '已完成');
  return h('div', { class: 'history-row', key: rec.id, role: 'listitem' },
    h('span', { class: 'dir-tag ' + (send ? 'send' : 'recv') }, send ? '发' : '收'),
    h('div', { class: 'row-main' },
      h('div', { class: 'row-name', id: nameId, title: shownText(rec.summary) }, remote(rec.summary)),
      h('div', { class: 'row-meta' }, num(rec.fileCount) + ' 个文件 · ' + formatBytes(num(rec.totalBytes)) + ' · ' + formatTime(rec.timestampMs))),
    right);
}

export function renderHistory() {
  const body = $('history-body');
  if (!body) return;
  const items = state.history;
  const content = items.length
    ? h('div', { class: 'card history-card', key: 'list', role: 'list', 'aria-labelledby': 'history-heading' }, items.map(row))
    : h('div', { class: 'empty', key: 'empty' }, h('span', { class: 'empty-icon' }, icon('history')), '暂无传输记录');
  // Cleared by its button in the heading, which stays.
  renderInto(body, content, function () { return $('history-clear'); });
}

function clearHistory() {
  invoke('clearHistory').then(function (data) {
    state.history = list(data && data.items);
    renderHistory();
    showToast('传输记录已清空');
  }, noop);
}

onEvent('historyUpdated', function (ev) {
  state.history = list(ev.items);
  renderHistory();
});

export function bindHistory() {
  $('history-clear').addEventListener('click', clearHistory);
}
