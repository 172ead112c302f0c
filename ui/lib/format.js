// Formatting of sizes, speeds, durations, codes and times, and the coercion
// of values that come from the backend.

export function num(v) {
  return typeof v === 'number' && isFinite(v) ? v : 0;
}

export function str(v) {
  return v == null ? '' : String(v);
}

export function list(v) {
  return Array.isArray(v) ? v : [];
}

export function errorText(err) {
  if (err && typeof err.message === 'string') return err.message;
  return '';
}

export function formatBytes(n) {
  if (typeof n !== 'number' || !isFinite(n)) n = 0;
  const k = 1024;
  if (n < k) return Math.round(n) + ' B';
  if (n < k * k) return (n / k).toFixed(1) + ' KB';
  if (n < k * k * k) return (n / (k * k)).toFixed(2) + ' MB';
  return (n / (k * k * k)).toFixed(2) + ' GB';
}

export function formatSpeed(bps) {
  if (typeof bps !== 'number' || !isFinite(bps) || bps <= 0.5) return '0 B/s';
  return formatBytes(bps) + '/s';
}

function pad2(n) {
  return (n < 10 ? '0' : '') + n;
}

export function formatDuration(secs) {
  let s = Math.floor(Number(secs));
  if (!isFinite(s) || s < 0) s = 0;
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const seconds = s % 60;
  if (hours > 0) return hours + ':' + pad2(minutes) + ':' + pad2(seconds);
  return pad2(minutes) + ':' + pad2(seconds);
}

export function codeDigitsOf(text) {
  return String(text == null ? '' : text).replace(/\D/g, '').slice(0, 8);
}

export function formatShortCode(text) {
  const d = codeDigitsOf(text);
  return d.length <= 4 ? d : d.slice(0, 4) + ' ' + d.slice(4);
}

// The code as screen readers should say it: one digit at a time, not as two
// four-digit numbers.
export function spokenCode(text) {
  return codeDigitsOf(text).split('').join(' ');
}

export function formatTime(ms) {
  if (!ms) return '';
  const t = new Date(Number(ms));
  if (isNaN(t.getTime())) return '';
  return pad2(t.getMonth() + 1) + '-' + pad2(t.getDate()) + ' ' + pad2(t.getHours()) + ':' + pad2(t.getMinutes());
}

export function percent(done, total) {
  if (!(total > 0)) return 0;
  return Math.min(100, Math.round((done / total) * 100));
}

// A name from another machine or the file system may carry bidi embedding,
// override or isolate controls: "evil\u202Etxt.exe" would show as
// "evilexe.txt", and an unclosed control reorders whatever follows it. Such
// names are shown in their own isolate (bdi, see remote() in dom.js), so they
// can't move the text around them, with the controls made visible, so they
// can't reorder their own characters either. Only what is shown changes:
// calls get the original.
const BIDI_CONTROLS = /[\u202A-\u202E\u2066-\u2069]/g;

export function shownText(v) {
  return str(v).replace(BIDI_CONTROLS, '\uFFFD');
}
