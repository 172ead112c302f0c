// Parts that several views show: the route badge, progress bars, the code as
// screen readers say it, and the toast.

import { $, h } from './dom.js';
import { spokenCode } from './format.js';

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

// A progress bar that screen readers know as one: named by the element
// labelledBy, with its percentage and, when given, the text shown next to it.
// Without a percentage it is indeterminate.
export function progressBar(cls, pct, labelledBy, text, tag) {
  const known = pct != null;
  return h(tag || 'div', {
    class: 'progress' + (cls ? ' ' + cls : ''),
    role: 'progressbar',
    'aria-labelledby': labelledBy,
    'aria-valuemin': '0',
    'aria-valuemax': '100',
    'aria-valuenow': known ? String(pct) : null,
    'aria-valuetext': text || (known ? pct + '%' : null),
  }, h(tag === 'span' ? 'span' : 'div', { class: 'progress-fill', style: known ? { width: pct + '%' } : null }));
}

// The 8-digit code for screen readers only, one digit at a time (the shown
// "1234 5678" is read as two numbers).
export function spokenCodeText(prefix, code) {
  return h('span', { class: 'sr-only' }, prefix + spokenCode(code));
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
