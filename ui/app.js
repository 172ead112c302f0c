// The page's start: bootstrap, then the view of the mode. Each view lives in
// views/, what they share in lib/.

import { invoke, onEvent, openPath } from './lib/bridge.js';
import { $, bindStaticIcons, show } from './lib/dom.js';
import { errorText, list, str } from './lib/format.js';
import { activelyUploading, state } from './lib/state.js';
import { bindHistory, renderHistory } from './views/history.js';
import { bindRecv, renderRecv } from './views/receive.js';
import { bindSend, removeEntry, renderSendView, scheduleAutoSend } from './views/send.js';
import { bindSettings, renderSettings } from './views/settings.js';
import { renderInstaller, renderUninstaller } from './views/setup.js';
import { bindShell, renderGate, renderTunnel } from './views/shell.js';

onEvent('onlineState', function (ev) {
  const wasOffline = !state.online;
  state.online = ev.online === true;
  state.checkingOnline = ev.checking === true;
  renderGate();
  if (wasOffline && state.online && state.send.queue.length > 0 && !activelyUploading()) {
    scheduleAutoSend(true);
  }
});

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
      bindShell();
      bindSend();
      bindRecv();
      bindHistory();
      bindSettings();
      renderSettings();
      renderHistory();
      renderSendView();
      renderRecv();
      renderTunnel();
      renderGate();
    }
  }, function (err) {
    const line = document.createElement('div');
    line.className = 'boot-error';
    line.setAttribute('role', 'alert');
    line.textContent = '初始化失败：' + errorText(err);
    document.body.replaceChildren(line);
  });
}

boot();
