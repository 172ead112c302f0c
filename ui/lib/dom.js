// The element helper, the page's icons, and keeping the focus where the user
// put it.
//
// Views describe what they show with h() and render() it into their
// container; render() changes only the text, attributes and elements that
// differ from what is there, so a progress tick leaves the focused element,
// a text selection, a scroll position and an open tooltip alone. A card whose
// kind changes (queue -> transfer -> done) carries another key and is built
// anew.
//
// Everything shown here that came from the backend (file names, peer hosts,
// notices, errors, previews, history summaries) may come from another machine
// or the file system; such values only ever become text nodes or attribute
// values, never markup.

import { Fragment, h, render } from '../vendor/preact.mjs';
import { shownText } from './format.js';

export { Fragment, h, render };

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

// Decorative: hidden from screen readers, the control around it has the name.
export function icon(name) {
  return h('svg', { viewBox: '0 0 24 24', class: 'icon', 'aria-hidden': 'true' },
    (ICONS[name] || []).map(function (d) { return h('path', { d: d }); }));
}

export function $(id) {
  return document.getElementById(id);
}

export function show(el, visible) {
  if (el) el.hidden = !visible;
}

// A text from another machine or the file system, in an isolate of its own.
export function remote(v) {
  return h('bdi', null, shownText(v));
}

export function remoteList(items, sep) {
  const out = [];
  items.forEach(function (item, i) {
    if (i) out.push(sep);
    out.push(remote(item));
  });
  return out;
}

export function bindStaticIcons() {
  document.querySelectorAll('[data-icon]').forEach(function (el) {
    render(icon(el.dataset.icon), el);
  });
}

// Can take the focus now: in the page, enabled, not hidden nor inert.
export function usable(el) {
  return !!el && el !== document.body && el.isConnected && !el.disabled && !el.closest('[hidden],[inert]');
}

// Renders children into container in place. When the focus was inside and
// its element went away with a change of structure (or was disabled), it
// moves to what landing() names instead of falling to <body>.
export function renderInto(container, children, landing) {
  const before = document.activeElement;
  const had = before && before !== document.body && container.contains(before);
  render(h(Fragment, null, children), container);
  if (!had || usable(document.activeElement)) return;
  const target = landing && landing();
  if (target) target.focus();
}

const FOCUSABLE = 'button, input, textarea, select, a[href], [tabindex]:not([tabindex="-1"])';

function focusables(root) {
  return Array.from(root.querySelectorAll(FOCUSABLE)).filter(function (el) {
    return el.tabIndex >= 0 && !el.disabled && !el.closest('[hidden]') && el.getClientRects().length > 0;
  });
}

// Keeps Tab and Shift+Tab inside root (a dialog, or the view when none is
// open): past its last Tab stop to its first and back, with no stop outside.
export function trapTab(e, root) {
  // WebKitGTK names Shift+Tab (ISO_Left_Tab) "Unidentified"; its key is Tab.
  if (e.key !== 'Tab' && e.code !== 'Tab') return;
  const items = focusables(root);
  if (items.length === 0) {
    e.preventDefault();
    return;
  }
  const a = document.activeElement;
  const ahead = e.shiftKey ? Node.DOCUMENT_POSITION_PRECEDING : Node.DOCUMENT_POSITION_FOLLOWING;
  // A stop further on in the document: the key's own move reaches it.
  if (root.contains(a) && items.some(function (el) { return a.compareDocumentPosition(el) & ahead; })) return;
  e.preventDefault();
  (e.shiftKey ? items[items.length - 1] : items[0]).focus();
}
