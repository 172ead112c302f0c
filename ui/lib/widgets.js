// Parts that several views show: the route badge and the toast.

import { $, h } from './dom.js';

const TOAST_MS = 2200;

const ROUTE_NAMES = {
  lan: '局域网直连',
  direct: '点对点直连',
  tunnel: '跨网通道',
  tunneled: '跨网通道',
  overlay: '虚拟内网直连',
};

// The route badge (null when there is nothing to show).
export function routeBadge(kind, label) {
  if (!kind || kind === 'unknown' || kind === 'waiting') return null;
  const text = ROUTE_NAMES[kind] || label || kind;
  const green = kind === 'lan' || kind === 'direct' || kind === 'overlay';
  return h('span', { class: 'badge ' + (green ? 'success' : 'primary') }, text);
}

let toastTimer = null;
export function showToast(text) {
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
