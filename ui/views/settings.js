// The settings view: device name, save folder, start at login, install state.

import { closeWindow, invoke, noop, openPath } from '../lib/bridge.js';
import { $ } from '../lib/dom.js';
import { errorText, str } from '../lib/format.js';
import { state } from '../lib/state.js';
import { showToast } from '../lib/widgets.js';

function currentConfig() {
  return Object.assign({ deviceName: '', saveDir: '', language: 'system', autoStart: false }, state.config || {});
}

// Changes the text only when it differs, so a selection in it survives.
function setText(el, text) {
  if (el.textContent !== text) el.textContent = text;
}

function setPath(el, path) {
  setText(el, path);
  if (el.title !== path) el.title = path;
}

export function renderSettings() {
  const cfg = state.config;
  const nameField = $('device-name');
  if (!nameField) return;
  nameField.value = cfg ? str(cfg.deviceName) : '';
  const saveDir = cfg ? str(cfg.saveDir) : '';
  setPath($('settings-save-dir'), saveDir);
  $('auto-start').checked = !!(cfg && cfg.autoStart);
  // The receive view shows the same folder.
  const recvDir = $('recv-save-dir');
  if (recvDir) setPath(recvDir, saveDir);
  const info = state.installInfo;
  const status = $('install-status');
  const installBtn = $('settings-install');
  const dirBtn = $('settings-install-dir');
  if (!info) {
    setText(status, '检测中…');
    installBtn.hidden = true;
    dirBtn.hidden = true;
  } else if (info.isRunningInstalled) {
    setText(status, '已安装版本 v' + str(info.version) + '（' + str(info.installDir) + '）');
    installBtn.hidden = true;
    dirBtn.hidden = false;
  } else {
    setText(status, '当前以便携模式运行（v' + str(info.version) + '），可一键安装到本机并注册快捷方式');
    installBtn.hidden = false;
    dirBtn.hidden = true;
  }
}

// From the settings and from the receive view.
export function changeSaveDir(successToast) {
  invoke('pickSaveDir').then(function (data) {
    if (data && data.config) {
      state.config = data.config;
      renderSettings();
      if (successToast) showToast(successToast);
    }
  }, noop);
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
    // It lost the focus when it was disabled.
    if (document.activeElement === document.body) btn.focus();
    showToast(errorText(err) || '安装失败');
  });
}

export function bindSettings() {
  $('device-name-save').addEventListener('click', saveDeviceName);
  $('device-name').addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      e.preventDefault();
      saveDeviceName();
    }
  });
  $('settings-change-dir').addEventListener('click', function () { changeSaveDir('默认保存目录已更新'); });
  $('settings-open-dir').addEventListener('click', function () {
    if (state.config && state.config.saveDir) openPath(str(state.config.saveDir));
  });
  $('auto-start').addEventListener('change', toggleAutoStart);
  $('settings-install').addEventListener('click', installFromSettings);
  $('settings-install-dir').addEventListener('click', function () {
    if (state.installInfo) openPath(str(state.installInfo.installDir));
  });
}
