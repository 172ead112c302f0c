// The frame around the views: the tabs, the tunnel indicator, the offline
// gate, the dialog layers and the drag overlay.

import { invoke, noop, onEvent } from '../lib/bridge.js';
import { $, h, render, trapTab, usable } from '../lib/dom.js';
import { num, str } from '../lib/format.js';
import { TUNNEL_DEFAULT_LABEL, activelyUploading, state } from '../lib/state.js';
import { showToast } from '../lib/widgets.js';

// ---------------------------------------------------------------- tabs

const tabShown = new Map();

// fn runs whenever the tab is switched to.
export function onTabShown(tab, fn) {
  tabShown.set(tab, fn);
}

function tabButtons() {
  return Array.from(document.querySelectorAll('#tabs .tab'));
}

export function switchTab(tab) {
  state.activeTab = tab;
  tabButtons().forEach(function (b) {
    const on = b.dataset.tab === tab;
    b.classList.toggle('active', on);
    b.setAttribute('aria-selected', on ? 'true' : 'false');
    // One tab stop for the whole list, on the open tab.
    b.tabIndex = on ? 0 : -1;
  });
  document.querySelectorAll('[data-panel]').forEach(function (p) {
    p.hidden = p.dataset.panel !== tab;
  });
  const shown = tabShown.get(tab);
  if (shown) shown();
}

const TAB_KEYS = {
  ArrowDown: 1, ArrowRight: 1, ArrowUp: -1, ArrowLeft: -1,
};

// The arrow keys, Home and End move the focus between the tabs; Enter or
// Space opens the focused one (the receive tab takes the focus on to its
// code field, which must not happen on the way past it).
function onTabKey(e) {
  const buttons = tabButtons();
  const at = buttons.indexOf(document.activeElement);
  if (at < 0) return;
  let to;
  if (e.key in TAB_KEYS) to = (at + TAB_KEYS[e.key] + buttons.length) % buttons.length;
  else if (e.key === 'Home') to = 0;
  else if (e.key === 'End') to = buttons.length - 1;
  else return;
  e.preventDefault();
  buttons[to].focus();
}

// ---------------------------------------------------------------- dialog layers

// Layers over the app shell, lowest first. While one is open everything
// behind it is inert (no focus, no clicks, hidden from screen readers), Tab
// stays inside it, and closing it gives the focus back to where it was.
const LAYERS = ['text-modal', 'offline-gate'];
const openers = new Map();
const escapes = new Map();

// A dialog layer is open: the keys belong to it.
export function layerOpen() {
  return !!topLayer();
}

function topLayer() {
  let top = null;
  for (const id of LAYERS) {
    const el = $(id);
    if (el && !el.hidden) top = el;
  }
  return top;
}

function updateInert() {
  const top = topLayer();
  const shell = $('app-shell');
  if (shell) shell.inert = !!top;
  for (const id of LAYERS) {
    const el = $(id);
    if (el) el.inert = !el.hidden && el !== top;
  }
}

// Shows the layer and puts the focus on target; onEscape (optional) runs on Esc.
export function openLayer(layer, target, onEscape) {
  if (layer.hidden) {
    const from = document.activeElement;
    openers.set(layer, from && !layer.contains(from) ? from : null);
  }
  if (onEscape) escapes.set(layer, onEscape);
  layer.hidden = false;
  updateInert();
  if (target) target.focus();
}

export function closeLayer(layer) {
  if (layer.hidden) return;
  const focusInside = layer.contains(document.activeElement) || document.activeElement === document.body;
  layer.hidden = true;
  updateInert();
  const opener = openers.get(layer);
  openers.delete(layer);
  if (focusInside && opener && usable(opener)) opener.focus();
}

// The view shown when no dialog is open.
function shownView() {
  return document.querySelector('#app-shell:not([hidden]), .setup-view:not([hidden])');
}

document.addEventListener('keydown', function (e) {
  const top = topLayer();
  if (!top) {
    // The page is all the window holds: Tab goes from the last control
    // straight back to the first, with no stop on the document between.
    const view = shownView();
    if (view) trapTab(e, view);
    return;
  }
  if (e.key === 'Escape' && escapes.has(top)) {
    e.preventDefault();
    escapes.get(top)();
    return;
  }
  trapTab(e, top);
});

// ---------------------------------------------------------------- offline gate

export function renderGate() {
  const gate = $('offline-gate');
  const btn = $('gate-retry');
  if (!gate || !btn) return;
  btn.disabled = state.checkingOnline;
  render(state.checkingOnline ? [h('span', { class: 'spinner', 'aria-hidden': 'true' }), '正在检测网络…'] : '重试连接', btn);
  if (!(state.mode === 'app' && !state.online)) {
    closeLayer(gate);
    return;
  }
  const card = $('gate-card');
  const target = btn.disabled ? card : btn;
  if (gate.hidden) {
    openLayer(gate, target);
  } else if (!gate.contains(document.activeElement) || document.activeElement === card || document.activeElement.disabled) {
    target.focus();
  }
}

// ---------------------------------------------------------------- tunnel indicator

export function renderTunnel() {
  const t = state.tunnel;
  const pill = $('tunnel-pill');
  const dot = $('tunnel-dot');
  const label = $('tunnel-label');
  if (!pill || !dot || !label) return;
  let cls = 'dot working';
  if (t.state === 'ready') cls = 'dot ok';
  else if (t.state === 'failed' || t.state === 'off') cls = 'dot bad';
  if (dot.className !== cls) dot.className = cls;
  const text = t.label || TUNNEL_DEFAULT_LABEL;
  if (label.textContent !== text) label.textContent = text;
  // Screen readers hear what a press does, not the state alone.
  const name = text + '，点击重试';
  if (pill.getAttribute('aria-label') !== name) pill.setAttribute('aria-label', name);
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

// ---------------------------------------------------------------- drag overlay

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
  tabButtons().forEach(function (b) {
    b.addEventListener('click', function () { switchTab(b.dataset.tab); });
  });
  $('tabs').addEventListener('keydown', onTabKey);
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
