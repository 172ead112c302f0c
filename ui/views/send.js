// The send view: the queue, the code bar, the transfer card and the text
// dialog, and the send session behind them.

import { invoke, noop, onEvent } from '../lib/bridge.js';
import { $, h, icon, remote, renderInto } from '../lib/dom.js';
import {
  errorText, formatBytes, formatDuration, formatShortCode, formatSpeed, list, num, percent, shownText, str,
} from '../lib/format.js';
import { activelyUploading, fileByIndex, listedFiles, resetSendSession, state } from '../lib/state.js';
import { progressBar, routeBadge, showToast, spokenCodeText } from '../lib/widgets.js';
import { closeLayer, openLayer, switchTab } from './shell.js';

const DEBOUNCE_MS = 350;
const LIST_LIMIT = 300;
// The most UTF-16 units the text box holds after a paste. Laying a text out
// in the box holds the page for about a second per 64 Ki units of short
// lines; a paste that would make the box longer goes to the queue through
// the shell instead, as Ctrl+V outside the box does.
const BOX_LIMIT = 65536;

// Start requests are numbered so that only the newest one's answer counts;
// answers arrive in any order.
let sendStartSeq = 0;

// ---------------------------------------------------------------- queue

function addEntries(entries) {
  if (!Array.isArray(entries) || entries.length === 0) return;
  if (activelyUploading()) {
    showToast('当前正在传输中，请等待完成或停止后再修改队列');
    return;
  }
  const queue = state.send.queue;
  // Paths compare exactly: names that differ only in letter case are
  // different files.
  const seen = new Set(queue.map(function (e) { return String(e.path); }));
  let added = 0;
  for (const e of entries) {
    if (!e || typeof e !== 'object' || typeof e.path !== 'string') continue;
    if (seen.has(e.path)) continue;
    seen.add(e.path);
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
  const a = document.activeElement;
  const focused = !!a && a.dataset && a.dataset.removeId === id;
  state.send.queue.splice(i, 1);
  queueChanged();
  // The focus goes on to the row that took this one's place.
  if (focused) {
    const buttons = $('send-body').querySelectorAll('[data-remove-id]');
    const next = buttons[Math.min(i, buttons.length - 1)] || firstTile();
    if (next) next.focus();
  }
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
  renderSendView();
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
  renderSendView();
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
  renderSendView();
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
  renderSendView();
});

onEvent('sendProgress', function (ev) {
  if (!isMySend(ev)) return;
  const s = state.send;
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
  renderSendView();
});

onEvent('sendBurned', function (ev) {
  if (!isMySend(ev)) return;
  state.send.shortCode = null;
  state.send.shortState = 'burned';
  renderSendView();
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

function firstTile() {
  return document.querySelector('#send-body .tile:not(:disabled)');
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

function queueCard() {
  const queue = state.send.queue;
  if (queue.length === 0) {
    return h('div', { class: 'drop-hint', key: 'hint' },
      h('span', { class: 'drop-hint-icon' }, icon('upload')),
      h('div', null, '将文件或文件夹拖放到此窗口，或按', h('kbd', null, 'Ctrl+V'), '粘贴剪贴板内容'));
  }
  let files = 0;
  let bytes = 0;
  for (const e of queue) {
    files += typeof e.fileCount === 'number' ? e.fileCount : 1;
    bytes += num(e.size);
  }
  const rows = queue.map(function (e, i) {
    const kind = e.isDir ? 'folder' : str(e.kind);
    const meta = kind === 'folder'
      ? '文件夹 · ' + num(e.fileCount) + ' 个文件 · ' + formatBytes(num(e.size))
      : formatBytes(num(e.size));
    const nameId = 'queue-name-' + i;
    return h('div', { class: 'queue-row', key: String(e.path), role: 'listitem' },
      h('span', { class: 'kind-tag kind-' + (KIND_TAGS[kind] ? kind : 'file'), 'aria-hidden': 'true' }, KIND_TAGS[kind] || '件'),
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', id: nameId, title: shownText(e.path) }, remote(e.name)),
        h('div', { class: 'row-meta' }, meta)),
      h('button', {
        type: 'button', class: 'icon-btn', title: '移除', 'aria-label': '移除 ' + shownText(e.name),
        'data-remove-id': str(e.id),
      }, h('span', { 'aria-hidden': 'true' }, '✕')));
  });
  return h('div', { class: 'card queue-card', key: 'queue' },
    h('div', { class: 'card-head' },
      h('div', { class: 'card-title', id: 'queue-title', role: 'heading', 'aria-level': '2' }, '待发送列表'),
      h('div', { class: 'card-sub' }, files + ' 个文件 · ' + formatBytes(bytes)),
      h('button', { type: 'button', class: 'btn ghost small', onclick: clearQueue }, '清空')),
    h('div', { class: 'queue-list', role: 'list', 'aria-labelledby': 'queue-title' }, rows));
}

// Where the focus goes when the element that had it is gone.
function sendLanding() {
  return $('send-title') || document.querySelector('#send-codebar .codebar.ready') || firstTile();
}

export function renderSendView() {
  const body = $('send-body');
  if (!body) return;
  const s = state.send;
  const up = activelyUploading();
  const tiles = h('div', { class: 'tiles', key: 'tiles' },
    tile('file', '文件', function () { pickAndAdd('pickFiles'); }, up),
    tile('folder', '文件夹', function () { pickAndAdd('pickFolder'); }, up),
    tile('clipboard', '剪贴板', stageClipboard, up),
    tile('text', '文本', openTextModal, up));
  const parts = up
    ? [tiles, transferCard()]
    : [tiles, queueCard(),
      h('div', { id: 'send-codebar', class: 'codebar-slot', key: 'codebar', hidden: s.queue.length === 0 },
        s.queue.length ? codeBar() : null)];
  renderInto(body, parts, sendLanding);
}

function copyOnKey(e) {
  if (e.key === 'Enter' || e.key === ' ') {
    e.preventDefault();
    if (!e.repeat) copyCode();
  }
}

function codeBar() {
  const s = state.send;
  const updating = s.autoPending || s.phase === 'indexing' || (s.phase === 'idle' && !s.ended);
  if (updating) {
    let text = '正在生成 8 位取件码…';
    let bar = null;
    if (s.phase === 'indexing' && s.indexTotalFiles > 0) {
      text = '正在索引文件 (' + s.indexDoneFiles + '/' + s.indexTotalFiles + ')…';
    }
    if (s.phase === 'indexing' && s.indexTotalBytes > 0) {
      bar = progressBar('thin', percent(s.indexDoneBytes, s.indexTotalBytes), 'send-index-text');
    }
    return h('div', { class: 'codebar updating', key: 'updating' },
      h('div', { class: 'codebar-line' }, h('span', { class: 'spinner', 'aria-hidden': 'true' }), h('span', { id: 'send-index-text' }, text)),
      bar);
  }
  if (s.phase === 'active' && s.shortState === 'ready' && s.shortCode) {
    const hint = s.refreshInSecs > 0
      ? formatDuration(s.refreshInSecs) + ' 后自动刷新 · 点击复制'
      : '点击卡片复制取件码';
    // A button; its name reads the code digit by digit. Enter and Space copy.
    return h('div', {
      class: 'codebar ready', key: 'ready', role: 'button', tabindex: '0', onclick: copyCode, onkeydown: copyOnKey,
    },
    h('div', { class: 'codebar-text' },
      h('div', { class: 'codebar-title' }, '取件码'),
      h('div', { class: 'codebar-hint' }, hint)),
    h('div', { class: 'code-digits', 'aria-hidden': 'true' }, formatShortCode(s.shortCode)),
    spokenCodeText('', s.shortCode),
    h('span', { class: 'codebar-copy' }, icon('copy')));
  }
  if (s.phase === 'error') {
    return h('div', { class: 'codebar failed', key: 'failed' },
      h('span', { class: 'codebar-icon' }, icon('alert')),
      h('div', { class: 'codebar-msg', role: 'alert' }, s.error ? remote(s.error) : '生成取件码失败'),
      h('button', { type: 'button', class: 'btn', onclick: function () { scheduleAutoSend(true); } }, '重试'));
  }
  const text = s.shortState === 'burned' ? '短码多次输错已作废' : (s.shortError || '取件码暂不可用');
  return h('div', { class: 'codebar unavailable', key: 'unavailable' },
    h('span', { class: 'codebar-icon' }, icon('alert')),
    h('div', { class: 'codebar-msg', role: 'alert' }, text),
    h('button', { type: 'button', class: 'btn', onclick: retryCode }, '重试'));
}

function fileBadge(f, allDone, nameId) {
  if (allDone || f.status === 'done') return h('span', { class: 'badge success' }, '已完成');
  if (f.status === 'active') {
    const pct = percent(f.doneBytes, f.size);
    return h('span', { class: 'file-progress' },
      progressBar('mini', pct, nameId, null, 'span'),
      h('span', { class: 'badge primary', 'aria-hidden': 'true' }, pct + '%'));
  }
  return h('span', { class: 'badge muted' }, '等待');
}

function transferCard() {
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
    const nameId = 'send-file-' + f.index;
    return h('div', { class: 'file-row', key: f.index, role: 'listitem' },
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', id: nameId, title: shownText(f.name) }, remote(f.name)),
        h('div', { class: 'row-meta' }, formatBytes(f.size))),
      fileBadge(f, done, nameId));
  });
  // Stop and continue are different buttons: a press meant for one never
  // lands on the other when the send finishes.
  const button = done
    ? h('button', { type: 'button', class: 'btn primary', key: 'continue', onclick: continueWithNewFiles }, '继续发送新文件')
    : h('button', { type: 'button', class: 'btn danger', key: 'stop', onclick: stopSending }, '停止发送');
  return h('div', { class: 'card transfer-card' + (done ? ' is-done' : '') + (files.length ? '' : ' no-list'), key: 'transfer' },
    h('div', { class: 'transfer-head' },
      h('span', { class: 'transfer-icon' }, icon(done ? 'check' : 'send')),
      h('div', { class: 'transfer-titles' },
        h('div', { class: 'transfer-title', id: 'send-title', role: 'heading', 'aria-level': '2', tabindex: '-1' }, done ? '发送完成' : '正在发送'),
        h('div', { class: 'transfer-sub' }, s.activePeerHost ? ['接收方：', remote(s.activePeerHost)] : '接收方已连接')),
      routeBadge(s.routeKind, s.routeLabel)),
    progressBar(done ? 'success' : '', pct, 'send-title', left),
    h('div', { class: 'transfer-stats' }, h('span', null, left), h('span', null, right)),
    h('div', { class: s.notice ? 'notice' : null, role: 'status', hidden: !s.notice }, s.notice ? remote(s.notice) : null),
    files.length ? h('div', { class: 'file-list', role: 'list', 'aria-labelledby': 'send-title', tabindex: '0' }, files) : null,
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
  $('text-modal-note').textContent = '';
  openLayer($('text-modal'), input, closeTextModal);
}

function closeTextModal() {
  closeLayer($('text-modal'));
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

// Whether the last mouse button up was the middle one: that pastes the
// primary selection, while its paste event shows the clipboard.
let middleUp = false;

// How many units a paste may add to the box: what the paste replaces goes.
function boxRoom(input) {
  return BOX_LIMIT - input.value.length + Math.abs(input.selectionEnd - input.selectionStart);
}

// A large paste goes to the queue as a staged text of its own; the dialog
// says what was added, or why not.
function stagePaste(request) {
  const note = $('text-modal-note');
  note.textContent = '正在把粘贴的文本加入发送队列…';
  request.then(function (data) {
    const e = data && data.entry;
    if (!e) return;
    const uploading = activelyUploading();
    addEntries([e]);
    note.textContent = uploading ? ''
      : '粘贴的文本较长，已作为 ' + str(e.name) + '（' + formatBytes(num(e.size)) + '）加入发送队列';
  }, function (err) {
    note.textContent = '粘贴的文本未能加入发送队列：' + (errorText(err) || '操作失败');
  });
}

// A middle click's paste, once the web view has let it go: the shell reads
// the primary selection, so that a large one is never laid out in the page.
// A short one goes in where the click put the caret, as a paste would.
function pastePrimary(box) {
  invoke('readClipboardText', { selection: 'primary' }).then(function (data) {
    const text = data && typeof data.text === 'string' ? data.text : '';
    if (!text) return;
    if (text.length > boxRoom(box)) {
      stagePaste(invoke('stageText', { text: text }));
    } else if (document.activeElement === box) {
      document.execCommand('insertText', false, text);
    } else {
      box.setRangeText(text, box.selectionStart, box.selectionEnd, 'end');
    }
  }, noop);
}

// The clipboard's text is read here for its length only: a large one never
// reaches the box, the shell stages the clipboard itself.
function onBoxPaste(e) {
  if (middleUp) {
    middleUp = false;
    e.preventDefault();
    pastePrimary(e.target);
    return;
  }
  if (!e.clipboardData) return;
  if (e.clipboardData.getData('text/plain').length <= boxRoom(e.target)) return;
  e.preventDefault();
  stagePaste(invoke('stageClipboard'));
}

// A paste the paste event let through is judged again by what it pastes.
function onBoxBeforeInput(e) {
  if (e.inputType !== 'insertFromPaste') return;
  const text = typeof e.data === 'string' ? e.data : e.dataTransfer ? e.dataTransfer.getData('text/plain') : '';
  if (text.length <= boxRoom(e.target)) return;
  e.preventDefault();
  stagePaste(invoke('stageText', { text: text }));
}

export function bindSend() {
  $('text-modal-x').addEventListener('click', closeTextModal);
  $('text-modal-cancel').addEventListener('click', closeTextModal);
  $('text-modal-add').addEventListener('click', addTextFromModal);
  const box = $('text-modal-input');
  box.addEventListener('paste', onBoxPaste);
  box.addEventListener('beforeinput', onBoxBeforeInput);
  // The release may be anywhere: the paste goes to the focused box.
  document.addEventListener('mouseup', function (e) { middleUp = e.button === 1; }, true);
  box.addEventListener('keydown', function () { middleUp = false; });

  document.addEventListener('keydown', function (e) {
    if ((e.ctrlKey || e.metaKey) && !e.altKey && (e.key === 'v' || e.key === 'V' || e.code === 'KeyV')) {
      if (state.activeTab !== 'send' || !state.online || activelyUploading() || textModalOpen()) return;
      const a = document.activeElement;
      if (a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA')) return;
      e.preventDefault();
      stageClipboard();
    }
  });
}
