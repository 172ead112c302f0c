// The frame around the views: the tabs, the tunnel indicator, the offline
// gate and the drag overlay.

import { invoke, noop, onEvent } from '../lib/bridge.js';
import { $, h } from '../lib/dom.js';
import { num, str } from '../lib/format.js';
import { TUNNEL_DEFAULT_LABEL, activelyUploading, state } from '../lib/state.js';
import { showToast } from '../lib/widgets.js';

const tabShown = new Map();

// fn runs whenever the tab is switched to.
export function onTabShown(tab, fn) {
  tabShown.set(tab, fn);
}

export function switchTab(tab) {
  state.activeTab = tab;
  document.querySelectorAll('#tabs .tab').forEach(function (b) {
    b.classList.toggle('active', b.dataset.tab === tab);
  });
  document.querySelectorAll('[data-panel]').forEach(function (p) {
    p.hidden = p.dataset.panel !== tab;
  });
  const shown = tabShown.get(tab);
  if (shown) shown();
}

export function renderGate() {
  const gate = $('offline-gate');
  if (!gate) return;
  gate.hidden = !(state.mode === 'app' && !state.online);
  const btn = $('gate-retry');
  if (!btn) return;
  btn.disabled = state.checkingOnline;
  if (state.checkingOnline) btn.replaceChildren(h('span', { class: 'spinner' }), '正在检测网络…');
  else btn.replaceChildren('重试连接');
}

export function renderTunnel() {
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

onEvent('tunnelStatus', function (ev) {
  state.tunnel = {
    state: str(ev.state),
    label: str(ev.label),
    host: ev.host == null ? null : String(ev.host),
    fetchDone: num(ev.fetchDone),
    fetchTotal: num(ev.fetchTotal),
  };
  renderTunnel();
});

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

export function bindShell() {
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
}
