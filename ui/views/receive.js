// The receive view: the code field, the card of a running receive and the
// card of a finished one.

import { invoke, noop, onEvent, openPath } from '../lib/bridge.js';
import { $, h, icon, remote, remoteList, renderInto } from '../lib/dom.js';
import {
  codeDigitsOf, errorText, formatBytes, formatDuration, formatShortCode, formatSpeed, list, num, percent, shownText, str,
} from '../lib/format.js';
import { fileByIndex, freshRecv, listedFiles, state } from '../lib/state.js';
import { progressBar, routeBadge, showToast, spokenCodeText } from '../lib/widgets.js';
import { changeSaveDir } from './settings.js';
import { layerOpen, onTabShown } from './shell.js';

const LIST_LIMIT = 300;

let recvStartSeq = 0;

function focusCodeField() {
  const f = $('recv-code');
  if (f) f.focus();
}

onTabShown('recv', function () {
  if (state.recv.phase !== 'active' && state.recv.phase !== 'done') setTimeout(focusCodeField, 30);
});

function recvStartEnabled() {
  return state.recv.codeDigits.length === 8 && state.recv.phase !== 'active';
}

function setCodeInput(text) {
  const r = state.recv;
  r.codeDigits = codeDigitsOf(text);
  if (r.phase === 'error') {
    r.phase = 'idle';
    r.error = null;
  }
  renderRecv();
}

function pasteCode() {
  invoke('readClipboardText').then(function (data) {
    const digits = codeDigitsOf(data && data.text);
    // A paste that finds no code leaves a code the user already typed.
    if (digits.length === 8 || state.recv.codeDigits === '') setCodeInput(digits);
    showToast(digits.length === 8 ? '已粘贴 8 位取件码' : '剪贴板中未找到 8 位数字');
  }, function () {
    showToast('读取剪贴板失败');
  });
}

function startRecv() {
  const r = state.recv;
  if (r.codeDigits.length !== 8 || !state.online || r.phase === 'active') return;
  Object.assign(r, freshRecv('active'));
  r.sessionId = 0;
  renderRecv();
  const seq = ++recvStartSeq;
  const code = r.codeDigits;
  invoke('startRecv', { code: code, saveDir: state.config ? str(state.config.saveDir) : '' }).then(function (data) {
    const id = data && data.sessionId;
    if (seq !== recvStartSeq || r.phase !== 'active') {
      // Cancelled before the answer came: stop the receive it started.
      if (id) invoke('cancelRecv', { sessionId: id }).catch(noop);
      return;
    }
    r.sessionId = id || 0;
  }, function (err) {
    if (seq !== recvStartSeq) return;
    r.phase = 'error';
    r.error = errorText(err) || '启动接收失败';
    renderRecv();
  });
}

function cancelRecv() {
  const r = state.recv;
  recvStartSeq++;
  const sid = r.sessionId;
  r.sessionId = 0;
  r.phase = 'idle';
  if (sid) invoke('cancelRecv', { sessionId: sid }).catch(noop);
  renderRecv();
}

// Esc in the receive view cancels the running receive as 取消接收 does: the
// core's notice of a stalled receive tells the user to press it. Not while a
// dialog takes the key, nor inside a field, which has its own use for it.
function onEscape(e) {
  if (e.key !== 'Escape' || e.defaultPrevented || e.isComposing || e.ctrlKey || e.altKey || e.metaKey || e.shiftKey) return;
  if (state.activeTab !== 'recv' || state.recv.phase !== 'active' || layerOpen()) return;
  if (e.target instanceof Element && e.target.closest('input, textarea, select')) return;
  e.preventDefault();
  cancelRecv();
}

function continueRecv() {
  const r = state.recv;
  r.phase = 'idle';
  r.sessionId = 0;
  r.codeDigits = '';
  renderRecv();
  focusCodeField();
}

// ---------------------------------------------------------------- events

function isMyRecv(ev) {
  return state.recv.sessionId !== 0 && ev.sessionId === state.recv.sessionId;
}

onEvent('recvFileList', function (ev) {
  if (!isMyRecv(ev)) return;
  const r = state.recv;
  r.filesTotal = num(ev.totalFiles);
  r.totalBytes = num(ev.totalBytes);
  r.files = listedFiles(ev.files);
  renderRecv();
});

onEvent('recvProgress', function (ev) {
  if (!isMyRecv(ev)) return;
  const r = state.recv;
  r.stage = str(ev.stage);
  r.stageLabel = str(ev.stageLabel);
  r.routeKind = str(ev.routeKind);
  r.routeLabel = str(ev.routeLabel);
  r.doneBytes = num(ev.doneBytes);
  r.totalBytes = num(ev.totalBytes);
  r.speedBps = num(ev.speedBps);
  r.etaSecs = typeof ev.etaSecs === 'number' ? ev.etaSecs : null;
  r.filesDone = num(ev.filesDone);
  r.filesFailed = num(ev.filesFailed);
  if (num(ev.filesTotal) > 0) r.filesTotal = ev.filesTotal;
  if (ev.resumeNote != null) r.resumeNote = String(ev.resumeNote);
  for (const index of list(ev.newlyDone)) {
    const f = fileByIndex(r.files, index);
    if (f) { f.status = 'done'; f.doneBytes = f.size; }
  }
  for (const index of list(ev.newlySkipped)) {
    const f = fileByIndex(r.files, index);
    if (f) { f.status = 'skipped'; f.doneBytes = f.size; }
  }
  for (const item of list(ev.newlyFailed)) {
    const f = item && fileByIndex(r.files, item.index);
    if (f) { f.status = 'failed'; f.reason = str(item.reason); }
  }
  for (const a of list(ev.activeFiles)) {
    const f = a && fileByIndex(r.files, a.index);
    if (f && (f.status === 'pending' || f.status === 'active')) {
      f.status = 'active';
      f.doneBytes = num(a.doneBytes);
    }
  }
  renderRecv();
});

onEvent('recvNotice', function (ev) {
  if (!isMyRecv(ev)) return;
  state.recv.notice = str(ev.text);
  renderRecv();
});

onEvent('recvDone', function (ev) {
  if (!isMyRecv(ev)) return;
  const r = state.recv;
  r.phase = 'done';
  r.totalBytes = num(ev.totalBytes);
  r.saveDir = str(ev.saveDir);
  r.exportedFiles = list(ev.files);
  r.failedList = list(ev.failed).map(str);
  r.textPreview = ev.textPreview == null ? null : String(ev.textPreview);
  renderRecv();
});

onEvent('recvError', function (ev) {
  if (!isMyRecv(ev)) return;
  state.recv.phase = 'error';
  state.recv.error = str(ev.error);
  renderRecv();
});

// ---------------------------------------------------------------- view

function inputCard() {
  const r = state.recv;
  const saveDir = state.config ? str(state.config.saveDir) : '';
  return h('div', { class: 'card recv-card', key: 'input' },
    h('label', { class: 'field-label', for: 'recv-code' }, '8 位取件码'),
    h('div', { class: 'code-row' },
      h('input', {
        id: 'recv-code', class: 'code-input', type: 'text', inputmode: 'numeric', maxlength: '11',
        placeholder: '0000 0000', autocomplete: 'off', spellcheck: false, 'aria-label': '8 位取件码',
        'aria-describedby': 'recv-error', 'aria-invalid': r.phase === 'error' ? 'true' : null,
        value: formatShortCode(r.codeDigits),
        oninput: function (e) { setCodeInput(e.target.value); },
        onkeydown: function (e) {
          if (e.key === 'Enter' && state.recv.codeDigits.length === 8) { e.preventDefault(); startRecv(); }
        },
      }),
      h('button', { type: 'button', class: 'btn tall', title: '从剪贴板粘贴', onclick: pasteCode }, icon('paste'), '粘贴'),
      h('button', { type: 'button', id: 'recv-start', class: 'btn primary tall', disabled: !recvStartEnabled(), onclick: startRecv },
        icon('recv'), '开始接收')),
    h('div', { id: 'recv-error', class: 'error-line', role: 'alert', hidden: r.phase !== 'error' }, r.phase === 'error' ? remote(r.error) : null),
    h('div', { class: 'save-line' },
      h('span', { class: 'save-label', id: 'recv-save-label' }, '保存至：'),
      h('span', { class: 'save-path', id: 'recv-save-dir', title: saveDir }, saveDir),
      h('button', {
        type: 'button', class: 'link-btn', 'aria-describedby': 'recv-save-label recv-save-dir',
        onclick: function () { changeSaveDir(null); },
      }, '更改')));
}

function fileBadge(f, nameId) {
  switch (f.status) {
    case 'done': return h('span', { class: 'badge success' }, '完成');
    case 'skipped': return h('span', { class: 'badge muted' }, '已有');
    case 'failed': return h('span', { class: 'badge danger' }, '失败');
    case 'active': {
      const pct = percent(f.doneBytes, f.size);
      return h('span', { class: 'file-progress' },
        progressBar('mini', pct, nameId, null, 'span'),
        h('span', { class: 'badge primary', 'aria-hidden': 'true' }, pct + '%'));
    }
    default: return h('span', { class: 'badge muted' }, '等待');
  }
}

function activeCard() {
  const r = state.recv;
  const hasTotal = r.totalBytes > 0;
  const pct = percent(r.doneBytes, r.totalBytes);
  const left = hasTotal ? formatBytes(r.doneBytes) + ' / ' + formatBytes(r.totalBytes) + ' (' + pct + '%)' : r.stageLabel;
  let right = '';
  if (r.stage === 'transferring') {
    right = formatSpeed(r.speedBps) + (r.etaSecs != null ? ' · 剩余 ' + formatDuration(r.etaSecs) : '');
  } else if (r.filesTotal > 0) {
    right = r.filesDone + '/' + r.filesTotal + ' 个文件';
  }
  const files = r.files.slice(0, LIST_LIMIT).map(function (f) {
    const nameId = 'recv-file-' + f.index;
    return h('div', { class: 'file-row' + (f.status === 'failed' ? ' failed' : ''), key: f.index, role: 'listitem' },
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', id: nameId, title: shownText(f.name) }, remote(f.name)),
        h('div', { class: 'row-meta' }, formatBytes(f.size), f.reason ? [' · ', remote(f.reason)] : null)),
      fileBadge(f, nameId));
  });
  return h('div', { class: 'card transfer-card' + (files.length ? '' : ' no-list'), key: 'active' },
    h('div', { class: 'transfer-head' },
      h('span', { class: 'transfer-icon' }, icon('recv')),
      h('div', { class: 'transfer-titles' },
        h('div', { class: 'transfer-title', id: 'recv-title', role: 'heading', 'aria-level': '2', tabindex: '-1' }, r.stageLabel),
        h('div', { class: 'transfer-sub', 'aria-hidden': 'true' }, '取件码：' + formatShortCode(r.codeDigits)),
        spokenCodeText('取件码：', r.codeDigits)),
      routeBadge(r.routeKind, r.routeLabel)),
    hasTotal ? progressBar('', pct, 'recv-title', left) : progressBar('indeterminate', null, 'recv-title', r.stageLabel),
    h('div', { class: 'transfer-stats' }, h('span', null, left), h('span', null, right)),
    h('div', { class: r.resumeNote ? 'notice' : null, role: 'status', hidden: !r.resumeNote }, r.resumeNote),
    h('div', { class: r.notice ? 'notice' : null, role: 'status', hidden: !r.notice }, r.notice ? remote(r.notice) : null),
    files.length ? h('div', { class: 'file-list', role: 'list', 'aria-labelledby': 'recv-title', tabindex: '0' }, files) : null,
    h('div', { class: 'card-foot' },
      h('button', { type: 'button', class: 'btn danger', onclick: cancelRecv }, '取消接收')));
}

function doneCard() {
  const r = state.recv;
  const failed = r.failedList;
  const exported = r.exportedFiles;
  const files = exported.slice(0, LIST_LIMIT).map(function (f, i) {
    const path = str(f && f.path);
    const nameId = 'recv-done-' + i;
    return h('div', { class: 'file-row', key: i, role: 'listitem' },
      h('div', { class: 'row-main' },
        h('div', { class: 'row-name', id: nameId, title: shownText(path) }, remote(f && f.name)),
        h('div', { class: 'row-meta' }, formatBytes(num(f && f.size)) + (f && f.skipped ? ' · 本地已存在（已跳过）' : ''))),
      h('button', { type: 'button', class: 'btn small', 'data-open-path': path, 'aria-describedby': nameId }, icon('locate'), '定位文件'));
  });
  let preview = null;
  if (r.textPreview != null) {
    const text = r.textPreview;
    preview = h('div', { class: 'text-preview' },
      h('div', { class: 'text-preview-body', tabindex: '0' }, text),
      h('button', { type: 'button', class: 'btn small', onclick: function () {
        invoke('copyText', { text: text }).then(function () { showToast('已复制文本到剪贴板'); }, noop);
      } }, icon('copy'), '复制文本内容'));
  }
  return h('div', { class: 'card transfer-card' + (failed.length ? ' is-partial' : ' is-done') + (files.length ? '' : ' no-list'), key: 'done' },
    h('div', { class: 'transfer-head' },
      h('span', { class: 'transfer-icon' }, icon(failed.length ? 'alert' : 'check')),
      h('div', { class: 'transfer-titles' },
        h('div', { class: 'transfer-title', id: 'recv-title', role: 'heading', 'aria-level': '2', tabindex: '-1' },
          failed.length ? '部分文件接收完成' : '接收完成'),
        h('div', { class: 'transfer-sub', title: str(r.saveDir) },
          '共 ' + exported.length + ' 个文件 · ' + formatBytes(r.totalBytes) + ' · 已保存至 ' + str(r.saveDir))),
      failed.length
        ? h('span', { class: 'badge warn' }, failed.length + ' 失败')
        : h('span', { class: 'badge success' }, '校验通过')),
    preview,
    failed.length ? h('div', { class: 'notice warn' }, '以下文件失败：', remoteList(failed.slice(0, 5), '；')) : null,
    files.length ? h('div', { class: 'file-list', role: 'list', 'aria-labelledby': 'recv-title' }, files) : null,
    h('div', { class: 'card-foot' },
      h('button', { type: 'button', class: 'btn', onclick: function () { openPath(r.saveDir); } }, '打开保存目录'),
      h('button', { type: 'button', class: 'btn primary', onclick: continueRecv }, '继续接收')));
}

// Where the focus goes when the element that had it is gone.
function recvLanding() {
  return $('recv-title') || $('recv-code');
}

export function renderRecv() {
  const body = $('recv-body');
  if (!body) return;
  const r = state.recv;
  const card = r.phase === 'active' ? activeCard() : r.phase === 'done' ? doneCard() : inputCard();
  renderInto(body, card, recvLanding);
}

export function bindRecv() {
  document.addEventListener('keydown', onEscape);
}
