(function () {
  'use strict';

  // Everything shown here that came from the backend (file names, peer hosts,
  // notices, errors, previews, history summaries) may come from another machine
  // or the file system, so views are built as DOM nodes and such values only
  // ever become text nodes or attribute values, never markup.

  const TUNNEL_DEFAULT_LABEL = '正在准备跨网通道…';
  const DEBOUNCE_MS = 350;
  const TOAST_MS = 2200;
  const LIST_LIMIT = 300;

  // ---------------------------------------------------------------- state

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

  function freshRecv(phase) {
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

  const state = {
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

  // Start requests are numbered so that only the newest one's answer counts;
  // answers arrive in any order.
  let sendStartSeq = 0;
  let recvStartSeq = 0;

  // ---------------------------------------------------------------- DOM helpers

  const SVG_NS = 'http://www.w3.org/2000/svg';
  const ICONS = {
    send: ['M21 3 3 10.5l7.2 3.3L13.5 21z', 'M10.2 13.8 21 3'],
    recv: ['M12 4v11', 'm7 10 5 5 5-5', 'M5 20h14'],
    history: ['M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z', 'M12 7.5V12l3 2'],
    settings: ['M4 7h9', 'M17 7h3', 'M15 5v4', 'M4 17h3', 'M11 17h9', 'M9 15v4'],
    file: ['M14 3H7a2 2 0 0 0-2 2v14a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V8z', 'M14 3v5h5'],
    folder: ['M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z'],
    clipboard: ['M9 3.5h6v3H9z', 'M9 5H7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2h-2'],
    text: ['M5 6h14', 'M5 10.5h14', 'M5 15h10', 'M5 19.5h6'],
    copy: ['M9 9h10v11H9z', 'M5 15V4h10'],
    upload: ['M12 20V9', 'm7 13.5 5-5 5 5', 'M5 4h14'],
    offline: ['M2 8.8a15 15 0 0 1 4.2-2.6', 'M10.5 5.1A15 15 0 0 1 22 8.8', 'M5.2 12.4a10 10 0 0 1 3.4-2', 'M15 10.5a10 10 0 0 1 3.8 1.9', 'M8.7 15.9a5 5 0 0 1 6.6 0', 'M12 19.5h.01', 'M3 3l18 18'],
    check: ['m5 12.5 4.5 4.5L19 7.5'],
    alert: ['M12 3a9 9 0 1 0 0 18 9 9 0 1 0 0-18z', 'M12 7.5v5.5', 'M12 16.5h.01'],
    paste: ['M9 3.5h6v3H9z', 'M9 5H7a2 2 0 0 0-2 2v12a2 2 0 0 0 2 2h10a2 2 0 0 0 2-2V7a2 2 0 0 0-2-2h-2', 'M12 10v6', 'm9.5 13.5 2.5 2.5 2.5-2.5'],
    locate: ['M3 7a2 2 0 0 1 2-2h4l2 2.5h8a2 2 0 0 1 2 2V17a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z', 'M10 13h6', 'm13.5 10.5 2.5 2.5-2.5 2.5'],
    trash: ['M4 7h16', 'M9.5 7V4.5h5V7', 'M6.5 7l1 13h9l1-13'],
    shield: ['M12 3 4.5 6v5.5c0 4.6 3.2 8.3 7.5 9.5 4.3-1.2 7.5-4.9 7.5-9.5V6z', 'm8.8 12 2.2 2.2 4.2-4.4'],
  };

  function icon(name, cls) {
    const svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'icon' + (cls ? ' ' + cls : ''));
    svg.setAttribute('aria-hidden', 'true');
    for (const d of ICONS[name] || []) {
      const p = document.createElementNS(SVG_NS, 'path');
      p.setAttribute('d', d);
      svg.appendChild(p);
    }
    return svg;
  }

  function appendAll(el, children) {
    for (const c of children) {
      if (c == null || c === false) continue;
      if (Array.isArray(c)) appendAll(el, c);
      else if (typeof c === 'object') el.appendChild(c);
      else el.appendChild(document.createTextNode(String(c)));
    }
  }

  // h('div', {class: 'x', onclick: fn, title: t}, child, 'text', [more])
  function h(tag, props) {
    const el = document.createElement(tag);
    if (props) {
      for (const key of Object.keys(props)) {
        const v = props[key];
        if (v == null || v === false) continue;
        if (key === 'class') el.className = v;
        else if (key === 'dataset') Object.assign(el.dataset, v);
        else if (key === 'width') el.style.width = v;
        else if (key.slice(0, 2) === 'on') el.addEventListener(key.slice(2), v);
        else if (v === true) el.setAttribute(key, '');
        else el.setAttribute(key, String(v));
      }
    }
    appendAll(el, Array.prototype.slice.call(arguments, 2));
    return el;
  }

  function $(id) {
    return document.getElementById(id);
  }

  function show(el, visible) {
    if (el) el.hidden = !visible;
  }

  function errorText(err) {
    if (err && typeof err.message === 'string') return err.message;
    return '';
  }

  function noop() {}

  // ---------------------------------------------------------------- formatting

  function formatBytes(n) {
    if (typeof n !== 'number' || !isFinite(n)) n = 0;
    const k = 1024;
    if (n < k) return Math.round(n) + ' B';
    if (n < k * k) return (n / k).toFixed(1) + ' KB';
    if (n < k * k * k) return (n / (k * k)).toFixed(2) + ' MB';
    return (n / (k * k * k)).toFixed(2) + ' GB';
  }

  function formatSpeed(bps) {
    if (typeof bps !== 'number' || !isFinite(bps) || bps <= 0.5) return '0 B/s';
    return formatBytes(bps) + '/s';
  }

  function pad2(n) {
    return (n < 10 ? '0' : '') + n;
  }

  function formatDuration(secs) {
    let s = Math.floor(Number(secs));
    if (!isFinite(s) || s < 0) s = 0;
    const hours = Math.floor(s / 3600);
    const minutes = Math.floor((s % 3600) / 60);
    const seconds = s % 60;
    if (hours > 0) return hours + ':' + pad2(minutes) + ':' + pad2(seconds);
    return pad2(minutes) + ':' + pad2(seconds);
  }

  function codeDigitsOf(text) {
    return String(text == null ? '' : text).replace(/\D/g, '').slice(0, 8);
  }

  function formatShortCode(text) {
    const d = codeDigitsOf(text);
    return d.length <= 4 ? d : d.slice(0, 4) + ' ' + d.slice(4);
  }

  function formatTime(ms) {
    if (!ms) return '';
    const t = new Date(Number(ms));
    if (isNaN(t.getTime())) return '';
    return pad2(t.getMonth() + 1) + '-' + pad2(t.getDate()) + ' ' + pad2(t.getHours()) + ':' + pad2(t.getMinutes());
  }

  function percent(done, total) {
    if (!(total > 0)) return 0;
    return Math.min(100, Math.round((done / total) * 100));
  }

  const ROUTE_NAMES = {
    lan: '局域网直连',
    direct: '点对点直连',
    tunnel: '跨网通道',
    tunneled: '跨网通道',
    overlay: '虚拟内网直连',
  };

  // The route badge as a node (null when there is nothing to show).
  function routeBadge(kind, label) {
    if (!kind || kind === 'unknown' || kind === 'waiting') return null;
    const text = ROUTE_NAMES[kind] || label || kind;
    const green = kind === 'lan' || kind === 'direct' || kind === 'overlay';
    return h('span', { class: 'badge ' + (green ? 'success' : 'primary') }, text);
  }

  let toastTimer = null;
  function showToast(text) {
    const el = $('toast');
    if (!el) return;
    el.textContent = text == null ? '' : String(text);
    el.hidden = false;
    el.classList.add('show');
    clearTimeout(toastTimer);
    toastTimer = setTimeout(function () {
      el.classList.remove('show');
      el.hidden = true;
    }, TOAST_MS);
  }

  // ---------------------------------------------------------------- RPC bridge

  let nextRpcId = 1;
  const pending = new Map();

  function invoke(cmd, payload) {
    return new Promise(function (resolve, reject) {
      const id = nextRpcId++;
      pending.set(id, { resolve: resolve, reject: reject });
      try {
        window.ipc.postMessage(JSON.stringify({ id: id, cmd: cmd, payload: payload === undefined ? {} : payload }));
      } catch (err) {
        pending.delete(id);
        reject(err instanceof Error ? err : new Error(String(err)));
      }
    });
  }

  window.__onRpcResult = function (res) {
    if (!res || typeof res !== 'object') return;
    const entry = pending.get(res.id);
    if (!entry) return;
    pending.delete(res.id);
    if (res.ok === true) entry.resolve(res.data);
    else entry.reject(new Error(res.error ? String(res.error) : '操作失败'));
  };

  window.__onEngineEvent = function (ev) {
    if (!ev || typeof ev !== 'object') return;
    const handler = EVENT_HANDLERS[ev.type];
    if (handler) handler(ev);
  };

  window.__onDragState = function (active) {
    const overlay = $('drag-overlay');
    if (!overlay) return;
    if (!active) {
      // Hiding is always allowed, or an overlay shown just before an upload
      // started would stay on screen.
      overlay.hidden = true;
      return;
    }
    if (state.mode !== 'app' || !state.online || activelyUploading()) return;
    overlay.hidden = false;
  };

  // ---------------------------------------------------------------- shell

  function renderGate() {
    const gate = $('offline-gate');
    if (!gate) return;
    gate.hidden = !(state.mode === 'app' && !state.online);
    const btn = $('gate-retry');
    if (!btn) return;
    btn.disabled = state.checkingOnline;
    if (state.checkingOnline) btn.replaceChildren(h('span', { class: 'spinner' }), '正在检测网络…');
    else btn.replaceChildren('重试连接');
  }

  function renderTunnel() {
    const t = state.tunnel;
    const dot = $('tunnel-dot');
    const label = $('tunnel-label');
    if (!dot || !label) return;
    let cls = 'dot working';
    if (t.state === 'ready') cls = 'dot ok';
    else if (t.state === 'failed' || t.state === 'off') cls = 'dot bad';
    dot.className = cls;
    label.textContent = t.label || TUNNEL_DEFAULT_LABEL;
  }

  function switchTab(tab) {
    state.activeTab = tab;
    document.querySelectorAll('#tabs .tab').forEach(function (b) {
      b.classList.toggle('active', b.dataset.tab === tab);
    });
    document.querySelectorAll('[data-panel]').forEach(function (p) {
      p.hidden = p.dataset.panel !== tab;
    });
    if (tab === 'recv' && state.recv.phase !== 'active' && state.recv.phase !== 'done') {
      setTimeout(focusCodeField, 30);
    }
  }

  // ---------------------------------------------------------------- send: queue

  function activelyUploading() {
    const s = state.send;
    if (s.phase === 'done') return true;
    return s.phase === 'active' && (s.wasUsed || s.sentBytes > 0 || s.peerCount > 0 || s.completedCount > 0);
  }

  function resetSendSession() {
    Object.assign(state.send, freshSendSession());
  }

  function addEntries(entries) {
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

  function removeEntry(id) {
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

  // ---------------------------------------------------------------- send: session

  function scheduleAutoSend(immediate) {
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

  function fileByIndex(files, index) {
    if (files[index] && files[index].index === index) return files[index];
    return files.find(function (f) { return f.index === index; });
  }

  function num(v) {
    return typeof v === 'number' && isFinite(v) ? v : 0;
  }

  function str(v) {
    return v == null ? '' : String(v);
  }

  function list(v) {
    return Array.isArray(v) ? v : [];
  }

  // A name from another machine or the file system may carry bidi embedding,
  // override or isolate controls: "evil\u202Etxt.exe" would show as
  // "evilexe.txt", and an unclosed control reorders whatever follows it. Such
  // names are shown in their own isolate (bdi), so they can't move the text
  // around them, with the controls made visible, so they can't reorder their
  // own characters either. Only what is shown changes: calls get the original.
  const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

  function shownText(v) {
    return str(v).replace(BIDI_CONTROLS, '\uFFFD');
  }

  function remote(v) {
    return h('bdi', null, shownText(v));
  }

  function remoteList(items, sep) {
    const out = [];
    items.forEach(function (item, i) {
      if (i) out.push(sep);
      out.push(remote(item));
    });
    return out;
  }

  function listedFiles(files) {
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

  function copyCodeFields(s, ev) {
    s.shortCode = ev.shortCode == null ? null : String(ev.shortCode);
    s.shortState = str(ev.shortState);
    s.shortError = str(ev.shortError);
    s.refreshInSecs = ev.refreshInSecs;
  }

  function isMySend(ev) {
    return state.send.sessionId !== 0 && ev.sessionId === state.send.sessionId;
  }

  function isMyRecv(ev) {
    return state.recv.sessionId !== 0 && ev.sessionId === state.recv.sessionId;
  }

  const EVENT_HANDLERS = {
    onlineState: function (ev) {
      const wasOffline = !state.online;
      state.online = ev.online === true;
      state.checkingOnline = ev.checking === true;
      renderGate();
      if (wasOffline && state.online && state.send.queue.length > 0 && !activelyUploading()) {
        scheduleAutoSend(true);
      }
    },
    tunnelStatus: function (ev) {
      state.tunnel = {
        state: str(ev.state),
        label: str(ev.label),
        host: ev.host == null ? null : String(ev.host),
        fetchDone: num(ev.fetchDone),
        fetchTotal: num(ev.fetchTotal),
      };
      renderTunnel();
    },
    sendIndexing: function (ev) {
      if (!isMySend(ev)) return;
      const s = state.send;
      s.phase = 'indexing';
      s.indexDoneFiles = num(ev.doneFiles);
      s.indexTotalFiles = num(ev.totalFiles);
      s.indexDoneBytes = num(ev.doneBytes);
      s.indexTotalBytes = num(ev.totalBytes);
      renderCodeBar();
    },
    sendReady: function (ev) {
      if (!isMySend(ev)) return;
      const s = state.send;
      s.phase = 'active';
      s.fileCount = num(ev.fileCount);
      s.totalBytes = num(ev.totalBytes);
      copyCodeFields(s, ev);
      s.filesTotal = s.fileCount;
      s.files = listedFiles(ev.files);
      renderSendView();
    },
    sendCodesUpdated: function (ev) {
      if (!isMySend(ev)) return;
      copyCodeFields(state.send, ev);
      if (!activelyUploading()) renderCodeBar();
    },
    sendProgress: function (ev) {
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
    },
    sendBurned: function (ev) {
      if (!isMySend(ev)) return;
      state.send.shortCode = null;
      state.send.shortState = 'burned';
      renderCodeBar();
    },
    sendNotice: function (ev) {
      if (!isMySend(ev)) return;
      state.send.notice = str(ev.text);
      if (activelyUploading()) renderSendView();
      else showToast(shownText(state.send.notice));
    },
    sendReleased: function (ev) {
      if (!isMySend(ev)) return;
      const s = state.send;
      s.phase = 'done';
      s.sentBytes = s.totalBytes;
      for (const f of s.files) { f.status = 'done'; f.doneBytes = f.size; }
      renderSendView();
    },
    sendStopped: function (ev) {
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
    },
    sendError: function (ev) {
      if (!isMySend(ev)) return;
      state.send.phase = 'error';
      state.send.error = str(ev.error);
      renderSendView();
    },
    filesDropped: function (ev) {
      addEntries(ev.entries);
    },
    recvFileList: function (ev) {
      if (!isMyRecv(ev)) return;
      const r = state.recv;
      r.filesTotal = num(ev.totalFiles);
      r.totalBytes = num(ev.totalBytes);
      r.files = listedFiles(ev.files);
      renderRecv();
    },
    recvProgress: function (ev) {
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
    },
    recvNotice: function (ev) {
      if (!isMyRecv(ev)) return;
      state.recv.notice = str(ev.text);
      renderRecv();
    },
    recvDone: function (ev) {
      if (!isMyRecv(ev)) return;
      const r = state.recv;
      r.phase = 'done';
      r.totalBytes = num(ev.totalBytes);
      r.saveDir = str(ev.saveDir);
      r.exportedFiles = list(ev.files);
      r.failedList = list(ev.failed).map(str);
      r.textPreview = ev.textPreview == null ? null : String(ev.textPreview);
      renderRecv();
    },
    recvError: function (ev) {
      if (!isMyRecv(ev)) return;
      state.recv.phase = 'error';
      state.recv.error = str(ev.error);
      renderRecv();
    },
    historyUpdated: function (ev) {
      state.history = list(ev.items);
      renderHistory();
    },
  };

  // ---------------------------------------------------------------- send: view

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

  function renderSendView() {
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

  // ---------------------------------------------------------------- receive

  function focusCodeField() {
    const f = $('recv-code');
    if (f) f.focus();
  }

  function recvStartEnabled() {
    return state.recv.codeDigits.length === 8 && state.recv.phase !== 'active';
  }

  function setCodeInput(text) {
    const r = state.recv;
    r.codeDigits = codeDigitsOf(text);
    const field = $('recv-code');
    if (field) field.value = formatShortCode(r.codeDigits);
    if (r.phase === 'error') {
      r.phase = 'idle';
      r.error = null;
      show($('recv-error'), false);
    }
    const btn = $('recv-start');
    if (btn) btn.disabled = !recvStartEnabled();
  }

  function pasteCode() {
    invoke('readClipboardText').then(function (data) {
      setCodeInput(data && data.text);
      showToast(state.recv.codeDigits.length === 8 ? '已粘贴 8 位取件码' : '剪贴板中未找到 8 位数字');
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

  function continueRecv() {
    const r = state.recv;
    r.phase = 'idle';
    r.sessionId = 0;
    r.codeDigits = '';
    renderRecv();
    focusCodeField();
  }

  function changeSaveDir(successToast) {
    invoke('pickSaveDir').then(function (data) {
      if (data && data.config) {
        state.config = data.config;
        renderSettings();
        renderRecv();
        if (successToast) showToast(successToast);
      }
    }, noop);
  }

  function openPath(path) {
    if (path) invoke('openInExplorer', { path: path }).catch(noop);
  }

  function buildRecvInput() {
    const r = state.recv;
    const field = h('input', {
      id: 'recv-code', class: 'code-input', type: 'text', inputmode: 'numeric', maxlength: '11',
      placeholder: '0000 0000', autocomplete: 'off', spellcheck: 'false', 'aria-label': '8 位取件码',
      oninput: function (e) { setCodeInput(e.target.value); },
      onkeydown: function (e) {
        if (e.key === 'Enter' && state.recv.codeDigits.length === 8) { e.preventDefault(); startRecv(); }
      },
    });
    field.value = formatShortCode(r.codeDigits);
    const saveDir = state.config ? str(state.config.saveDir) : '';
    return h('div', { class: 'card recv-card' },
      h('label', { class: 'field-label', for: 'recv-code' }, '8 位取件码'),
      h('div', { class: 'code-row' },
        field,
        h('button', { type: 'button', class: 'btn tall', title: '从剪贴板粘贴', onclick: pasteCode }, icon('paste'), '粘贴'),
        h('button', { type: 'button', id: 'recv-start', class: 'btn primary tall', disabled: !recvStartEnabled(), onclick: startRecv },
          icon('recv'), '开始接收')),
      h('div', { id: 'recv-error', class: 'error-line', hidden: r.phase !== 'error' }, remote(r.error)),
      h('div', { class: 'save-line' },
        h('span', { class: 'save-label' }, '保存至：'),
        h('span', { class: 'save-path', id: 'recv-save-dir', title: saveDir }, saveDir),
        h('button', { type: 'button', class: 'link-btn', onclick: function () { changeSaveDir(null); } }, '更改')));
  }

  function recvFileBadge(f) {
    switch (f.status) {
      case 'done': return h('span', { class: 'badge success' }, '完成');
      case 'skipped': return h('span', { class: 'badge muted' }, '已有');
      case 'failed': return h('span', { class: 'badge danger' }, '失败');
      case 'active': {
        const pct = percent(f.doneBytes, f.size);
        return h('span', { class: 'file-progress' },
          h('span', { class: 'progress mini' }, h('span', { class: 'progress-fill', width: pct + '%' })),
          h('span', { class: 'badge primary' }, pct + '%'));
      }
      default: return h('span', { class: 'badge muted' }, '等待');
    }
  }

  function buildRecvActive() {
    const r = state.recv;
    const hasTotal = r.totalBytes > 0;
    const pct = percent(r.doneBytes, r.totalBytes);
    let right = '';
    if (r.stage === 'transferring') {
      right = formatSpeed(r.speedBps) + (r.etaSecs != null ? ' · 剩余 ' + formatDuration(r.etaSecs) : '');
    } else if (r.filesTotal > 0) {
      right = r.filesDone + '/' + r.filesTotal + ' 个文件';
    }
    const files = r.files.slice(0, LIST_LIMIT).map(function (f) {
      return h('div', { class: 'file-row' + (f.status === 'failed' ? ' failed' : '') },
        h('div', { class: 'row-main' },
          h('div', { class: 'row-name', title: shownText(f.name) }, remote(f.name)),
          h('div', { class: 'row-meta' }, formatBytes(f.size), f.reason ? [' · ', remote(f.reason)] : null)),
        recvFileBadge(f));
    });
    return h('div', { class: 'card transfer-card' + (files.length ? '' : ' no-list') },
      h('div', { class: 'transfer-head' },
        h('span', { class: 'transfer-icon' }, icon('recv')),
        h('div', { class: 'transfer-titles' },
          h('div', { class: 'transfer-title' }, r.stageLabel),
          h('div', { class: 'transfer-sub' }, '取件码：' + formatShortCode(r.codeDigits))),
        routeBadge(r.routeKind, r.routeLabel)),
      hasTotal
        ? h('div', { class: 'progress' }, h('div', { class: 'progress-fill', width: pct + '%' }))
        : h('div', { class: 'progress indeterminate' }, h('div', { class: 'progress-fill' })),
      h('div', { class: 'transfer-stats' },
        h('span', null, hasTotal ? formatBytes(r.doneBytes) + ' / ' + formatBytes(r.totalBytes) + ' (' + pct + '%)' : r.stageLabel),
        h('span', null, right)),
      r.resumeNote ? h('div', { class: 'notice' }, r.resumeNote) : null,
      r.notice ? h('div', { class: 'notice' }, remote(r.notice)) : null,
      files.length ? h('div', { class: 'file-list' }, files) : null,
      h('div', { class: 'card-foot' },
        h('button', { type: 'button', class: 'btn danger', onclick: cancelRecv }, '取消接收')));
  }

  function buildRecvDone() {
    const r = state.recv;
    const failed = r.failedList;
    const exported = r.exportedFiles;
    const files = exported.slice(0, LIST_LIMIT).map(function (f) {
      const path = str(f && f.path);
      return h('div', { class: 'file-row' },
        h('div', { class: 'row-main' },
          h('div', { class: 'row-name', title: shownText(path) }, remote(f && f.name)),
          h('div', { class: 'row-meta' }, formatBytes(num(f && f.size)) + (f && f.skipped ? ' · 本地已存在（已跳过）' : ''))),
        h('button', { type: 'button', class: 'btn small', dataset: { openPath: path } }, icon('locate'), '定位文件'));
    });
    let preview = null;
    if (r.textPreview != null) {
      const text = r.textPreview;
      preview = h('div', { class: 'text-preview' },
        h('div', { class: 'text-preview-body' }, text),
        h('button', { type: 'button', class: 'btn small', onclick: function () {
          invoke('copyText', { text: text }).then(function () { showToast('已复制文本到剪贴板'); }, noop);
        } }, icon('copy'), '复制文本内容'));
    }
    return h('div', { class: 'card transfer-card' + (failed.length ? ' is-partial' : ' is-done') + (files.length ? '' : ' no-list') },
      h('div', { class: 'transfer-head' },
        h('span', { class: 'transfer-icon' }, icon(failed.length ? 'alert' : 'check')),
        h('div', { class: 'transfer-titles' },
          h('div', { class: 'transfer-title' }, failed.length ? '部分文件接收完成' : '接收完成'),
          h('div', { class: 'transfer-sub', title: str(r.saveDir) },
            '共 ' + exported.length + ' 个文件 · ' + formatBytes(r.totalBytes) + ' · 已保存至 ' + str(r.saveDir))),
        failed.length
          ? h('span', { class: 'badge warn' }, failed.length + ' 失败')
          : h('span', { class: 'badge success' }, '校验通过')),
      preview,
      failed.length ? h('div', { class: 'notice warn' }, '以下文件失败：', remoteList(failed.slice(0, 5), '；')) : null,
      files.length ? h('div', { class: 'file-list' }, files) : null,
      h('div', { class: 'card-foot' },
        h('button', { type: 'button', class: 'btn', onclick: function () { openPath(r.saveDir); } }, '打开保存目录'),
        h('button', { type: 'button', class: 'btn primary', onclick: continueRecv }, '继续接收')));
  }

  function renderRecv() {
    const body = $('recv-body');
    if (!body) return;
    const r = state.recv;
    if (r.phase === 'active') body.replaceChildren(buildRecvActive());
    else if (r.phase === 'done') body.replaceChildren(buildRecvDone());
    else body.replaceChildren(buildRecvInput());
  }

  // ---------------------------------------------------------------- history

  function renderHistory() {
    const body = $('history-body');
    if (!body) return;
    const items = state.history;
    if (!items.length) {
      body.replaceChildren(h('div', { class: 'empty' }, h('span', { class: 'empty-icon' }, icon('history')), '暂无传输记录'));
      return;
    }
    body.replaceChildren(h('div', { class: 'card history-card' }, items.map(function (rec) {
      const send = rec.direction === 'send';
      const right = rec.saveDir
        ? h('button', { type: 'button', class: 'btn small', dataset: { openPath: str(rec.saveDir) } }, '打开目录')
        : h('span', { class: 'badge ' + (rec.status === 'partial' ? 'warn' : 'success') }, rec.status === 'partial' ? '部分完成' : '已完成');
      return h('div', { class: 'history-row' },
        h('span', { class: 'dir-tag ' + (send ? 'send' : 'recv') }, send ? '发' : '收'),
        h('div', { class: 'row-main' },
          h('div', { class: 'row-name', title: shownText(rec.summary) }, remote(rec.summary)),
          h('div', { class: 'row-meta' }, num(rec.fileCount) + ' 个文件 · ' + formatBytes(num(rec.totalBytes)) + ' · ' + formatTime(rec.timestampMs))),
        right);
    })));
  }

  function clearHistory() {
    invoke('clearHistory').then(function (data) {
      state.history = list(data && data.items);
      renderHistory();
      showToast('传输记录已清空');
    }, noop);
  }

  // ---------------------------------------------------------------- settings

  function currentConfig() {
    return Object.assign({ deviceName: '', saveDir: '', language: 'system', autoStart: false }, state.config || {});
  }

  function renderSettings() {
    const cfg = state.config;
    const nameField = $('device-name');
    if (!nameField) return;
    nameField.value = cfg ? str(cfg.deviceName) : '';
    const saveDir = cfg ? str(cfg.saveDir) : '';
    const dirLine = $('settings-save-dir');
    dirLine.textContent = saveDir;
    dirLine.title = saveDir;
    $('auto-start').checked = !!(cfg && cfg.autoStart);
    const recvDir = $('recv-save-dir');
    if (recvDir) { recvDir.textContent = saveDir; recvDir.title = saveDir; }
    const info = state.installInfo;
    const status = $('install-status');
    const installBtn = $('settings-install');
    const dirBtn = $('settings-install-dir');
    if (!info) {
      status.textContent = '检测中…';
      installBtn.hidden = true;
      dirBtn.hidden = true;
    } else if (info.isRunningInstalled) {
      status.textContent = '已安装版本 v' + str(info.version) + '（' + str(info.installDir) + '）';
      installBtn.hidden = true;
      dirBtn.hidden = false;
    } else {
      status.textContent = '当前以便携模式运行（v' + str(info.version) + '），可一键安装到本机并注册快捷方式';
      installBtn.hidden = false;
      dirBtn.hidden = true;
    }
  }

  function saveDeviceName() {
    const name = $('device-name').value.trim();
    if (!name) {
      showToast('设备名称不能为空');
      return;
    }
    const cfg = currentConfig();
    cfg.deviceName = name;
    invoke('saveConfig', cfg).then(function (data) {
      if (data && data.config) state.config = data.config;
      renderSettings();
      showToast('设备名称已保存');
    }, noop);
  }

  function toggleAutoStart(e) {
    const sw = e.target;
    const on = sw.checked;
    const cfg = currentConfig();
    cfg.autoStart = on;
    invoke('saveConfig', cfg).then(function (data) {
      if (data && data.config) state.config = data.config;
      showToast(on ? '已开启开机自启' : '已关闭开机自启');
    }, function (err) {
      sw.checked = !on;
      showToast(errorText(err));
    });
  }

  function installFromSettings() {
    const btn = $('settings-install');
    btn.disabled = true;
    invoke('performInstall', {
      desktopShortcut: true,
      startMenuShortcut: true,
      autoStart: currentConfig().autoStart === true,
      launchAfter: true,
    }).then(function (data) {
      if (data && data.installInfo) state.installInfo = data.installInfo;
      showToast('安装完成，正在启动已安装版本…');
      setTimeout(closeWindow, 800);
    }, function (err) {
      btn.disabled = false;
      showToast(errorText(err) || '安装失败');
    });
  }

  function closeWindow() {
    invoke('closeWindow').catch(noop);
  }

  // ---------------------------------------------------------------- install wizard

  function checkRow(id, label, checked) {
    return h('label', { class: 'check-row' },
      h('input', { type: 'checkbox', id: id, checked: checked }),
      h('span', null, label));
  }

  function renderInstaller() {
    const view = $('installer-view');
    const info = state.installInfo || {};
    const installed = info.isInstalled === true;
    const installLabel = installed ? '立即升级安装' : '一键安装';
    const errorLine = h('div', { class: 'error-line', id: 'setup-error', hidden: true });
    const statusLine = h('div', { class: 'success-line', id: 'setup-status', hidden: true });
    const installText = h('span', null, installLabel);
    const spinner = h('span', { class: 'spinner', hidden: true });
    const installBtn = h('button', { type: 'button', class: 'btn primary', id: 'setup-install' }, spinner, installText);
    const portableBtn = h('button', { type: 'button', class: 'btn', id: 'setup-portable' }, '便携直接运行');

    portableBtn.addEventListener('click', function () {
      portableBtn.disabled = true;
      invoke('launchPortable').catch(function (err) {
        portableBtn.disabled = false;
        errorLine.textContent = errorText(err);
        errorLine.hidden = false;
      });
    });

    installBtn.addEventListener('click', function () {
      errorLine.hidden = true;
      installBtn.disabled = true;
      portableBtn.disabled = true;
      spinner.hidden = false;
      installText.textContent = '正在安装…';
      invoke('performInstall', {
        desktopShortcut: $('opt-desktop').checked,
        startMenuShortcut: $('opt-startmenu').checked,
        autoStart: $('opt-autostart').checked,
        launchAfter: true,
      }).then(function (data) {
        if (data && data.installInfo) state.installInfo = data.installInfo;
        spinner.hidden = true;
        installText.textContent = installLabel;
        statusLine.textContent = '安装完成，正在启动 Corvane…';
        statusLine.hidden = false;
        setTimeout(closeWindow, 900);
      }, function (err) {
        errorLine.textContent = errorText(err) || '安装失败';
        errorLine.hidden = false;
        installBtn.disabled = false;
        portableBtn.disabled = false;
        spinner.hidden = true;
        installText.textContent = installed ? '重试安装' : '一键安装';
      });
    });

    const rows = [
      h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '版本'), h('span', { class: 'info-val' }, 'v' + state.version)),
      h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '安装位置'),
        h('span', { class: 'info-val path-text', title: str(info.installDir) }, str(info.installDir))),
    ];
    if (installed) {
      rows.push(h('div', { class: 'info-row' }, h('span', { class: 'info-key' }, '当前已安装'),
        h('span', { class: 'info-val' }, 'v' + (info.installedVersion ? str(info.installedVersion) : '未知'))));
    }
    view.replaceChildren(h('div', { class: 'setup-card' },
      h('div', { class: 'setup-head' },
        h('img', { class: 'setup-icon', src: 'icon.png', alt: '' }),
        h('div', null,
          h('h1', null, installed ? '升级 / 重新安装 Corvane' : '安装 Corvane'),
          h('p', null, '极速跨网文件传输 · 8 位取件码 · 无需管理员权限'))),
      h('div', { class: 'info-box' }, rows),
      h('div', { class: 'checks' },
        checkRow('opt-desktop', '创建桌面快捷方式', true),
        checkRow('opt-startmenu', '添加到开始菜单', true),
        checkRow('opt-autostart', '开机自动启动', info.autoStart === true)),
      errorLine,
      statusLine,
      h('div', { class: 'setup-actions' }, portableBtn, installBtn)));
  }

  // ---------------------------------------------------------------- uninstall view

  function renderUninstaller() {
    const view = $('uninstaller-view');
    const errorLine = h('div', { class: 'error-line', id: 'setup-error', hidden: true });
    const statusLine = h('div', { class: 'success-line', id: 'setup-status', hidden: true });
    const removeData = h('input', { type: 'checkbox', id: 'opt-remove-data' });
    const confirmBtn = h('button', { type: 'button', class: 'btn danger', id: 'uninstall-confirm' }, '确认卸载');
    confirmBtn.addEventListener('click', function () {
      confirmBtn.disabled = true;
      confirmBtn.textContent = '正在卸载…';
      errorLine.hidden = true;
      invoke('performUninstall', { removeData: removeData.checked }).then(function () {
        statusLine.textContent = 'Corvane 已卸载完成。';
        statusLine.hidden = false;
        setTimeout(closeWindow, 900);
      }, function (err) {
        errorLine.textContent = errorText(err) || '卸载失败';
        errorLine.hidden = false;
        confirmBtn.disabled = false;
        confirmBtn.textContent = '确认卸载';
      });
    });
    view.replaceChildren(h('div', { class: 'setup-card compact' },
      h('div', { class: 'setup-head' },
        h('span', { class: 'setup-badge danger' }, icon('trash')),
        h('div', null,
          h('h1', null, '卸载 Corvane'),
          h('p', null, '将移除程序文件、快捷方式及系统应用注册项'))),
      h('label', { class: 'check-row' }, removeData, h('span', null, '同时删除本地配置、缓存与传输记录（不会删除已接收保存的文件）')),
      errorLine,
      statusLine,
      h('div', { class: 'setup-actions' },
        h('button', { type: 'button', class: 'btn', id: 'uninstall-cancel', onclick: closeWindow }, '取消'),
        confirmBtn)));
  }

  // ---------------------------------------------------------------- wiring

  function bindStaticIcons() {
    document.querySelectorAll('[data-icon]').forEach(function (el) {
      el.replaceChildren(icon(el.dataset.icon));
    });
  }

  function bindAppControls() {
    document.querySelectorAll('#tabs .tab').forEach(function (b) {
      b.addEventListener('click', function () { switchTab(b.dataset.tab); });
    });
    $('tunnel-pill').addEventListener('click', function () {
      invoke('retryTunnel').catch(noop);
      showToast('正在重新连接跨网通道…');
    });
    $('gate-retry').addEventListener('click', function () {
      state.checkingOnline = true;
      renderGate();
      invoke('checkOnline').catch(noop);
    });
    $('text-modal-x').addEventListener('click', closeTextModal);
    $('text-modal-cancel').addEventListener('click', closeTextModal);
    $('text-modal-add').addEventListener('click', addTextFromModal);
    $('history-clear').addEventListener('click', clearHistory);
    $('device-name-save').addEventListener('click', saveDeviceName);
    $('settings-change-dir').addEventListener('click', function () { changeSaveDir('默认保存目录已更新'); });
    $('settings-open-dir').addEventListener('click', function () {
      if (state.config && state.config.saveDir) openPath(str(state.config.saveDir));
    });
    $('auto-start').addEventListener('change', toggleAutoStart);
    $('settings-install').addEventListener('click', installFromSettings);
    $('settings-install-dir').addEventListener('click', function () {
      if (state.installInfo) openPath(str(state.installInfo.installDir));
    });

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

  // One listener for everything that opens a path and for the queue's remove buttons.
  document.body.addEventListener('click', function (e) {
    const target = e.target instanceof Element ? e.target : null;
    if (!target) return;
    const opener = target.closest('[data-open-path]');
    if (opener) {
      openPath(opener.dataset.openPath);
      return;
    }
    const remover = target.closest('[data-remove-id]');
    if (remover) removeEntry(remover.dataset.removeId);
  });

  function boot() {
    bindStaticIcons();
    invoke('bootstrap').then(function (data) {
      data = data || {};
      state.mode = str(data.mode) || 'app';
      if (data.version != null) state.version = String(data.version);
      state.installInfo = data.installInfo || null;
      state.config = data.config || null;
      state.history = list(data.history);
      if (state.mode === 'install') {
        document.body.classList.add('setup-mode');
        renderInstaller();
        show($('installer-view'), true);
      } else if (state.mode === 'uninstall') {
        document.body.classList.add('setup-mode');
        renderUninstaller();
        show($('uninstaller-view'), true);
      } else {
        $('app-version').textContent = 'v' + state.version;
        show($('app-shell'), true);
        bindAppControls();
        renderSettings();
        renderHistory();
        renderSendView();
        renderRecv();
        renderTunnel();
        renderGate();
      }
    }, function (err) {
      document.body.replaceChildren(h('div', { class: 'boot-error' }, '初始化失败：' + errorText(err)));
    });
  }

  boot();
})();
