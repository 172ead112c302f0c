// What the page has been told: one state object shared by every view.

import { list, num, str } from './format.js';

export const TUNNEL_DEFAULT_LABEL = '正在准备跨网通道…';

function freshSendSession() {
  return {
    phase: 'idle',
    indexDoneFiles: 0,
    indexTotalFiles: 0,
    indexDoneBytes: 0,
    indexTotalBytes: 0,
    fileCount: 0,
    totalBytes: 0,
    sentBytes: 0,
    speedBps: 0,
    etaSecs: null,
    shortCode: null,
    shortState: 'unavailable',
    shortError: '',
    refreshInSecs: 0,
    wasUsed: false,
    peerCount: 0,
    completedCount: 0,
    activePeerHost: '',
    routeKind: 'unknown',
    routeLabel: '',
    files: [],
    filesDone: 0,
    filesTotal: 0,
    notice: '',
    error: '',
    // The engine ended the share on its own (idle expiry): no code will come.
    ended: false,
  };
}

export function freshRecv(phase) {
  return {
    phase: phase,
    stage: 'connecting',
    stageLabel: '正在连接发送方…',
    routeKind: 'unknown',
    routeLabel: null,
    doneBytes: 0,
    totalBytes: 0,
    speedBps: 0,
    etaSecs: null,
    files: [],
    filesDone: 0,
    filesTotal: 0,
    filesFailed: 0,
    resumeNote: null,
    notice: null,
    saveDir: null,
    exportedFiles: [],
    failedList: [],
    textPreview: null,
    error: null,
  };
}

export const state = {
  mode: 'app',
  version: '0.2.7',
  installInfo: null,
  config: null,
  history: [],
  activeTab: 'send',
  online: true,
  checkingOnline: true,
  tunnel: { state: 'starting', label: TUNNEL_DEFAULT_LABEL, host: null, fetchDone: 0, fetchTotal: 0 },
  send: Object.assign({ queue: [], autoPending: false, debounceTimer: null, sessionId: 0 }, freshSendSession()),
  recv: Object.assign({ codeDigits: '', sessionId: 0 }, freshRecv('idle')),
};

export function activelyUploading() {
  const s = state.send;
  if (s.phase === 'done') return true;
  return s.phase === 'active' && (s.wasUsed || s.sentBytes > 0 || s.peerCount > 0 || s.completedCount > 0);
}

export function resetSendSession() {
  Object.assign(state.send, freshSendSession());
}

// The file list of sendReady or recvFileList as the views keep it.
export function listedFiles(files) {
  return list(files).map(function (f, i) {
    return {
      index: typeof f.index === 'number' ? f.index : i,
      name: str(f.name),
      size: num(f.size),
      status: 'pending',
      doneBytes: 0,
      reason: '',
    };
  });
}

export function fileByIndex(files, index) {
  if (files[index] && files[index].index === index) return files[index];
  return files.find(function (f) { return f.index === index; });
}
