// The send view: the queue, the code bar, the transfer card and the text
// dialog, and the send session behind them.

import { invoke, noop, onEvent } from '../lib/bridge.js';
import { $, h, icon, remote } from '../lib/dom.js';
import {
  errorText, formatBytes, formatDuration, formatShortCode, formatSpeed, list, num, percent, shownText, str,
} from '../lib/format.js';
import { activelyUploading, fileByIndex, listedFiles, resetSendSession, state } from '../lib/state.js';
import { routeBadge, showToast } from '../lib/widgets.js';
import { switchTab } from './shell.js';

const DEBOUNCE_MS = 350;
const LIST_LIMIT = 300;

// Start requests are numbered so that only the newest one's answer counts;
// answers arrive in any order.
let sendStartSeq = 0;

// ---------------------------------------------------------------- queue

export function addEntries(entries) {
  if (!Array.isArray(entries) || entries.length === 0) return;
  if (activelyUploading()) {
    showToast('当前正在传输中，请等待完成或停止后再修改队列');
    return;
  }
  const queue = state.send.queue;
  const seen = new Set(queue.map(function (e) { return String(e.path).toLowerCase(); }));
  let added = 0;
  for (const e of entries) {
    if (!e || typeof e !== 'object' || typeof e.path !== 'string') continue;
    const key = e.path.toLowerCase();
    if (seen.has(key)) continue;
    seen.add(key);
    queue.push(e);
    added++;
  }
  if (added > 0) {
    if (state.activeTab !== 'send') switchTab('send');
    scheduleAutoSend(false);
    renderSendView();
  } else {
    showToast('所选项目已在待发送列表中');
  }
}

function queueChanged() {
  if (state.send.queue.length === 0) stopWaitingSend();
  else scheduleAutoSend(false);
  renderSendView();
}

export function removeEntry(id) {
  if (activelyUploading()) return;
  const i = state.send.queue.findIndex(function (e) { return e.id === id; });
  if (i < 0) return;
  state.send.queue.splice(i, 1);
  queueChanged();
}

function clearQueue() {
  if (activelyUploading()) return;
  state.send.queue = [];
  queueChanged();
}

// ---------------------------------------------------------------- session

export function scheduleAutoSend(immediate) {
  const s = state.send;
  clearTimeout(s.debounceTimer);
  s.debounceTimer = null;
  if (s.queue.length === 0 || !state.online) {
    s.autoPending = false;
    renderSendView();
    return;
  }
  s.autoPending = true;
  s.error = '';
  renderCodeBar();
  s.debounceTimer = setTimeout(fireAutoSend, immediate ? 0 : DEBOUNCE_MS);
}

function fireAutoSend() {
  const s = state.send;
  s.debounceTimer = null;
  if (s.queue.length === 0 || !state.online || activelyUploading()) {
    s.autoPending = false;
    renderSendView();
    return;
  }
  const paths = s.queue.map(function (e) { return e.path; });
  resetSendSession();
  s.phase = 'indexing';
  renderCodeBar();
  const seq = ++sendStartSeq;
  invoke('startSend', { paths: paths }).then(function (data) {
    const id = data && data.sessionId;
    if (seq !== sendStartSeq || s.phase !== 'indexing') {
      // The page moved on before this answer came: don't leave the share running.
      if (id) invoke('stopSend', { sessionId: id }).catch(noop);
      return;
    }
    s.sessionId = id || 0;
    s.autoPending = false;
    renderSendView();
  }, function (err) {
    if (seq !== sendStartSeq) return;
    s.autoPending = false;
    s.phase = 'error';
    s.error = errorText(err) || '无法生成取件码';
    renderSendView();
  });
}

// Queue emptied or finished card closed.
function stopWaitingSend() {
  const s = state.send;
  clearTimeout(s.debounceTimer);
  s.debounceTimer = null;
  s.autoPending = false;
  sendStartSeq++;
  const sid = s.sessionId;
  s.sessionId = 0;
  resetSendSession();
  if (sid) invoke('stopSend', { sessionId: sid }).catch(noop);
  invoke('warmupPair').catch(noop);
}

function stopSending() {
  const s = state.send;
  sendStartSeq++;
  const sid = s.sessionId;
  s.sessionId = 0;
  resetSendSession();
  invoke('stopSend', { sessionId: sid }).catch(noop);
  if (s.queue.length > 0) scheduleAutoSend(false);
  renderSendView();
}

function continueWithNewFiles() {
  state.send.queue = [];
  stopWaitingSend();
  renderSendView();
}

function copyCode() {
  const code = state.send.shortCode;
  if (!code) return;
  invoke('copyText', { text: code }).then(function () {
    showToast('已复制取件码 ' + formatShortCode(code));
  }, function () {
    showToast('复制失败');
  });
}

function retryCode() {
  const s = state.send;
  if (s.sessionId) {
    invoke('refreshSendCode', { sessionId: s.sessionId }).catch(function () {
      scheduleAutoSend(true);
    });
  } else {
    scheduleAutoSend(true);
  }
}

// ---------------------------------------------------------------- events

function copyCodeFields(s, ev) {
  s.shortCode = ev.shortCode == null ? null : String(ev.shortCode);
  s.shortState = str(ev.shortState);
  s.shortError = str(ev.shortError);
  s.refreshInSecs = ev.refreshInSecs;
}

function isMySend(ev) {
  return state.send.sessionId !== 0 && ev.sessionId === state.send.sessionId;
}

onEvent('sendIndexing', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
  s.phase = 'indexing';
  s.indexDoneFiles = num(ev.doneFiles);
  s.indexTotalFiles = num(ev.totalFiles);
  s.indexDoneBytes = num(ev.doneBytes);
  s.indexTotalBytes = num(ev.totalBytes);
  renderCodeBar();
});

onEvent('sendReady', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
  s.phase = 'active';
  s.fileCount = num(ev.fileCount);
  s.totalBytes = num(ev.totalBytes);
  copyCodeFields(s, ev);
  s.filesTotal = s.fileCount;
  s.files = listedFiles(ev.files);
  renderSendView();
});

onEvent('sendCodesUpdated', function (ev) {
  if (!isMySend(ev)) return;
  copyCodeFields(state.send, ev);
  if (!activelyUploading()) renderCodeBar();
});

onEvent('sendProgress', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
  const before = activelyUploading();
  s.sentBytes = num(ev.sentBytes);
  s.totalBytes = num(ev.totalBytes);
  s.speedBps = num(ev.speedBps);
  s.etaSecs = typeof ev.etaSecs === 'number' ? ev.etaSecs : null;
  s.peerCount = num(ev.peerCount);
  s.completedCount = num(ev.completedCount);
  s.activePeerHost = str(ev.activePeerHost);
  s.routeKind = str(ev.routeKind);
  s.routeLabel = str(ev.routeLabel);
  s.refreshInSecs = ev.refreshInSecs;
  s.wasUsed = ev.wasUsed === true;
  s.filesDone = num(ev.filesDone);
  if (num(ev.filesTotal) > 0) s.filesTotal = ev.filesTotal;
  for (const index of list(ev.newlyDone)) {
    const f = fileByIndex(s.files, index);
    if (f) { f.status = 'done'; f.doneBytes = f.size; }
  }
  for (const a of list(ev.activeFiles)) {
    const f = a && fileByIndex(s.files, a.index);
    if (f && f.status !== 'done') { f.status = 'active'; f.doneBytes = num(a.doneBytes); }
  }
  if (before || activelyUploading()) renderSendView();
  else renderCodeBar();
});

onEvent('sendBurned', function (ev) {
  if (!isMySend(ev)) return;
  state.send.shortCode = null;
  state.send.shortState = 'burned';
  renderCodeBar();
});

onEvent('sendNotice', function (ev) {
  if (!isMySend(ev)) return;
  state.send.notice = str(ev.text);
  if (activelyUploading()) renderSendView();
  else showToast(shownText(state.send.notice));
});

onEvent('sendReleased', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
  s.phase = 'done';
  s.sentBytes = s.totalBytes;
  for (const f of s.files) { f.status = 'done'; f.doneBytes = f.size; }
  renderSendView();
});

onEvent('sendStopped', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
  if (s.phase === 'done') return;
  s.phase = 'idle';
  // The share is gone (for example expired); offer a retry instead of a
  // spinner waiting for a code that will never come.
  s.sessionId = 0;
  s.shortCode = null;
  s.shortState = 'unavailable';
  s.ended = true;
  renderSendView();
});

onEvent('sendError', function (ev) {
  if (!isMySend(ev)) return;
  state.send.phase = 'error';
  state.send.error = str(ev.error);
  renderSendView();
});

onEvent('filesDropped', function (ev) {
  addEntries(ev.entries);
});

// ---------------------------------------------------------------- view

const KIND_TAGS = { folder: '夹', image: '图', text: '文' };

function tile(iconName, label, onclick, disabled) {
  return h('button', { type: 'button', class: 'tile', disabled: disabled, onclick: onclick },
    h('span', { class: 'tile-icon' }, icon(iconName)),
    h('span', { class: 'tile-label' }, label));
}

function pickAndAdd(cmd) {
  invoke(cmd).then(function (data) {
    addEntries(data && data.entries);
  }, function (err) {
    showToast(errorText(err));
  });
}

function stageClipboard() {
  invoke('stageClipboard').then(function (data) {
    if (data && data.entry) addEntries([data.entry]);
  }, function (err) {
    showToast(errorText(err) || '剪贴板为空');
  });
}

function buildQueueCard() {
  const queue = state.send.queue;
  if (queue.length === 0) {
    return h('div', { class: 'drop-hint' },
      h('span', { class: 'drop-hint-icon' }, icon('upload')),
      h('div', null, '将文件或文件夹拖放到此窗口，或按', h('kbd', null, 'Ctrl+V'), '粘贴剪贴板内容'));
  }
  let files = 0;
  let bytes = 0;
  for (const e of queue) {
    files += typeof e.fileCount === 'number' ? e.fileCount : 1;
    bytes += num(e.size);
  }
  const rows = queue.map(function (e) {
    const kind = e.isDir ? 'folder' : str(e.kind);
    const meta = kind === 'folder'
      ? '文件夹 · ' + num(e.fileCount) + ' 个文件 · ' + formatBytes(num(e.size))
      : formatBytes(num(e.size));
    return h('div', { class: 'queue-row' },
      h('span', { class: 'kind-tag kind-' + (KIND_TAGS[kind] ? kind : 'file') }, KIND_TAGS[kind] || '件'),
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', title: shownText(e.path) }, remote(e.name)),
        h('div', { class: 'row-meta' }, meta)),
      h('button', { type: 'button', class: 'icon-btn', title: '移除', dataset: { removeId: str(e.id) } }, '✕'));
  });
  return h('div', { class: 'card queue-card' },
    h('div', { class: 'card-head' },
      h('div', { class: 'card-title' }, '待发送列表'),
      h('div', { class: 'card-sub' }, files + ' 个文件 · ' + formatBytes(bytes)),
      h('button', { type: 'button', class: 'btn ghost small', onclick: clearQueue }, '清空')),
    h('div', { class: 'queue-list' }, rows));
}

export function renderSendView() {
  const body = $('send-body');
  if (!body) return;
  const up = activelyUploading();
  const tiles = h('div', { class: 'tiles' },
    tile('file', '文件', function () { pickAndAdd('pickFiles'); }, up),
    tile('folder', '文件夹', function () { pickAndAdd('pickFolder'); }, up),
    tile('clipboard', '剪贴板', stageClipboard, up),
    tile('text', '文本', openTextModal, up));
  if (up) {
    body.replaceChildren(tiles, buildTransferCard());
  } else {
    body.replaceChildren(tiles, buildQueueCard(), h('div', { id: 'send-codebar', class: 'codebar-slot' }));
    renderCodeBar();
  }
}

function buildCodeBar() {
  const s = state.send;
  const updating = s.autoPending || s.phase === 'indexing' || (s.phase === 'idle' && !s.ended);
  if (updating) {
    let text = '正在生成 8 位取件码…';
    let bar = null;
    if (s.phase === 'indexing' && s.indexTotalFiles > 0) {
      text = '正在索引文件 (' + s.indexDoneFiles + '/' + s.indexTotalFiles + ')…';
    }
    if (s.phase === 'indexing' && s.indexTotalBytes > 0) {
      bar = h('div', { class: 'progress thin' },
        h('div', { class: 'progress-fill', width: percent(s.indexDoneBytes, s.indexTotalBytes) + '%' }));
    }
    return h('div', { class: 'codebar updating' },
      h('div', { class: 'codebar-line' }, h('span', { class: 'spinner' }), h('span', null, text)),
      bar);
  }
  if (s.phase === 'active' && s.shortState === 'ready' && s.shortCode) {
    const hint = s.refreshInSecs > 0
      ? formatDuration(s.refreshInSecs) + ' 后自动刷新 · 点击复制'
      : '点击卡片复制取件码';
    return h('div', { class: 'codebar ready', role: 'button', tabindex: '0', onclick: copyCode,
      onkeydown: function (e) { if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); copyCode(); } } },
    h('div', { class: 'codebar-text' },
      h('div', { class: 'codebar-title' }, '取件码'),
      h('div', { class: 'codebar-hint' }, hint)),
    h('div', { class: 'code-digits' }, formatShortCode(s.shortCode)),
    h('span', { class: 'codebar-copy' }, icon('copy')));
  }
  if (s.phase === 'error') {
    return h('div', { class: 'codebar failed' },
      h('span', { class: 'codebar-icon' }, icon('alert')),
      h('div', { class: 'codebar-msg' }, s.error ? remote(s.error) : '生成取件码失败'),
      h('button', { type: 'button', class: 'btn', onclick: function () { scheduleAutoSend(true); } }, '重试'));
  }
  const text = s.shortState === 'burned' ? '短码多次输错已作废' : (s.shortError || '取件码暂不可用');
  return h('div', { class: 'codebar unavailable' },
    h('span', { class: 'codebar-icon' }, icon('alert')),
    h('div', { class: 'codebar-msg' }, text),
    h('button', { type: 'button', class: 'btn', onclick: retryCode }, '重试'));
}

function renderCodeBar() {
  const slot = $('send-codebar');
  if (!slot) return;
  if (state.send.queue.length === 0) {
    slot.replaceChildren();
    slot.hidden = true;
    return;
  }
  slot.hidden = false;
  slot.replaceChildren(buildCodeBar());
}

function fileBadge(f, allDone) {
  if (allDone || f.status === 'done') return h('span', { class: 'badge success' }, '已完成');
  if (f.status === 'active') {
    const pct = percent(f.doneBytes, f.size);
    return h('span', { class: 'file-progress' },
      h('span', { class: 'progress mini' }, h('span', { class: 'progress-fill', width: pct + '%' })),
      h('span', { class: 'badge primary' }, pct + '%'));
  }
  return h('span', { class: 'badge muted' }, '等待');
}

function buildTransferCard() {
  const s = state.send;
  const done = s.phase === 'done';
  const pct = done ? 100 : percent(s.sentBytes, s.totalBytes);
  const left = done
    ? '共发送 ' + (s.filesTotal || s.fileCount) + ' 个文件 · ' + formatBytes(s.totalBytes)
    : formatBytes(s.sentBytes) + ' / ' + formatBytes(s.totalBytes) + ' (' + pct + '%)';
  const right = done
    ? '传输已完成'
    : formatSpeed(s.speedBps) + (s.etaSecs != null ? ' · 剩余 ' + formatDuration(s.etaSecs) : '');
  const files = s.files.slice(0, LIST_LIMIT).map(function (f) {
    return h('div', { class: 'file-row' },
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', title: shownText(f.name) }, remote(f.name)),
        h('div', { class: 'row-meta' }, formatBytes(f.size))),
      fileBadge(f, done));
  });
  const button = done
    ? h('button', { type: 'button', class: 'btn primary', onclick: continueWithNewFiles }, '继续发送新文件')
    : h('button', { type: 'button', class: 'btn danger', onclick: stopSending }, '停止发送');
  return h('div', { class: 'card transfer-card' + (done ? ' is-done' : '') + (files.length ? '' : ' no-list') },
    h('div', { class: 'transfer-head' },
      h('span', { class: 'transfer-icon' }, icon(done ? 'check' : 'send')),
      h('div', { class: 'transfer-titles' },
        h('div', { class: 'transfer-title' }, done ? '发送完成' : '正在发送'),
        h('div', { class: 'transfer-sub' }, s.activePeerHost ? ['接收方：', remote(s.activePeerHost)] : '接收方已连接')),
      routeBadge(s.routeKind, s.routeLabel)),
    h('div', { class: 'progress' + (done ? ' success' : '') }, h('div', { class: 'progress-fill', width: pct + '%' })),
    h('div', { class: 'transfer-stats' }, h('span', null, left), h('span', null, right)),
    s.notice ? h('div', { class: 'notice' }, remote(s.notice)) : null,
    files.length ? h('div', { class: 'file-list' }, files) : null,
    h('div', { class: 'card-foot' }, button));
}

// ---------------------------------------------------------------- text dialog

function textModalOpen() {
  const m = $('text-modal');
  return !!m && !m.hidden;
}

function openTextModal() {
  if (activelyUploading()) return;
  const input = $('text-modal-input');
  input.value = '';
  $('text-modal').hidden = false;
  input.focus();
}

function closeTextModal() {
  $('text-modal').hidden = true;
}

function addTextFromModal() {
  const text = $('text-modal-input').value;
  if (text.trim() === '') {
    showToast('请输入文本内容');
    return;
  }
  invoke('stageText', { text: text }).then(function (data) {
    closeTextModal();
    if (data && data.entry) addEntries([data.entry]);
  }, function (err) {
    showToast(errorText(err));
  });
}

export function bindSend() {
  $('text-modal-x').addEventListener('click', closeTextModal);
  $('text-modal-cancel').addEventListener('click', closeTextModal);
  $('text-modal-add').addEventListener('click', addTextFromModal);

  document.addEventListener('keydown', function (e) {
    if (e.key === 'Escape' && textModalOpen()) {
      closeTextModal();
      return;
    }
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V' || e.code === 'KeyV')) {
      if (state.activeTab !== 'send' || !state.online || activelyUploading() || textModalOpen()) return;
      const a = document.activeElement;
      if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA')) return;
      e.preventDefault();
      stageClipboard();
    }
  });
}
